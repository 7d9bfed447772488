// The audio monitor against the test bed's PulseAudio server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "audio/audio.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
using stream = sound_stream;

// Appends the arguments to the program's path and waits at most ten seconds. The exit status is
// dropped, so callers have to judge by the text returned.
std::string pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  child c(argv);
  c.wait(10s);
  return c.output();
}

// One monitor thread per process: it owns process-wide state.
bool monitor_started = false;

bool audio_becomes(bool value, std::chrono::milliseconds timeout) {
  return wait_until([&] { return audio_active.load() == value; }, timeout);
}

void start_monitor() {
  monitor_started = true;
  std::thread([] { audio_monitor_thread(); }).detach();
}

// The tests share one monitor and one audio_active, so each of them first waits for false, letting
// the previous test's streams disappear.
class AudioMonitor : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Starts true so that the first listing's false is seen to arrive.
    audio_active = true;
    // Must come after the store above: a monitor already running could report false and have it
    // overwritten with true.
    start_monitor();
  }
  static bool becomes(bool value) { return audio_becomes(value, 10s); }
  // Samples about 300 ms, 10 ms apart; a change that reverts between two samples goes unnoticed.
  static bool stays(bool value) {
    for (int i = 0; i < 30; ++i) {
      if (audio_active.load() != value) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(AudioMonitor, FollowsOneStreamThroughCorkAndClose) {
  ASSERT_TRUE(becomes(false));  // no sink inputs at first
  stream s;
  EXPECT_TRUE(becomes(true));
  s.cork(true);
  EXPECT_TRUE(becomes(false));
  s.cork(false);
  EXPECT_TRUE(becomes(true));
  s.close();
  EXPECT_TRUE(becomes(false));
  EXPECT_TRUE(stays(false));
}

TEST_F(AudioMonitor, AnyUncorkedStreamCounts) {
  ASSERT_TRUE(becomes(false));
  stream corked(true);
  // The value is already false here, so waiting for false would pass at once; it has to be watched
  // for a while to show that a corked stream does not count.
  EXPECT_TRUE(stays(false));
  stream playing;
  EXPECT_TRUE(becomes(true));
  EXPECT_TRUE(stays(true));
  playing.cork(true);
  EXPECT_TRUE(becomes(false));
  // The roles are swapped: the stream that was corked from the start now plays while the other
  // stays open but corked.
  corked.cork(false);
  EXPECT_TRUE(becomes(true));
}

// The bars follow sound, not open streams: a stream that plays only
// silence (as a browser's does for seconds after a pause) counts for
// nothing, and a meter of the notch's own exists only while a stream does.
TEST_F(AudioMonitor, SilenceInAnOpenStreamIsNoSound) {
  ASSERT_TRUE(becomes(false));
  auto meters = [] {
    std::string outputs = pactl({"list", "source-outputs"});
    size_t n = 0;
    for (size_t at = outputs.find("orvane-notch level"); at != std::string::npos;
         at = outputs.find("orvane-notch level", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(meters(), 0u);
  {
    stream quiet(false, true);
    EXPECT_TRUE(stays(false));
    EXPECT_TRUE(wait_until([&] { return meters() == 1; }, 5s));
    quiet.silence(false);
    EXPECT_TRUE(becomes(true));
    quiet.silence(true);
    EXPECT_TRUE(becomes(false));
    EXPECT_TRUE(stays(false));
    quiet.silence(false);
    EXPECT_TRUE(becomes(true));
  }
  EXPECT_TRUE(becomes(false));
  EXPECT_TRUE(wait_until([&] { return meters() == 0; }, 5s));
}

// A browser paused keeps its stream open for seconds, playing silence:
// the bars fall all the same.
TEST_F(AudioMonitor, APausedBrowsersOpenStreamIsNoSound) {
  ASSERT_TRUE(becomes(false));
  chromium_player browser("Browser Tone", "Chromium");
  ASSERT_TRUE(wait_until([&] { return browser.status() == "Playing"; }, 30s));
  EXPECT_TRUE(becomes(true));
  ASSERT_TRUE(browser.call("Pause"));
  EXPECT_TRUE(wait_until([&] { return !pactl({"list", "short", "sink-inputs"}).empty(); }, 1s));
  EXPECT_TRUE(audio_becomes(false, 2s));
  // Its stream is still there, uncorked.
  EXPECT_NE(pactl({"list", "sink-inputs"}).find("Corked: no"), std::string::npos);
}

// A stream's level is what it plays: muted, it plays silence.
TEST_F(AudioMonitor, AMutedStreamIsSilence) {
  ASSERT_TRUE(becomes(false));
  stream s;
  ASSERT_TRUE(becomes(true));
  std::smatch m;
  std::string inputs = pactl({"list", "short", "sink-inputs"});
  ASSERT_TRUE(std::regex_search(inputs, m, std::regex("^(\\d+)"))) << inputs;
  pactl({"set-sink-input-mute", m[1], "1"});
  EXPECT_TRUE(becomes(false));
  EXPECT_TRUE(stays(false));
  pactl({"set-sink-input-mute", m[1], "0"});
  EXPECT_TRUE(becomes(true));
}

TEST_F(AudioMonitor, RealToolsPaplayAndMpv) {
  ASSERT_TRUE(becomes(false));
  temp_dir dir;
  make_tone(dir.path() / "tone.wav", "Tone", "Band", 2);
  {
    child paplay({"/usr/bin/paplay", (dir.path() / "tone.wav").string()});
    EXPECT_TRUE(becomes(true));
    // Waiting for the player to exit makes the false expected next come from a stream that ended
    // by itself.
    EXPECT_EQ(paplay.wait(20s), 0);
    EXPECT_TRUE(becomes(false));
  }
  make_tone(dir.path() / "long.ogg", "Tone", "Band", 30);
  mpv_player mpv({dir.path() / "long.ogg"}, dir.path());
  EXPECT_TRUE(becomes(true));
  // Paused through MPRIS, mpv corks its stream.
  ASSERT_TRUE(wait_until([&] { return mpv.call("Pause"); }, 10s)) << mpv.report();
  // Waits until the server itself lists a corked stream, so that a failure of the next check
  // points at the monitor and not at a slow player.
  ASSERT_TRUE(wait_until(
      [&] {
        return pactl({"list", "sink-inputs"}).find("Corked: yes") != std::string::npos;
      },
      10s));
  EXPECT_TRUE(becomes(false));
}

TEST_F(AudioMonitor, ListedAsOrvaneNotch) {
  ASSERT_TRUE(becomes(false));
  EXPECT_NE(pactl({"list", "clients"}).find("application.name = \"orvane-notch\""),
            std::string::npos);
}

// A sound server of the test bed's kind, on a socket of its own.
class private_sound_server {
 public:
  // Returns once the script has created its ready file, or throws after 20 seconds. A leftover
  // file would end that wait before the new server is up, hence its removal before the start.
  explicit private_sound_server(const std::filesystem::path& dir) {
    const char* kind = std::getenv("ORVANE_SOUND");
    std::filesystem::remove(dir / "ready");  // left by an earlier server
    process_.emplace(std::vector<std::string>{"/bin/bash", SOUND_SERVER_SCRIPT,
                                              kind != nullptr ? kind : "pulseaudio", dir.string()});
    if (!wait_until([&] { return std::filesystem::exists(dir / "ready"); }, 20s))
      throw std::runtime_error("sound server did not start: " + process_->output());
  }
  void kill() {  // the script kills the server with SIGKILL
    process_->signal(SIGTERM);
    process_->wait(10s);
  }

 private:
  // Optional, so that the process can start in the constructor's body, after the old ready file is
  // gone.
  std::optional<child> process_;
};

// Kept out of the fixture, whose setup would start the monitor before PULSE_SERVER is set. One
// monitor has to live through no server, a first one, its loss and a second one on the same
// socket.
TEST(AudioMonitorServer, FollowsTheServerAwayAndBack) {
  if (monitor_started) GTEST_SKIP() << "needs a process of its own";
  temp_dir dir;
  // Set before any thread starts, as changing the environment while another thread reads it is a
  // data race.
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "run" / "pulse" / "native").string()).c_str(), 1);
  auto becomes = audio_becomes;
  // No server yet: the monitor keeps trying.
  start_monitor();
  std::this_thread::sleep_for(500ms);
  {
    private_sound_server server(dir.path());
    stream s;
    ASSERT_TRUE(becomes(true, 4s));
    server.kill();
    // A shorter limit than for the other changes: losing the server has to show without waiting
    // for a new connection.
    EXPECT_TRUE(becomes(false, 1s));
  }
  std::this_thread::sleep_for(2500ms);  // a reconnection or two fails meanwhile
  EXPECT_FALSE(audio_active.load());
  private_sound_server again(dir.path());  // the same socket
  stream s;
  EXPECT_TRUE(becomes(true, 4s));
  s.close();
  EXPECT_TRUE(becomes(false, 4s));
}
}  // namespace
