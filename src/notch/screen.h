// The screen the notch stands on: its monitor, the work area below top
// panels, where it is placed, and the desktop's scale and settings.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "notch/main_state.h"

// A RandR monitor as the server lists it.
struct monitor_info {
  screen_area area;
  bool primary = false;
};
// The overlap of two areas; width and height 0 when they do not meet.
screen_area intersect_areas(const screen_area& a, const screen_area& b);
// The part on the screen of the primary monitor, else of the first; the
// whole screen when there is no monitor or nothing of it is on the screen.
screen_area pick_notch_area(const std::vector<monitor_info>& monitors, const screen_area& screen);
// Asks the server for its monitors and stores the pick in notch_area; the
// work area is read again after it.
void read_notch_area();

// A panel's reservation of the top of the screen: rows [0, top) over the
// columns [start_x, end_x], as _NET_WM_STRUT_PARTIAL gives them.
struct top_strut {
  int top = 0;
  int start_x = 0, end_x = 0;
};
// How far below the monitor's top edge its work area starts: the deepest
// strut over it, else (no strut anywhere) the window manager's work area
// where it meets the monitor, else 0; never more than half the monitor.
int reserved_top(const screen_area& monitor, const std::vector<top_strut>& struts,
                 const screen_area* work_area);
// Reads the panels' struts and _NET_WORKAREA into notch_top_inset.
void read_work_area();
// Root events that may change the work area: its properties, and the
// root's children mapped or gone (a dock without a window manager).
void note_work_area_event(const XEvent& event);
// Reads the work area again when it may have changed and the last read is
// old enough; true while a read is still due.
bool work_area_pending();
// Asks for the events that tell of a change of screen size or monitors,
// and of the X resources.
void select_screen_changes();

// Where the scale comes from, any of them null when absent.
struct scale_sources {
  const char* gdk_scale = nullptr;      // GDK_SCALE
  const char* gdk_dpi_scale = nullptr;  // GDK_DPI_SCALE
  const xsettings_table* xsettings = nullptr;
  const char* xft_dpi = nullptr;  // the Xft.dpi resource
};
// The scale as GTK works out the size of a label's text: the window scale
// (GDK_SCALE when it is a positive integer, else the XSETTINGS
// Gdk/WindowScalingFactor, else 1) times the text's (Gdk/UnscaledDPI
// unless GDK_SCALE fixes the window scale, else Xft/DPI, else the Xft.dpi
// resource, else 96; over 96, times GDK_DPI_SCALE). Between 1 and
// max_ui_scale.
inline constexpr int max_ui_scale = 8;
double scale_for(const scale_sources& sources);
// Its whole window part: GDK_SCALE, else Gdk/WindowScalingFactor; 1 to
// max_ui_scale.
int window_scale_for(const scale_sources& sources);
// The scale cut down so that the expanded notch fits its monitor: its
// width, and a third of its height; never below 1. A monitor of no size
// (none known yet) cuts nothing.
double capped_scale(double scale, const screen_area& monitor);
// Works out ui_scale from the environment, the XSETTINGS and the root's
// RESOURCE_MANAGER; true when it changed.
bool read_ui_scale();

// XSETTINGS as a manager publishes them (_XSETTINGS_SETTINGS); nothing
// when the bytes are not a whole table.
std::optional<xsettings_table> parse_xsettings(const unsigned char* data, size_t size);
// Reads the settings of the screen's manager, following the manager that
// holds the selection now; true when they changed.
bool read_xsettings();
// A new manager, the manager's settings changed, or the manager gone: read
// again; true when they changed.
bool note_xsettings_event(const XEvent& event);
// Gtk/EnableAnimations: off only when the desktop says 0; where the
// settings carry none, GNOME's switch (-1: not known, on).
bool animations_enabled(const xsettings_table& settings, int gnome_switch);
// How the desktop renders text, as GTK takes it: Xft/Antialias,
// Xft/Hinting, Xft/HintStyle and Xft/RGBA from the settings daemon, each
// else from the Xft.* resources (keys without their "Xft." prefix, lower
// case: antialias, hinting, hintstyle, rgba).
text_rendering text_rendering_for(const xsettings_table& settings,
                                  const std::map<std::string, std::string>& resources);
// Reads it from the desktop into desktop_text; true when it changed.
bool read_text_rendering();

// Where the notch of w x h goes: centred at the top of area, and kept on
// the screen (0, 0, screen_width x screen_height) when area is smaller.
struct notch_place {
  int x = 0, y = 0;
};
notch_place place_notch(const screen_area& area, int screen_width, int screen_height, int width,
                        int height);
// Centred in a width, truncated.
int centred_x(int screen_width, int width);
