// The settings window and the autostart toggle.
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>

void load_autostart_state();
void toggle_autostart();
// At start: an entry switched off as "orvane-notch.desktop.1" by earlier
// versions is parked under the hidden name, unless the entry itself is on.
void park_legacy_autostart_entry();

void open_settings_window();
void close_settings_window();
void paint_settings_window(Display* dpy);
void handle_settings_click(unsigned button, int x, int y);

// Hit boxes, bounds inclusive; w and h are the window's current size.
bool in_checkbox(int x, int y);
bool in_terminate_button(int x, int y, int w, int h);

// Draws the whole window content onto cr at size w x h.
void paint_settings_content(cairo_t* cr, int w, int h, bool enabled);
