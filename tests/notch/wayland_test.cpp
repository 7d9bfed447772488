// The notch as a native layer surface, under a real headless sway and a
// real headless KWin: below their bars, growing under a virtual pointer,
// its clicks reaching a real player, sharp at scale 2 and at fractional
// scales, still at rest, under a lock surface and a full-screen window,
// passing the pointer through its corners, and back when its output goes.
// And the choice of window system.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>
#include <tuple>

#include "notch/wayland.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
bool never() { return false; }
bool always() { return true; }
int asked = 0;
bool counted() {
  ++asked;
  return true;
}

TEST(WindowSystem, ChosenByTheEnvironment) {
  const struct {
    const char* backend;
    const char* wayland_display;
    bool (*layer_shell)();
    window_system expected;
    bool error;
  } cases[] = {
      {nullptr, nullptr, always, window_system::x11, false},
      {nullptr, "", always, window_system::x11, false},
      {nullptr, "wayland-0", never, window_system::x11, false},  // GNOME, weston: Xwayland
      {nullptr, "wayland-0", always, window_system::wayland, false},
      {"x11", "wayland-0", always, window_system::x11, false},
      {"wayland", "wayland-0", always, window_system::wayland, false},
      {"wayland", nullptr, always, window_system::x11, true},
      {"wayland", "wayland-0", never, window_system::x11, true},
      {"quartz", "wayland-0", always, window_system::x11, true},
  };
  for (const auto& c : cases) {
    const window_system_choice got = choose_window_system(c.backend, c.wayland_display, c.layer_shell);
    EXPECT_EQ(got.system, c.expected) << (c.backend ? c.backend : "-") << " "
                                      << (c.wayland_display ? c.wayland_display : "-");
    EXPECT_EQ(!got.error.empty(), c.error) << got.error;
  }
  // The compositor is not asked when X11 is asked for, or no compositor is named.
  asked = 0;
  choose_window_system("x11", "wayland-0", counted);
  choose_window_system(nullptr, nullptr, counted);
  EXPECT_EQ(asked, 0);
}

// The grey sway paints its background with.
bool background(const headless_sway::shot& s, int x, int y) {
  return s.red(x, y) == 0x3f && s.green(x, y) == 0x3f && s.blue(x, y) == 0x3f;
}
bool dark(const headless_sway::shot& s, int x, int y) {
  return s.red(x, y) < 12 && s.green(x, y) < 12 && s.blue(x, y) < 12;
}
// The rows the bar takes at the top: dark rows down to the background, at
// a column the bar has nothing drawn in.
int bar_height(const headless_sway::shot& s) {
  int y = 0;
  while (y < s.height && !background(s, 300, y)) ++y;
  return y;
}

const char* bar_config =
    "bar {\n position top\n tray_output none\n status_command while true; do echo status; "
    "sleep 1; done\n}\n";

struct notch_on {
  notch_on(const headless_sway& sway, env_changes more = {})
      : process({ORVANE_EXE}, DATA_DIR, with_env(sway.client_env(), more)) {}
  child process;
};

// The notch at rest: a 170 x 30 dark box at the top centre under the bar.
bool at_rest_below(const headless_sway::shot& s, int top) {
  return s.width == 1280 && dark(s, 640, top + 15) && dark(s, 560, top + 15) &&
         background(s, 640, top + 40) && background(s, 540, top + 15) &&
         background(s, 740, top + 15);
}
bool grown_below(const headless_sway::shot& s, int top) {
  return s.width == 1280 && dark(s, 400, top + 30) && dark(s, 880, top + 30) &&
         dark(s, 640, top + 85) && background(s, 640, top + 100) && background(s, 370, top + 30);
}

