// What a user must be able to trust on a real desktop: lock screens and
// savers hide the notch, one notch a screen even when copies start
// together, a notch window destroyed from outside comes back, and nothing
// is drawn outside the notch's shape under a compositor.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with it.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
bool viewable(Display* dpy, Window w) {
  auto g = window_geometry(dpy, w);
  return g && g->viewable;
}

// picom over the display, drawing the notch's transparency.
std::unique_ptr<child> start_picom(const private_xvfb& x) {
  auto picom =
      std::make_unique<child>(std::vector<std::string>{"/usr/bin/picom", "--backend", "xrender"},
                              std::filesystem::path{}, env_changes{{"DISPLAY", x.name()}});
  // It holds the compositing manager's selection once it draws.
  Display* dpy = x.connection();
  const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
  EXPECT_TRUE(wait_until([&] { return XGetSelectionOwner(dpy, cm) != None; }, 10s))
      << picom->output();
  return picom;
}

// How a test window is made.
enum class window_kind {
  plain,          // opaque, on top
  input_only,     // as Mutter's guard window
  at_the_bottom,  // as animated-wallpaper tools keep theirs
  click_through,  // 32-bit, empty input shape: a drawing tool at rest
};

// A client's own override-redirect window at a given place, mapped.
class plain_overlay {
 public:
  plain_overlay(const private_xvfb& x, int left, int top, int width, int height,
                window_kind kind = window_kind::plain)
      : dpy_(XOpenDisplay(x.name().c_str())) {
    const int screen = DefaultScreen(dpy_);
    const Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    if (kind == window_kind::input_only) {
      w_ = XCreateWindow(dpy_, root, left, top, width, height, 0, 0, InputOnly, CopyFromParent,
                         CWOverrideRedirect, &a);
    } else if (kind == window_kind::click_through) {
      XVisualInfo info{};
      EXPECT_TRUE(XMatchVisualInfo(dpy_, screen, 32, TrueColor, &info));
      a.colormap = XCreateColormap(dpy_, root, info.visual, AllocNone);
      a.background_pixel = 0;  // transparent
      a.border_pixel = 0;
      w_ = XCreateWindow(dpy_, root, left, top, width, height, 0, 32, InputOutput, info.visual,
                         CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel, &a);
      XShapeCombineRectangles(dpy_, w_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
      a.background_pixel = BlackPixel(dpy_, screen);
      w_ = XCreateWindow(dpy_, root, left, top, width, height, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    }
    if (kind == window_kind::at_the_bottom) {
      XMapWindow(dpy_, w_);
      XLowerWindow(dpy_, w_);
    } else {
      XMapRaised(dpy_, w_);
    }
    XSync(dpy_, False);
  }
  ~plain_overlay() { XCloseDisplay(dpy_); }

 private:
  Display* dpy_;
  Window w_ = 0;
};

// A client's own managed window, asked to be full-screen before it maps.
class full_screen_window {
 public:
  explicit full_screen_window(const private_xvfb& x) : dpy_(XOpenDisplay(x.name().c_str())) {
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.background_pixel = WhitePixel(dpy_, screen);
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 800, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWBackPixel, &a);
    XStoreName(dpy_, w_, "full-screen client");
    const Atom state = XInternAtom(dpy_, "_NET_WM_STATE", False);
    const Atom full = XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(dpy_, w_, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&full), 1);
    XMapWindow(dpy_, w_);
    XSync(dpy_, False);
  }
  ~full_screen_window() { XCloseDisplay(dpy_); }
  Window id() const { return w_; }

 private:
  Display* dpy_;
  Window w_ = 0;
};

struct cover_case {
  const char* name;
  bool with_picom;
  // Starts what should cover the notch; the returned function ends it.
  std::function<std::function<void()>(private_xvfb& x)> cover;
  bool hides;
  bool hover_while_covered = true;  // no: any input ends a screen saver
};

// Windows made or destroyed on the display within a time.
int windows_made_or_destroyed(Display* dpy, std::chrono::milliseconds within) {
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
  }
  std::this_thread::sleep_for(within);
  XSync(dpy, False);
  int n = 0;
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    n += e.type == CreateNotify || e.type == DestroyNotify;
  }
  return n;
}
void PrintTo(const cover_case& c, std::ostream* os) { *os << c.name; }

class Covered : public testing::TestWithParam<cover_case> {};

