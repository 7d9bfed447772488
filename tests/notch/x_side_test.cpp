// What other X clients and the server itself do to a running notch.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "notch/covers.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
void run_tool(const std::string& display, const std::vector<std::string>& argv) {
  child c(argv, {}, {{"DISPLAY", display}});
  // xrandr may exit non-zero after the screen itself has changed (Xvfb's
  // one output cannot follow); the checks look at the outcome.
  ASSERT_TRUE(c.wait(10s).has_value()) << argv[0];
}

struct x_case {
  const char* name;
  // Done to the running notch w on display x.
  std::function<void(private_xvfb& x, Window w)> act;
  // Holds within two seconds afterwards.
  std::function<bool(private_xvfb& x, Window w)> holds;
  int exit_status;  // at SIGTERM, or of its own accord for the lost server
};
void PrintTo(const x_case& c, std::ostream* os) { *os << c.name; }

std::string id(Window w) { return std::to_string(w); }

bool at_rest(private_xvfb& x, Window w) {
  auto g = window_geometry(x.connection(), w);
  return g && g->viewable && g->x == 555 && g->y == 0 && g->width == 170 && g->height == 30;
}

class XSide : public testing::TestWithParam<x_case> {};

TEST_P(XSide, NotchStaysUsable) {
  const x_case& c = GetParam();
  private_xvfb x(1280, 800);
  move_pointer(x.connection(), 100, 700);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(x.connection());
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return at_rest(x, w); }));
  c.act(x, w);
  EXPECT_TRUE(wait_until([&] { return c.holds(x, w); }, 2s));
  if (c.exit_status == 0) {
    notch.signal(SIGTERM);
    EXPECT_EQ(notch.wait(1000ms), 0);
  } else {
    EXPECT_EQ(notch.wait(1000ms), c.exit_status);
  }
  EXPECT_EQ(notch.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XSide,
    testing::Values(
        x_case{"second_copy_leaves_quietly",
               [](private_xvfb& x, Window) {
                 child second({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
                 EXPECT_EQ(second.wait(5s), 0);
                 EXPECT_EQ(second.output(), "");
               },
               [](private_xvfb& x, Window w) {
                 // Still the one notch, and it expands under the pointer.
                 Display* dpy = x.connection();
                 return find_window(dpy, "orvane Zuvuv") == w && expand_notch(dpy, w);
               },
               0},
        x_case{"unmapped_by_another_client",
               [](private_xvfb& x, Window w) {
                 run_tool(x.name(), {"/usr/bin/xdotool", "windowunmap", id(w)});
               },
               at_rest, 0},
        x_case{"resized_by_another_client",
               [](private_xvfb& x, Window w) {
                 run_tool(x.name(), {"/usr/bin/xdotool", "windowsize", id(w), "600", "200"});
               },
               at_rest, 0},
        x_case{"moved_by_another_client",
               [](private_xvfb& x, Window w) {
                 run_tool(x.name(), {"/usr/bin/xdotool", "windowmove", id(w), "10", "300"});
               },
               at_rest, 0},
        x_case{"monitor_partly_off_the_screen",
               [](private_xvfb& x, Window) {
                 // 934 x 359 at +686+574 on a 1280 x 800 screen: 594 x 226 of it
                 // can be seen.
                 run_tool(x.name(), {"/usr/bin/xrandr", "--setmonitor", "*side",
                                     "934/247x359/95+686+574", "none"});
               },
               [](private_xvfb& x, Window w) {
                 // Centred on the visible part; expanded, it stays on it, gear
                 // included.
                 Display* dpy = x.connection();
                 return wait_until([&] { return has_geometry(dpy, w, 686 + 212, 574, 170, 30); }) &&
                        (move_pointer(dpy, 983, 580), true) &&
                        wait_until([&] { return has_geometry(dpy, w, 686 + 42, 574, 510, 90); });
               },
               0},
        x_case{"monitor_narrower_than_the_expanded_notch",
               [](private_xvfb& x, Window) {
                 run_tool(x.name(), {"/usr/bin/xrandr", "--setmonitor", "*small",
                                     "400/100x80/20+0+0", "none"});
               },
               [](private_xvfb& x, Window w) {
                 // Centred on the monitor; expanded, wholly on the screen.
                 Display* dpy = x.connection();
                 return wait_until([&] { return has_geometry(dpy, w, 115, 0, 170, 30); }) &&
                        (move_pointer(dpy, 200, 10), true) &&
                        wait_until([&] { return has_geometry(dpy, w, 0, 0, 510, 90); });
               },
               0},
        x_case{"monitor_wholly_off_a_shrunken_screen",
               [](private_xvfb& x, Window) {
                 run_tool(x.name(), {"/usr/bin/xrandr", "--setmonitor", "*side",
                                     "934/247x359/95+900+574", "none"});
                 run_tool(x.name(), {"/usr/bin/xrandr", "--fb", "800x600"});
               },
               [](private_xvfb& x, Window w) {
                 return has_geometry(x.connection(), w, 315, 0, 170, 30);  // the whole screen
               },
               0},
        x_case{"server_killed", [](private_xvfb& x, Window) { x.kill_server(); },
               [](private_xvfb& x, Window) {
                 // The server is really gone: no client can reach it.
                 Display* dpy = XOpenDisplay(x.name().c_str());
                 if (dpy != nullptr) XCloseDisplay(dpy);
                 return dpy == nullptr;
               },
               2}),
    [](const auto& info) { return std::string(info.param.name); });
// The server's own windows (the root, the compositor's overlay) tell apart
// from any client's by their ids alone.
TEST(ServerMade, TheServersWindowsAndNoClients) {
  private_xvfb x;
  Display* dpy = x.connection();
  Display* other = XOpenDisplay(x.name().c_str());
  const Window mine = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Window theirs = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSync(other, False);
  EXPECT_TRUE(server_made(dpy, DefaultRootWindow(dpy)));
  EXPECT_FALSE(server_made(dpy, mine));
  EXPECT_FALSE(server_made(dpy, theirs));
  XCloseDisplay(other);
}
}  // namespace
