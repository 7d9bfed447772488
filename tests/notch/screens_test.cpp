// The real executable on a screen that changes size, and on two monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <signal.h>
// After GoogleTest: Xlib's macros would clash with it.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <thread>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
void xrandr(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  child c(argv, {}, {{"DISPLAY", display}});
  // Xvfb's one output cannot follow a smaller screen, so xrandr may exit
  // non-zero after the screen itself has changed; the test checks that.
  ASSERT_TRUE(c.wait(10s).has_value());
}

class Screens : public testing::Test {
 protected:
  void start() {
    move_pointer(dpy_, 100, 700);
    notch_.emplace(std::vector<std::string>{ORVANE_EXE}, DATA_DIR,
                   env_changes{{"DISPLAY", x_.name()}});
    w_ = wait_for_notch(dpy_);
    ASSERT_NE(w_, 0u);
  }
  bool becomes(int x, int y, int width, int height) {
    return wait_until([&] { return has_geometry(dpy_, w_, x, y, width, height); });
  }
  void stop() {
    notch_->signal(SIGTERM);
    EXPECT_EQ(notch_->wait(1000ms), 0);
    EXPECT_EQ(notch_->output(), "");
  }
  private_xvfb x_{1280, 800};
  Display* dpy_ = x_.connection();
  std::optional<child> notch_;
  Window w_ = 0;
};

TEST_F(Screens, ReCentredAfterTheScreenShrinksAndGrows) {
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  xrandr(x_.name(), {"--fb", "1000x800"});
  ASSERT_EQ(DisplayWidth(dpy_, 0), 1280);  // this connection has not seen it
  EXPECT_TRUE(becomes(415, 0, 170, 30));

  EXPECT_TRUE(expand_notch(dpy_, w_, 500, 245));
  xrandr(x_.name(), {"--fb", "1280x800"});
  EXPECT_TRUE(becomes(385, 0, 510, 90));
  move_pointer(dpy_, 100, 700);
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  stop();
}