TEST_P(Covered, NotchStaysOutOfSightAndComesBack) {
  const cover_case& c = GetParam();
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  std::unique_ptr<child> picom;
  if (c.with_picom) picom = start_picom(x);
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w); }));  // a compositor alone hides nothing

  std::function<void()> uncover = c.cover(x);
  if (c.hides) {
    EXPECT_TRUE(wait_until([&] { return !viewable(dpy, w); }, 1s));
    if (c.hover_while_covered) {
      // Nothing to hover for a passer-by: it stays hidden and small.
      move_pointer(dpy, 640, 10);
      std::this_thread::sleep_for(600ms);
      EXPECT_FALSE(viewable(dpy, w));
      move_pointer(dpy, 640, 500);
    }
    // Looking for covers makes and destroys no window (the compositor's
    // overlay, asked for at every look, was made and destroyed each time).
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    EXPECT_EQ(windows_made_or_destroyed(dpy, 1s), 0);
    XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
  } else {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(viewable(dpy, w));
    // And it is the user's as ever: it grows under the pointer.
    EXPECT_TRUE(expand_notch(dpy, w));
    move_pointer(dpy, 640, 500);
    EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 0, 170, 30); }));
  }
  uncover();
  EXPECT_TRUE(
      wait_until([&] { return has_geometry(dpy, w, 555, 0, 170, 30) && viewable(dpy, w); }, 1s));
  EXPECT_TRUE(expand_notch(dpy, w));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

std::function<void()> run_until_killed(private_xvfb& x, std::vector<std::string> argv,
                                       env_changes env = {}, int stop_signal = SIGTERM) {
  env["DISPLAY"] = x.name();
  auto locker = std::make_shared<child>(argv, std::filesystem::path{}, env);
  return [locker, stop_signal] {
    locker->signal(stop_signal);
    locker->wait(5s);
  };
}

// The top-level window (a window manager's frame) that holds w.
Window frame_of(Display* dpy, Window w) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
}

// A window manager, and a client it frames in a frame the size of the
// screen (full-screen, or alone on a tiling workspace); the returned
// function ends both.
std::function<void()> manager_with_a_screen_filling_frame(private_xvfb& x,
                                                          std::vector<std::string> argv) {
  auto home = std::make_shared<temp_dir>();
  // fluxbox without its toolbar, whose strut a full-screen window leaves.
  std::filesystem::create_directories(home->path() / ".fluxbox");
  write_file(home->path() / ".fluxbox" / "init", "session.screen0.toolbar.visible: false\n");
  // Killed outright: fluxbox's SIGTERM handler calls Xlib and can hang
  // the server it has grabbed.
  auto wm = run_until_killed(x, std::move(argv), {{"HOME", home->path().string()}}, SIGKILL);
  EXPECT_TRUE(window_manager_manages(x));
  auto client = std::make_shared<full_screen_window>(x);
  Display* dpy = x.connection();
  std::optional<geometry> g;
  EXPECT_TRUE(wait_until([&] {
    const Window frame = frame_of(dpy, client->id());
    g = window_geometry(dpy, frame);
    // Within the few pixels a lock screen may fall short by; some frames
    // reach past the screen's edges.
    return frame != client->id() && g && g->viewable && g->x <= 4 && g->y <= 4 &&
           g->x + g->width >= 1276 && g->y + g->height >= 796;
  })) << (g ? g->x : -1)
      << "," << (g ? g->y : -1) << " " << (g ? g->width : -1) << "x" << (g ? g->height : -1)
      << (g && g->override_redirect ? " override-redirect" : "");
  return [wm, client, home]() mutable {
    client.reset();
    wm();
  };
}

void xset(private_xvfb& x, const std::string& what) {
  child c({"/usr/bin/xset", "s", what}, {}, {{"DISPLAY", x.name()}});
  EXPECT_EQ(c.wait(5s), 0);
}

std::function<void()> window_for_a_while(private_xvfb& x, window_kind kind) {
  auto o = std::make_shared<plain_overlay>(x, 0, 0, 1280, 800, kind);
  return [o]() mutable { o.reset(); };
}

void wait_for_compositor(private_xvfb& x) {
  Display* dpy = x.connection();
  const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
  EXPECT_TRUE(wait_until([&] { return XGetSelectionOwner(dpy, cm) != None; }, 10s));
}

