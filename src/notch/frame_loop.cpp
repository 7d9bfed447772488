#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

#include "core/desktop_animations.h"
#include "core/clock.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/commands.h"
#include "notch/covers.h"
#include "notch/frame.h"
#include "notch/kept_frame.h"
#include "notch/screen.h"
#include "notch/window.h"
#include "paint/paint.h"
#include "settings/settings.h"

namespace {
constexpr double easing_factor = 0.22;
constexpr double snap_distance = 0.5;       // pixels
constexpr double show_cursor_above = 31.0;  // pixels of height
constexpr double alpha_step = 0.06;
constexpr int64_t dwell_ms = 299;  // expand once strictly more has passed
constexpr long frame_sleep_ns = 16000000;
constexpr int events_per_batch = 256;
// What the notch's pixels show now; main thread only.
painted_snapshot& painted = *new painted_snapshot;
}  // namespace

namespace {
void collapse(frame_state& fs) {
  fs.pointer_inside = false;
  fs.grab_left = false;
  fs.target_width = collapsed_width;
  fs.target_height = collapsed_height;
  fs.hover_since_ms = 0;
}
}  // namespace

bool dwell_step(frame_state& fs, const frame_input& in) {
  if (!in.query_ok) return false;
  if (fs.grab_left) {
    // Under another client's grab the notch neither grows nor shrinks, and
    // no LeaveNotify comes when the pointer goes: seeing it elsewhere is
    // the leave.
    if (in.over_notch) return false;
    collapse(fs);
    return true;
  }
  if (!in.over_notch) return false;
  // Otherwise only Enter and Leave reset the timer or drop the target.
  if (fs.hover_since_ms == 0) {
    fs.hover_since_ms = in.now_ms;
  } else if (in.now_ms - fs.hover_since_ms > dwell_ms) {
    fs.target_width = expanded_width;
    fs.target_height = expanded_height;
  }
  return false;
}

bool notch_moving(const frame_state& fs, bool audio, double alpha, bool animate) {
  const bool easing = fs.current_width != fs.target_width || fs.current_height != fs.target_height;
  const bool fading = audio ? alpha < 1.0 : alpha > 0.0;
  const bool bars_move = animate && alpha > 0.001;
  return easing || fading || bars_move;
}

bool pointer_wanted(const frame_state& fs) {
  return (fs.pointer_inside && fs.target_height != expanded_height) || fs.grab_left;
}

double ease_towards(double current, int target) {
  double next = (target - current) * easing_factor + current;
  if (std::fabs(next - target) < snap_distance) return target;
  return next;
}

void ease_step(frame_state& fs) {
  fs.current_width = ease_towards(fs.current_width, fs.target_width);
  fs.current_height = ease_towards(fs.current_height, fs.target_height);
}

double next_viz_alpha(double alpha, bool active) {
  if (active) return std::fmin(alpha + alpha_step, 1.0);
  double next = alpha - alpha_step;
  return next > 0.0 ? next : 0.0;
}

int device_size(int notch_pixels, double scale) {
  return static_cast<int>(std::lround(notch_pixels * scale));
}

int rounded_size(double value, int floor) {
  int v = static_cast<int>(std::round(value));  // halves away from zero
  return v < floor ? floor : v;
}

frame_output frame_step(frame_state& fs, const frame_input& in, bool& hidden, double& alpha) {
  frame_output out;
  const bool left = dwell_step(fs, in);
  if (in.animate) {
    ease_step(fs);
  } else {
    fs.current_width = fs.target_width;
    fs.current_height = fs.target_height;
  }
  if (hidden && (left || fs.current_height > show_cursor_above)) {
    out.show_cursor = true;
    hidden = false;
  }
  alpha = in.animate ? next_viz_alpha(alpha, in.audio) : (in.audio ? 1.0 : 0.0);
  // The easing runs in notch pixels, so that it keeps its frames at any
  // scale; the window has device pixels.
  out.width = rounded_size(fs.current_width * in.scale, device_size(collapsed_width, in.scale));
  out.height = rounded_size(fs.current_height * in.scale, device_size(collapsed_height, in.scale));
  if (out.width != fs.last_width || out.height != fs.last_height) {
    out.resize = true;
    fs.last_width = out.width;
    fs.last_height = out.height;
  }
  const notch_place place =
      place_notch(in.area, in.screen_width, in.screen_height, out.width, out.height);
  out.x = place.x;
  out.y = place.y;
  out.move = out.x != fs.last_x || out.y != fs.last_y;
  fs.last_x = out.x;
  fs.last_y = out.y;
  return out;
}

