#include "app/startup.h"
#include "core/log.h"

#include <libgen.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "audio/audio.h"
#include "core/handles.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/frame.h"
#include "notch/kept_frame.h"
#include "notch/wayland.h"
#include "notch/window.h"
#include "paint/paint.h"
#include "settings/settings.h"

char notch_svg_path[4096] = {};

void handle_stop_signal(int) {
  running.exchange(false);
  wake_frame_loop();  // the signal may have come to another thread
}

std::string resolve_icon_path(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  if (access(path.c_str(), R_OK) == 0) return path;
  return name;
}

namespace {
bool readable(const char* path) { return access(path, R_OK) == 0; }

void copy_path(char* out, const char* path) { std::snprintf(out, 4096, "%s", path); }
}  // namespace

bool find_notch_svg_at(const char* dir, const char* exe_link, char* out) {
  char candidate[4096];
  std::snprintf(candidate, sizeof candidate, "%s/notch.svg", dir);
  if (readable(candidate)) {
    copy_path(out, candidate);
    return true;
  }
  if (readable("notch.svg")) {
    copy_path(out, "notch.svg");
    return true;
  }
  char exe[4096];
  ssize_t n = readlink(exe_link, exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* exe_dir = dirname(exe);  // may point into exe
  std::snprintf(out, 4096, "%s/notch.svg", exe_dir);
  if (readable(out)) return true;
  std::snprintf(out, 4096, "%s/../notch.svg", exe_dir);
  return readable(out);
}

bool find_notch_svg() { return find_notch_svg_at(asset_dir, "/proc/self/exe", notch_svg_path); }

void load_icons_from(const char* dir) {
  struct slot {
    const char* file;
    RsvgHandle** handle;
  };
  notch_icons& icons = notch_icon_set;
  const slot slots[] = {{"prev.svg", &icons.prev},
                        {"next.svg", &icons.next},
                        {"pause.svg", &icons.pause},
                        {"play.svg", &icons.play},
                        {"settings.svg", &icons.settings}};
  for (const slot& s : slots) {
    std::string path = resolve_icon_path(dir, s.file);
    *s.handle = load_svg(path.c_str());
  }
}

void load_icons() { load_icons_from(asset_dir); }

namespace {
int count_x_error(Display* dpy, XErrorEvent* error) {
  ++x_error_count;
  if (debug_enabled()) {
    char text[256] = "";
    XGetErrorText(dpy, error->error_code, text, sizeof text);
    // The core request's name, as Xlib's own handler finds it.
    char number[16];
    std::snprintf(number, sizeof number, "%d", error->request_code);
    char request[128] = "";
    XGetErrorDatabaseText(dpy, "XRequest", number, "", request, sizeof request);
    debug_log("X error: %s (request %d.%d %s, resource 0x%lx, serial %lu)", text,
              error->request_code, error->minor_code, request[0] != '\0' ? request : "(extension)",
              error->resourceid, error->serial);
  }
  return 0;
}

// The X server is gone: end at once, printing nothing. exit() would run the
// exit handlers under the feet of the worker threads.
int end_on_lost_display(Display*) { _exit(lost_display_status); }
}  // namespace

void install_x_error_handler() {
  XSetErrorHandler(count_x_error);
  XSetIOErrorHandler(end_on_lost_display);
}

namespace {
void release_svg(RsvgHandle*& handle) {
  if (handle == nullptr) return;
  g_object_unref(handle);
  handle = nullptr;
}
}  // namespace

void release_resources() {
  notch_icons& icons = notch_icon_set;
  release_svg(icons.shape);
  release_svg(icons.prev);
  release_svg(icons.next);
  release_svg(icons.pause);
  release_svg(icons.play);
  release_svg(icons.settings);
  if (settings_window != 0 && display != nullptr) {
    XDestroyWindow(display, settings_window);
    settings_window = 0;
    settings_open = false;
  }
  release_command_bus();
  if (display != nullptr) {
    // Nothing more of other clients' windows, and nothing of what is
    // queued: the events of the windows destroyed below would only pile up
    // unread, and Xlib loses such a queue entry at close.
    XSelectInput(display, DefaultRootWindow(display), NoEventMask);
    XSync(display, True);
  }
  if (display != nullptr) release_notch_frame();
  if (blank_cursor != 0 && display != nullptr) {
    XFreeCursor(display, blank_cursor);
    blank_cursor = 0;
  }
  if (notch_window != 0 && display != nullptr) {
    XDestroyWindow(display, notch_window);
    notch_window = 0;
    notch_visual = nullptr;
  }
  if (notch_colormap != 0 && display != nullptr) {
    XFreeColormap(display, notch_colormap);
    notch_colormap = 0;
  }
  if (display != nullptr) {
    XCloseDisplay(display);
    display = nullptr;
  }
}

namespace {
void start_detached(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the notch runs without that worker.
  }
}
}  // namespace

namespace {
// A start that cannot go on: one line naming what failed, as command-line
// programs do, and the status for main.
int fail(const char* format, const char* detail) {
  std::fprintf(stderr, "orvane-notch: ");
  std::fprintf(stderr, format, detail);
  std::fputc('\n', stderr);
  return 1;
}
}  // namespace

namespace {
// The media tracker and the audio monitor, once the window is claimed.
void start_workers() {
  fix_allocator_threshold();
  // The workers signal it when they publish.
  frame_wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  quiet_sound_library();
  // Sound that starts may be a player that started playing, which is then
  // the one to show: the tracker looks at once.
  start_detached([] {
    audio_monitor_thread([] {
      media_read_wanted.store(true);
      wake_media_tracker();
    });
  });
  start_detached(media_poll_thread);
  park_legacy_autostart_entry();
}
}  // namespace

int run_notch() {
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the frame sleep must see EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (!find_notch_svg()) {
    return fail("no notch.svg in %s, the current folder or beside the program", asset_dir);
  }
  notch_icon_set.shape = load_svg(notch_svg_path);
  if (notch_icon_set.shape == nullptr) return fail("%s is not an SVG it can draw", notch_svg_path);

  load_icons();

  const window_system_choice choice = choose_window_system(
      std::getenv("ORVANE_BACKEND"), std::getenv("WAYLAND_DISPLAY"), wayland_offers_layer_shell);
  if (!choice.error.empty()) {
    release_resources();
    return fail("%s", choice.error.c_str());
  }
  if (choice.system == window_system::x11) wayland_disconnect();  // asked, and not wanted
  if (choice.system == window_system::wayland) {
    const int status = run_wayland_notch(start_workers);
    wake_media_tracker();  // it waits for signals, not for running
    release_resources();
    return status;
  }

  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    release_svg(notch_icon_set.shape);
    const char* name = std::getenv("DISPLAY");
    return fail("cannot open the X display \"%s\"", name != nullptr ? name : "");
  }

  install_x_error_handler();
  // A second copy on the same screen would fight the first for the top of
  // the stack and neither could be hovered: leave quietly instead, before
  // any worker has spoken to the bus or the sound server.
  if (other_instance_running()) {
    release_resources();
    return 0;
  }
  // Another copy got there first: leave. A window that died under its
  // claim is made again by the frame loop.
  if (create_notch_window() == claim_result::other_copy) {
    release_resources();
    return 0;
  }

  start_workers();
  // No bus call here: the media tracker connects and hands its connection
  // over, so a bus that never answers cannot hold up the first frame.

  run_frame_loop();
  wake_media_tracker();  // it waits for signals, not for running
  release_resources();
  return 0;
}
