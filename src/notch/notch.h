// The overlay window, its frame loop and the clicks on the expanded notch.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "core/shared_state.h"

inline constexpr int collapsed_width = 170;
inline constexpr int collapsed_height = 30;
inline constexpr int expanded_width = 510;
inline constexpr int expanded_height = 90;

// The frame loop's animation state.
struct frame_state {
  double current_width = collapsed_width;
  double current_height = collapsed_height;
  int target_width = collapsed_width;
  int target_height = collapsed_height;
  int64_t hover_since_ms = 0;  // monotonic ms; 0: no dwell being timed
  int last_width = -1;         // size last sent with XResizeWindow
  int last_height = -1;
  int last_x = -1;  // position last sent with XMoveWindow
  int last_y = -1;
  Window root_window = 0;
};

// What one frame asks of the X server, worked out without it.
struct frame_input {
  bool query_ok = false;    // XQueryPointer returned True
  bool over_notch = false;  // the pointer's child is the notch window
  int64_t now_ms = 0;
  bool audio = false;
  screen_area area;  // where to centre
  int screen_width = 0, screen_height = 0;
};
struct frame_output {
  bool show_cursor = false;  // undefine the hidden pointer
  bool resize = false;
  int width = 0;
  int height = 0;
  bool move = false;
  int x = 0;
  int y = 0;
};

// Pure steps of the frame, in the order the frame runs them.
void dwell_step(frame_state& fs, const frame_input& in);
double ease_towards(double current, int target);
void ease_step(frame_state& fs);
double next_viz_alpha(double alpha, bool active);
int rounded_size(double value, int floor);
int centred_x(int screen_width, int width);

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
// Asks the server for its monitors and stores the pick in notch_area.
void read_notch_area();
// Asks for the events that tell of a change of screen size or monitors.
void select_screen_changes();
frame_output frame_step(frame_state& fs, const frame_input& in, bool& hidden, double& alpha);

// A ConfigureNotify of the notch window: a size or place other than the
// last sent is forgotten, so that the next frame sends it again.
void on_notch_configured(frame_state& fs, int x, int y, int width, int height);

// Enter and Leave as the loop handles them; return whether to act on the
// cursor (define the blank one / undefine it).
bool on_enter(frame_state& fs, bool hidden, bool have_blank_cursor);
bool on_leave(frame_state& fs, bool hidden);

// One notch a screen: the selection "_ORVANE_NOTCH_S<screen>" marks the
// copy that runs. True when a live client owns it.
bool other_instance_running();
// The server's time, from a PropertyNotify that w is made to receive; w's
// own event_mask is selected again afterwards.
Time server_time(Window w, long event_mask);
// Takes the selection for owner at the server time when; false when
// another client holds it. Sets instance_selection.
bool claim_instance(Window owner, Time when);

// Makes the notch window, claims the screen's selection for it and, when
// this copy holds it, maps it; false when another copy runs. Also makes
// blank_cursor the first time. Called again for a window that another
// client destroyed.
bool create_notch_window();

// Lock screens and savers. A window covers an area when it reaches to
// within slack pixels of each of its edges.
inline constexpr int cover_slack = 4;  // pixels
bool covers_area(const screen_area& window, const screen_area& area, int slack);
// Starts following other clients' top-level windows and the screen saver.
void watch_covers();
// One event of the root's substructure or of the screen-saver extension.
void note_cover_event(const XEvent& event);
// Whether another client's override-redirect window covers the notch's
// monitor or the screen (the compositor's overlay aside), or the saver runs.
bool notch_covered();

// Where the notch of w x h goes: centred at the top of area, and kept on
// the screen (0, 0, screen_width x screen_height) when area is smaller.
struct notch_place {
  int x = 0, y = 0;
};
notch_place place_notch(const screen_area& area, int screen_width, int screen_height, int width,
                        int height);
void run_frame_loop();
// One frame without its sleep: pointer, easing, resize, paint, raise.
void run_frame_work(frame_state& fs);
// One event taken from the queue, handled as the frame loop does.
void dispatch_event(frame_state& fs, XEvent& event);

// What a click on the notch hits.
struct click_target {
  int media_box = -1;  // 0 Previous, 1 PlayPause, 2 Next; -1 none
  bool gear = false;
};
click_target notch_click_target(unsigned button, int x, int y, double current_width,
                                double current_height, bool have_bus, bool have_gear_icon);

void handle_notch_click(unsigned button, int x, int y, double current_width, double current_height);
void send_player_command(const char* method);
