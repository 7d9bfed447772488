// The overlay window, its frame loop and the clicks on the expanded notch.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"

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
  double scale = 1;  // device pixels a notch pixel
  bool animate = true;  // false: sizes and the bars' opacity snap
  screen_area area;  // where to centre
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
void work_area_changed();
// Reads the work area again when it may have changed and the last read is
// old enough; true while a read is still due.
bool work_area_pending();
// Asks for the events that tell of a change of screen size or monitors,
// and of the X resources.
void select_screen_changes();

// Where the scale comes from, any of them null when absent.
struct scale_sources {
  const char* gdk_scale = nullptr;       // GDK_SCALE
  const char* gdk_dpi_scale = nullptr;   // GDK_DPI_SCALE
  const xsettings_table* xsettings = nullptr;
  const char* xft_dpi = nullptr;         // the Xft.dpi resource
};
// The scale as GTK works out the size of a label's text: the window scale
// (GDK_SCALE when it is a positive integer, else the XSETTINGS
// Gdk/WindowScalingFactor, else 1) times the text's (Gdk/UnscaledDPI
// unless GDK_SCALE fixes the window scale, else Xft/DPI, else the Xft.dpi
// resource, else 96; over 96, times GDK_DPI_SCALE). Between 1 and
// max_ui_scale.
inline constexpr int max_ui_scale = 8;
double scale_for(const scale_sources& sources);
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
// Gtk/EnableAnimations: off only when the desktop says 0.
bool animations_enabled(const xsettings_table& settings);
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

// One notch a screen: the selection "_ORVANE_NOTCH_S<screen>" marks the
// copy that runs. True when a live client owns it.
bool other_instance_running();
// The server's time, from a PropertyNotify that w is made to receive; w's
// own event_mask is selected again afterwards. Nothing when no answer came
// within timeout_ms (w destroyed, a server that does not answer).
inline constexpr int server_time_timeout_ms = 1000;
std::optional<Time> server_time(Window w, long event_mask, int timeout_ms = server_time_timeout_ms);
// What a claim of the selection, or the making of a window, came to.
enum class claim_result {
  claimed,     // this copy holds the screen
  other_copy,  // another client holds it: this copy leaves
  failed,      // the window died under the claim: try again later
};
// Takes the selection for owner at the server time when, unless another
// client holds it; the first of two copies that claim together keeps it.
// Sets instance_selection and instance_time.
claim_result claim_instance(Window owner, Time when);
// Answers a SelectionRequest of the held selection, as a manager selection
// answers (TARGETS, MULTIPLE, TIMESTAMP; anything else refused).
void answer_selection_request(const XSelectionRequestEvent& request);

// Makes the notch window and claims the screen's selection for it, leaving
// it unmapped: the frame loop maps it once nothing covers it. Also makes
// blank_cursor the first time. Called again for a window that another
// client destroyed. notch_window is 0 unless the result is claimed.
claim_result create_notch_window();
// Maps the notch window, asking the first time for it to be kept above.
void map_notch_window();
// A window is made again at most this often while others keep destroying
// it.
inline constexpr int64_t remake_interval_ms = 100;

// Lock screens and savers. A window covers an area when it reaches to
// within slack pixels of each of its edges.
inline constexpr int cover_slack = 4;  // pixels
bool covers_area(const screen_area& window, const screen_area& area, int slack);

// Another client's window as the server described it.
struct cover_window {
  screen_area area;
  bool mapped = false;
  bool override_redirect = false;
  bool input_only = false;
  // A 32-bit window that takes no input: a transparent, click-through
  // overlay (a drawing tool at rest), which hides nothing.
  bool click_through = false;
  // It holds a managed client (a window with WM_STATE): a window manager's
  // frame, override-redirect on some (i3, fluxbox), is a managed window.
  bool frame = false;
};
// Whether a window of the root's children, listed bottom to top, hides the
// notch's area (or the whole screen): an override-redirect window that draws
// over it and is no frame, not the lowest of the stack (a wallpaper kept at
// the bottom) and with no managed window above it.
bool stack_covers(const std::vector<cover_window>& bottom_to_top, const screen_area& area,
                  const screen_area& whole);
// Whether one of the windows inside the compositor's overlay hides it: an
// override-redirect one (a locker's; the compositor's own are not), whatever
// the stacking, as the overlay is above everything.
// Whether what the events told of a window (its area, override-redirect)
// makes it one that could hide the notch, to be asked about.
bool may_cover(const cover_window& w, const screen_area& area, const screen_area& whole);
bool overlay_covers(const std::vector<cover_window>& children, const screen_area& area,
                    const screen_area& whole);
// The screen saver hides the notch only while the server draws it: with an
// external saver, its own windows tell.
bool saver_covers(bool on, int kind);

// The server's own windows (the compositor's overlay) have none of the bits
// above the server's resource mask set, which tell a client's XIDs.
bool server_made(Display* dpy, XID id);

// Starts following other clients' top-level windows, the compositor's
// overlay and the screen saver.
void watch_covers();
// One event of the root's or the overlay's substructure, of the shape or
// of the screen-saver extension.
void note_cover_event(const XEvent& event);
// Whether something hides the notch's monitor now.
bool notch_covered();

// Where the notch of w x h goes: centred at the top of area, and kept on
// the screen (0, 0, screen_width x screen_height) when area is smaller.
struct notch_place {
  int x = 0, y = 0;
};
notch_place place_notch(const screen_area& area, int screen_width, int screen_height, int width,
                        int height);
void run_frame_loop();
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
  uint64_t media = 0;  // media_generation
  bool progress_shown = false;  // expanded, the player plays or is paused
  int64_t position_us = 0;
  uint64_t art = 0;  // art_generation
};
// From the last painted snapshot and bars' opacity to this frame's.
paint_plan plan_paint(const painted_snapshot& before, const painted_snapshot& now,
                      double alpha_before, double alpha_now, bool expanded);
// A stacked window above the notch's, in the stack the events told of.
bool notch_below_another();
// Whether the stack changed since the last call.
bool take_stack_change();
// One event taken from the queue, handled as the frame loop does.
void dispatch_event(frame_state& fs, XEvent& event);

// What a click on the expanded notch can act on: only what it draws.
struct click_context {
  bool have_bus = false;
  bool have_gear_icon = false;
  player_controls controls = player_controls::none;
  bool can_seek = false;  // the player says so and the track has a length
};
// What a click on the notch hits.
struct click_target {
  int media_box = -1;  // 0 Previous, 1 PlayPause, 2 Next; -1 none
  bool gear = false;
  double seek_ratio = -1;  // share of the track the progress bar was hit at; -1 none
};
// x and y in notch pixels, current_width x current_height the notch's size
// in the frame the press came in.
click_target notch_click_target(unsigned button, double x, double y, double current_width,
                                double current_height, const click_context& context);

// The notch's click context from the shared state, and the click acted on.
void handle_notch_click(unsigned button, double x, double y, double current_width,
                        double current_height);
void send_player_command(const char* method);
// Asks the player to go to ratio of the track: SetPosition with the track's
// id, else Seek by the difference; the snapshot shows the new position at
// once.
void seek_player(double ratio);