void on_notch_configured(frame_state& fs, int x, int y, int width, int height) {
  // Someone else moved or resized the notch (or this is an older request of
  // ours): forget what was sent, so the next frame sends it again.
  if (width != fs.last_width || height != fs.last_height) {
    fs.last_width = -1;
    fs.last_height = -1;
  }
  if (x != fs.last_x || y != fs.last_y) {
    fs.last_x = -1;
    fs.last_y = -1;
  }
}

bool on_enter(frame_state& fs, bool hidden, bool have_blank_cursor) {
  fs.grab_left = false;  // a grab that ended over the notch too: the dwell counts again
  fs.hover_since_ms = 0;
  fs.pointer_inside = true;
  return !hidden && static_cast<int>(fs.current_height) <= collapsed_height && have_blank_cursor;
}

bool on_leave(frame_state& fs, bool hidden, int mode) {
  if (mode == NotifyGrab && fs.pointer_inside) {
    fs.grab_left = true;  // the pointer may still be over the notch
    return false;
  }
  collapse(fs);
  return hidden;
}

namespace {
// The scale's sources changed: a new scale gives the notch a new size.
void rescale(frame_state& fs) {
  // The text's rendering comes from the same sources: a change repaints.
  if (read_text_rendering()) painted.valid = false;
  if (!read_ui_scale()) return;
  fs.last_width = -1;  // resized, placed and painted whole by the next frame
  fs.last_x = -1;
  if (settings_window != 0) {
    close_settings_window(display);
    open_settings_window(display, ui_scale, notch_area);
  }
}
}  // namespace

