// The media tracker against a real player: mpv with its MPRIS plugin.
#include <gtest/gtest.h>

#include <thread>

#include "core/handles.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/commands.h"
#include "support/support.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {
TEST(RealPlayer, SnapshotFollowsMpv) {
  temp_dir dir;
  make_tone(dir.path() / "tone.ogg", "Orvane Test Tone", "The Sine Waves", 30);
  make_jpeg(dir.path() / "cover.jpg", 64, 0x3366cc);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  mpv_player mpv({dir.path() / "tone.ogg"}, dir.path());

  auto snapshot_title = [] {
    std::lock_guard<std::mutex> lock(media_mutex);
    return media_title;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        media_full_read(bus);
        return snapshot_title() == "Orvane Test Tone";
      },
      15s))
      << mpv.report();
  std::string player;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    EXPECT_EQ(media_artist, "The Sine Waves");
    EXPECT_EQ(media_status, "Playing");
    EXPECT_NEAR(media_length_us, 30000000, 100000);
    player = media_player;
  }
  EXPECT_EQ(player.rfind("org.mpris.MediaPlayer2.", 0), 0u);
  {
    std::lock_guard<std::mutex> lock(art_mutex);
    ASSERT_NE(art_surface, nullptr) << "cover.jpg was not picked up";
    EXPECT_EQ(art_width, 18);
    EXPECT_EQ(art_height, 18);
  }

  auto position = [] {
    std::lock_guard<std::mutex> lock(media_mutex);
    return media_position_us;
  };
  int64_t first = position();
  std::this_thread::sleep_for(600ms);
  media_full_read(bus);
  EXPECT_GT(position(), first);

  // Pause it through MPRIS; the status follows at the next full read.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, player.c_str(), "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Pause",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_TRUE(wait_until(
      [&] {
        media_full_read(bus);
        std::lock_guard<std::mutex> lock(media_mutex);
        return media_status == "Paused";
      },
      5s));
  clear_artwork();
  g_object_unref(bus);
}

// The tracker's own loop follows mpv's signals and the notch's commands.
TEST(RealPlayer, ChangesAreFollowedWithinHalfASecond) {
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 30);
  make_tone(dir.path() / "b.ogg", "Track B", "Band", 30);
  mpv_player mpv({dir.path() / "a.ogg", dir.path() / "b.ogg"}, dir.path());
  ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();
  media_read_wanted = false;
  std::thread tracker([] { media_poll_run(nullptr, 100000); });
  auto shows = [](const std::string& title, const std::string& status) {
    std::lock_guard<std::mutex> lock(media_mutex);
    return media_title == title && media_status == status;
  };
  EXPECT_TRUE(wait_until([&] { return shows("Track A", "Playing"); }, 5s)) << mpv.report();

  struct step {
    const char* in_player;   // a Player method called by another client, or null
    const char* from_notch;  // a notch command, or null
    const char* title;
    const char* status;
  };
  const step steps[] = {
      {"Next", nullptr, "Track B", "Playing"},      {"Pause", nullptr, "Track B", "Paused"},
      {"Play", nullptr, "Track B", "Playing"},      {nullptr, "PlayPause", "Track B", "Paused"},
      {nullptr, "PlayPause", "Track B", "Playing"}, {nullptr, "Previous", "Track A", "Playing"},
  };
  for (const step& s : steps) {
    std::this_thread::sleep_for(700ms);  // well away from the last read
    if (s.in_player != nullptr) {
      EXPECT_TRUE(mpv.call(s.in_player)) << mpv.report();
    } else {
      send_player_command(s.from_notch);
    }
    EXPECT_TRUE(wait_until([&] { return shows(s.title, s.status); }, 500ms))
        << (s.in_player != nullptr ? s.in_player : s.from_notch) << "\n"
        << mpv.report();
  }
  running = false;
  wake_media_tracker();  // it waits for signals, not for running
  tracker.join();
  running = true;
  clear_artwork();
  last_art_url.clear();
}

// A real browser that starts playing over a paused mpv is shown at once
// (well before the 5 s cycle), its title from its media session; paused
// again, the notch stays with it, and the buttons go to it.
TEST(RealPlayer, ABrowserThatStartsPlayingIsShownOverAPausedMpv) {
  temp_dir dir;
  make_tone(dir.path() / "a.ogg", "Track A", "Band", 30);
  mpv_player mpv({dir.path() / "a.ogg"}, dir.path());
  ASSERT_TRUE(wait_until([&] { return mpv.title() == "Track A"; }, 15s)) << mpv.report();
  ASSERT_TRUE(mpv.call("Pause"));
  media_read_wanted = false;
  std::thread tracker([] { media_poll_run(nullptr, 100000); });
  auto shown = []() {
    std::lock_guard<std::mutex> lock(media_mutex);
    return media_title + "|" + media_status;
  };
  EXPECT_TRUE(wait_until([&] { return shown() == "Track A|Paused"; }, 5s)) << shown();
  chromium_player browser("Browser Tone", "Chromium");
  ASSERT_TRUE(wait_until([&] { return browser.status() == "Playing"; }, 30s));
  EXPECT_TRUE(wait_until([&] { return shown() == "Browser Tone|Playing"; }, 2s)) << shown();
  send_player_command("PlayPause");
  EXPECT_TRUE(wait_until([&] { return browser.status() == "Paused"; }, 5s));
  EXPECT_TRUE(wait_until([&] { return shown() == "Browser Tone|Paused"; }, 2s)) << shown();
  EXPECT_EQ(mpv.property("PlaybackStatus"), "Paused");
  running = false;
  wake_media_tracker();
  tracker.join();
  running = true;
  media_clear_snapshot();
}
}  // namespace
