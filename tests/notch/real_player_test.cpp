// Real clicks on the expanded notch command a real player (mpv).
#include <gtest/gtest.h>
#include <signal.h>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
TEST(RealPlayerClicks, NextAndPlayPauseReachMpv) {
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 30);
  make_tone(dir.path() / "b.ogg", "Track B", "Band", 30);
  mpv_player mpv({dir.path() / "a.ogg", dir.path() / "b.ogg"}, dir.path());
  ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();

  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, "orvane Zuvuv")) != 0; }));
  move_pointer(dpy, 640, 10);
  ASSERT_TRUE(wait_until([&] {
    auto g = window_geometry(dpy, w);
    return g && g->width == 510 && g->height == 90;
  }));

  click(dpy, 385 + 300, 70);  // Next
  EXPECT_TRUE(wait_until([&] { return mpv.title() == "Track B"; }, 5s)) << mpv.report();
  EXPECT_EQ(mpv.property("PlaybackStatus"), "Playing");
  click(dpy, 385 + 255, 70);  // PlayPause
  EXPECT_TRUE(wait_until([&] { return mpv.property("PlaybackStatus") == "Paused"; }, 5s));
  click(dpy, 385 + 255, 70);
  EXPECT_TRUE(wait_until([&] { return mpv.property("PlaybackStatus") == "Playing"; }, 5s));

  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}
}  // namespace