namespace {
// One handler an event type: each updates what hides the notch, the work
// area, the desktop's settings and the notch itself, as the event bears on
// them.
void on_expose(const XExposeEvent& e) {
  if (e.count != 0) return;
  if (notch_window != 0 && e.window == notch_window) {
    if (notch_withdrawn) return;
    restore_notch_frame(display, notch_window);
  } else if (settings_window != 0 && e.window == settings_window) {
    paint_settings_window(display, ui_scale);
  }
}

// The desktop's settings daemon: scale, text size, animations.
void on_desktop_settings(frame_state& fs, const XEvent& event) {
  if (!note_xsettings_event(event)) return;
  animations_on = animations_enabled(desktop_settings, gnome_animations.load());
  rescale(fs);
  painted.valid = false;  // the bars may stand still now, or move again
}

void on_client_message(frame_state& fs, const XEvent& event) {
  const XClientMessageEvent& e = event.xclient;
  if (settings_window != 0 && e.window == settings_window && wm_delete_atom != 0 &&
      static_cast<Atom>(e.data.l[0]) == wm_delete_atom) {
    close_settings_window(display);
    return;
  }
  on_desktop_settings(fs, event);  // a new settings manager
}

void on_selection_clear(const XSelectionClearEvent& e) {
  // A newer copy took the screen: this one leaves, quietly.
  if (instance_selection != 0 && e.selection == instance_selection && e.window == notch_window) {
    running.exchange(false);
  }
}

void on_button_press(const XButtonEvent& e) {
  if (notch_window != 0 && e.window == notch_window) {
    // Tested against the frame on screen when it came: what was drawn is
    // what is hit.
    const notch_view* shown = shown_notch_view();
    if (shown != nullptr) {
      handle_notch_click(e.button, static_cast<double>(e.x) / shown->scale,
                         static_cast<double>(e.y) / shown->scale, *shown);
    }
  } else if (settings_window != 0 && e.window == settings_window) {
    handle_settings_click(display, ui_scale, e.button, e.x, e.y);
  }
}

void on_configure(frame_state& fs, XEvent& event) {
  const XConfigureEvent& e = event.xconfigure;
  covers_on_configure(e);
  note_work_area_event(event);
  if (e.window == DefaultRootWindow(display)) {
    // The root window changed size (xrandr, a monitor plugged in); a
    // smaller monitor may cap the scale.
    XRRUpdateConfiguration(&event);
    read_notch_area();
    rescale(fs);
  } else if (notch_window != 0 && e.event == notch_window) {
    on_notch_configured(fs, e.x, e.y, e.width, e.height);
  }
}

void on_property(frame_state& fs, const XEvent& event) {
  const XPropertyEvent& e = event.xproperty;
  if (std::optional<claim_result> claim = note_notch_stamp(e)) {
    // Another copy took the screen while the window was gone: this one
    // leaves. A window that died under the claim is made again.
    if (*claim == claim_result::other_copy) running.exchange(false);
    return;
  }
  note_work_area_event(event);
  on_desktop_settings(fs, event);
  // xrdb set other resources: a new Xft.dpi gives the notch a new size.
  if (e.window == DefaultRootWindow(display) && e.atom == XA_RESOURCE_MANAGER) rescale(fs);
}

void on_map(const XEvent& event) {
  covers_on_map(event.xmap);
  note_work_area_event(event);
}

void on_unmap(const XEvent& event) {
  const XUnmapEvent& e = event.xunmap;
  covers_on_unmap(e);
  note_work_area_event(event);
  // Unmapped by another client: mapped again by the next frame, unless the
  // window is being destroyed (its DestroyNotify comes with this).
  if (notch_window != 0 && e.event == notch_window && !notch_withdrawn) notch_needs_map = true;
}

void on_destroy(frame_state& fs, const XEvent& event) {
  const XDestroyWindowEvent& e = event.xdestroywindow;
  covers_on_destroy(e);
  note_work_area_event(event);
  on_desktop_settings(fs, event);  // the settings manager gone
  // Destroyed by another client: forget it, so nothing touches the id.
  if (settings_window != 0 && e.window == settings_window) {
    settings_window = 0;
    settings_open = false;
  } else if (notch_window != 0 && e.event == notch_window && e.window == notch_window) {
    forget_notch_claim();
    notch_window = 0;
    notch_visual = nullptr;
    notch_needs_map = false;
    notch_withdrawn = false;
    cursor_hidden = false;
  }
}

void on_leave_notify(frame_state& fs, const XCrossingEvent& e) {
  if (on_leave(fs, cursor_hidden, e.mode)) {
    if (notch_window != 0) XUndefineCursor(display, notch_window);
    cursor_hidden = false;
  }
}

void on_enter_notify(frame_state& fs) {
  if (notch_window != 0 && on_enter(fs, cursor_hidden, blank_cursor != 0)) {
    XDefineCursor(display, notch_window, blank_cursor);
    cursor_hidden = true;
  }
}

void on_extension_event(frame_state& fs, XEvent& event) {
  if (randr_event_base >= 0 && event.type == randr_event_base + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&event);  // keeps DisplayWidth current
    read_notch_area();
    rescale(fs);
  } else if (randr_event_base >= 0 && event.type == randr_event_base + RRNotify) {
    read_notch_area();  // an output or CRTC changed: the primary may be another
    rescale(fs);
  } else {
    covers_on_extension_event(event);  // the screen saver, input shapes
  }
}
}  // namespace

void dispatch_event(frame_state& fs, XEvent& event) {
  switch (event.type) {
    case Expose:
      on_expose(event.xexpose);
      break;
    case ClientMessage:
      on_client_message(fs, event);
      break;
    case SelectionClear:
      on_selection_clear(event.xselectionclear);
      break;
    case SelectionRequest:
      answer_selection_request(event.xselectionrequest);
      break;
    case ButtonPress:
      on_button_press(event.xbutton);
      break;
    case CreateNotify:
      covers_on_create(event.xcreatewindow);
      break;
    case ConfigureNotify:
      on_configure(fs, event);
      break;
    case CirculateNotify:
      covers_on_circulate(event.xcirculate);
      break;
    case ReparentNotify:
      covers_on_reparent(event.xreparent);
      break;
    case PropertyNotify:
      on_property(fs, event);
      break;
    case MapNotify:
      on_map(event);
      break;
    case UnmapNotify:
      on_unmap(event);
      break;
    case DestroyNotify:
      on_destroy(fs, event);
      break;
    case LeaveNotify:
      on_leave_notify(fs, event.xcrossing);
      break;
    case EnterNotify:
      on_enter_notify(fs);
      break;
    default:
      on_extension_event(fs, event);
      break;
  }
}

int64_t bars_clock_ms() { return animations_on ? monotonic_ms() : 0; }