// A client that registers an external screen saver and forces it on; the
// saver then shows only what that client draws (nothing here).
class external_saver {
 public:
  explicit external_saver(const private_xvfb& x) : dpy_(XOpenDisplay(x.name().c_str())) {
    const Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes a{};
    XScreenSaverSetAttributes(dpy_, root, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                              0, &a);
    XForceScreenSaver(dpy_, ScreenSaverActive);
    XSync(dpy_, False);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    EXPECT_TRUE(wait_until([&] {
      return XScreenSaverQueryInfo(dpy_, root, info) && info->state == ScreenSaverOn &&
             info->kind == ScreenSaverExternal;
    }));
    XFree(info);
  }
  ~external_saver() {
    XForceScreenSaver(dpy_, ScreenSaverReset);
    XScreenSaverUnsetAttributes(dpy_, DefaultRootWindow(dpy_));
    XCloseDisplay(dpy_);
  }

 private:
  Display* dpy_;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Covered,
    testing::Values(
        cover_case{"i3lock_under_picom", true,
                   [](private_xvfb& x) {
                     return run_until_killed(x, {"/usr/bin/i3lock", "-n"});
                   },
                   true},
        cover_case{"xsecurelock_under_picom", true,
                   [](private_xvfb& x) {
                     // Its window is 2 px short of the screen, at +1+1.
                     return run_until_killed(x, {"/usr/bin/xsecurelock"},
                                             {{"XSECURELOCK_SAVER", "saver_blank"}});
                   },
                   true},
        cover_case{"screen_saver_on", false,
                   [](private_xvfb& x) {
                     xset(x, "activate");
                     return std::function<void()>([&x] { xset(x, "reset"); });
                   },
                   true, false},
        cover_case{"full_screen_overlay", false,
                   [](private_xvfb& x) {
                     auto o = std::make_shared<plain_overlay>(x, 0, 0, 1280, 800);
                     return std::function<void()>([o]() mutable { o.reset(); });
                   },
                   true},
        cover_case{"xsecurelock_inside_the_compositor_overlay", true,
                   [](private_xvfb& x) {
                     return run_until_killed(x, {"/usr/bin/xsecurelock"},
                                             {{"XSECURELOCK_SAVER", "saver_blank"},
                                              {"XSECURELOCK_COMPOSITE_OBSCURER", "0"}});
                   },
                   true},
        cover_case{"i3lock_under_xcompmgr", false,
                   [](private_xvfb& x) {
                     // A compositor that holds its selection but not the overlay.
                     auto compositor = run_until_killed(x, {"/usr/bin/xcompmgr"});
                     wait_for_compositor(x);
                     auto locker = run_until_killed(x, {"/usr/bin/i3lock", "-n"});
                     return std::function<void()>([=] {
                       locker();
                       compositor();
                     });
                   },
                   true},
        cover_case{"mutter_x11", false,
                   [](private_xvfb& x) {
                     // Its full-screen guard window is InputOnly.
                     auto wm = run_until_killed(x, {"/usr/bin/mutter", "--x11", "--replace"});
                     EXPECT_TRUE(wait_until(
                         [&] { return find_window(x.connection(), "mutter guard window") != 0; },
                         10s));
                     return wm;
                   },
                   false},
        // Their frames are override-redirect: a frame filling the screen
        // holds a managed client, and is no lock screen.
        cover_case{"i3_window_alone_on_its_workspace", false,
                   [](private_xvfb& x) {
                     return manager_with_a_screen_filling_frame(
                         x, {"/usr/bin/i3", "-c", TEST_DATA_DIR "/i3.config"});
                   },
                   false},
        cover_case{"fluxbox_full_screen_window", false,
                   [](private_xvfb& x) {
                     return manager_with_a_screen_filling_frame(x, {"/usr/bin/fluxbox"});
                   },
                   false},
        cover_case{"external_saver_on", false,
                   [](private_xvfb& x) {
                     // As Enlightenment does: the saver is its own to draw.
                     auto saver = std::make_shared<external_saver>(x);
                     return std::function<void()>([saver]() mutable { saver.reset(); });
                   },
                   false},
        cover_case{"full_screen_input_only", false,
                   [](private_xvfb& x) { return window_for_a_while(x, window_kind::input_only); },
                   false},
        cover_case{
            "full_screen_kept_at_the_bottom", false,
            [](private_xvfb& x) { return window_for_a_while(x, window_kind::at_the_bottom); },
            false},
        cover_case{
            "transparent_click_through_overlay_under_picom", true,
            [](private_xvfb& x) { return window_for_a_while(x, window_kind::click_through); },
            false},
        // Only a window that covers all but a few pixels counts.
        cover_case{"large_overlay_short_of_the_edges", false,
                   [](private_xvfb& x) {
                     auto o = std::make_shared<plain_overlay>(x, 40, 40, 1200, 720);
                     return std::function<void()>([o]() mutable { o.reset(); });
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every window of the display with the given name.
size_t windows_named(Display* dpy, const std::string& name) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  size_t n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count; ++i) {
    char* window_name = nullptr;
    if (XFetchName(dpy, children[i], &window_name) && window_name != nullptr) {
      n += name == window_name;
      XFree(window_name);
    }
  }
  if (children != nullptr) XFree(children);
  return n;
}

TEST(OneNotch, TwoCopiesStartedTogetherLeaveOne) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  for (int round = 0; round < 20; ++round) {
    XSync(dpy, False);
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
    std::optional<child> a, b;
    // As close together as two processes can start.
    std::thread second([&] {
      b.emplace(std::vector<std::string>{ORVANE_EXE}, DATA_DIR, env_changes{{"DISPLAY", x.name()}});
    });
    a.emplace(std::vector<std::string>{ORVANE_EXE}, DATA_DIR, env_changes{{"DISPLAY", x.name()}});
    second.join();
    ASSERT_TRUE(wait_until([&] { return a->alive() != b->alive(); }, 5s)) << "round " << round;
    child& winner = a->alive() ? *a : *b;
    child& loser = a->alive() ? *b : *a;
    EXPECT_EQ(loser.wait(100ms), 0) << "round " << round;
    EXPECT_EQ(loser.output(), "");
    EXPECT_TRUE(wait_until([&] { return windows_named(dpy, "orvane Zuvuv") == 1; }, 2s))
        << "round " << round;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(windows_named(dpy, "orvane Zuvuv"), 1u) << "round " << round;
    // Only the copies make windows here: the one that stays mapped one,
    // the other never showed its own.
    XSync(dpy, False);
    int maps = 0;
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      maps += e.type == MapNotify;
    }
    EXPECT_EQ(maps, 1) << "round " << round;
    EXPECT_TRUE(winner.alive());
    winner.signal(SIGTERM);
    EXPECT_EQ(winner.wait(2s), 0);
    EXPECT_EQ(winner.output(), "");
    ASSERT_TRUE(wait_until([&] { return windows_named(dpy, "orvane Zuvuv") == 0; }));
  }
}

