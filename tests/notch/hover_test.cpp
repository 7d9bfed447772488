// The real executable under a real pointer.
#include <gtest/gtest.h>
#include <signal.h>
// after gtest: Xlib defines None and Bool as macros
#include <X11/Xutil.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {
// The notch stands at the top of the screen.
bool has_geometry(Display* dpy, Window w, int x, int width, int height) {
  return testing_support::has_geometry(dpy, w, x, 0, width, height);
}

TEST(Hover, RestingExpandsAndLeavingCollapses) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 400);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, "orvane Zuvuv")) != 0; }));
  ASSERT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 170, 30); }));

  move_pointer(dpy, 640, 10);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 385, 510, 90); }));
  move_pointer(dpy, 640, 400);
  EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 170, 30); }));
  // A short visit does not expand it.
  move_pointer(dpy, 640, 10);
  std::this_thread::sleep_for(50ms);
  move_pointer(dpy, 640, 400);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(has_geometry(dpy, w, 555, 170, 30));

  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

// The main thread of pid, read from /proc: its system call and its count
// of voluntary context switches.
struct main_thread_state {
  long syscall = -1;
  long switches = -1;
};
main_thread_state read_main_thread(pid_t pid) {
  main_thread_state s;
  std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall") >>
      s.syscall;
  s.switches = main_thread_switches(pid);
  return s;
}

// Between frames the loop waits in poll (nanosleep only on its way out).
bool sleeping(const main_thread_state& s) {
  return s.syscall == 7 /* poll */ || s.syscall == 35 /* nanosleep */ ||
         s.syscall == 230 /* clock_nanosleep */;
}

TEST(Hover, StopSignalDuringTheSleepRunsNoFurtherFrame) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 10);  // on the notch: it keeps resizing while it grows
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, "orvane Zuvuv")) != 0; }));
  // Wait for the growth, then catch the main thread inside one sleep.
  ASSERT_TRUE(wait_until([&] {
    auto g = window_geometry(dpy, w);
    return g && g->height > 40;
  }));
  bool sent = false;
  for (int attempt = 0; attempt < 200 && !sent; ++attempt) {
    main_thread_state before = read_main_thread(notch.pid());
    if (!sleeping(before)) continue;
    XSync(dpy, False);  // every resize of the frames so far is in our queue
    main_thread_state now = read_main_thread(notch.pid());
    if (sleeping(now) && now.switches == before.switches) {
      notch.signal(SIGTERM);
      sent = true;
    }
  }
  ASSERT_TRUE(sent);
  int last_height = -1;
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == ConfigureNotify && e.xconfigure.window == w) last_height = e.xconfigure.height;
  }
  ASSERT_GT(last_height, 40);
  ASSERT_LT(last_height, 90) << "the animation ended before the signal";
  EXPECT_EQ(notch.wait(1000ms), 0);
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    EXPECT_FALSE(e.type == ConfigureNotify && e.xconfigure.window == w &&
                 e.xconfigure.height != last_height)
        << "a frame ran after the signal, resizing to " << e.xconfigure.height;
  }
  EXPECT_EQ(notch.output(), "");
}

// The wall clock steps during the dwell (libfaketime moves the clock of the
// running program; the monotonic clock goes on as it does for a real step).
struct clock_case {
  const char* name;
  const char* step;  // libfaketime offset, taken while the pointer rests
  int rest_ms;       // how long the pointer stays
  bool expands;
};
void PrintTo(const clock_case& c, std::ostream* os) { *os << c.name; }

class ClockStep : public testing::TestWithParam<clock_case> {};

