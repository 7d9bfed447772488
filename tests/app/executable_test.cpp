// The real executable on private X servers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
// after gtest: Xlib defines None and Bool as macros
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {
const char* const window_name = "orvane Zuvuv";

// The tests that need a missing picture skip themselves when this folder could supply it.
bool installed_assets_present() { return fs::exists(ORVANE_ASSET_DIR "/notch.svg"); }

// A copy of the executable in a folder of its own, so that nothing lies
// beside or above it.
fs::path lone_executable(const temp_dir& dir) {
  // The working directory is made beside "a", not above the executable, so a notch.svg put there
  // can be found through the working directory alone.
  fs::path bin = dir.path() / "a" / "bin";
  fs::create_directories(bin);
  fs::copy_file(ORVANE_EXE, bin / "orvane-notch");
  fs::create_directories(dir.path() / "cwd");
  return bin / "orvane-notch";
}

// The items of the window's Motif hints, or an empty list when the property is absent or has
// another type or format.
std::vector<long> motif_hints(Display* dpy, Window w) {
  Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // An absent property also reports Success, so data, null from the start, is tested as well. The
  // length of 16 counts 32-bit units, which is up to 16 items here.
  if (XGetWindowProperty(dpy, w, motif, 0, 16, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    if (type == motif && format == 32) {
      // Xlib hands out format 32 items as long, even where a long has 64 bits.
      long* items = reinterpret_cast<long*>(data);
      out.assign(items, items + count);
    }
    // Outside the type test, so that data of an unexpected type is released too.
    XFree(data);
  }
  return out;
}

class ScreenWidth : public testing::TestWithParam<int> {};

TEST_P(ScreenWidth, WindowIsTheCollapsedNotchAtTheTopCentre) {
  const int width = GetParam();
  private_xvfb x(width, 800, 24);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Display* dpy = x.connection();
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, window_name)) != 0; }));
  std::optional<geometry> g;
  // The window can be found before it is mapped, so a second wait lets the geometry settle on a
  // viewable one.
  ASSERT_TRUE(wait_until([&] {
    g = window_geometry(dpy, w);
    return g && g->viewable;
  }));
  // Whole-number division, so an odd remainder rounds to the left: 1280 gives 555, 800 gives 315,
  // and 801 gives 631 / 2, again 315.
  EXPECT_EQ(g->x, (width - 170) / 2);
  EXPECT_EQ(g->y, 0);
  EXPECT_EQ(g->width, 170);
  EXPECT_EQ(g->height, 30);
  EXPECT_EQ(g->depth, 32);
  EXPECT_TRUE(g->override_redirect);

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(dpy, w, &hint));
  EXPECT_STREQ(hint.res_name, "orvane-notch");
  EXPECT_STREQ(hint.res_class, "orvane Zuvuv");
  XFree(hint.res_name);
  XFree(hint.res_class);
  // Compared whole, so a missing property, which comes back as an empty list, fails as well.
  EXPECT_EQ(motif_hints(dpy, w), (std::vector<long>{2, 0, 0, 0, 0}));

  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

// 801 is there for the odd width, where the window cannot be centred exactly.
INSTANTIATE_TEST_SUITE_P(Widths, ScreenWidth, testing::Values(1280, 800, 801));

// Acting as the window manager shows what the notch asks for, and when.
TEST(OverlayWindow, AsksForSkipBeforeTheMapAndAboveAfterIt) {
  private_xvfb x;
  Display* dpy = x.connection();
  // Selecting redirection on the root window is what makes this client the window manager; X
  // grants it to one client at a time. The same masks bring the messages sent to the root window.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureRedirectMask | SubstructureNotifyMask);
  // The selection must have reached the server before the child starts, or its first messages
  // could be missed.
  XSync(dpy, False);
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_until([&] {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      // Messages and the map go into one list in order of arrival, so the comparison below checks
      // their order as well as their content.
      if (e.type == MapNotify) seen.push_back("map");
      if (e.type == ClientMessage && e.xclient.message_type == state) {
        char* a = XGetAtomName(dpy, e.xclient.data.l[1]);
        char* b = XGetAtomName(dpy, e.xclient.data.l[2]);
        // The first item is the action, where 1 means add; the next two are the states it applies
        // to, written by name so that a mismatch can be read.
        seen.push_back(std::to_string(e.xclient.data.l[0]) + " " + a + " " + b);
        XFree(a);
        XFree(b);
      }
    }
    // Stops at three entries, but a further one drained in the same round would make the exact
    // comparison fail.
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1 _NET_WM_STATE_SKIP_TASKBAR _NET_WM_STATE_SKIP_PAGER",
                                      "map", "1 _NET_WM_STATE_ABOVE _NET_WM_STATE_STAYS_ON_TOP"}));
  notch.signal(SIGINT);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