TEST(OneNotch, WindowDestroyedByAnotherClientComesBack) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window first = wait_for_notch(dpy);
  ASSERT_NE(first, 0u);
  {
    Display* other = XOpenDisplay(x.name().c_str());
    XDestroyWindow(other, first);
    XCloseDisplay(other);
  }
  Window again = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        again = find_window(dpy, "orvane Zuvuv");
        return again != 0 && again != first && has_geometry(dpy, again, 555, 0, 170, 30) &&
               viewable(dpy, again);
      },
      1s));
  auto g = window_geometry(dpy, again);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->override_redirect);
  EXPECT_EQ(g->depth, 32);
  // Its own again: it expands, and a second copy still leaves.
  EXPECT_TRUE(expand_notch(dpy, again));
  child second({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  EXPECT_EQ(second.wait(5s), 0);
  EXPECT_TRUE(notch.alive());
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

TEST(OneNotch, OutlivesAClientDestroyingEveryNewWindow) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  ASSERT_NE(wait_for_notch(dpy), 0u);
  // For three seconds every window the notch makes is destroyed as soon as
  // it is seen, mostly before its claim is done.
  Display* other = XOpenDisplay(x.name().c_str());
  XSelectInput(other, DefaultRootWindow(other), SubstructureNotifyMask);
  XSync(other, False);
  XDestroyWindow(other, find_window(other, "orvane Zuvuv"));
  int destroyed = 1;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    while (XPending(other) > 0) {
      XEvent e;
      XNextEvent(other, &e);
      if (e.type == CreateNotify) {
        XDestroyWindow(other, e.xcreatewindow.window);
        ++destroyed;
      }
    }
    XSync(other, False);
    std::this_thread::sleep_for(1ms);
  }
  XCloseDisplay(other);
  EXPECT_TRUE(notch.alive());
  EXPECT_GE(destroyed, 10);
  // Made again at a limited rate, not in a busy loop.
  EXPECT_LE(destroyed, 3 * 1000 / 100 + 5);
  Window w = 0;
  EXPECT_TRUE(wait_until([&] {
    w = find_window(dpy, "orvane Zuvuv");
    return w != 0 && viewable(dpy, w) && has_geometry(dpy, w, 555, 0, 170, 30);
  }));
  EXPECT_TRUE(expand_notch(dpy, w));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

TEST(OneNotch, WindowMadeAgainUnderALockScreenStaysHidden) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  auto picom = start_picom(x);
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  const Window first = wait_for_notch(dpy);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, first); }));
  auto unlock = run_until_killed(x, {"/usr/bin/i3lock", "-n"});
  ASSERT_TRUE(wait_until([&] { return !viewable(dpy, first); }, 1s));

  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);
  {
    Display* other = XOpenDisplay(x.name().c_str());
    XDestroyWindow(other, first);
    XCloseDisplay(other);
  }
  Window again = 0;
  ASSERT_TRUE(wait_until([&] {
    again = find_window(dpy, "orvane Zuvuv");
    return again != 0 && again != first;
  }));
  std::this_thread::sleep_for(500ms);
  bool mapped = false;
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    mapped |= e.type == MapNotify && e.xmap.window == again;
  }
  EXPECT_FALSE(mapped) << "the new window flashed over the lock";
  unlock();
  EXPECT_TRUE(wait_until([&] { return viewable(dpy, again); }, 1s));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

