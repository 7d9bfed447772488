/*
 * Defines the state the notch code shares, each variable starting at its value for nothing
 * connected, made or read yet.
 */
#include "notch/main_state.h"

#include "core/immortal.h"

Display* display = nullptr;
Window notch_window = 0;
Visual* notch_visual = nullptr;
int notch_depth = 0;
Colormap notch_colormap = 0;
Atom instance_selection = 0;
Time instance_time = 0;
bool notch_withdrawn = false;
bool notch_needs_map = false;
Cursor blank_cursor = 0;
bool cursor_hidden = false;
double viz_alpha = 0.0;
notch_icons notch_icon_set;
screen_area notch_area;
int notch_top_inset = 0;
// Starts negative because read_notch_area asks RandR for monitors at 0 or above.
int randr_event_base = -1;
double ui_scale = 1;
xsettings_table& desktop_settings = immortal<xsettings_table>();
bool animations_on = true;
text_rendering desktop_text;
unsigned long x_error_count = 0;

// The header's extern gives this const external linkage; without it the array would be local here.
const char blank_cursor_bits[8] = {0, 0, 0, 0, 0, 0, 0, 0};