TEST_F(Screens, StandsOnThePrimaryOfTwoMonitors) {
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  // Two monitors side by side, the right-hand one primary.
  xrandr(x_.name(), {"--setmonitor", "left", "640/169x800/212+0+0", "none"});
  xrandr(x_.name(), {"--setmonitor", "*right", "640/169x800/212+640+0", "none"});
  EXPECT_TRUE(becomes(640 + 235, 0, 170, 30));

  EXPECT_TRUE(expand_notch(dpy_, w_, 960, 640 + 65));
  Window settings = open_settings_by_gear(dpy_, 640 + 65);
  ASSERT_NE(settings, 0u);
  EXPECT_TRUE(has_geometry(dpy_, settings, 640 + 180, 345, 280, 110))  // on the right one
      << window_geometry(dpy_, settings)->x;
  move_pointer(dpy_, 960, 700);
  EXPECT_TRUE(becomes(640 + 235, 0, 170, 30));
  stop();
}
// A monitor that a lock screen covers, made the primary one: the notch,
// which moves there, hides at once, and shows again when the free monitor
// is primary again; no other window event is needed.
TEST_F(Screens, CoveredMonitorMadePrimaryHidesItAtOnce) {
  xrandr(x_.name(), {"--setmonitor", "*left", "640/169x800/212+0+0", "none"});
  xrandr(x_.name(), {"--setmonitor", "right", "640/169x800/212+640+0", "none"});
  start();
  ASSERT_TRUE(becomes(235, 0, 170, 30));
  Display* other = XOpenDisplay(x_.name().c_str());
  ASSERT_NE(other, nullptr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(other, 0);
  // A desktop's own window at the bottom: the lowest of the stack counts
  // as a wallpaper, never as a cover.
  Window desk = XCreateWindow(other, DefaultRootWindow(other), 0, 600, 10, 10, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(other, desk);
  XLowerWindow(other, desk);
  Window lock = XCreateWindow(other, DefaultRootWindow(other), 640, 0, 640, 800, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(other, lock);
  XSync(other, False);
  auto viewable = [&] {
    XWindowAttributes wa;
    return XGetWindowAttributes(dpy_, w_, &wa) && wa.map_state == IsViewable;
  };
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(viewable());  // the lock covers the other monitor

  // A monitor is made again to be made primary.
  xrandr(x_.name(), {"--delmonitor", "right"});
  xrandr(x_.name(), {"--setmonitor", "*right", "640/169x800/212+640+0", "none"});
  EXPECT_TRUE(wait_until([&] { return !viewable(); }, 2s));
  xrandr(x_.name(), {"--delmonitor", "left"});
  xrandr(x_.name(), {"--setmonitor", "*left", "640/169x800/212+0+0", "none"});
  EXPECT_TRUE(
      wait_until([&] { return viewable() && has_geometry(dpy_, w_, 235, 0, 170, 30); }, 2s));
  XCloseDisplay(other);
  stop();
}
// A panel as desktops have them: a dock window along the top of the screen
// that reserves its height with _NET_WM_STRUT_PARTIAL.
class top_panel {
 public:
  top_panel(const private_xvfb& x, int left, int width, int height)
      : dpy_(XOpenDisplay(x.name().c_str())) {
    XSetWindowAttributes a{};
    a.background_pixel = WhitePixel(dpy_, 0);
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), left, 0, width, height, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWBackPixel, &a);
    const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(dpy_, w_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, left, left + width - 1, 0, 0};
    XChangeProperty(dpy_, w_, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    XMapWindow(dpy_, w_);
    XSync(dpy_, False);
  }
  ~top_panel() { XCloseDisplay(dpy_); }
  void hide() {
    XUnmapWindow(dpy_, w_);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window w_ = 0;
};

TEST_F(Screens, BelowATopPanelAndGrowingThere) {
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  top_panel panel(x_, 0, 1280, 32);
  EXPECT_TRUE(becomes(555, 32, 170, 30));
  move_pointer(dpy_, 640, 42);
  EXPECT_TRUE(becomes(385, 32, 510, 90));
  EXPECT_NE(open_settings_by_gear(dpy_, 385, 32), 0u);  // its gear is lower too
  move_pointer(dpy_, 640, 700);
  EXPECT_TRUE(becomes(555, 32, 170, 30));
  panel.hide();
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  stop();
}

TEST_F(Screens, OnlyAPanelOfItsOwnMonitorMovesIt) {
  xrandr(x_.name(), {"--setmonitor", "*left", "640/169x800/212+0+0", "none"});
  xrandr(x_.name(), {"--setmonitor", "right", "640/169x800/212+640+0", "none"});
  start();
  ASSERT_TRUE(becomes(235, 0, 170, 30));
  top_panel on_right(x_, 640, 640, 40);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(has_geometry(dpy_, w_, 235, 0, 170, 30));
  top_panel on_left(x_, 0, 640, 24);
  EXPECT_TRUE(becomes(235, 24, 170, 30));
  stop();
}

// GNOME Shell's panel is no X window: only Mutter's _NET_WORKAREA tells.
TEST_F(Screens, FollowsTheWorkAreaWhenNoPanelWindowReserves) {
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  const Window root = DefaultRootWindow(dpy_);
  // Published as a window manager does: with a live check window that
  // names itself.
  const Window check = XCreateSimpleWindow(dpy_, root, -1, -1, 1, 1, 0, 0, 0);
  const Atom check_atom = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
  for (Window on : {root, check}) {
    XChangeProperty(dpy_, on, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  }
  const Atom area = XInternAtom(dpy_, "_NET_WORKAREA", False);
  const long work_area[8] = {0, 27, 1280, 773, 0, 40, 1280, 760};  // two desktops
  XChangeProperty(dpy_, root, area, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(work_area), 8);
  XSync(dpy_, False);
  EXPECT_TRUE(becomes(555, 27, 170, 30));
  const long second = 1;
  XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&second), 1);
  XSync(dpy_, False);
  EXPECT_TRUE(becomes(555, 40, 170, 30));
  XDeleteProperty(dpy_, root, area);
  XSync(dpy_, False);
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  stop();
}

// A window manager that lists its clients and sets the work area itself.
TEST_F(Screens, BelowAPanelUnderOpenbox) {
  child wm({"/usr/bin/openbox"}, {}, {{"DISPLAY", x_.name()}});
  ASSERT_TRUE(window_manager_manages(x_));
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  {
    top_panel panel(x_, 0, 1280, 30);
    EXPECT_TRUE(becomes(555, 30, 170, 30));
    move_pointer(dpy_, 640, 40);
    EXPECT_TRUE(becomes(385, 30, 510, 90));
    move_pointer(dpy_, 640, 700);
  }
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  stop();
  wm.signal(SIGKILL);
  wm.wait(5s);
}
// A bar as the tiling window managers' own: an override-redirect window
// with a strut (awesome's wibar), one with neither strut nor type (dwm's),
// a dock without a strut, a dock that a client list leaves out (polybar
// under bspwm).
struct bar_case {
  const char* name;
  bool override_redirect;
  bool strut;
  bool dock;
  bool client_list_without_it;
  int height;
};
void PrintTo(const bar_case& c, std::ostream* os) { *os << c.name; }

class Bars : public Screens, public testing::WithParamInterface<bar_case> {};

TEST_P(Bars, TheNotchStandsBelowAndGrowsThere) {
  const bar_case& c = GetParam();
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  Display* other = XOpenDisplay(x_.name().c_str());
  const Window root = DefaultRootWindow(other);
  XSetWindowAttributes a{};
  a.background_pixel = WhitePixel(other, 0);
  a.override_redirect = c.override_redirect ? True : False;
  const Window bar = XCreateWindow(other, root, 0, 0, 1280, c.height, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect,
                                   &a);
  if (c.dock) {
    const Atom dock = XInternAtom(other, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(other, bar, XInternAtom(other, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
  }
  if (c.strut) {
    const long strut[12] = {0, 0, c.height, 0, 0, 0, 0, 0, 0, 1279, 0, 0};
    XChangeProperty(other, bar, XInternAtom(other, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
  }
  if (c.client_list_without_it) {
    const Window client = XCreateSimpleWindow(other, root, 300, 300, 200, 200, 0, 0, 0);
    XMapWindow(other, client);
    XChangeProperty(other, root, XInternAtom(other, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&client), 1);
  }
  XMapWindow(other, bar);
  XSync(other, False);
  EXPECT_TRUE(becomes(555, c.height, 170, 30));
  move_pointer(dpy_, 640, c.height + 10);
  EXPECT_TRUE(becomes(385, c.height, 510, 90));
  move_pointer(dpy_, 640, 700);
  EXPECT_TRUE(becomes(555, c.height, 170, 30));
  XUnmapWindow(other, bar);
  XSync(other, False);
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  XCloseDisplay(other);
  stop();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Bars,
    testing::Values(bar_case{"awesome_wibar", true, true, false, false, 22},
                    bar_case{"dwm_bar", true, false, false, false, 20},
                    bar_case{"dock_without_a_strut", false, false, true, false, 26},
                    bar_case{"polybar_beside_a_client_list", false, true, true, true, 24}),
    [](const auto& info) { return std::string(info.param.name); });

// i3 with i3bar at the top: i3 keeps the bar inside a frame of its own,
// lists no docks and sets no work area.
TEST_F(Screens, BelowI3barAtTheTop) {
  temp_dir home;
  child wm({"/usr/bin/i3", "-c", TEST_DATA_DIR "/i3-top-bar.config"}, {},
           {{"DISPLAY", x_.name()}, {"HOME", home.path().string()}});
  ASSERT_TRUE(window_manager_manages(x_));
  // i3bar's window, by its class, and the rows it takes. Windows come and
  // go while the tree is walked: their errors are no failure here.
  int height = 0;
  auto ignore = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ASSERT_TRUE(wait_until(
      [&] {
        std::function<int(Window)> find = [&](Window w) -> int {
          XClassHint hint{};
          int found = 0;
          if (XGetClassHint(dpy_, w, &hint)) {
            if (hint.res_class != nullptr && std::string(hint.res_class) == "i3bar") {
              XWindowAttributes a;
              if (XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable) found = a.height;
            }
            XFree(hint.res_name);
            XFree(hint.res_class);
          }
          Window r = 0, p = 0, *children = nullptr;
          unsigned n = 0;
          if (found == 0 && XQueryTree(dpy_, w, &r, &p, &children, &n)) {
            for (unsigned i = 0; i < n && found == 0; ++i) found = find(children[i]);
          }
          if (children != nullptr) XFree(children);
          return found;
        };
        height = find(DefaultRootWindow(dpy_));
        return height > 0;
      },
      10s));
  XSync(dpy_, False);
  XSetErrorHandler(ignore);
  start();
  EXPECT_TRUE(becomes(555, height, 170, 30)) << "i3bar is " << height << " px high";
  move_pointer(dpy_, 640, height + 10);
  EXPECT_TRUE(becomes(385, height, 510, 90));
  move_pointer(dpy_, 640, 700);
  stop();
  wm.signal(SIGKILL);
  wm.wait(5s);
}

// The deepest top strut a mapped child of the root carries: the bar a
// window manager or a bar program has put up; 0 while there is none.
int strut_among_root_children(Display* dpy) {
  const Atom partial = XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False);
  Window r = 0, p = 0, *children = nullptr;
  unsigned n = 0;
  int top = 0;
  auto ignore = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &r, &p, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
          XGetWindowProperty(dpy, children[i], partial, 0, 12, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          type == XA_CARDINAL && format == 32 && count == 12) {
        top = std::max(top, static_cast<int>(reinterpret_cast<const long*>(data)[2]));
      }
      if (data != nullptr) XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  XSync(dpy, False);
  XSetErrorHandler(ignore);
  return top;
}

// How many windows the root's window-list property names (0 without it).
unsigned long root_windows_named(Display* dpy, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, property, False), 0, 64, False,
                     XA_WINDOW, &type, &format, &count, &after, &data);
  if (data != nullptr) XFree(data);
  return type == XA_WINDOW ? count : 0;
}

// awesome's own wibar: override-redirect, with a strut over no columns.
TEST_F(Screens, BelowAwesomesWibar) {
  temp_dir home;
  child wm({"/usr/bin/awesome"}, {}, {{"DISPLAY", x_.name()}, {"HOME", home.path().string()}});
  int top = 0;
  ASSERT_TRUE(wait_until([&] { return (top = strut_among_root_children(dpy_)) > 0; }, 10s))
      << wm.output();
  start();
  EXPECT_TRUE(becomes(555, top, 170, 30)) << "the wibar reserves " << top << " px";
  move_pointer(dpy_, 640, top + 10);
  EXPECT_TRUE(becomes(385, top, 510, 90));
  move_pointer(dpy_, 640, 700);
  EXPECT_TRUE(becomes(555, top, 170, 30));
  stop();
}

// bspwm with polybar: the bar is a dock the window manager does not list;
// once a window opens, a client list exists without it.
TEST_F(Screens, BelowPolybarUnderBspwmBeforeAndAfterAWindowOpens) {
  temp_dir config;
  std::filesystem::create_directories(config.path() / "bspwm");
  write_file(config.path() / "bspwm" / "bspwmrc", "#!/bin/sh\n");
  std::filesystem::permissions(config.path() / "bspwm" / "bspwmrc",
                               std::filesystem::perms::owner_all);
  const env_changes env{{"DISPLAY", x_.name()},
                        {"HOME", config.path().string()},
                        {"XDG_CONFIG_HOME", config.path().string()}};
  child wm({"/usr/bin/bspwm"}, {}, env);
  // bspwm sets no WM_STATE: its check window tells that it runs.
  ASSERT_TRUE(
      wait_until([&] { return root_windows_named(dpy_, "_NET_SUPPORTING_WM_CHECK") == 1; }))
      << wm.output();
  child bar({"/usr/bin/polybar", "-q", "-c", TEST_DATA_DIR "/polybar.ini", "top"}, {}, env);
  ASSERT_TRUE(wait_until([&] { return strut_among_root_children(dpy_) == 26; }, 10s))
      << bar.output();
  start();
  EXPECT_TRUE(becomes(555, 26, 170, 30));
  // A window opens: bspwm lists it, not the bar.
  Display* other = XOpenDisplay(x_.name().c_str());
  const Window app = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 300, 200, 0, 0, 0);
  XMapWindow(other, app);
  XSync(other, False);
  EXPECT_TRUE(wait_until([&] { return root_windows_named(dpy_, "_NET_CLIENT_LIST") > 0; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(has_geometry(dpy_, w_, 555, 26, 170, 30));
  move_pointer(dpy_, 640, 36);
  EXPECT_TRUE(becomes(385, 26, 510, 90));
  move_pointer(dpy_, 640, 700);
  XCloseDisplay(other);
  stop();
}

// The height of the bar a window manager draws itself, with no strut and
// no type: a mapped child of the root at the top edge spanning the screen's
// width (borders included), at most an eighth of its height; 0 for none.
int drawn_bar_height(Display* dpy) {
  Window r = 0, p = 0, *children = nullptr;
  unsigned n = 0;
  int height = 0;
  auto ignore = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &r, &p, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
      const int outer_width = a.width + 2 * a.border_width;
      const int outer_height = a.height + 2 * a.border_width;
      if (a.x == 0 && a.y == 0 && outer_width == DisplayWidth(dpy, 0) &&
          outer_height <= DisplayHeight(dpy, 0) / 8) {
        height = std::max(height, outer_height);
      }
    }
  }
  if (children != nullptr) XFree(children);
  XSync(dpy, False);
  XSetErrorHandler(ignore);
  return height;
}

// dwm and spectrwm draw their bars themselves: no strut, no work area.
TEST_F(Screens, BelowTheBarsDwmAndSpectrwmDraw) {
  for (const char* wm_program : {"/usr/bin/dwm.default", "/usr/bin/spectrwm"}) {
    SCOPED_TRACE(wm_program);
    temp_dir home;
    child wm({wm_program}, {}, {{"DISPLAY", x_.name()}, {"HOME", home.path().string()}});
    int bar = 0;
    ASSERT_TRUE(wait_until([&] { return (bar = drawn_bar_height(dpy_)) > 0; }, 10s))
        << wm.output();
    ASSERT_EQ(strut_among_root_children(dpy_), 0);
    start();
    EXPECT_TRUE(becomes(555, bar, 170, 30)) << "the bar is " << bar << " px high";
    move_pointer(dpy_, 640, bar + 10);
    EXPECT_TRUE(becomes(385, bar, 510, 90));
    move_pointer(dpy_, 640, 700);
    EXPECT_TRUE(becomes(555, bar, 170, 30));
    stop();
    wm.signal(SIGTERM);
    if (!wm.wait(5s)) wm.signal(SIGKILL);
    wm.wait(5s);
  }
}

// A full-screen window hides the panels: the notch goes to the top edge
// over it, and back below the panel when it goes.
TEST_F(Screens, AtTheTopOverAFullScreenWindow) {
  child wm({"/usr/bin/openbox"}, {}, {{"DISPLAY", x_.name()}});
  ASSERT_TRUE(window_manager_manages(x_));
  start();
  top_panel panel(x_, 0, 1280, 30);
  ASSERT_TRUE(becomes(555, 30, 170, 30));
  Display* other = XOpenDisplay(x_.name().c_str());
  const Window root = DefaultRootWindow(other);
  const Window video = XCreateSimpleWindow(other, root, 100, 100, 400, 300, 0, 0, 0);
  const Atom state = XInternAtom(other, "_NET_WM_STATE", False);
  const Atom full = XInternAtom(other, "_NET_WM_STATE_FULLSCREEN", False);
  XChangeProperty(other, video, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&full), 1);
  XMapWindow(other, video);
  XSync(other, False);
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  move_pointer(dpy_, 640, 10);
  EXPECT_TRUE(becomes(385, 0, 510, 90));
  move_pointer(dpy_, 640, 700);
  XDestroyWindow(other, video);
  XCloseDisplay(other);
  EXPECT_TRUE(becomes(555, 30, 170, 30));
  stop();
  wm.signal(SIGKILL);
  wm.wait(5s);
}

// A window manager that was killed leaves its work area on the root: it
// holds the notch down no longer than its panel is there.
TEST_F(Screens, AKilledWindowManagersWorkAreaIsIgnored) {
  child wm({"/usr/bin/openbox"}, {}, {{"DISPLAY", x_.name()}});
  ASSERT_TRUE(window_manager_manages(x_));
  start();
  ASSERT_TRUE(becomes(555, 0, 170, 30));
  {
    top_panel panel(x_, 0, 1280, 30);
    ASSERT_TRUE(becomes(555, 30, 170, 30));
    wm.signal(SIGKILL);
    wm.wait(5s);
    EXPECT_TRUE(becomes(555, 30, 170, 30));  // the panel is still there
  }
  // The panel gone too: only the dead manager's work area says 30.
  EXPECT_TRUE(becomes(555, 0, 170, 30));
  stop();
}

// GNOME Shell on Xorg, started as a desktop session would have it, with a
// system bus of its own: its top bar is no X window, only the work area
// Mutter publishes tells of it.
// A bus daemon of the given type on a socket of its own, with no services
// to start: nothing it starts outlives the test.
std::unique_ptr<child> private_bus(const std::filesystem::path& dir, const std::string& type) {
  const std::filesystem::path config = dir / (type + ".conf");
  const std::string socket = (dir / (type + "_bus_socket")).string();
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>" +
                 type + "</type>\n  <listen>unix:path=" + socket +
                 "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                 "  </policy>\n</busconfig>\n");
  auto bus = std::make_unique<child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                                              "--config-file=" + config.string()});
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }));
  return bus;
}