// Below swaybar, and below waybar on the top layer (a real one, with a
// black style): growing under the virtual pointer, and a click on pause
// pausing mpv.
TEST(NativeOnSway, BelowTheBarGrowingAndAClickReachingMpv) {
  const std::string waybar = std::string("exec /usr/bin/waybar -c ") + TEST_DATA_DIR +
                             "/waybar/config -s " + TEST_DATA_DIR + "/waybar/style.css\n";
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 60);
  for (const std::string& config : {std::string(bar_config), waybar}) {
    SCOPED_TRACE(config);
    headless_sway sway(config);
    ASSERT_TRUE(sway.running()) << sway.log();
    int bar = 0;
    ASSERT_TRUE(wait_until([&] { return (bar = bar_height(sway.screenshot())) > 10; }, 10s))
        << sway.log();
    mpv_player mpv({dir.path() / "a.ogg"}, dir.path());
    ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();
    sway.pointer("move", 100, 700);
    notch_on notch(sway);
    EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), bar); }, 10s))
        << "the bar is " << bar << " px high; " << notch.process.output();
    ASSERT_TRUE(sway.pointer("move", 640, bar + 15));
    EXPECT_TRUE(wait_until([&] { return grown_below(sway.screenshot(), bar); }, 5s));
    // Pause: the middle button, 70 pixels down the grown notch.
    ASSERT_TRUE(sway.pointer("click", 640, bar + 70));
    EXPECT_TRUE(wait_until([&] { return mpv.property("PlaybackStatus") == "Paused"; }))
        << mpv.report();
    ASSERT_TRUE(sway.pointer("move", 640, 600));
    EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), bar); }, 5s));
    EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
  }
}

// At scale 2 the buffer has the output's pixels: the notch's straight left
// edge goes from the background to black within one pixel (a 1 x buffer
// stretched smoothly would spread it over two or more), and its rounded
// corners have detail finer than two pixels (a 1 x buffer stretched
// pixel by pixel is all 2 x 2 blocks).
TEST(NativeOnSway, SharpAtScaleTwo) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  ASSERT_TRUE(sway.message({"output", "HEADLESS-1", "scale", "2"}));
  sway.pointer("move", 100, 700);
  notch_on notch(sway);
  // 340 x 60 output pixels, from x 470.
  auto grey_steps = [&](const headless_sway::shot& s) {
    int steps = 0;
    for (int x = 460; x < 480; ++x) steps += !background(s, x, 30) && !dark(s, x, 30);
    return steps;
  };
  headless_sway::shot s;
  ASSERT_TRUE(wait_until(
      [&] {
        s = sway.screenshot();
        return s.width == 1280 && dark(s, 480, 30) && dark(s, 800, 30) && dark(s, 640, 55) &&
               background(s, 640, 65) && background(s, 465, 30);
      },
      10s))
      << notch.process.output();
  EXPECT_LE(grey_steps(s), 1);
  int finer = 0;
  for (int y = 0; y + 1 < 60; y += 2)
    for (int x = 470; x + 1 < 530; x += 2) {
      const unsigned v = s.red(x, y);
      finer += s.red(x + 1, y) != v || s.red(x, y + 1) != v || s.red(x + 1, y + 1) != v;
    }
  EXPECT_GT(finer, 0);
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// While a stream plays sound the bars show, right of the middle, and move
// from frame to frame.
TEST(NativeOnSway, TheBarsFollowSound) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  sway.pointer("move", 100, 700);
  sound_stream sound;
  notch_on notch(sway);
  auto bars = [&] {
    const headless_sway::shot s = sway.screenshot();
    std::vector<unsigned> column;
    for (int y = 2; y < 28 && s.width == 1280; ++y)
      for (int x = 680; x < 722; ++x) column.push_back(s.red(x, y));
    return column;
  };
  auto bright = [](const std::vector<unsigned>& v) {
    return std::count_if(v.begin(), v.end(), [](unsigned r) { return r > 150; });
  };
  std::vector<unsigned> first;
  ASSERT_TRUE(wait_until([&] { return bright(first = bars()) > 10; }, 10s))
      << notch.process.output();
  EXPECT_TRUE(wait_until([&] { return bars() != first; }, 3s));
  // What the screen shows is what the frames drew: the compositor repaints
  // only what the notch says changed, so a change it left out would leave
  // a bar's old end on screen. Each bar is one run of rows, as far above
  // the middle (between rows 14 and 15) as below it.
  for (int shot = 0; shot < 10; ++shot) {
    const headless_sway::shot s = sway.screenshot();
    ASSERT_EQ(s.width, 1280);
    for (const int x : {691, 697, 703, 709}) {
      int top = -1, bottom = -1, runs = 0;
      for (int y = 0; y < 30; ++y) {
        const bool lit = s.red(x, y) > 100;
        if (lit && (y == 0 || !(s.red(x, y - 1) > 100))) ++runs;
        if (lit && top < 0) top = y;
        if (lit) bottom = y;
      }
      EXPECT_EQ(runs, 1) << "bar at " << x;
      EXPECT_LE(std::abs((15 - top) - (bottom + 1 - 15)), 1) << "bar at " << x << ": rows " << top
                                                             << " to " << bottom;
    }
    std::this_thread::sleep_for(100ms);
  }
  sound.silence(true);
  EXPECT_TRUE(wait_until([&] { return bright(bars()) == 0; }, 5s));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// With nothing moving no buffer is committed: counted in the protocol log