// The answer to a conversion of the screen's notch selection.
struct conversion {
  bool notified = false;
  Atom property = None;
  Atom type = None;
  std::vector<long> items;
};
conversion convert(Display* dpy, Window requestor, const char* target, Atom property,
                   const std::vector<long>& multiple = {}) {
  const Atom selection = XInternAtom(dpy, "_ORVANE_NOTCH_S0", False);
  if (!multiple.empty()) {
    XChangeProperty(dpy, requestor, property, XInternAtom(dpy, "ATOM_PAIR", False), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(multiple.data()),
                    static_cast<int>(multiple.size()));
  }
  XConvertSelection(dpy, selection, XInternAtom(dpy, target, False), property, requestor,
                    CurrentTime);
  XFlush(dpy);
  conversion c;
  XEvent e;
  c.notified = wait_until(
      [&] { return XCheckTypedWindowEvent(dpy, requestor, SelectionNotify, &e) != 0; }, 2s);
  if (!c.notified) return c;
  c.property = e.xselection.property;
  if (c.property == None) return c;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, requestor, c.property, 0, 64, True, AnyPropertyType, &c.type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const long* items = reinterpret_cast<const long*>(data);
    c.items.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return c;
}

TEST(OneNotch, ManagerSelectionAnswersAsICCCMAsks) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  ASSERT_NE(wait_for_notch(dpy), 0u);
  // Named before it is claimed: until then the server itself refuses.
  const Atom selection = XInternAtom(dpy, "_ORVANE_NOTCH_S0", False);
  ASSERT_TRUE(wait_until([&] { return XGetSelectionOwner(dpy, selection) != None; }));
  const Window requestor = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  auto atom = [&](const char* name) { return static_cast<long>(XInternAtom(dpy, name, False)); };
  const Atom answer = XInternAtom(dpy, "ANSWER", False);

  conversion targets = convert(dpy, requestor, "TARGETS", answer);
  ASSERT_TRUE(targets.notified);
  EXPECT_EQ(targets.property, answer);
  EXPECT_EQ(targets.type, XA_ATOM);
  EXPECT_EQ(targets.items,
            (std::vector<long>{atom("TARGETS"), atom("MULTIPLE"), atom("TIMESTAMP")}));

  conversion stamp = convert(dpy, requestor, "TIMESTAMP", answer);
  ASSERT_TRUE(stamp.notified);
  EXPECT_EQ(stamp.type, XA_INTEGER);
  ASSERT_EQ(stamp.items.size(), 1u);
  EXPECT_GT(stamp.items[0], 0);

  for (const char* refused : {"STRING", "UTF8_STRING", "VERSION"}) {
    conversion c = convert(dpy, requestor, refused, answer);
    EXPECT_TRUE(c.notified) << refused;
    EXPECT_EQ(c.property, static_cast<Atom>(None)) << refused;
  }

  // MULTIPLE: each pair answered, a refused target's pair set to None.
  const Atom pairs = XInternAtom(dpy, "PAIRS", False);
  const long first = atom("FIRST"), second = atom("SECOND");
  conversion multiple = convert(dpy, requestor, "MULTIPLE", pairs,
                                {atom("TIMESTAMP"), first, atom("STRING"), second});
  ASSERT_TRUE(multiple.notified);
  EXPECT_EQ(multiple.property, pairs);
  EXPECT_EQ(multiple.items, (std::vector<long>{atom("TIMESTAMP"), first, 0, second}));
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, requestor, static_cast<Atom>(first), 0, 4, True,
                               AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  EXPECT_EQ(type, XA_INTEGER);
  EXPECT_EQ(count, 1u);
  if (data != nullptr) XFree(data);

  EXPECT_TRUE(notch.alive());
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

