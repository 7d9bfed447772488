// The frame loop: the notch's sizes, the dwell and the easing as pure
// steps, what a frame paints, and the one dispatch of X events.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "notch/main_state.h"
#include "paint/paint.h"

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
  // Between EnterNotify and LeaveNotify: the pointer is asked for only
  // then, while the dwell is timed.
  bool pointer_inside = false;
  // A LeaveNotify that came from another client's grab (a window manager's
  // button grab, a launcher's): the notch stays as it is, neither growing
  // nor shrinking, and the pointer is asked for every frame until it is
  // seen outside (a leave) or the grab ends (an EnterNotify).
  bool grab_left = false;
};

// What one frame asks of the X server, worked out without it.
struct frame_input {
  bool query_ok = false;    // XQueryPointer returned True
  bool over_notch = false;  // the pointer's child is the notch window
  int64_t now_ms = 0;
  bool audio = false;
  double scale = 1;     // device pixels a notch pixel
  bool animate = true;  // false: sizes and the bars' opacity snap
  screen_area area;     // where to centre
  int screen_width = 0, screen_height = 0;
};
// Sizes and places in device pixels: the notch's sizes times the scale.
struct frame_output {
  bool show_cursor = false;  // undefine the hidden pointer
  bool resize = false;
  int width = 0;
  int height = 0;
  bool move = false;
  int x = 0;
  int y = 0;
};

// Pure steps of the frame, in the order the frame runs them. dwell_step is
// true when a pointer seen outside after a grab's LeaveNotify collapsed it.
bool dwell_step(frame_state& fs, const frame_input& in);
double ease_towards(double current, int target);
void ease_step(frame_state& fs);
double next_viz_alpha(double alpha, bool active);
int rounded_size(double value, int floor);
// A size in notch pixels as device pixels at a scale, rounded.
int device_size(int notch_pixels, double scale);
frame_output frame_step(frame_state& fs, const frame_input& in, bool& hidden, double& alpha);

// A ConfigureNotify of the notch window: a size or place other than the
// last sent is forgotten, so that the next frame sends it again.
void on_notch_configured(frame_state& fs, int x, int y, int width, int height);

// Enter and Leave as the loop handles them; return whether to act on the
// cursor (define the blank one / undefine it). mode is the event's
// (NotifyNormal, NotifyGrab, NotifyUngrab).
bool on_enter(frame_state& fs, bool hidden, bool have_blank_cursor);
bool on_leave(frame_state& fs, bool hidden, int mode = NotifyNormal);
// Whether the frame asks the server where the pointer is.
bool pointer_wanted(const frame_state& fs);
// Whether the notch is still moving after a frame: easing to its size, the
// bars fading with the sound (alpha), or the bars swinging. Each window
// system adds its own dwell.
bool notch_moving(const frame_state& fs, bool audio, double alpha, bool animate);

void run_frame_loop();
// GNOME's animations switch, published by the tracker's thread (which
// wakes the loop): applied to animations_on; true when that changed.
bool follow_gnome_animations_switch();
// One frame without its wait: pointer while the dwell is timed, easing,
// resize, and a paint of only what changed, and a raise when another
// window went above the notch. True while something moves, so that the
// next frame is due 16 ms later; false when it can wait for events.
bool run_frame_work(frame_state& fs);
// Where a frame's pixels differ from the last one's: nothing, the bars'
// columns, the progress bar, or everything.
struct paint_plan {
  bool full = false;
  bool bars = false;
  bool progress = false;
  bool any() const { return full || bars || progress; }
};
// What a frame showed of the shared state: the publications' and the
// thumbnail's counts, and the position.
struct painted_snapshot {
  bool valid = false;
  uint64_t media = 0;           // media_generation
  bool progress_shown = false;  // the player plays or is paused
  // The position as drawn: the bar's filled device pixels when the track
  // has a length (a frame between two is the same picture), else µs.
  int64_t position_us = 0;
  // Expanded, playing, with a length: the bar moves on one device pixel
  // about every this many ms (16 to 1000); 0 otherwise.
  int position_tick_ms = 0;
  uint64_t art = 0;  // art_generation
};
// The bars' time: monotonic ms, or always 0 (bars standing still) while
// the desktop has animations off.
int64_t bars_clock_ms();
// What a frame of width x height device pixels shows of the shared state
// now, at ui_scale, taken under the locks in one go; with the counts the
// next frame compares with, when snapshot is given.
notch_view take_notch_view(int width, int height, bool expanded,
                           painted_snapshot* snapshot = nullptr);
// From the last painted snapshot and bars' opacity to this frame's.
paint_plan plan_paint(const painted_snapshot& before, const painted_snapshot& now,
                      double alpha_before, double alpha_now, bool expanded);
// One event taken from the queue, handled as the frame loop does.
void dispatch_event(frame_state& fs, XEvent& event);