// libwayland writes for WAYLAND_DEBUG.
TEST(NativeOnSway, NothingCommittedAtRest) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  sway.pointer("move", 100, 700);
  notch_on notch(sway, {{"WAYLAND_DEBUG", "1"}});
  auto commits = [&] {
    std::istringstream log(notch.process.output());
    std::string line;
    int n = 0;
    while (std::getline(log, line)) n += line.find(".commit()") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return commits() > 0; }, 10s));
  std::this_thread::sleep_for(1s);
  const int settled = commits();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(commits(), settled);
  // And a hover still paints.
  ASSERT_TRUE(sway.pointer("move", 640, 15));
  EXPECT_TRUE(wait_until([&] { return commits() > settled + 5; }, 5s));
  notch.process.signal(SIGTERM);
  EXPECT_EQ(notch.process.wait(2s), 0);
}

// A lock screen covers the top layer: a surface on the overlay layer hides
// the notch, which shows again when it goes.
TEST(NativeOnSway, HiddenUnderALockSurface) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  sway.pointer("move", 100, 700);
  notch_on notch(sway);
  ASSERT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 10s));
  {
    child lock({WAYLAND_CLIENT_EXE, "cover"}, {}, sway.client_env());
    EXPECT_TRUE(wait_until(
        [&] {
          const headless_sway::shot s = sway.screenshot();
          return s.width == 1280 && s.blue(640, 15) > 150 && s.blue(100, 700) > 150;
        },
        5s))
        << lock.output();
  }
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 5s));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// A real screen locker (swaylock, through ext-session-lock) covers it too,
// and the notch goes on running under it, silent.
TEST(NativeOnSway, HiddenUnderSwaylock) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  sway.pointer("move", 100, 700);
  notch_on notch(sway);
  ASSERT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 10s));
  child lock({"/usr/bin/swaylock", "--color", "2040c0"}, {}, sway.client_env());
  EXPECT_TRUE(wait_until(
      [&] {
        const headless_sway::shot s = sway.screenshot();
        return s.width == 1280 && s.blue(640, 15) > 150 && s.blue(560, 15) > 150 &&
               s.blue(200, 600) > 150;
      },
      5s))
      << lock.output();
  // The pointer over where it stands grows nothing that shows.
  ASSERT_TRUE(sway.pointer("move", 640, 15));
  std::this_thread::sleep_for(1s);
  const headless_sway::shot s = sway.screenshot();
  EXPECT_TRUE(s.blue(400, 30) > 150 && s.blue(880, 30) > 150);
  EXPECT_TRUE(notch.process.alive());
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// With two outputs the surface goes where the compositor puts a surface
// that names none: the output in focus.
TEST(NativeOnSway, OnTheOutputInFocus) {
  headless_sway sway("", 2);
  ASSERT_TRUE(sway.running()) << sway.log();
  ASSERT_TRUE(sway.message({"focus", "output", "HEADLESS-2"}));
  notch_on notch(sway);
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot("HEADLESS-2"), 0); }, 10s))
      << notch.process.output();
  const headless_sway::shot first = sway.screenshot("HEADLESS-1");
  EXPECT_TRUE(first.width == 1280 && background(first, 640, 15));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// The pointer reaches the notch only where its shape is drawn: in a
