// What a user would see break if the notch only painted on change: it must
// paint nothing at rest, still be on top after another window is raised,
// not stay expanded after another client's grab, and show a player's
// change while its loop sleeps.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with it.
#include <X11/Xutil.h>
#include <signal.h>

#include <thread>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
struct rest_case {
  const char* name;
  bool player, playing, expanded;
  bool paints;  // the bars move, or nothing does
};
void PrintTo(const rest_case& c, std::ostream* os) { *os << c.name; }

class AtRest : public testing::TestWithParam<rest_case> {};

TEST_P(AtRest, PaintsOnlyWhatMoves) {
  const rest_case& c = GetParam();
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  std::optional<fake_player> player;
  if (c.player) {
    player.emplace("org.mpris.MediaPlayer2.rest");
    player->answer("Metadata", "{'xesam:title': <'Song'>, 'mpris:length': <int64 60000000>}");
    player->answer("PlaybackStatus", c.playing ? "'Playing'" : "'Paused'");
  }
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  if (c.player) {
    ASSERT_TRUE(player->gets_read("PlaybackStatus"));
  }
  if (c.expanded) {
    ASSERT_TRUE(expand_notch(dpy, w));
  }
  paint_counter paints(x, w);
  std::this_thread::sleep_for(300ms);  // the last frames of the growth
  const int seen = paints.during(1500ms);
  if (c.paints) {
    EXPECT_GT(seen, 1);  // the bars move (their rate is the benchmarks' to tell)
  } else {
    EXPECT_EQ(seen, 0);
    // Not even waking up for it: the main thread sleeps.
    const long before = main_thread_switches(notch.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LE(main_thread_switches(notch.pid()) - before, 5);
  }
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

INSTANTIATE_TEST_SUITE_P(Cases, AtRest,
                         testing::Values(rest_case{"collapsed_no_player", false, false, false,
                                                   false},
                                         rest_case{"collapsed_paused", true, false, false, false},
                                         rest_case{"expanded_paused", true, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The notch's place among the root's children: true when no mapped
// window is stacked above it.
bool on_top(Display* dpy, Window notch) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return false;
  bool seen = false, above = false;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == notch) {
      seen = true;
    } else if (seen) {
      XWindowAttributes a;
      above |= XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable;
    }
  }
  if (children != nullptr) XFree(children);
  return seen && !above;
}

TEST(OnTop, BackAboveAWindowRaisedOverIt) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return on_top(dpy, w); }));
  // A popup over the top of the screen, no cover: the notch goes above it.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window popup = XCreateWindow(dpy, DefaultRootWindow(dpy), 400, 0, 500, 200, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  for (int round = 0; round < 3; ++round) {
    XMapRaised(dpy, popup);
    XSync(dpy, False);
    EXPECT_TRUE(wait_until([&] { return on_top(dpy, w); }, 200ms)) << "round " << round;
    XRaiseWindow(dpy, popup);
    XSync(dpy, False);
    EXPECT_TRUE(wait_until([&] { return on_top(dpy, w); }, 200ms)) << "round " << round;
    XUnmapWindow(dpy, popup);
  }
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

TEST(Grab, NeverLeftExpandedNorGrownUnderAnotherClientsGrab) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(expand_notch(dpy, w));
  // A launcher grabs the pointer over the expanded notch: it stays as it
  // is while the pointer does, and collapses once the pointer goes away
  // under the grab, with no LeaveNotify to tell.
  Display* launcher = XOpenDisplay(x.name().c_str());
  ASSERT_EQ(XGrabPointer(launcher, DefaultRootWindow(launcher), False, ButtonPressMask,
                         GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  XSync(launcher, False);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(has_geometry(dpy, w, 385, 0, 510, 90));
  move_pointer(dpy, 640, 500);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 0, 170, 30); }, 2s));
  XUngrabPointer(launcher, CurrentTime);
  XSync(launcher, False);

  // Under a grab, resting on the notch grows nothing.
  move_pointer(dpy, 640, 10);
  ASSERT_EQ(XGrabPointer(launcher, DefaultRootWindow(launcher), False, ButtonPressMask,
                         GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  XSync(launcher, False);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(has_geometry(dpy, w, 555, 0, 170, 30));
  // Once it ends, with the pointer still there, the dwell counts again.
  XUngrabPointer(launcher, CurrentTime);
  XSync(launcher, False);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 385, 0, 510, 90); }, 2s));
  XCloseDisplay(launcher);
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

// The notch's pixels in the title band.
std::vector<unsigned long> title_pixels(Display* dpy, Window w) {
  std::vector<unsigned long> out;
  XImage* image = XGetImage(dpy, w, 130, 8, 250, 16, AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 250; ++x) out.push_back(XGetPixel(image, x, y));
  XDestroyImage(image);
  return out;
}

TEST(Sleeping, APlayersChangeReachesThePixels) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  fake_player player("org.mpris.MediaPlayer2.sleeping");
  player.answer("Metadata", "{'xesam:title': <'First song'>}");
  player.answer("PlaybackStatus", "'Paused'");
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(player.gets_read("PlaybackStatus"));
  ASSERT_TRUE(expand_notch(dpy, w));
  std::this_thread::sleep_for(500ms);  // settled: the loop waits
  const std::vector<unsigned long> before = title_pixels(dpy, w);
  ASSERT_FALSE(before.empty());
  const long switches = main_thread_switches(notch.pid());
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(main_thread_switches(notch.pid()) - switches, 3);  // asleep
  player.answer("Metadata", "{'xesam:title': <'Another title altogether'>}");
  player.emit_once();
  EXPECT_TRUE(wait_until([&] { return title_pixels(dpy, w) != before; }, 1s));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}
}  // namespace
