#!/usr/bin/python3
# Prints the device-pixel width of a GTK 3 label for each text, one a line,
# as GTK lays it out at a window scale (GDK_SCALE in the environment) and a
# text DPI, with a hint style ("default": the desktop's own).
#   gtk-label-width.py DPI HINTSTYLE FONT TEXT...
# FONT is a Pango font description in points at 96 DPI ("Sans Bold 8.25"
# for 11 pixels); kerning and ligatures are off, as on the notch's lines.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

dpi, hint_style, font = float(sys.argv[1]), sys.argv[2], sys.argv[3]
settings = Gtk.Settings.get_default()
settings.set_property("gtk-xft-dpi", int(dpi * 1024))
if hint_style != "default":
    settings.set_property("gtk-xft-hinting", 0 if hint_style == "hintnone" else 1)
    settings.set_property("gtk-xft-hintstyle", hint_style)

window = Gtk.OffscreenWindow()
label = Gtk.Label()
window.add(label)
window.show_all()
for text in sys.argv[4:]:
    label.set_markup('<span font_desc="%s" font_features="kern 0, liga 0, clig 0">%s</span>'
                     % (GLib.markup_escape_text(font), GLib.markup_escape_text(text)))
    while Gtk.events_pending():
        Gtk.main_iteration()
    _, logical = label.get_layout().get_extents()
    # Pango units of the label's own (logical) pixels, times the window scale.
    print(logical.width * label.get_scale_factor() / 1024.0)