// rounded corner it is over what is below, so the notch does not grow,
// and leaving the grown shape through its corner lets it go back.
TEST(NativeOnSway, ThePointerPassesThroughTheRoundedCorners) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  sway.pointer("move", 100, 700);
  notch_on notch(sway);
  ASSERT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 10s));
  // The notch at rest spans 555 .. 725, 0 .. 30, its lower corners rounded
  // with a radius of 9: (556, 28) is outside the curve.
  ASSERT_TRUE(sway.pointer("move", 556, 28));
  std::this_thread::sleep_for(1500ms);  // five dwells
  EXPECT_TRUE(at_rest_below(sway.screenshot(), 0));
  ASSERT_TRUE(sway.pointer("move", 570, 20));
  ASSERT_TRUE(wait_until([&] { return grown_below(sway.screenshot(), 0); }, 5s));
  // Grown: 385 .. 895, 0 .. 90, a radius of 27. (388, 87) is outside.
  ASSERT_TRUE(sway.pointer("move", 388, 87));
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 5s));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// A full-screen window stands over the top layer, as sway stacks it: the
// notch is not drawn over it, and is back, and grows, when it goes.
TEST(NativeOnSway, UnderAFullScreenWindowAndBackAfterIt) {
  headless_sway sway(bar_config);
  ASSERT_TRUE(sway.running()) << sway.log();
  int bar = 0;
  ASSERT_TRUE(wait_until([&] { return (bar = bar_height(sway.screenshot())) > 10; }, 10s));
  sway.pointer("move", 100, 700);
  notch_on notch(sway);
  ASSERT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), bar); }, 10s));
  {
    child window({WAYLAND_CLIENT_EXE, "fullscreen"}, {}, sway.client_env());
    auto green = [](const headless_sway::shot& s, int x, int y) {
      return s.green(x, y) > 150 && s.red(x, y) < 60;
    };
    EXPECT_TRUE(wait_until(
        [&] {
          const headless_sway::shot s = sway.screenshot();
          return s.width == 1280 && green(s, 640, 5) && green(s, 640, bar + 15) &&
                 green(s, 200, 600);  // away from the pointer, drawn in the picture
        },
        5s))
        << window.output();
    // Over it the pointer stays with the window.
    ASSERT_TRUE(sway.pointer("move", 640, bar + 15));
    std::this_thread::sleep_for(1s);
    const headless_sway::shot s = sway.screenshot();
    EXPECT_TRUE(green(s, 600, bar + 15) && green(s, 400, bar + 30) && green(s, 880, bar + 30));
    ASSERT_TRUE(sway.pointer("move", 100, 700));
  }
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), bar); }, 5s));
  ASSERT_TRUE(sway.pointer("move", 640, bar + 15));
  EXPECT_TRUE(wait_until([&] { return grown_below(sway.screenshot(), bar); }, 5s));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// The input region follows the drawn shape: per row of surface pixels, the
// half-covered span of the device rows it holds; rows alike are one box.
TEST(ShapeRegion, FollowsTheDrawnShape) {
  // Rows of an image as text: '#' covered, '+' half (128), '-' less (127).
  auto image = [](const std::vector<std::string>& rows) {
    std::vector<uint32_t> pixels;
    for (const std::string& row : rows)
      for (const char c : row) {
        const uint32_t alpha = c == '#' ? 255 : c == '+' ? 128 : c == '-' ? 127 : 0;
        pixels.push_back(alpha << 24);
      }
    return pixels;
  };
  struct box {
    int x, y, width, height;
    bool operator==(const box&) const = default;
  };
  const struct {
    std::vector<std::string> rows;
    int x, width;
    double scale;
    std::vector<box> expected;
  } cases[] = {
      // A rounded bottom at 1: the full rows as one box, then the narrower one.
      {{"######", "######", ".####."}, 0, 6, 1, {{0, 0, 6, 2}, {1, 2, 4, 1}}},
      // Half covered counts, less does not.
      {{"+####-"}, 0, 6, 1, {{0, 0, 5, 1}}},
      // The notch drawn at an offset in a wider image: only its part is read.
      {{"##....##", "##.##.##"}, 2, 4, 1, {{3, 1, 2, 1}}},
      // At 2: a surface row holds two device rows, and spans round outwards.
      {{".##.", "####", "..#.", "...."}, 0, 4, 2, {{0, 0, 2, 1}, {1, 1, 1, 1}}},
      // At 1.5: surface rows 0 and 1 hold device rows 0-1 and 1-2.
      {{"###", ".#.", "..."}, 0, 3, 1.5, {{0, 0, 2, 2}}},
      // Nothing drawn: no region.
      {{"....", "...."}, 0, 4, 1, {}},
  };
  for (const auto& c : cases) {
    const std::vector<uint32_t> pixels = image(c.rows);
    const int image_width = static_cast<int>(c.rows[0].size());
    const std::vector<paint_box> got =
        shape_region(reinterpret_cast<const unsigned char*>(pixels.data()), image_width * 4, c.x,
                     c.width, static_cast<int>(c.rows.size()), c.scale);
    std::vector<box> boxes;
    for (const paint_box& b : got) boxes.push_back({b.x, b.y, b.width, b.height});
    EXPECT_TRUE(boxes == c.expected) << c.rows[0] << " at " << c.scale << ": " << boxes.size()
                                     << " boxes";
  }
}