struct failure_case {
  const char* name;
  const char* notch_svg;  // written into the working directory; null: none
  const char* display;    // null: unset; "": the private server
  const char* said;       // in the one line it prints
};

// GoogleTest finds this by its name and prints the case's name in place of the struct's raw bytes.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public testing::TestWithParam<failure_case> {};

// Runs a lone copy of the executable with one thing wrong and checks the exit code, the prefix,
// the reason given and that no notch window is left on the private server.
TEST_P(StartupFailure, ExitsWithOneAndSaysWhyInOneLine) {
  if (installed_assets_present()) GTEST_SKIP() << "an installed notch.svg would be found";
  const failure_case& c = GetParam();
  private_xvfb x;
  temp_dir dir;
  fs::path exe = lone_executable(dir);
  fs::path cwd = dir.path() / "cwd";
  if (c.notch_svg != nullptr) write_file(cwd / "notch.svg", c.notch_svg);
  env_changes env;
  if (c.display == nullptr) {
    env["DISPLAY"] = std::nullopt;
  } else {
    // The private server's name is known only at run time, so the table can't hold it and marks
    // the case instead.
    env["DISPLAY"] = c.display[0] == '\0' ? x.name() : c.display;
  }
  child notch({exe.string()}, cwd, env);
  EXPECT_EQ(notch.wait(10s), 1);
  const std::string output = notch.output();
  EXPECT_EQ(output.rfind("orvane-notch: ", 0), 0u) << output;
  EXPECT_NE(output.find(c.said), std::string::npos) << output;
  // One newline in all, together with the check that it comes last, means exactly one complete
  // line.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(output.back(), '\n') << output;
  EXPECT_EQ(find_window(x.connection(), window_name), 0u);
}

// A valid picture for the two display cases, so that the display is the one thing left to fail.
const char* const good_svg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='340' height='60'>"
    "<rect width='340' height='60'/></svg>";

// The name becomes part of the test's name, so it must keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartupFailure,
                         testing::Values(failure_case{"no_notch_svg", nullptr, "", "no notch.svg"},
                                         failure_case{"invalid_notch_svg", "<svg this is not", "",
                                                      "notch.svg is not an SVG"},
                                         failure_case{"display_unset", good_svg, nullptr,
                                                      "cannot open the X display \"\""},
                                         failure_case{"display_without_server", good_svg, ":987",
                                                      "cannot open the X display \":987\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Caught signals of a process, from /proc.
bool catches_sigint(pid_t pid) {
  // When the process is gone the file can't be opened, the loop reads nothing and the answer is
  // false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // The mask is hexadecimal with signal n at bit n - 1. SIGINT is 2, so 4002 shifted right by
      // one ends in a set bit and counts as caught, while 4000 does not. The tab after the colon
      // is skipped by stoull.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGINT - 1)) & 1;
    }
  }
  return false;
}

// A signal that arrives while the picture loads must not cut start-up short: the window is still
// created, mapped and destroyed, but no frame runs.
TEST(StopSignal, DuringStartUpStillStartsFullyThenEndsWithZero) {
  private_xvfb x;
  Display* dpy = x.connection();
  // Selected before the child starts; the events then wait in the connection until they are read
  // after its exit.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);
  // A notch.svg big enough that loading it keeps start-up busy for a while.
  temp_dir dir;
  {
    // The enclosing block closes the stream, so the whole file is written before the child reads
    // it.
    std::ofstream svg(dir.path() / "notch.svg");
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='340' height='60'>";
    for (int i = 0; i < 200000; ++i) svg << "<rect x='" << i % 340 << "' width='1' height='1'/>";
    svg << "</svg>";
  }
  child notch({ORVANE_EXE}, dir.path(), {{"DISPLAY", x.name()}});
  // Before the handler is in place SIGINT would kill the process by default, so the signal waits
  // until the kernel lists it as caught.
  ASSERT_TRUE(wait_until([&] { return catches_sigint(notch.pid()); }, 10s));
  notch.signal(SIGINT);
  // A long limit, since the rest of the big picture still has to load before the program can end.
  EXPECT_EQ(notch.wait(20s), 0);
  EXPECT_EQ(notch.output(), "");

  bool created = false, mapped = false, configured = false, destroyed = false;
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    // Each flag stays set once its event has been seen, whatever comes after.
    created |= e.type == CreateNotify;
    mapped |= e.type == MapNotify;
    configured |= e.type == ConfigureNotify;  // the frame loop's first resize
    destroyed |= e.type == DestroyNotify;
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(mapped);
  EXPECT_FALSE(configured) << "a frame ran after the stop signal";
  EXPECT_TRUE(destroyed);
}