TEST_F(Screens, BelowGnomeShellsTopBarAndUsableThere) {
  temp_dir session;
  // Buses of its own: it asks the system bus for logind, and its media
  // controls would read every test player on the shared session bus.
  auto system_bus = private_bus(session.path(), "system");
  auto session_bus = private_bus(session.path(), "session");
  const std::filesystem::path runtime = session.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(session.path() / "home");
  child shell(
      {"/usr/bin/gnome-shell", "--x11", "--replace"}, {},
      {{"DISPLAY", x_.name()},
       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (session.path() / "system_bus_socket").string()},
       {"DBUS_SESSION_BUS_ADDRESS",
        "unix:path=" + (session.path() / "session_bus_socket").string()},
       {"GSETTINGS_BACKEND", "memory"},
       {"NO_AT_BRIDGE", "1"},
       {"XDG_RUNTIME_DIR", runtime.string()},
       {"HOME", (session.path() / "home").string()},
       {"XDG_SESSION_TYPE", "x11"},
       {"XDG_CURRENT_DESKTOP", "GNOME"}});
  ASSERT_TRUE(window_manager_manages(x_, 30s)) << shell.output().substr(0, 3000);
  // It starts in its overview, which takes all input: Escape leaves it, as a
  // user does.
  std::this_thread::sleep_for(2s);
  child key({"/usr/bin/xdotool", "key", "Escape"}, {}, {{"DISPLAY", x_.name()}});
  ASSERT_EQ(key.wait(5s), 0);
  std::this_thread::sleep_for(1s);
  start();
  // Below the top bar and its clock, which the work area starts under.
  EXPECT_TRUE(becomes(555, 32, 170, 30)) << shell.output();
  move_pointer(dpy_, 640, 42);
  EXPECT_TRUE(becomes(385, 32, 510, 90));
  EXPECT_NE(open_settings_by_gear(dpy_, 385, 32), 0u);
  move_pointer(dpy_, 640, 700);
  EXPECT_TRUE(becomes(555, 32, 170, 30));
  stop();
  shell.signal(SIGKILL);
  shell.wait(10s);
}
}  // namespace