// What a frame tells the compositor changed: the runs of differing pixels
// of each row (over gaps of one), a run as one box with the same runs
// below it, placed at the box.
TEST(ChangedBoxes, HoldEveryChangedPixelAndLittleElse) {
  struct box {
    int x, y, width, height;
    bool operator==(const box&) const = default;
  };
  const struct {
    std::vector<std::string> rows;  // '#': changed
    std::vector<box> expected;
  } cases[] = {
      {{"....", "...."}, {}},
      {{"....", "..#."}, {{12, 21, 1, 1}}},
      {{"##.##.", "......"}, {{10, 20, 5, 1}}},         // over a gap of one
      {{"##..##", "......"}, {{10, 20, 2, 1}, {14, 20, 2, 1}}},  // not over two
      {{".##.", ".##.", ".##.", "#..."}, {{11, 20, 2, 3}, {10, 23, 1, 1}}},
      {{".##.", ".###"}, {{11, 20, 2, 1}, {11, 21, 3, 1}}},
  };
  for (const auto& c : cases) {
    const int width = static_cast<int>(c.rows[0].size());
    const int height = static_cast<int>(c.rows.size());
    std::vector<uint32_t> before, after;
    for (const std::string& row : c.rows)
      for (const char ch : row) {
        before.push_back(0xff000000);
        after.push_back(ch == '#' ? 0xffffffff : 0xff000000);
      }
    std::vector<box> got;
    for (const paint_box& b : changed_boxes(before, after, {10, 20, width, height})) {
      got.push_back({b.x, b.y, b.width, b.height});
    }
    std::sort(got.begin(), got.end(), [](const box& p, const box& q) {
      return std::tie(p.y, p.x) < std::tie(q.y, q.x);
    });
    EXPECT_TRUE(got == c.expected) << c.rows[0] << " / " << c.rows.back() << ": " << got.size();
  }
  // Pictures that do not fit the box: the whole box.
  const std::vector<paint_box> whole = changed_boxes({1, 2}, {1}, {0, 0, 2, 1});
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].width, 2);
}

// Where the settings window's content is, from sway's tree: x, y, width
// and height of the toplevel with app id "orvane-notch" and its title,
// inside the decorations; empty while there is none.
std::vector<int> settings_rect(const headless_sway& sway) {
  child query({"/usr/bin/python3", "-c",
               "import json,subprocess,sys\n"
               "tree=json.loads(subprocess.run(['/usr/bin/swaymsg','-s',sys.argv[1],'-t',"
               "'get_tree'],capture_output=True,text=True).stdout)\n"
               "def walk(n):\n"
               "  if n.get('app_id')=='orvane-notch' and n.get('name')=='Orvane Zuvuv Settings':\n"
               "    r=n['rect']; w=n['window_rect']\n"
               "    print(r['x']+w['x'],r['y']+w['y'],w['width'],w['height']); sys.exit(0)\n"
               "  for c in n.get('nodes',[])+n.get('floating_nodes',[]): walk(c)\n"
               "walk(tree)\n",
               sway.ipc_socket()});
  query.wait(10s);
  std::istringstream words(query.output());
  std::vector<int> rect(4, 0);
  for (int& v : rect) {
    if (!(words >> v)) return {};
  }
  return rect;
}

