// The real executable on a screen that changes size, and on two monitors.
#include <gtest/gtest.h>
#include <signal.h>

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
  EXPECT_TRUE(wait_until([&] { return viewable() && has_geometry(dpy_, w_, 235, 0, 170, 30); }, 2s));
  XCloseDisplay(other);
  stop();
}
}  // namespace