// A listening socket that counts who connects, for a bus or sound server
// that must not be spoken to.
class listening_socket {
 public:
  explicit listening_socket(const fs::path& path) {
    // Non-blocking, so that accept fails on an empty queue instead of hanging the test;
    // close-on-exec keeps the socket out of the programs started later.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here the kernel completes connections by itself and queues them, so a client is counted
    // even though nobody is accepting at that moment.
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~listening_socket() { close(fd_); }
  // Counts the connections since the last call: each is taken off the queue and closed, so a
  // second call right after returns 0.
  int connections() {
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
};

TEST(SecondCopy, LeavesWithoutTouchingTheBusOrTheSoundServer) {
  private_xvfb x;
  child first({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  // The second copy must meet a first one that is already up, or it might become the running one
  // itself.
  ASSERT_NE(wait_for_notch(x.connection()), 0u);
  temp_dir dir;
  listening_socket bus(dir.path() / "bus"), sound(dir.path() / "pulse");
  // The sockets do count a client that connects.
  {
    const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir.path() / "pulse").c_str());
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(c);
  }
  // Proves the counter works and also empties it, so the zero expected below speaks of the second
  // copy alone.
  ASSERT_EQ(sound.connections(), 1);
  child second({ORVANE_EXE}, DATA_DIR,
               {{"DISPLAY", x.name()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "bus").string()},
                {"PULSE_SERVER", "unix:" + (dir.path() / "pulse").string()}});
  EXPECT_EQ(second.wait(5s), 0);
  EXPECT_EQ(second.output(), "");
  EXPECT_EQ(bus.connections(), 0);
  EXPECT_EQ(sound.connections(), 0);
  // The first copy must have survived the second one's visit and still end in order.
  EXPECT_TRUE(stops_quietly(first)) << first.output();
}

TEST(StopSignal, WhileRunningEndsWithZeroAfterReleasingTheWindow) {
  private_xvfb x;
  Display* dpy = x.connection();
  child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}});
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, window_name)) != 0; }));
  // Well inside the frame loop: a frame has painted the shape's opaque
  // middle. Asked only of a mapped window (an image of another would be an
  // X error, which would end this test's process).
  EXPECT_TRUE(wait_until([&] {
    auto g = window_geometry(dpy, w);
    if (!g || !g->viewable) return false;
    // One pixel at 85, 15, the middle of the collapsed 170 by 30 window.
    XImage* image = XGetImage(dpy, w, 85, 15, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // In a window of depth 32 the top eight bits are the alpha: 0xff000000 shifted right by 24 is
    // 0xff, fully opaque, while an unpainted 0 stays 0.
    return (pixel >> 24) == 0xff;
  }));
  notch.signal(SIGINT);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
  XSync(dpy, False);
  EXPECT_EQ(find_window(dpy, window_name), 0u);
}}  // namespace

namespace {
TEST(Degraded, RunsWithoutIconsBusOrSoundServerAndTheGearDoesNothing) {
  if (fs::exists(ORVANE_ASSET_DIR "/settings.svg")) {
    GTEST_SKIP() << "installed icons would be found";
  }
  private_xvfb x;
  Display* dpy = x.connection();
  temp_dir dir;
  // The one picture supplied, since the program does not start without it; the icons are left out.
  fs::copy_file(fs::path(DATA_DIR) / "notch.svg", dir.path() / "notch.svg");
  // Parked away from the top edge first, so the later move onto the notch is what expands it.
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, dir.path(),
              {{"DISPLAY", x.name()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
               {"PULSE_SERVER", "unix:" + (dir.path() / "no-pulse").string()}});
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, window_name)) != 0; }));
  move_pointer(dpy, 640, 10);
  ASSERT_TRUE(wait_until([&] {
    auto g = window_geometry(dpy, w);
    return g && g->width == 510 && g->height == 90;
  }));
  // 385 is the expanded window's left edge, (1280 - 510) / 2, so the clicks land at x 882 and 640.
  click(dpy, 385 + 497, 13);  // where the gear would be
  click(dpy, 385 + 255, 70);  // and the pause button
  // That nothing happens can't be waited for, so the clicks get a fixed time to show an effect.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(find_window(dpy, "Orvane Zuvuv Settings"), 0u);
  EXPECT_TRUE(notch.alive());
  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

