// The settings window and the autostart toggle.
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>

#include <string>

#include "core/screen_area.h"

// The settings window, main thread only: 0 while closed.
extern Window settings_window;
extern bool settings_open;
extern Atom wm_delete_atom;  // "WM_DELETE_WINDOW", interned when first needed

// The autostart entry, and where the switched-off entry is parked first:
// ".orvane-notch.desktop.1" beside it (the next free number when that is
// taken); main thread only.
extern std::string& autostart_path;
extern std::string& autostart_disabled_path;
extern bool autostart_enabled;

void load_autostart_state();
void toggle_autostart();
// At start: an entry switched off as "orvane-notch.desktop.1" by earlier
// versions is parked under the hidden name, unless the entry itself is on.
void park_legacy_autostart_entry();

// Opened centred on area (the notch's monitor; the whole screen when
// empty), drawn at scale device pixels a pixel of its design.
void open_settings_window(Display* dpy, double scale, const screen_area& area);
void close_settings_window(Display* dpy);
void paint_settings_window(Display* dpy, double scale);
void handle_settings_click(Display* dpy, double scale, unsigned button, int x, int y);

// Hit boxes, bounds inclusive; w and h are the window's current size.
bool in_checkbox(int x, int y);
bool in_terminate_button(int x, int y, int w, int h);

// Draws the whole window content onto cr at size w x h.
void paint_settings_content(cairo_t* cr, int w, int h, bool enabled);
