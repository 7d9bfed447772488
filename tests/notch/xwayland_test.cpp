// The notch on Xwayland, as GNOME, KDE and sway run X clients on Wayland:
// its start raises no X error, and on GNOME's compositor, which offers no
// layer-shell, it is the X11 overlay it is on X.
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
// Mutter on Wayland, as GNOME runs it: the notch is the X11 overlay on its
// Xwayland, at the top centre, growing under the pointer there; asked for
// Wayland, it says in one line that it cannot.
TEST(Xwayland, OnGnomesCompositorTheNotchIsTheX11Overlay) {
  headless_mutter mutter;
  ASSERT_TRUE(mutter.running()) << mutter.log();
  const env_changes env = mutter.client_env();
  setenv("XAUTHORITY", env.at("XAUTHORITY")->c_str(), 1);  // for the test's own connection
  Display* dpy = nullptr;
  ASSERT_TRUE(wait_until([&] { return (dpy = XOpenDisplay(env.at("DISPLAY")->c_str())); }, 10s));
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, env);
  const Window window = wait_for_notch(dpy);
  ASSERT_NE(window, 0u) << notch.output();
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, window, 555, 0, 170, 30); }));
  EXPECT_TRUE(expand_notch(dpy, window));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
  child wayland({ORVANE_EXE}, DATA_DIR, with_env(env, {{"ORVANE_BACKEND", "wayland"}}));
  EXPECT_EQ(wayland.wait(5s), 1);
  EXPECT_NE(wayland.output().find("offers no wlr-layer-shell"), std::string::npos) << wayland.output();
  XCloseDisplay(dpy);
  unsetenv("XAUTHORITY");
}
}  // namespace
