// A 2560 x 1600 screen at twice the usual density, set as desktops set it:
// the notch, its hit boxes and its settings window are twice the size.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with it.
#include <X11/Xatom.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {
struct hidpi_case {
  const char* name;
  const char* resources;  // for xrdb
  const char* gdk_scale;  // null: unset
};
void PrintTo(const hidpi_case& c, std::ostream* os) { *os << c.name; }

class HiDpi : public testing::TestWithParam<hidpi_case> {};

TEST_P(HiDpi, EverythingIsTwiceTheSize) {
  const hidpi_case& c = GetParam();
  private_xvfb x(2560, 1600);
  Display* dpy = x.connection();
  xrdb_merge(x, c.resources);
  fake_player player("org.mpris.MediaPlayer2.hidpi");
  player.answer("Metadata", "{'xesam:title': <'Song'>, 'mpris:length': <int64 60000000>}");
  player.answer("PlaybackStatus", "'Playing'");
  temp_dir home;
  fs::create_directories(home.path() / ".config" / "autostart");
  write_file(home.path() / ".config" / "autostart" / "orvane-notch.desktop", "entry");
  move_pointer(dpy, 1280, 800);
  env_changes env{{"DISPLAY", x.name()},
                  {"HOME", home.path().string()},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"GDK_SCALE", std::nullopt}};
  if (c.gdk_scale != nullptr) env["GDK_SCALE"] = c.gdk_scale;
  child notch({ORVANE_EXE}, DATA_DIR, env);
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  // 340 x 60 at the top centre; a hover grows it to 1020 x 180.
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 1110, 0, 340, 60); }));
  ASSERT_TRUE(player.gets_read("PlaybackStatus"));
  move_pointer(dpy, 1280, 20);
  ASSERT_TRUE(wait_until([&] { return has_geometry(dpy, w, 770, 0, 1020, 180); }));

  // The doubled boxes: PlayPause at (237..272, 64..83) is 474..545 x
  // 128..167, so its far corner acts and the next pixel does not.
  click(dpy, 770 + 545, 167);
  EXPECT_TRUE(wait_until([&] { return player.calls().find("PlayPause") != std::string::npos; }));
  click(dpy, 770 + 546, 167);  // between PlayPause and Next
  click(dpy, 770 + 562, 140);  // Next, at 562..633
  EXPECT_TRUE(wait_until([&] { return player.calls().find("Next") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);
  size_t commands = 0;
  for (const char* m : {"Previous", "PlayPause", "Next"}) {
    for (size_t at = player.calls().find(m); at != std::string::npos;
         at = player.calls().find(m, at + 1)) {
      ++commands;
    }
  }
  EXPECT_EQ(commands, 2u);

  // The gear at (490..504, 6..20): 980..1009 x 12..41.
  Window settings = open_settings_by_gear(dpy, 770 + 1009 - 497);
  ASSERT_NE(settings, 0u);
  auto g = window_geometry(dpy, settings);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 560);
  EXPECT_EQ(g->height, 220);
  // The checkbox at (18..32, 38..52): 36..65 x 76..105.
  click(dpy, g->x + 64, g->y + 104);
  EXPECT_TRUE(wait_until(
      [&] { return !fs::exists(home.path() / ".config" / "autostart" / "orvane-notch.desktop"); }));
  // Terminate at (144..264, 70..94) of 280 x 110: 288..529 x 140..189.
  click(dpy, g->x + 520, g->y + 180);
  EXPECT_EQ(notch.wait(2s), 0);
  EXPECT_EQ(notch.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HiDpi,
                         testing::Values(hidpi_case{"xft_dpi_192", "Xft.dpi: 192\n", nullptr},
                                         hidpi_case{"gdk_scale_2", "Xft.dpi: 96\n", "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// GDK_SCALE 2 with 240 dpi text asks for 5 x, as GTK would draw: the
// expanded notch would be 2550 px wide on a 1920 px monitor. It fills the
// width instead, its gear on the screen.
TEST(HiDpiResources, AFiveTimesScaleFitsTheMonitor) {
  private_xvfb x(1920, 1080);
  Display* dpy = x.connection();
  xrdb_merge(x, "Xft.dpi: 240\n");
  move_pointer(dpy, 960, 800);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}, {"GDK_SCALE", "2"}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  // 1920 / 510 device pixels a notch pixel: 640 x 113 at rest.
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 640, 0, 640, 113); }));
  move_pointer(dpy, 960, 20);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 0, 0, 1920, 339); }));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

TEST(HiDpiResources, ANewDpiResizesTheRunningNotch) {
  private_xvfb x(2560, 1600);
  Display* dpy = x.connection();
  move_pointer(dpy, 1280, 800);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}, {"GDK_SCALE", std::nullopt}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 1195, 0, 170, 30); }));
  xrdb_merge(x, "Xft.dpi: 288\n");
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 1025, 0, 510, 90); }));
  xrdb_merge(x, "Xft.dpi: 96\n");
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 1195, 0, 170, 30); }));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}
}  // namespace
