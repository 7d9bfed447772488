// The notch on Xwayland, as GNOME, KDE and sway run X clients on Wayland:
// its start raises no X error.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <X11/Xlib.h>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
// weston offers no layer-shell, as GNOME does not: with its WAYLAND_DISPLAY
// set the notch still draws through its Xwayland.
TEST(Xwayland, StartsWithoutAnXError) {
  headless_weston weston;
  ASSERT_FALSE(weston.x_display().empty()) << weston.log();
  child notch({ORVANE_EXE}, DATA_DIR,
              {{"DISPLAY", weston.x_display()},
               {"WAYLAND_DISPLAY", weston.wayland_display()},
               {"ORVANE_DEBUG", "1"}});
  Display* dpy = nullptr;
  ASSERT_TRUE(wait_until([&] { return (dpy = XOpenDisplay(weston.x_display().c_str())); }, 10s));
  EXPECT_NE(wait_for_notch(dpy), 0u) << notch.output();
  std::this_thread::sleep_for(500ms);  // its first frames, and what they provoke
  XCloseDisplay(dpy);
  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(2s), 0);
  const std::string log = notch.output();
  EXPECT_EQ(log.find("X error"), std::string::npos) << log;
  // The log ran: it tells of the window it made.
  EXPECT_NE(log.find("notch window"), std::string::npos) << log;
}
}  // namespace