// The gear opens the settings window as a toplevel of its fixed size; the
// compositor's close closes it; its button ends the program.
TEST(NativeOnSway, TheGearOpensTheSettingsWindow) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  sway.pointer("move", 100, 700);
  notch_on notch(sway);
  ASSERT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 10s));
  ASSERT_TRUE(sway.pointer("move", 640, 15));
  ASSERT_TRUE(wait_until([&] { return grown_below(sway.screenshot(), 0); }, 5s));
  // The gear: 14 pixels from the grown notch's right edge, 6 down.
  ASSERT_TRUE(sway.pointer("click", 385 + 510 - 13, 12));
  std::vector<int> rect;
  ASSERT_TRUE(wait_until([&] { return !(rect = settings_rect(sway)).empty(); }, 5s))
      << notch.process.output();
  EXPECT_EQ(rect[2], 280);
  EXPECT_EQ(rect[3], 110);
  ASSERT_TRUE(sway.message({"[app_id=\"orvane-notch\"]", "kill"}));
  EXPECT_TRUE(wait_until([&] { return settings_rect(sway).empty(); }, 5s));
  EXPECT_TRUE(notch.process.alive());
  // Again, and Escape on a real virtual keyboard (wtype). Its keymap gives
  // its keys codes in the order they come: Return is the code that Escape
  // has on a PC keyboard, which must not close it.
  auto type = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"/usr/bin/wtype"};
    for (const std::string& k : keys) argv.insert(argv.end(), {"-k", k});
    child wtype(argv, {}, sway.client_env());
    EXPECT_EQ(wtype.wait(5s), 0) << wtype.output();
  };
  ASSERT_TRUE(sway.pointer("move", 640, 15));
  ASSERT_TRUE(wait_until([&] { return grown_below(sway.screenshot(), 0); }, 5s));
  ASSERT_TRUE(sway.pointer("click", 385 + 510 - 13, 12));
  ASSERT_TRUE(wait_until([&] { return !settings_rect(sway).empty(); }, 5s));
  type({"Return", "a"});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(settings_rect(sway).empty());
  type({"a", "Escape"});
  EXPECT_TRUE(wait_until([&] { return settings_rect(sway).empty(); }, 5s));
  // Again, and its button.
  ASSERT_TRUE(sway.pointer("move", 640, 15));
  ASSERT_TRUE(wait_until([&] { return grown_below(sway.screenshot(), 0); }, 5s));
  ASSERT_TRUE(sway.pointer("click", 385 + 510 - 13, 12));
  ASSERT_TRUE(wait_until([&] { return !(rect = settings_rect(sway)).empty(); }, 5s));
  std::this_thread::sleep_for(300ms);  // drawn
  ASSERT_TRUE(sway.pointer("click", rect[0] + 280 - 76, rect[1] + 110 - 28));
  EXPECT_EQ(notch.process.wait(5s), 0);
  EXPECT_EQ(notch.process.output(), "");
}

// GNOME's text scaling, in GLib's keyfile backend in a folder of the
// test's, changed with gsettings as its users change it.
class text_scaling {
 public:
  env_changes env() const {
    return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir_.path().string()}};
  }
  void set(const char* factor) const {
    child tool({"/usr/bin/gsettings", "set", "org.gnome.desktop.interface",
                "text-scaling-factor", factor},
               {}, env());
    EXPECT_EQ(tool.wait(5s), 0) << tool.output();
  }

 private:
  temp_dir dir_;
};
// The notch at rest at text scale 1.5: 255 x 45.
bool at_one_and_a_half(const headless_sway::shot& s) {
  return s.width == 1280 && dark(s, 640, 40) && background(s, 640, 50) && dark(s, 520, 20) &&
         background(s, 505, 20) && dark(s, 760, 20) && background(s, 775, 20);
}

// GNOME's text scaling sizes the notch, as the text DPI does on X11:
// 255 x 45 at 1.5, followed live back to 170 x 30.
TEST(NativeOnSway, TheDesktopsTextScalingSizesIt) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  text_scaling scaling;
  scaling.set("1.5");
  sway.pointer("move", 100, 700);
  notch_on notch(sway, scaling.env());
  EXPECT_TRUE(wait_until([&] { return at_one_and_a_half(sway.screenshot()); }, 10s))
      << notch.process.output();
  scaling.set("1.0");
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 5s));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// Where no schema is installed, the settings portal's text scaling: read
// when a portal comes, and followed by its signal (a real
// xdg-desktop-portal with its GTK backend, on an X display of its own).
TEST(NativeOnSway, TheDesktopsTextScalingThroughThePortal) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  text_scaling scaling;
  scaling.set("1.5");
  private_xvfb x(640, 480);
  settings_portal portal(with_env(scaling.env(), {{"DISPLAY", x.name()}}));
  ASSERT_FALSE(portal.bus_address().empty());
  temp_dir no_schemas;
  sway.pointer("move", 100, 700);
  notch_on notch(sway, {{"DBUS_SESSION_BUS_ADDRESS", portal.bus_address()},
                        {"XDG_DATA_DIRS", no_schemas.path().string()},
                        {"XDG_DATA_HOME", no_schemas.path().string()}});
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 10s))
      << notch.process.output();  // no portal yet: 1
  portal.start();
  EXPECT_TRUE(wait_until([&] { return at_one_and_a_half(sway.screenshot()); }, 10s))
      << portal.log();
  scaling.set("1.0");
  EXPECT_TRUE(wait_until([&] { return at_rest_below(sway.screenshot(), 0); }, 5s));
  scaling.set("1.25");
  auto at_one_and_a_quarter = [](const headless_sway::shot& s) {  // 212.5 x 37.5
    return s.width == 1280 && dark(s, 640, 35) && background(s, 640, 41) && dark(s, 536, 15) &&
           background(s, 530, 15);
  };
  EXPECT_TRUE(wait_until([&] { return at_one_and_a_quarter(sway.screenshot()); }, 5s));
  EXPECT_TRUE(stops_quietly(notch.process)) << notch.process.output();
}