notch_view take_notch_view(int width, int height, bool expanded, painted_snapshot* snapshot) {
  notch_view view;
  set_view_size(view, width, height, ui_scale);
  view.expanded = expanded;
  view.bars_alpha = viz_alpha;
  view.bars_ms = bars_clock_ms();
  view.icons = notch_icon_set;
  view.text = desktop_text;
  painted_snapshot taken;
  taken.valid = true;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    view.title = media_title;
    view.artist = media_artist;
    view.controls = controls_for(media_status);
    view.length_us = media_length_us;
    view.position_us =
        position_at(media_position_us, media_position_at_us, media_rate, media_status == "Playing",
                    media_length_us, monotonic_us());
    view.can_seek = media_can_seek && media_length_us > 0;
    view.player_count = media_player_count;
    view.player_index = media_player_index;
    taken.media = media_generation;
  }
  taken.progress_shown = view.controls != player_controls::none;
  const paint_box bar = progress_box(view);
  taken.position_us =
      view.length_us > 0
          ? std::llround(progress_ratio(view.position_us, view.length_us) * std::max(bar.width, 1))
          : view.position_us;
  if (expanded && view.controls == player_controls::playing && view.length_us > 0) {
    taken.position_tick_ms = static_cast<int>(
        std::clamp<int64_t>(view.length_us / std::max(bar.width, 1) / 1000, 16, 1000));
  }
  {
    std::lock_guard<std::mutex> lock(art_mutex);
    view.cover = cover_ref(art_surface, art_width, art_height);
    view.cover_large = cover_ref(art_large_surface, art_large_width, art_large_height);
    taken.art = art_generation;
  }
  if (snapshot != nullptr) *snapshot = taken;
  return view;
}

paint_plan plan_paint(const painted_snapshot& before, const painted_snapshot& now,
                      double alpha_before, double alpha_now, bool expanded) {
  paint_plan plan;
  if (!before.valid || before.media != now.media || before.art != now.art) {
    plan.full = true;
    return plan;
  }
  // The bars move every frame while they show, and once more to go.
  plan.bars = alpha_now > 0.001 || alpha_before > 0.001;
  plan.progress = expanded && now.progress_shown && before.position_us != now.position_us;
  return plan;
}

namespace {

// Back to the collapsed notch at its place, as a new window starts.
void start_over(frame_state& fs) {
  frame_state fresh;
  fresh.root_window = fs.root_window;
  fs = fresh;
  painted.valid = false;
}

// Set when the notch was mapped: its first frame raises it.
bool raise_wanted = false;

// Maps the notch, to be painted whole and raised by the next frame.
void show_notch() {
  map_notch_window();
  notch_withdrawn = false;
  notch_needs_map = false;
  painted.valid = false;
  raise_wanted = true;
}

void raise_if_below() {
  if ((take_stack_change() && notch_below_another()) || raise_wanted) {
    XRaiseWindow(display, notch_window);
  }
  raise_wanted = false;
}
}  // namespace

bool follow_gnome_animations_switch() {
  // Looked at again only when the tracker's thread changed it.
  static int seen = -2;
  const int gnome = gnome_animations.load();
  if (gnome == seen) return false;
  seen = gnome;
  const bool on = animations_enabled(desktop_settings, gnome);
  if (on == animations_on) return false;
  animations_on = on;
  return true;
}

