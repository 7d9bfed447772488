// Real clicks on the expanded notch command a real player (mpv).
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/Xutil.h>

#include <string>
#include <thread>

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

// Red of one pixel of the notch window, read back from the server.
int red_at(Display* dpy, Window w, int x, int y) {
  XImage* image = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  const int red = static_cast<int>((XGetPixel(image, 0, 0) >> 16) & 0xff);
  XDestroyImage(image);
  return red;
}

int64_t position_us(mpv_player& mpv) {
  const std::string text = mpv.property("Position");
  return text.empty() ? -1 : std::stoll(text);
}

TEST(RealPlayerClicks, PausedMpvShowsPlayAndTheBarSeeks) {
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 40);
  mpv_player mpv({dir.path() / "a.ogg"}, dir.path());
  ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();
  ASSERT_TRUE(mpv.call("Pause"));
  ASSERT_TRUE(wait_until([&] { return mpv.property("PlaybackStatus") == "Paused"; }));

  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(expand_notch(dpy, w));
  // Paused: play in the middle slot (its triangle fills the column pause
  // leaves dark between its bars), with previous and next beside it.
  EXPECT_TRUE(wait_until([&] { return red_at(dpy, w, 254, 75) > 200; }));
  EXPECT_GT(red_at(dpy, w, 204, 75), 200);  // previous
  EXPECT_GT(red_at(dpy, w, 304, 75), 200);  // next

  // Three quarters along the bar (x 155..355): 30 s of 40, paused still.
  click(dpy, 385 + 305, 46);
  EXPECT_TRUE(wait_until([&] { return std::abs(position_us(mpv) - 30000000) < 1000000; }))
      << position_us(mpv);
  EXPECT_EQ(mpv.property("PlaybackStatus"), "Paused");

  click(dpy, 385 + 255, 70);  // play
  EXPECT_TRUE(wait_until([&] { return mpv.property("PlaybackStatus") == "Playing"; }))
      << mpv.report();
  EXPECT_TRUE(wait_until([&] { return red_at(dpy, w, 254, 75) < 100; }));  // pause again

  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

// A scroll over the expanded notch moves to the next player on the bus:
// the marks under the cover show which of the two, and the buttons then
// act on the one chosen while mpv plays on.
TEST(RealPlayerClicks, AScrollChoosesThePlayerAndItsMarksShowIt) {
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 40);
  mpv_player mpv({dir.path() / "a.ogg"}, dir.path());
  ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();
  fake_player other("org.mpris.MediaPlayer2.zzz");
  other.answer("Metadata", "{'xesam:title': <'Other'>}");
  other.answer("PlaybackStatus", "'Paused'");

  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(expand_notch(dpy, w));
  // Two marks under the cover, mpv's (first by name) bright.
  auto marks = [&] { return std::pair{red_at(dpy, w, 56, 83), red_at(dpy, w, 63, 83)}; };
  auto bright = [](int red) { return red > 180; };
  auto dim = [](int red) { return red > 40 && red < 140; };
  EXPECT_TRUE(wait_until([&] { return bright(marks().first) && dim(marks().second); }))
      << marks().first << " " << marks().second;
  click(dpy, 640, 40, 5);  // the wheel, down
  EXPECT_TRUE(wait_until([&] { return dim(marks().first) && bright(marks().second); }))
      << marks().first << " " << marks().second;
  click(dpy, 385 + 255, 70);  // play, now the other's
  EXPECT_TRUE(wait_until([&] { return other.calls().find("PlayPause") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mpv.property("PlaybackStatus"), "Playing");
  click(dpy, 640, 40, 4);  // and back
  EXPECT_TRUE(wait_until([&] { return bright(marks().first) && dim(marks().second); }));

  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}
}  // namespace