TEST_P(ClockStep, DwellKeepsItsLength) {
  const clock_case& c = GetParam();
  temp_dir dir;
  const fs::path offset = dir.path() / "offset";
  write_file(offset, "+0\n");
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 400);
  child notch({ORVANE_EXE}, DATA_DIR,
              {{"DISPLAY", x.name()},
               {"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
               {"FAKETIME_TIMESTAMP_FILE", offset.string()},
               {"FAKETIME_NO_CACHE", "1"},
               {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
               // The preloaded library comes before the sanitizer's runtime.
               {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 170, 30); }));
  move_pointer(dpy, 640, 10);
  std::this_thread::sleep_for(50ms);  // the dwell has begun
  // In one step: libfaketime reads the file on every clock call, and must
  // never see it half written.
  write_file(dir.path() / "offset.new", std::string(c.step) + "\n");
  fs::rename(dir.path() / "offset.new", offset);
  if (c.expands) {
    EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 385, 510, 90); }, 1500ms));
  } else {
    // Still at rest while the pointer stays, well short of the 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.rest_ms));
    EXPECT_TRUE(has_geometry(dpy, w, 555, 170, 30));
    move_pointer(dpy, 640, 400);
  }
  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockStep,
                         testing::Values(clock_case{"an_hour_back", "-3600", 0, true},
                                         clock_case{"an_hour_forward_short_visit", "+3600", 100,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bright pixels in the band where the title is drawn (baseline 19.8 at the
// expanded size, centred, at most 240 pixels wide).
int title_ink(Display* dpy, Window w) {
  XImage* image = XGetImage(dpy, w, 130, 8, 250, 14, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  int n = 0;
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 250; ++x) n += (XGetPixel(image, x, y) & 0xff) > 200;
  XDestroyImage(image);
  return n;
}

class TitleLength : public testing::TestWithParam<int> {};

// However long the title a player sends, the notch expands, shows it
// shortened and still stops at once.
TEST_P(TitleLength, ExpandsShowsTheTitleAndStops) {
  std::string title;
  while (static_cast<int>(title.size()) < GetParam()) title += "Long title part ";
  title.resize(GetParam());
  fake_player player("org.mpris.MediaPlayer2.longtitle");
  player.answer("Metadata", "{'xesam:title': <'" + title + "'>, 'xesam:artist': <['Band']>}");
  player.answer("PlaybackStatus", "'Playing'");
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 400);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(expand_notch(dpy, w));
  EXPECT_TRUE(wait_until([&] { return title_ink(dpy, w) > 20; }));
  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Characters, TitleLength, testing::Values(20, 10000));
// A window manager's click-to-focus grab, as spectrwm has: a synchronous
// button grab on the root; each press is held a while, then replayed.
class button_grabber {
 public:
  explicit button_grabber(const private_xvfb& x) : dpy_(XOpenDisplay(x.name().c_str())) {
    XGrabButton(dpy_, Button1, AnyModifier, DefaultRootWindow(dpy_), False, ButtonPressMask,
                GrabModeSync, GrabModeAsync, None, None);
    XSync(dpy_, False);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (XPending(dpy_) > 0) {
          XEvent e;
          XNextEvent(dpy_, &e);
          if (e.type != ButtonPress) continue;
          ++presses_;
          std::this_thread::sleep_for(150ms);  // frames run meanwhile
          XAllowEvents(dpy_, ReplayPointer, CurrentTime);
          XFlush(dpy_);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~button_grabber() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  int presses() const { return presses_; }

 private:
  Display* dpy_;
  std::atomic<bool> stop_{false};
  std::atomic<int> presses_{0};
  std::thread thread_;
};

TEST(Grabs, AWindowManagersButtonGrabNeitherCollapsesNorMisdirectsAClick) {
  fake_player player("org.mpris.MediaPlayer2.grabbed");
  player.answer("Metadata", "{'xesam:title': <'Song'>, 'mpris:length': <int64 60000000>}");
  player.answer("PlaybackStatus", "'Playing'");
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 400);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(player.gets_read("PlaybackStatus"));
  button_grabber grabber(x);
  ASSERT_TRUE(expand_notch(dpy, w));

  click(dpy, 385 + 255, 70);  // pause, in the middle
  ASSERT_TRUE(wait_until([&] { return grabber.presses() == 1; }));
  EXPECT_TRUE(wait_until([&] { return player.calls().find("PlayPause") != std::string::npos; }))
      << player.calls();
  EXPECT_EQ(player.calls().find("Next"), std::string::npos);
  EXPECT_EQ(player.calls().find("Previous"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(has_geometry(dpy, w, 385, 510, 90));
  // The gear is still there to be clicked.
  click(dpy, 385 + 497, 13);
  EXPECT_TRUE(wait_until([&] { return find_window(dpy, "Orvane Zuvuv Settings") != 0; }));
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}

// Resident memory of a process in kB, from /proc; -1 when unreadable.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Another client mapping and unmapping a 1 x 1 window far from the notch,
// pairs_per_second times a second, until it is destroyed.
class map_flood {
 public:
  map_flood(const private_xvfb& x, int pairs_per_second) : dpy_(XOpenDisplay(x.name().c_str())) {
    w_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 1270, 790, 1, 1, 0, 0, 0);
    thread_ = std::thread([this, pairs_per_second] {
      const int per_tick = pairs_per_second / 100;  // every 10 ms
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        for (int i = 0; i < per_tick; ++i) {
          XMapWindow(dpy_, w_);
          XUnmapWindow(dpy_, w_);
        }
        XSync(dpy_, False);
        pairs_ += per_tick;
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~map_flood() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  long pairs() const { return pairs_; }

 private:
  Display* dpy_;
  Window w_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> pairs_{0};
  std::thread thread_;
};

TEST(Flood, AHoverGrowsItWhileAnotherClientFloodsTheScreenWithWindowEvents) {
  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 400);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 170, 30); }));
  const long before_kb = resident_kb(notch.pid());
  ASSERT_GT(before_kb, 0);
  {
    map_flood flood(x, 40000);
    std::this_thread::sleep_for(1s);
    move_pointer(dpy, 640, 10);
    EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 385, 510, 90); }, 2500ms))
        << flood.pairs() << " pairs sent";
    move_pointer(dpy, 640, 400);
    EXPECT_TRUE(wait_until([&] { return has_geometry(dpy, w, 555, 170, 30); }, 2500ms));
    std::this_thread::sleep_for(2s);
    EXPECT_GT(flood.pairs(), 0);  // the flood ran (its rate is the benchmarks' to tell)
  }
  std::this_thread::sleep_for(1s);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory is held in quarantine by design, so
  // the resident size tells nothing of the notch's own.
  EXPECT_LT(resident_kb(notch.pid()), before_kb + 16 * 1024) << before_kb << " kB before the flood";
#endif
  EXPECT_TRUE(stops_quietly(notch)) << notch.output();
}
}  // namespace