// A grey wallpaper as desktops set it: a root pixmap named by _XROOTPMAP_ID.
void set_grey_wallpaper(Display* dpy, int grey) {
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  Pixmap p = XCreatePixmap(dpy, root, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen),
                           DefaultDepth(dpy, screen));
  GC gc = XCreateGC(dpy, p, 0, nullptr);
  XSetForeground(dpy, gc, static_cast<unsigned long>(grey) * 0x010101);
  XFillRectangle(dpy, p, gc, 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  XFreeGC(dpy, gc);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    XChangeProperty(dpy, root, XInternAtom(dpy, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&p), 1);
  }
  XSetWindowBackgroundPixmap(dpy, root, p);
  XClearWindow(dpy, root);
  XSync(dpy, False);
}

int screen_grey(Display* dpy, int x, int y) {
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return static_cast<int>(p >> 8 & 0xff);  // green
}

TEST(Silhouette, ExpandedPlayingNotchLeavesItsCornersClear) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  set_grey_wallpaper(dpy, 128);
  auto picom = start_picom(x);
  fake_player player("org.mpris.MediaPlayer2.silhouette");
  player.answer("Metadata", "{'xesam:title': <'Song'>, 'mpris:length': <int64 60000000>}");
  player.answer("PlaybackStatus", "'Playing'");
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(player.gets_read("PlaybackStatus"));
  ASSERT_TRUE(expand_notch(dpy, w));
  std::this_thread::sleep_for(500ms);  // the compositor's next frames
  // Just outside the rounded bottom corners, the wallpaper; inside, black.
  for (auto [px, py] :
       {std::pair{385, 89}, std::pair{386, 88}, std::pair{894, 89}, std::pair{893, 88}}) {
    EXPECT_NEAR(screen_grey(dpy, px, py), 128, 2) << px << "," << py;
  }
  EXPECT_LT(screen_grey(dpy, 640, 88), 10);
  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
}
}  // namespace

namespace {
// A lock screen stays one whatever maps above it: no window manager,
// picom, i3lock, then another client's window mapped on top.
struct above_case {
  const char* name;
  int x, y, width, height;
  bool override_redirect;
};
void PrintTo(const above_case& c, std::ostream* os) { *os << c.name; }

class AboveALock : public testing::TestWithParam<above_case> {};

TEST_P(AboveALock, TheNotchStaysHidden) {
  const above_case& c = GetParam();
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  std::unique_ptr<child> picom = start_picom(x);
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return viewable(dpy, w); }));
  std::function<void()> unlock = run_until_killed(x, {"/usr/bin/i3lock", "-n"});
  ASSERT_TRUE(wait_until([&] { return !viewable(dpy, w); }, 2s));

  Display* other = XOpenDisplay(x.name().c_str());
  XSetWindowAttributes a{};
  a.override_redirect = c.override_redirect ? True : False;
  a.background_pixel = WhitePixel(other, DefaultScreen(other));
  const Window above = XCreateWindow(other, DefaultRootWindow(other), c.x, c.y, c.width, c.height,
                                     0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(other, above);
  XSync(other, False);
  for (int i = 0; i < 10; ++i) {  // a second of frames
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(viewable(dpy, w)) << "shown over the lock at " << i * 100 << " ms";
    // It keeps itself on top, as panels and notifications do, whatever
    // the locker does to stay above.
    XRaiseWindow(other, above);
    XSync(other, False);
  }
  XDestroyWindow(other, above);
  XCloseDisplay(other);
  unlock();
  EXPECT_TRUE(wait_until([&] { return viewable(dpy, w); }, 2s));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, AboveALock,
    testing::Values(above_case{"small_far", 40, 600, 120, 90, false},
                    above_case{"small_near", 560, 40, 160, 60, false},
                    above_case{"over_the_notch", 500, 0, 280, 120, false},
                    above_case{"large", 0, 0, 1280, 800, false},
                    above_case{"top_panel", 0, 0, 1280, 22, false},
                    above_case{"override_redirect_menu", 600, 0, 80, 22, true}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
