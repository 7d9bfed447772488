// The real executable against buses and players that misbehave.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <fstream>
#include <thread>

#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
bool collapsed(Display* dpy, Window w) { return has_geometry(dpy, w, 555, 0, 170, 30); }

// The share of a second that the main thread spends waiting for events in
// poll, sampled every 10 ms: near 1 for a loop that is free, near 0 for one
// held up in a bus call (which waits on a futex).
double waiting_share(pid_t pid) {
  int waiting = 0;
  for (int i = 0; i < 100; ++i) {
    long syscall = -1;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall") >>
        syscall;
    waiting += syscall == 7 /* poll */;
    std::this_thread::sleep_for(10ms);
  }
  return waiting / 100.0;
}

size_t count_lines(const std::string& text, const std::string& wanted) {
  std::stringstream s(text);
  std::string line;
  size_t n = 0;
  while (std::getline(s, line)) n += line == wanted;
  return n;
}

// A socket that takes connections into its backlog and never answers, as a
// stopped bus daemon does; then a real bus in its place.
TEST(SilentBus, NotchDrawsHoversAndStopsAndJoinsTheRealBusLater) {
  temp_dir dir;
  const std::string path = (dir.path() / "bus").string();
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);

  private_xvfb x(1280, 800);
  Display* dpy = x.connection();
  move_pointer(dpy, 640, 400);
  child notch({ORVANE_EXE}, DATA_DIR,
              {{"DISPLAY", x.name()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}});
  Window w = wait_for_notch(dpy);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(expand_notch(dpy, w));
  click(dpy, 385 + 255, 70);  // no bus yet: nothing to send it on, and no wait
  EXPECT_GE(waiting_share(notch.pid()), 0.9);
  move_pointer(dpy, 640, 400);
  EXPECT_TRUE(wait_until([&] { return collapsed(dpy, w); }, 1s));

  // A real bus on the same path, while the silent one still holds the
  // notch's first connection: the notch gives that up and joins.
  unlink(path.c_str());
  child daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                "--address=unix:path=" + path});
  ASSERT_TRUE(wait_until([&] { return access(path.c_str(), F_OK) == 0; }));
  const std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), TRUE);
  {
    fake_player player("org.mpris.MediaPlayer2.later");
    EXPECT_TRUE(player.gets_read("Metadata", 8s));
  }
  g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);

  notch.signal(SIGTERM);
  EXPECT_EQ(notch.wait(1000ms), 0);
  EXPECT_EQ(notch.output(), "");
  close(listener);
}

// A notch over a playing fake player, expanded with its buttons drawn.
class PlayerUnderTheNotch : public testing::Test {
 protected:
  void SetUp() override {
    player_.answer("Metadata", "{'xesam:title': <'Song'>, 'mpris:length': <int64 60000000>}");
    player_.answer("PlaybackStatus", "'Playing'");
    move_pointer(dpy_, 640, 400);
    notch_.emplace(std::vector<std::string>{ORVANE_EXE}, DATA_DIR,
                   env_changes{{"DISPLAY", x_.name()}});
    w_ = wait_for_notch(dpy_);
    ASSERT_NE(w_, 0u);
    ASSERT_TRUE(player_.gets_read("Metadata"));
    ASSERT_TRUE(expand_notch(dpy_, w_));
  }
  void TearDown() override {
    player_.thaw();
    notch_->signal(SIGTERM);
    EXPECT_EQ(notch_->wait(1000ms), 0);
    EXPECT_EQ(notch_->output(), "");
  }
  fake_player player_{"org.mpris.MediaPlayer2.busplayer"};
  private_xvfb x_{1280, 800};
  Display* dpy_ = x_.connection();
  std::optional<child> notch_;
  Window w_ = 0;
};

TEST_F(PlayerUnderTheNotch, ClicksOnAFrozenPlayerHoldUpNoFrame) {
  player_.freeze();
  for (int i = 0; i < 5; ++i) {
    click(dpy_, 385 + 255, 70);  // PlayPause
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(waiting_share(notch_->pid()), 0.9);
  move_pointer(dpy_, 640, 400);
  EXPECT_TRUE(wait_until([&] { return collapsed(dpy_, w_); }, 1s));
  player_.thaw();
  EXPECT_TRUE(wait_until([&] { return count_lines(player_.calls(), "PlayPause") == 5; }));
}

TEST_F(PlayerUnderTheNotch, FloodOfSignalsCostsFewReadsAndNoFrames) {
  player_.emit_per_10ms(10);  // 1,000 PropertiesChanged a second
  std::this_thread::sleep_for(500ms);
  const size_t before = count_lines(player_.calls(), "Get:Metadata");
  // The same track read again changes no pixel: the loop is not even woken.
  const long switches = main_thread_switches(notch_->pid());
  EXPECT_GE(waiting_share(notch_->pid()), 0.9);
  EXPECT_LE(main_thread_switches(notch_->pid()) - switches, 5);
  std::this_thread::sleep_for(1s);
  const size_t reads = count_lines(player_.calls(), "Get:Metadata") - before;
  player_.emit_per_10ms(0);
  EXPECT_LE(reads, 24u) << "over 2 s";
  EXPECT_GE(reads, 5u) << "the signals were not followed";
  move_pointer(dpy_, 640, 400);
  EXPECT_TRUE(wait_until([&] { return collapsed(dpy_, w_); }, 1s));
}
}  // namespace
