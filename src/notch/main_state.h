// Process-wide state of the main thread alone (all X, drawing and the
// settings window): no other thread touches any of it.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <string>

#include "core/screen_area.h"
#include "paint/paint.h"

extern Display* display;
extern Window notch_window;
// The notch window's visual, from its making; null while there is none.
extern Visual* notch_visual;
// Its depth (32 with an ARGB visual), for the pixmaps that keep its frame.
extern int notch_depth;
// The colormap of the notch's visual, kept when the window is made again.
extern Colormap notch_colormap;
// The selection this copy holds as the screen's one notch; 0 before.
extern Atom instance_selection;
// The server time at which it was taken.
extern Time instance_time;
// The notch is unmapped on purpose while another client's window covers
// its monitor (a lock screen) or the screen saver runs.
extern bool notch_withdrawn;
// Another client unmapped the notch: the next frame maps it again.
extern bool notch_needs_map;
extern Cursor blank_cursor;
extern bool cursor_hidden;
extern double viz_alpha;
// The notch's shape and icons, loaded at start and released at the end.
extern notch_icons notch_icon_set;
// The part of the root window the notch centres on: the primary monitor,
// or the whole screen without RandR. Re-read when the screen changes.
extern screen_area notch_area;
// Device pixels between the top of notch_area and that of its work area:
// the notch goes below a top panel.
extern int notch_top_inset;
// First event number of the RandR extension; -1 when the server has none.
extern int randr_event_base;
// Device pixels a notch pixel: the window scale times the text's, as GTK
// works them out (scale_for); 1 by default, fractional at some settings.
extern double ui_scale;
// The XSETTINGS the desktop's settings daemon publishes; empty without one.
struct xsettings_table {
  std::map<std::string, int> integers;
  std::map<std::string, std::string> strings;
};
extern xsettings_table& desktop_settings;
// False when the desktop turned animations off (Gtk/EnableAnimations 0):
// the notch snaps to its sizes and its bars stand still.
extern bool animations_on;
// How the desktop renders text (Xft settings and resources).
extern text_rendering desktop_text;
// X protocol errors that the error handler swallowed.
extern unsigned long x_error_count;

// An 8 x 8 bitmap with no pixel set: the invisible pointer.
extern const char blank_cursor_bits[8];