// Whatever HOME holds, nothing reaches stdout or stderr: not from the
// program, and not from the libraries it uses (libpulse, for one, complains
// about a HOME that is not an absolute path).
class Home : public testing::TestWithParam<const char*> {};

TEST_P(Home, ProgramPrintsNothing) {
  private_xvfb x;
  Display* dpy = x.connection();
  temp_dir home;
  env_changes env{{"DISPLAY", x.name()}};
  const std::string kind = GetParam();
  if (kind == "unset") {
    // Unset and empty are separate cases: entry_path in autostart.cpp, for one, takes a different
    // branch for each.
    env["HOME"] = std::nullopt;
  } else {
    env["HOME"] = kind == "empty" ? "" : home.path().string();
  }
  move_pointer(dpy, 640, 500);
  child notch({ORVANE_EXE}, DATA_DIR, env);
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  // Expanded, so that every part of the painter and the workers has run.
  ASSERT_TRUE(expand_notch(dpy, w));
  // Gives the background work time to run into a bad HOME and complain before the output is
  // checked.
  std::this_thread::sleep_for(1s);
  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
}

// The strings do double duty: the test body picks its environment by them, and they name the
// tests.
INSTANTIATE_TEST_SUITE_P(Values, Home, testing::Values("folder", "empty", "unset"),
                         [](const auto& info) { return std::string(info.param); });
// Asked for, a log on stderr tells what a bug report needs: the player
// chosen and the cover decisions among them. Not asked for (ORVANE_DEBUG
// anything but 1), nothing.
TEST(DebugLog, OnlyWhenAskedForTellsThePlayerAndTheCovers) {
  // The three runs go through the same steps and differ in the variable alone, so an empty log
  // can't be blamed on nothing having happened.
  for (const char* value : {"1", "0", "yes"}) {
    private_xvfb x;
    Display* dpy = x.connection();
    fake_player player("org.mpris.MediaPlayer2.logged");
    player.answer("Metadata", "{'xesam:title': <'Song'>}");
    player.answer("PlaybackStatus", "'Paused'");
    move_pointer(dpy, 640, 500);
    child notch({ORVANE_EXE}, DATA_DIR, {{"DISPLAY", x.name()}, {"ORVANE_DEBUG", value}});
    Window w = wait_for_notch(dpy);
    ASSERT_NE(w, 0u);
    // Waits until the program has asked this player for its status, so the run does not end before
    // the player was noticed.
    ASSERT_TRUE(player.gets_read("PlaybackStatus"));
    ASSERT_TRUE(wait_until([&] {
      auto g = window_geometry(dpy, w);
      return g && g->viewable;
    }));
    // A lock screen's window over the screen, then gone.
    XSetWindowAttributes a{};
    // Override-redirect is the kind of cover the log line below names, and the size fills the
    // whole screen.
    a.override_redirect = True;
    Window lock = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1280, 800, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(dpy, lock);
    XSync(dpy, False);
    EXPECT_TRUE(wait_until([&] {
      auto g = window_geometry(dpy, w);
      // The geometry must still be there: the notch is expected to be unmapped, not destroyed.
      return g && !g->viewable;
    }));
    XDestroyWindow(dpy, lock);
    XSync(dpy, False);
    // Waiting for the notch to return also gives the last of the expected lines its cause before
    // the program is stopped.
    EXPECT_TRUE(wait_until([&] {
      auto g = window_geometry(dpy, w);
      return g && g->viewable;
    }));
    notch.signal(SIGTERM);
    EXPECT_EQ(notch.wait(1000ms), 0);
    // Read after the exit, when nothing more can be added to the log.
    const std::string log = notch.output();
    if (std::string(value) == "1") {
      EXPECT_NE(log.find("orvane-notch: player: org.mpris.MediaPlayer2.logged"), std::string::npos)
          << log;
      EXPECT_NE(log.find("orvane-notch: covers: an override-redirect window"), std::string::npos)
          << log;
      EXPECT_NE(log.find("orvane-notch: covers: none, the notch shows"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "") << value;
    }
  }
}
}  // namespace