bool run_frame_work(frame_state& fs) {
  if (follow_gnome_animations_switch()) painted.valid = false;
  if (notch_window == 0) {
    // Destroyed by another client: made again, at a limited rate, unless
    // another copy has taken the screen meanwhile.
    static int64_t last_made_ms = 0;
    const int64_t now = monotonic_ms();
    if (last_made_ms != 0 && now - last_made_ms < remake_interval_ms) return true;
    last_made_ms = now;
    start_over(fs);
    remake_notch_window();
    return false;  // the server's time wakes the loop
  }
  if (notch_claim_pending()) return false;
  if (notch_covered()) {
    // A lock screen or a full-screen overlay: out of its way and out of
    // sight, and collapsed when it comes back. A window just made has
    // never been mapped. Its going wakes the loop.
    if (!notch_withdrawn) {
      if (!notch_needs_map) XUnmapWindow(display, notch_window);
      XFlush(display);
      notch_withdrawn = true;
      notch_needs_map = false;
      if (cursor_hidden) XUndefineCursor(display, notch_window);
      cursor_hidden = false;
      start_over(fs);
    }
    return false;
  }
  if (notch_withdrawn || notch_needs_map) show_notch();
  frame_input in;
  // The pointer is asked for only while the dwell is timed or a grab lasts.
  const bool dwelling = pointer_wanted(fs);
  if (dwelling) {
    Window root_return = 0;
    Window child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int buttons = 0;
    in.query_ok = XQueryPointer(display, fs.root_window, &root_return, &child, &root_x, &root_y,
                                &win_x, &win_y, &buttons);
    if (in.query_ok) {
      in.now_ms = monotonic_ms();
      in.over_notch = child == notch_window;
    }
  }
  in.audio = audio_active.load();
  in.scale = ui_scale;
  in.animate = animations_on;
  in.area = notch_area;
  const bool work_area_due = work_area_pending();
  // Below a top panel: the work area's top edge.
  in.area.y += notch_top_inset;
  in.area.height -= notch_top_inset;
  in.screen_width = DisplayWidth(display, DefaultScreen(display));
  in.screen_height = DisplayHeight(display, DefaultScreen(display));

  const double alpha_before = viz_alpha;
  frame_output out = frame_step(fs, in, cursor_hidden, viz_alpha);
  if (out.show_cursor) XUndefineCursor(display, notch_window);
  if (out.resize) XResizeWindow(display, notch_window, out.width, out.height);
  if (out.move) XMoveWindow(display, notch_window, out.x, out.y);

  raise_if_below();  // before the paint, which may take a while the first time

  painted_snapshot now;
  const notch_view view =
      take_notch_view(out.width, out.height, fs.current_height > collapsed_height, &now);
  paint_plan plan = plan_paint(painted, now, alpha_before, viz_alpha, view.expanded);
  if (out.resize) plan.full = true;
  // Standing bars change only when they come or go.
  if (!animations_on) plan.bars = (alpha_before > 0.001) != (viz_alpha > 0.001);
  if (plan.full) {
    present_notch(display, notch_window, view);
  } else if (plan.any()) {
    paint_box boxes[2];
    int count = 0;
    if (plan.bars) boxes[count++] = bars_box(view);
    if (plan.progress) boxes[count++] = progress_box(view);
    present_notch_boxes(display, notch_window, view, boxes, count);
  }
  painted = std::move(now);
  XFlush(display);

  return dwelling || notch_moving(fs, in.audio, viz_alpha, animations_on) || work_area_due;
}

namespace {
// Waits up to timeout_ms (-1: without a limit) for the X connection or the
// wake-up descriptor; a stop signal cuts it short.
void wait_for_work(int timeout_ms) {
  XFlush(display);
  if (XPending(display) > 0) return;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {frame_wakeup_fd, POLLIN, 0}};
  const int count = frame_wakeup_fd >= 0 ? 2 : 1;
  if (poll(fds, count, timeout_ms) > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(frame_wakeup_fd, &value, sizeof value);
  }
}

void sleep_one_frame() {
  timespec remaining{0, frame_sleep_ns};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR && running.load()) {
  }
}
}  // namespace

void run_frame_loop() {
  frame_state fs;
  fs.root_window = RootWindow(display, DefaultScreen(display));
  watch_covers();
  read_work_area();  // the bars among the windows the covers now know
  // The new window shows at once unless something covers the monitor, even
  // when a stop came during start-up.
  if (notch_window != 0 && notch_needs_map && !notch_covered()) show_notch();
  if (!running.load()) return;
  constexpr int frame_ms = frame_sleep_ns / 1000000;
  bool moving = false;
  int64_t next_frame_ms = 0;
  for (;;) {
    // A bounded batch: another client's flood of events must not keep
    // the frames waiting.
    for (int handled = 0; handled < events_per_batch && XPending(display) > 0; ++handled) {
      XEvent event;
      XNextEvent(display, &event);
      dispatch_event(fs, event);
    }
    // While something moves, frames keep their 16 ms clock, whatever woke
    // the loop between them; at rest any wake-up may change the pixels.
    const int64_t now = monotonic_ms();
    int64_t wait_ms = next_frame_ms - now;
    if (!moving || wait_ms <= 0) {
      moving = run_frame_work(fs);
      next_frame_ms = monotonic_ms() + frame_ms;
      wait_ms = frame_ms;
    }
    if (!running.load()) {
      sleep_one_frame();  // the frame just run keeps its time on screen
      return;
    }
    // At rest, a playing track's bar still moves on.
    const int rest_ms = painted.valid ? painted.position_tick_ms : 0;
    wait_for_work(moving ? static_cast<int>(wait_ms) : rest_ms > 0 ? rest_ms : -1);
    if (!running.load()) return;
  }
}