// The override, both ways: X11 under a compositor that offers layer-shell,
// and a one-line error where Wayland is asked for and cannot be had.
TEST(NativeOnSway, TheEnvironmentPicksTheWindowSystem) {
  headless_sway sway;
  ASSERT_TRUE(sway.running()) << sway.log();
  private_xvfb x(1280, 800);
  env_changes env = sway.client_env();
  env["DISPLAY"] = x.name();
  env["ORVANE_BACKEND"] = "x11";
  {
    child notch({ORVANE_EXE}, DATA_DIR, env);
    EXPECT_NE(wait_for_notch(x.connection()), 0u);
    EXPECT_TRUE(stops_quietly(notch)) << notch.output();
  }
  const struct {
    env_changes env;
  } failing[] = {{{{"ORVANE_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}}},
                 {{{"ORVANE_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}}},
                 {{{"ORVANE_BACKEND", "quartz"}}}};
  for (const auto& f : failing) {
    env_changes e = f.env;
    e["DISPLAY"] = x.name();
    child notch({ORVANE_EXE}, DATA_DIR, e);
    EXPECT_NE(notch.wait(5s).value_or(0), 0);
    const std::string out = notch.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("ORVANE_BACKEND"), std::string::npos) << out;
  }
}
// Where the compositor offers fractional scales (KWin), the buffer has the
// output's own pixels: at 1.5 the notch is 255 x 45 device pixels at rest
// (765 x 135 grown) below a bar of 48, and its edges go from the
// background to black with no pixel between; 1.25 the same way. The
// protocol says so too: a buffer of the surface's size times the scale,
// shown at the surface's size. A click on pause, at that scale, reaches
// mpv, and the gear opens the settings window at its own preferred scale.
TEST(NativeOnKWin, SharpAtFractionalScalesBelowItsBarAndClicksRight) {
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 60);
  for (const double scale : {1.5, 1.25}) {
    SCOPED_TRACE(scale);
    headless_kwin kwin(scale, 32);
    ASSERT_TRUE(kwin.running()) << kwin.log();
    mpv_player mpv({dir.path() / "a.ogg"}, dir.path());
    ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();
    kwin.pointer("move", 100, 700);
    child notch({ORVANE_EXE}, DATA_DIR, with_env(kwin.client_env(), {{"WAYLAND_DEBUG", "1"}}));
    auto device = [&](double v) { return static_cast<int>(std::lround(v * scale)); };
    const int top = device(32), centre = device(640);
    // The dark run of a row, and the pixels at its two edges (four each
    // side) that are neither the background nor dark.
    struct run {
      int left = -1, right = -1, between = 0;
      int width() const { return right - left + 1; }
    };
    auto row = [](const wayland_shot& s, int y, int from, int to) {
      run r;
      for (int x = from; x < to; ++x) {
        if (dark(s, x, y)) {
          if (r.left < 0) r.left = x;
          r.right = x;
        }
      }
      for (int i = -4; i < 4 && r.left >= 4; ++i) {
        for (const int x : {r.left + i, r.right - i}) {
          r.between += !dark(s, x, y) && !background(s, x, y);
        }
      }
      return r;
    };
    wayland_shot s;
    auto sized = [&, centre](int y, int width, int bottom) {
      s = kwin.screenshot();
      if (s.width != device(1280)) return false;
      const run r = row(s, y, centre - width, centre + width);
      return r.left >= 0 && std::abs(r.width() - width) <= 1 && dark(s, centre, bottom - 3) &&
             background(s, centre, bottom + 3);
    };
    auto at_rest = [&] { return sized(top + device(15), device(170), top + device(30)); };
    ASSERT_TRUE(wait_until(at_rest, 10s)) << kwin.log();
    EXPECT_EQ(row(s, top + device(15), centre - 300, centre + 300).between, 0);
    ASSERT_TRUE(kwin.pointer("move", 640, 45));
    auto grown = [&] { return sized(top + device(45), device(510), top + device(90)); };
    ASSERT_TRUE(wait_until(grown, 5s));
    EXPECT_EQ(row(s, top + device(45), centre - 700, centre + 700).between, 0);
    ASSERT_TRUE(kwin.pointer("click", 640, 32 + 70));
    EXPECT_TRUE(wait_until([&] { return mpv.property("PlaybackStatus") == "Paused"; }))
        << mpv.report();
    // The gear: the settings window at the scale KWin prefers for it, its
    // buffer 280 x 110 times that, shown at 280 x 110.
    ASSERT_TRUE(kwin.pointer("click", 385 + 510 - 13, 32 + 12));
    const std::string settings_buffer = ", " + std::to_string(device(280)) + ", " +
                                        std::to_string(device(110)) + ", ";
    EXPECT_TRUE(wait_until([&] {
      const std::string log = notch.output();
      return log.find("set_destination(280, 110)") != std::string::npos &&
             log.find(settings_buffer) != std::string::npos;
    })) << "no settings buffer of" << settings_buffer;
    ASSERT_TRUE(kwin.pointer("move", 640, 600));
    EXPECT_TRUE(wait_until(at_rest, 5s));
    EXPECT_TRUE(notch.alive());
    notch.signal(SIGTERM);
    EXPECT_EQ(notch.wait(2s), 0);
    const std::string log = notch.output();
    const std::string buffer = ", " + std::to_string(device(510)) + ", " +
                               std::to_string(device(90)) + ", ";
    EXPECT_NE(log.find("create_buffer("), std::string::npos);
    EXPECT_NE(log.find(buffer), std::string::npos) << "no buffer of" << buffer;
    EXPECT_NE(log.find("set_destination(510, 90)"), std::string::npos);
    // The notch's surface (the cursor's has a scale of its own) is given none.
    const size_t layer = log.find("get_layer_surface(");
    ASSERT_NE(layer, std::string::npos);
    const size_t at = log.find("wl_surface@", layer);
    const std::string surface = log.substr(at, log.find(',', at) - at);
    EXPECT_EQ(log.find(surface + ".set_buffer_scale("), std::string::npos) << surface;
  }
}

// Its output disabled (as KWin's display settings do), the surface is
// closed and made again on the output that is left; the output back, the
// notch still stands and grows.
TEST(NativeOnKWin, TheOutputGoesAndComesBack) {
  headless_kwin kwin(1, 0, 2);
  ASSERT_TRUE(kwin.running()) << kwin.log();
  kwin.pointer("move", 100, 700);
  child notch({ORVANE_EXE}, DATA_DIR, kwin.client_env());
  const std::string names[2] = {"Virtual-0", "Virtual-1"};
  // Where the notch stands at rest: on the output at 0, or at 1280; -1 on
  // neither. Which is the compositor's choice.
  auto shown_on = [&] {
    for (int i = 0; i < 2; ++i) {
      if (at_rest_below(kwin.screenshot(1280 * i), 0)) return i;
    }
    return -1;
  };
  int on = -1;
  ASSERT_TRUE(wait_until([&] { return (on = shown_on()) >= 0; }, 10s)) << notch.output();
  ASSERT_TRUE(kwin.set_output(names[on], false));
  EXPECT_TRUE(wait_until([&] { return shown_on() >= 0; }, 10s)) << notch.output();
  ASSERT_TRUE(kwin.set_output(names[on], true));
  std::this_thread::sleep_for(1s);
  int shown = -1;
  ASSERT_TRUE(wait_until([&] { return (shown = shown_on()) >= 0; }, 5s));
  ASSERT_TRUE(kwin.pointer("move", 1280 * shown + 640, 15));
  EXPECT_TRUE(wait_until([&] { return grown_below(kwin.screenshot(1280 * shown), 0); }, 5s));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}
}  // namespace
