#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <libsoup/soup.h>
#include <netinet/in.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cctype>
#include <functional>
#include <future>
#include <sstream>
#include <optional>
#include <thread>

#include "core/handles.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/commands.h"
#include "support/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

namespace {
// The part after the last dot is the player's own; without that dot a name is not taken for a
// player, as a test below shows.
const char* const player_name = "org.mpris.MediaPlayer2.polltest";

// A copy of the six published values that one comparison can check together. The track id and the
// can-seek flag are not in it, so tests that care about those read them separately.
struct snapshot {
  std::string title, artist, status, player;
  int64_t length_us, position_us;
  bool operator==(const snapshot&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which would
// otherwise show the raw bytes of the struct.
void PrintTo(const snapshot& s, std::ostream* os) {
  *os << "{" << s.title << "|" << s.artist << "|" << s.status << "|" << s.player << "|"
      << s.length_us << "|" << s.position_us << "}";
}

// Takes all six values under one lock, so they belong to the same moment. The mutex is not
// recursive: a caller that already holds media_mutex must not call this.
snapshot current() {
  std::lock_guard<std::mutex> lock(media_mutex);
  return {media_title,  media_artist,    media_status,
          media_player, media_length_us, media_position_us};
}

// Writes the globals directly, as if an earlier read had published them. Tests use it to plant an
// old track or to start from the no-player state; artwork, track id and can-seek flag are left as
// they are.
void publish(const snapshot& s) {
  std::lock_guard<std::mutex> lock(media_mutex);
  media_title = s.title;
  media_artist = s.artist;
  media_status = s.status;
  media_player = s.player;
  media_length_us = s.length_us;
  media_position_us = s.position_us;
}

class Poller : public testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << error->message;
    publish({"", "", "", "", 0, 0});
    last_art_url.clear();
    forget_cached_covers();
    art_scale = 1;
    running = true;
  }
  void TearDown() override {
    clear_artwork();
    forget_cached_covers();
    last_art_url.clear();
    g_object_unref(bus_);
  }
  GDBusConnection* bus_ = nullptr;
};

// One set of answers and the snapshot they must lead to. The three answers are GVariant text for
// the fake player, so a case can give a value of the wrong type, or "fail" for an error reply.
struct read_case {
  const char* name;
  const char* metadata;
  const char* position;
  const char* status;
  snapshot expected;  // the player field is filled in by the test
};

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class FullRead : public Poller, public testing::WithParamInterface<read_case> {};

// Each property is judged by itself: a value that is missing or of the wrong type becomes empty or
// 0 and leaves the other values alone.
TEST_P(FullRead, PublishesWhatTheTypesAllow) {
  const read_case& c = GetParam();
  fake_player player(player_name);
  player.answer("Metadata", c.metadata);
  player.answer("Position", c.position);
  player.answer("PlaybackStatus", c.status);
  // Only the read is captured, so noise from starting the player does not count. A GLib critical
  // warning would not fail the test by itself; it has to be caught as text.
  testing::internal::CaptureStderr();
  media_full_read(bus_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // GLib warns on misuse
  // The parameter is const and its player field is blank, so the name is filled in on a copy.
  snapshot expected = c.expected;
  expected.player = player_name;
  EXPECT_EQ(current(), expected);
}

// Two artists are listed on purpose: just the first one, Band, is expected to be published.
const char* const full_metadata =
    "{'xesam:title': <'Song'>, 'xesam:artist': <['Band', 'Guest']>,"
    " 'mpris:length': <int64 5000000>}";

INSTANTIATE_TEST_SUITE_P(
    Cases, FullRead,
    testing::Values(
        read_case{"complete",
                  full_metadata,
                  "int64 1250000",
                  "'Playing'",
                  {"Song", "Band", "Playing", "", 5000000, 1250000}},
        read_case{"length_unsigned",
                  "{'xesam:title': <'Song'>, 'mpris:length': <uint64 5000000>}",
                  "int64 7",
                  "'Paused'",
                  {"Song", "", "Paused", "", 0, 7}},
        read_case{"artist_empty_array",
                  "{'xesam:artist': <@as []>}",
                  "int64 0",
                  "'Playing'",
                  {"", "", "Playing", "", 0, 0}},
        read_case{"artist_plain_string",
                  "{'xesam:artist': <'Band'>}",
                  "int64 0",
                  "'Playing'",
                  {"", "Band", "Playing", "", 0, 0}},
        read_case{"album_artist_when_no_artist",
                  "{'xesam:albumArtist': <['Orchestra']>, 'xesam:artist': <@as []>}",
                  "int64 0",
                  "'Playing'",
                  {"", "Orchestra", "Playing", "", 0, 0}},
        read_case{"artist_over_album_artist",
                  "{'xesam:albumArtist': <['Orchestra']>, 'xesam:artist': <['Soloist']>}",
                  "int64 0",
                  "'Playing'",
                  {"", "Soloist", "Playing", "", 0, 0}},
        read_case{"title_from_the_file_name",
                  "{'xesam:url': <'file:///music/Side%20A/01%20Intro.flac'>}",
                  "int64 0",
                  "'Playing'",
                  {"01 Intro.flac", "", "Playing", "", 0, 0}},
        read_case{"title_over_the_file_name",
                  "{'xesam:title': <'Intro'>, 'xesam:url': <'file:///music/01.flac'>}",
                  "int64 0",
                  "'Playing'",
                  {"Intro", "", "Playing", "", 0, 0}},
        read_case{"title_not_a_string",
                  "{'xesam:title': <int32 5>}",
                  "int64 0",
                  "'Playing'",
                  {"", "", "Playing", "", 0, 0}},
        read_case{"position_not_int64",
                  full_metadata,
                  "int32 99",
                  "'Playing'",
                  {"Song", "Band", "Playing", "", 5000000, 0}},
        read_case{"position_fails",
                  full_metadata,
                  "fail",
                  "'Playing'",
                  {"Song", "Band", "Playing", "", 5000000, 0}},
        read_case{
            "no_status", full_metadata, "int64 3", "fail", {"Song", "Band", "", "", 5000000, 3}},
        read_case{"status_not_a_string",
                  full_metadata,
                  "int64 3",
                  "int32 1",
                  {"Song", "Band", "", "", 5000000, 3}},
        read_case{"metadata_not_a_dictionary",
                  "'surprise'",
                  "int64 3",
                  "'Playing'",
                  {"", "", "Playing", "", 0, 3}},
        read_case{"utf8_kept",
                  "{'xesam:title': <'Für Élise — 音楽'>}",
                  "int64 0",
                  "'Playing'",
                  {"Für Élise — 音楽", "", "Playing", "", 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileName, TheLastPartOfAUrl) {
  for (auto [url, name] : std::vector<std::pair<const char*, const char*>>{
           {"file:///m/Song%20One.flac", "Song One.flac"},
           {"https://radio.example/live/stream.mp3?token=1#x", "stream.mp3"},
           {"file:///m/dir/", ""},
           {"", ""},
           {"file:///m/bad%ZZ.ogg", ""},
           {"file:///m/nul%00.ogg", ""},
           {"track.ogg", "track.ogg"},
       }) {
    EXPECT_EQ(file_name_of(url), name) << url;
  }
}

// The limit counts bytes, not characters, and the result is the longest beginning that fits
// without splitting a character. It can therefore be shorter than the limit, or even empty.
TEST(CappedText, CutAtACharacterBoundaryWithinTheLimit) {
  struct cap_case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // Two characters of three bytes make 6 bytes; a limit of 5 would cut into the second, so 3 bytes
  // are kept. The emoji takes 4 bytes: at 3 nothing of it fits, at 4 it stays whole and the x
  // goes.
  const cap_case cases[] = {
      {"short", 10, "short"},           {"exactly", 7, "exactly"},
      {"longer text", 6, "longer"},     {"a\u00e9b", 2, "a"},  // é is two bytes: not split
      {"\u97f3\u697d", 5, "\u97f3"},                           // three-byte characters
      {"\U0001F305x", 3, ""},                                  // a four-byte emoji, not split
      {"\U0001F305x", 4, "\U0001F305"}, {"", 0, ""},
  };
  for (const cap_case& c : cases) {
    EXPECT_EQ(capped_text(c.text, c.max), c.expected) << c.text << " at " << c.max;
  }
}

// Goes through the whole read, not just capped_text, to show that the cut is applied to what is
// published and that the artist beside a huge title still arrives.
TEST_F(Poller, HugeTitleIsPublishedCutTo64KiB) {
  // 300,000 bytes of two-byte characters, after one byte: the limit falls
  // inside a character.
  std::string title = "x";
  for (int i = 0; i < 150000; ++i) title += "\u00e9";
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'" + title + "'>, 'xesam:artist': <['Band']>}");
  media_full_read(bus_);
  const snapshot s = current();
  // Characters end at odd offsets: 1, 3, 5 and so on. An even limit such as 65,536 falls inside a
  // character, so the cut lands one byte earlier, at 1 + 2 * 32,767 = 65,535.
  EXPECT_EQ(s.title.size(), max_published_text - 1);
  EXPECT_EQ(s.title, title.substr(0, max_published_text - 1));
  // Checks the bytes as such: half a character at the end would make the text invalid UTF-8.
  EXPECT_TRUE(g_utf8_validate(s.title.data(), static_cast<gssize>(s.title.size()), nullptr));
  EXPECT_EQ(s.artist, "Band");
}

struct failed_read_case {
  const char* name;
  const char* shown_player;  // media_player before the read
  bool kept;                 // the snapshot stays; else the no-player state
};
void PrintTo(const failed_read_case& c, std::ostream* os) { *os << c.name; }
class FailedRead : public Poller, public testing::WithParamInterface<failed_read_case> {};

// What happens when the one player on the bus does not give its metadata. The old snapshot may
// stay only if it came from that same player.
TEST_P(FailedRead, KeepsOnlyTheShownPlayersTrack) {
  // Length 9 and position 8 differ from the answered position 1 and from the empty state's 0, so a
  // read that publishes only some of its values shows up in the comparison.
  const snapshot old{"Old", "Old band", "Playing", GetParam().shown_player, 9, 8};
  publish(old);
  fake_player player(player_name);
  player.answer("Metadata", "fail");
  player.answer("Position", "int64 1");
  media_full_read(bus_);
  const snapshot none{"", "", "", "", 0, 0};
  EXPECT_EQ(current(), GetParam().kept ? old : none);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRead,
    testing::Values(failed_read_case{"shown_player_keeps_its_track", player_name, true},
                    // The player that quit must not lend its track to the one that failed.
                    failed_read_case{"other_player_shows_nothing", "org.mpris.MediaPlayer2.old",
                                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// The position and the speed it moves at, with the time they were true.
TEST_F(Poller, PositionComesWithItsTimeAndRate) {
  fake_player player(player_name);
  player.answer("Metadata", full_metadata);
  player.answer("Position", "int64 100");
  player.answer("PlaybackStatus", "'Playing'");
  const struct {
    const char* rate;  // the Rate answer
    double published;
  } cases[] = {{"1.0", 1}, {"2.5", 2.5}, {"0.0", 0}, {"fail", 1}, {"'fast'", 1}, {"-3.0", 1}};
  for (const auto& c : cases) {
    player.answer("Rate", c.rate);
    const int64_t before_us = g_get_monotonic_time();
    media_full_read(bus_);
    std::lock_guard<std::mutex> lock(media_mutex);
    EXPECT_EQ(media_rate, c.published) << c.rate;
    EXPECT_EQ(media_position_us, 100);
    EXPECT_GE(media_position_at_us, before_us);
    EXPECT_LE(media_position_at_us, g_get_monotonic_time());
  }
}

// Between readings the position moves on at the rate while playing, and
// stands otherwise, never past the track's end. Each case: read at 1 s into
// its track when the clock said 2 s.
TEST(PositionAt, MovesOnWithTheRateWhilePlaying) {
  const struct {
    double rate;
    bool playing;
    int64_t length_us, now_us, expected_us;
  } cases[] = {
      {1, true, 10000000, 4000000, 3000000},  {2, true, 10000000, 4000000, 5000000},
      {1, false, 10000000, 4000000, 1000000}, {0, true, 10000000, 4000000, 1000000},
      {1, true, 2500000, 4000000, 2500000},   {1, true, 0, 30000000, 29000000},
      {1, true, 10000000, 2000000, 1000000},  {1, true, 10000000, 1500000, 1000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_at(1000000, 2000000, c.rate, c.playing, c.length_us, c.now_us),
              c.expected_us)
        << c.rate << (c.playing ? " playing" : " paused") << ", length " << c.length_us
        << ", at " << c.now_us;
  }
}

TEST_F(Poller, NoPlayerClearsTheSnapshotAndItsCover) {
  temp_dir dir;
  fs::path picture = dir.path() / "cover.png";
  {
    // An opaque red picture of 18 by 18 pixels. The file has to exist before the first read,
    // because the cover is loaded as part of it.
    gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 18, 18));
    gdk_pixbuf_fill(p.get(), 0xff0000ff);
    ASSERT_TRUE(gdk_pixbuf_save(p.get(), picture.c_str(), "png", nullptr, nullptr));
  }
  fake_player player(player_name);
  player.answer("Metadata",
                "{'xesam:title': <'Song'>, 'mpris:artUrl': <'file://" + picture.string() + "'>}");
  media_full_read(bus_);
  ASSERT_EQ(current().title, "Song");
  // Makes sure there is a cover to lose; without this the null checks at the end would pass even
  // if no cover had ever been loaded.
  ASSERT_NE(art_surface, nullptr);
  player.stop();  // the player vanishes between cycles
  media_full_read(bus_);
  EXPECT_EQ(current(), (snapshot{"", "", "", "", 0, 0}));
  std::lock_guard<std::mutex> lock(art_mutex);
  EXPECT_EQ(art_surface, nullptr);  // its cover went with it
  EXPECT_EQ(art_large_surface, nullptr);
}

TEST_F(Poller, NameWithoutTheFinalDotIsNotAPlayer) {
  // Plants a track so that the read has something to clear; starting from the empty state, a read
  // that did nothing would pass as well.
  publish({"Old", "", "", "org.mpris.MediaPlayer2.old", 0, 0});
  fake_player impostor("org.mpris.MediaPlayer2");
  impostor.answer("Metadata", full_metadata);
  media_full_read(bus_);
  EXPECT_EQ(current(), (snapshot{"", "", "", "", 0, 0}));
  // The name is turned down before anything is sent: the impostor has good metadata ready but is
  // not asked for it.
  EXPECT_EQ(impostor.calls(), "");
}

TEST_F(Poller, ArtworkIsHandedOverOnlyWhenItsUrlChanges) {
  temp_dir dir;
  std::string urls[2];
  for (int i = 0; i < 2; ++i) {
    fs::path picture = dir.path() / ("art" + std::to_string(i) + ".png");
    gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 18, 18));
    gdk_pixbuf_fill(p.get(), 0x00ff00ff);
    ASSERT_TRUE(gdk_pixbuf_save(p.get(), picture.c_str(), "png", nullptr, nullptr));
    urls[i] = "file://" + picture.string();
  }
  auto with_art = [](const std::string& url) {
    return "{'xesam:title': <'Song'>, 'mpris:artUrl': <'" + url + "'>}";
  };
  auto thumbnail = [] {
    std::lock_guard<std::mutex> lock(art_mutex);
    return art_surface;
  };
  fake_player player(player_name);
  player.answer("Metadata", with_art(urls[0]));
  media_full_read(bus_);
  cairo_surface_t* first = thumbnail();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(last_art_url, urls[0]);
  media_full_read(bus_);
  EXPECT_EQ(thumbnail(), first);  // unchanged URL: not reloaded

  player.answer("Metadata", with_art(urls[1]));
  media_full_read(bus_);
  EXPECT_NE(thumbnail(), nullptr);
  EXPECT_EQ(last_art_url, urls[1]);

  // A bare absolute path, as some players send: the same file's URL.
  player.answer("Metadata", with_art((dir.path() / "art0.png").string()));
  media_full_read(bus_);
  EXPECT_EQ(last_art_url, urls[0]);
  EXPECT_NE(thumbnail(), nullptr);

  player.answer("Metadata", "{'xesam:title': <'Song'>}");
  media_full_read(bus_);
  EXPECT_EQ(thumbnail(), nullptr);
  EXPECT_EQ(last_art_url, "");

  // The same URL again is shown from what was loaded, not loaded again:
  // it still shows with its file gone.
  fs::remove(dir.path() / "art0.png");
  player.answer("Metadata", with_art(urls[0]));
  media_full_read(bus_);
  EXPECT_EQ(thumbnail(), first);

  // A URL that does not load is remembered, so it is not tried again, and
  // the last track's cover is not shown beside this one.
  player.answer("Metadata", with_art("file:///no/such/cover.png"));
  media_full_read(bus_);
  EXPECT_EQ(last_art_url, "file:///no/such/cover.png");
  EXPECT_EQ(thumbnail(), nullptr);
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// so here. A tracker that opened the cover like a plain file would hang in its first read.
TEST_F(Poller, ArtworkThatIsAFifoDoesNotStopTheTracker) {
  temp_dir dir;
  fs::path fifo = dir.path() / "cover.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fake_player player(player_name);
  player.answer("Metadata",
                "{'xesam:title': <'First'>, 'mpris:artUrl': <'file://" + fifo.string() + "'>}");
  // The lambda captures this copy rather than the fixture, so a read that is still stuck after the
  // 10 s does not reach through the test object for its connection.
  GDBusConnection* bus = bus_;
  ASSERT_TRUE(finishes_within([bus] { media_full_read(bus); }, 10s));
  EXPECT_EQ(current().title, "First");
  // The URL is remembered although nothing could be loaded from it, so the next read with the same
  // URL does not try the FIFO again.
  EXPECT_EQ(last_art_url, "file://" + fifo.string());

  player.answer("Metadata", "{'xesam:title': <'Second'>}");
  media_full_read(bus_);
  EXPECT_EQ(current().title, "Second");
}

// Splits the call record into one entry per call. The newline at the end adds no empty entry, and
// empty text gives an empty vector, so the size is the number of calls.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

// With no signal, a full read every 50 ticks, and nothing between: no
// Position polling.
TEST_F(Poller, CycleIsOneFullReadEveryFiftyTicks) {
  fake_player player(player_name);
  player.answer("Metadata", full_metadata);
  player.answer("Position", "int64 5");
  player.answer("PlaybackStatus", "'Playing'");
  std::thread poller([&] { media_poll_run(bus_, 2000); });  // 2 ms ticks: a read each 100 ms
  std::this_thread::sleep_for(1050ms);
  running = false;
  wake_media_tracker();  // it waits for signals, not for running
  poller.join();
  running = true;
  std::vector<std::string> calls = lines(player.calls());
  const std::vector<std::string> cycle = {"Get:Metadata", "Get:Position", "Get:PlaybackStatus",
                                          "Get:CanSeek", "Get:Rate"};
  ASSERT_GE(calls.size(), 5 * cycle.size());
  EXPECT_LE(calls.size(), 13 * cycle.size());
  for (size_t i = 0; i + cycle.size() <= calls.size(); i += cycle.size()) {
    std::vector<std::string> got(calls.begin() + i, calls.begin() + i + cycle.size());
    EXPECT_EQ(got, cycle) << "cycle starting at call " << i;
  }
}

// The track id and the ability to seek are separate facts here: a player may allow seeking without
// giving an id, or give an id and refuse to seek.
struct seek_facts_case {
  const char* name;
  std::string metadata;  // the entries besides the title
  std::string can_seek;  // the CanSeek answer
  std::string track_id;  // published
  bool seekable;         // published
};

TEST_F(Poller, PublishesTheTrackIdAndWhetherThePlayerCanSeek) {
  // An id is accepted as an object path or as a string; another type gives an empty id. Seeking
  // needs a real boolean true, so an error reply and the string 'yes' both count as false.
  const seek_facts_case cases[] = {
      {"path", "'mpris:trackid': <objectpath '/org/x/Track/7'>", "true", "/org/x/Track/7", true},
      {"string", "'mpris:trackid': <'/org/x/Track/8'>", "true", "/org/x/Track/8", true},
      {"none", "'xesam:album': <'A'>", "true", "", true},
      {"wrong type", "'mpris:trackid': <int32 7>", "true", "", true},
      {"cannot", "'mpris:trackid': <objectpath '/a'>", "false", "/a", false},
      {"unanswered", "'mpris:trackid': <objectpath '/a'>", "fail", "/a", false},
      {"not a boolean", "'mpris:trackid': <objectpath '/a'>", "'yes'", "/a", false},
  };
  fake_player player(player_name);
  player.answer("PlaybackStatus", "'Paused'");
  for (const seek_facts_case& c : cases) {
    player.answer("Metadata", "{'xesam:title': <'T'>, " + c.metadata + "}");
    player.answer("CanSeek", c.can_seek);
    media_full_read(bus_);
    // Lives until the end of this pass and no longer: the next media_full_read publishes under the
    // same mutex and would wait for ever if the test still held it.
    std::lock_guard<std::mutex> lock(media_mutex);
    EXPECT_EQ(media_track_id, c.track_id) << c.name;
    EXPECT_EQ(media_can_seek, c.seekable) << c.name;
  }
  player.stop();
  media_full_read(bus_);  // no player: nothing to seek
  std::lock_guard<std::mutex> lock(media_mutex);
  EXPECT_EQ(media_track_id, "");
  EXPECT_FALSE(media_can_seek);
}

// The tracker must not hold a lock while it waits for an answer, since the code that draws the
// notch takes the same mutexes.
TEST_F(Poller, HungPlayerOnlyDelaysThePollerThread) {
  fake_player player(player_name);
  player.answer("Metadata", full_metadata);
  player.freeze();  // owns its name but answers nothing
  // thread::join has no time limit, so the test waits for this flag first; a loop that does not
  // stop is then reported before the join.
  std::atomic<bool> finished{false};
  std::thread poller([&] {
    media_poll_run(bus_, 1000);
    finished = true;
  });
  // While the poller waits for its time-outs the snapshot stays free.
  for (int i = 0; i < 20; ++i) {
    // Tries the lock and does not wait for it, so a poller that sat on a mutex during its bus call
    // would show at once. Twenty tries 50 ms apart watch for about a second.
    std::unique_lock<std::mutex> lock(media_mutex, std::try_to_lock);
    std::unique_lock<std::mutex> art(art_mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(art.owns_lock());
    // Both locks go before the sleep, so the test itself does not hold up the poller.
    lock.unlock();
    art.unlock();
    std::this_thread::sleep_for(50ms);
  }
  player.thaw();
  ASSERT_TRUE(wait_until([&] { return current().title == "Song"; }, 10s));
  running = false;
  wake_media_tracker();  // it waits for signals, not for running
  EXPECT_TRUE(wait_until([&] { return finished.load(); }, 10s));
  poller.join();
  running = true;
}
// The tracker's own loop at its real 100 ms tick, on the test bed's bus.
class Following : public Poller {
 protected:
  // Runs after the base has reset the globals and before any thread starts, so no request for a
  // read left by an earlier test is waiting for the new loop.
  void SetUp() override {
    Poller::SetUp();
    media_read_wanted = false;
  }
  // Kept apart from SetUp so that a test can put its players on the bus first, or start a loop
  // that finds its own bus. The thread of an earlier start must have been joined: assigning over a
  // running std::thread ends the program.
  void start() {
    poller_ = std::thread([this] { media_poll_run(bus_, 100000); });
  }
  // The loop has to be over before the base cleans up, because it uses bus_ and writes the globals
  // that Poller::TearDown resets.
  void TearDown() override {
    running = false;
    wake_media_tracker();  // it waits for signals, not for running
    // Some tests stop and join the thread themselves, and joining a second time would throw.
    if (poller_.joinable()) poller_.join();
    running = true;
    Poller::TearDown();
  }
  std::thread poller_;
};

// Hands the condition a fresh copy on each try with no lock held, so the condition may itself call
// something that takes media_mutex.
bool published_within(const std::function<bool(const snapshot&)>& done,
                      std::chrono::milliseconds timeout) {
  return wait_until([&] { return done(current()); }, timeout);
}

// Two sources of a change, the player's signal and the notch's command, are each tried with a new
// track and with a pause.
struct follow_case {
  const char* name;
  const char* property;  // what changes in the player
  const char* value;
  const char* command;  // sent from the notch; null: the player signals it
};
void PrintTo(const follow_case& c, std::ostream* os) { *os << c.name; }

class FollowsAtOnce : public Following, public testing::WithParamInterface<follow_case> {};

// Full reads come 5 s apart, so a change seen within 500 ms was read because of the signal or the
// command and not because a cycle happened to end.
TEST_P(FollowsAtOnce, ChangeIsPublishedWithinHalfASecond) {
  const follow_case& c = GetParam();
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'First'>}");
  player.answer("PlaybackStatus", "'Playing'");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "First"; }, 5s));
  // Past the first read: a second one comes only when something asks for it.
  std::this_thread::sleep_for(300ms);
  // The new answer is in place before the signal or the command goes out; the other way round, the
  // read they cause could still fetch the old value.
  player.answer(c.property, c.value);
  if (c.command != nullptr) {
    // The fake player records a command and replies but sends no signal for it, so here the
    // tracker must read again because of the command itself.
    send_player_command(c.command);
  } else {
    player.emit_once();
  }
  EXPECT_TRUE(published_within(
      [&](const snapshot& s) {
        return std::string(c.property) == "Metadata" ? s.title == "Second" : s.status == "Paused";
      },
      500ms));
  if (c.command != nullptr) {
    EXPECT_NE(player.calls().find(c.command), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowsAtOnce,
    testing::Values(
        follow_case{"track_changed_in_player", "Metadata", "{'xesam:title': <'Second'>}", nullptr},
        follow_case{"paused_in_player", "PlaybackStatus", "'Paused'", nullptr},
        follow_case{"next_from_notch", "Metadata", "{'xesam:title': <'Second'>}", "Next"},
        follow_case{"pause_from_notch", "PlaybackStatus", "'Paused'", "PlayPause"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts a full read as well as a refresh, since both ask for the position once. The limits in the
// test below take that into account.
size_t position_reads(const std::string& calls) {
  size_t n = 0;
  for (size_t at = calls.find("Get:Position"); at != std::string::npos;
       at = calls.find("Get:Position", at + 1)) {
    ++n;
  }
  return n;
}

// A playing player's position is not asked for between reads: it moves on
// by itself, and its Seeked moves it at once, without a read.
TEST_F(Following, PositionFromSeekedWithoutPolling) {
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'Going'>, 'mpris:length': <int64 600000000>}");
  player.answer("PlaybackStatus", "'Playing'");
  player.answer("Position", "int64 1000000");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.status == "Playing"; }, 5s));
  std::this_thread::sleep_for(300ms);
  const size_t before = position_reads(player.calls());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(position_reads(player.calls()), before);
  player.emit_seeked(420000000);
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.position_us == 420000000; }, 1s));
  EXPECT_EQ(position_reads(player.calls()), before);
}

// A seek from the notch holds the bar where the user clicked while a
// paused player still answers its old position, until its Seeked says
// where it is.
TEST_F(Following, APausedSeekStaysWhereTheUserClicked) {
  fake_player player(player_name);
  player.answer("Metadata",
                "{'xesam:title': <'Held'>, 'mpris:length': <int64 100000000>, "
                "'mpris:trackid': <objectpath '/org/x/Track/1'>}");
  player.answer("PlaybackStatus", "'Paused'");
  player.answer("CanSeek", "true");
  player.answer("Position", "int64 10000000");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.position_us == 10000000; }, 5s));
  std::this_thread::sleep_for(300ms);
  seek_player(0.5);
  EXPECT_EQ(current().position_us, 50000000);
  ASSERT_TRUE(wait_until([&] { return player.calls().find("SetPosition") != std::string::npos; }));
  // The command's read, and a signal's: the old position, not shown.
  player.emit_once();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(current().position_us, 50000000);
  // The player says where it went.
  player.answer("Position", "int64 49000000");
  player.emit_seeked(49000000);
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.position_us == 49000000; }, 1s));
}

// The loop starts on a bus without players. One second is well short of the 5 s cycle, so the
// tracker must react to the name appearing and going away.
TEST_F(Following, PlayersComingAndGoingAreSeenWithinASecond) {
  start();
  std::optional<fake_player> player;
  player.emplace(player_name);
  player->answer("Metadata", "{'xesam:title': <'Arrived'>}");
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "Arrived"; }, 1s));
  player->stop();
  EXPECT_TRUE(
      published_within([](const snapshot& s) { return s == snapshot{"", "", "", "", 0, 0}; }, 1s));
}

// Counts the PropertiesChanged signals that reach a connection from one
// sender; GDBus runs filters on its worker thread.
class signal_counter {
 public:
  // Registers this object's address with GDBus, so the counter must stay where it is until the
  // destructor takes the filter off. All fields have their values before the filter is added and
  // can be called.
  signal_counter(GDBusConnection* bus, std::string sender) : bus_(bus), sender_(std::move(sender)) {
    id_ = g_dbus_connection_add_filter(bus_, filter, this, nullptr);
  }
  ~signal_counter() { g_dbus_connection_remove_filter(bus_, id_); }
  int count() const { return count_.load(); }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    auto* self = static_cast<signal_counter*>(data);
    // Filters see outgoing messages too, so the direction is checked first. The sender is the
    // unique name of a connection, never a well-known one, which is why callers look it up with
    // owner_of. A missing sender is compared as empty text, because a std::string cannot be
    // compared with a null pointer.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") == 0 &&
        self->sender_ ==
            (g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "")) {
      ++self->count_;
    }
    // Passing the message on unchanged keeps the counter invisible to the tracker, which listens
    // on the same connection.
    return message;
  }
  GDBusConnection* bus_;
  std::string sender_;
  guint id_ = 0;
  // Raised on GDBus's worker thread and read on the test's thread.
  std::atomic<int> count_{0};
};

// Asks the bus which connection owns a name and returns its unique name, such as ":1.42", or empty
// text if the call fails. The "&s" pointer belongs to the reply; the string is copied out before
// the reply is freed.
std::string owner_of(GDBusConnection* bus, const std::string& name) {
  error_slot error;
  variant_ptr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, error.out()));
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// Someone else's PropertiesChanged on the players' path, from a client that
// is no player or from a player that is not shown: every player's signals
// reach the tracker, but the shown player is not read again, and the other
// is asked for its invalidated status at most ten times a second.
class NotShown : public Following, public testing::WithParamInterface<const char*> {};

TEST_P(NotShown, FloodCostsNoReadsOfTheShownPlayer) {
  const bool other_is_a_player = std::string(GetParam()).rfind("org.mpris.MediaPlayer2.", 0) == 0;
  fake_player one(player_name);
  fake_player two(GetParam());
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return !s.player.empty(); }, 5s));
  // The bus lists names in no set order: of two players, either is shown.
  const bool one_shown = current().player == one.name();
  ASSERT_TRUE(one_shown || other_is_a_player);
  const fake_player& shown = one_shown ? one : two;
  const fake_player& other = one_shown ? two : one;
  signal_counter from_shown(bus_, owner_of(bus_, shown.name()));
  const size_t before = lines(shown.calls()).size();
  const size_t other_before = lines(other.calls()).size();
  other.emit_per_10ms(5);
  std::this_thread::sleep_for(1500ms);  // well inside the 5 s cycle
  other.emit_per_10ms(0);
  size_t reads = 0;
  auto calls = lines(shown.calls());
  for (size_t i = before; i < calls.size(); ++i) reads += calls[i] == "Get:Metadata";
  EXPECT_EQ(reads, 0u);
  size_t probes = 0;
  auto other_calls = lines(other.calls());
  for (size_t i = other_before; i < other_calls.size(); ++i) {
    probes += other_calls[i] == "Get:PlaybackStatus";
  }
  if (other_is_a_player) {
    EXPECT_GT(probes, 0u);  // its status was asked for ...
  }
  EXPECT_LE(probes, 17u);  // ... no more than 10 times a second
  EXPECT_EQ(current().player, shown.name());
  // The shown player's own signals still arrive and are followed.
  shown.emit_once();
  EXPECT_TRUE(wait_until([&] { return from_shown.count() > 0; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(Cases, NotShown,
                         testing::Values("org.example.Chatter", "org.mpris.MediaPlayer2.polltest2"),
                         [](const auto& info) {
                           // Bus names contain dots, which test names may not, so the name is
                           // chosen by position: the order of the two values above matters.
                           return std::string(info.index == 0 ? "not_a_player" : "other_player");
                         });

// A client that owns a player's name and exports nothing: every read of it
// fails.
class name_only_player {
 public:
  // Opens a connection of its own rather than the shared one, so the name gets a separate owner
  // and closing it leaves the tracker's bus alone.
  explicit name_only_player(const std::string& name) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    EXPECT_NE(bus_, nullptr);
    if (bus_ == nullptr) return;
    variant_ptr reply(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    EXPECT_TRUE(reply);
  }
  ~name_only_player() {
    if (bus_ == nullptr) return;
    // The bus frees the name when its connection closes.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

TEST_F(Following, PlayerThatQuitsLendsItsTrackToNoOther) {
  std::optional<fake_player> real;
  real.emplace(player_name);
  real->answer("Metadata", "{'xesam:title': <'Leaving'>}");
  real->answer("PlaybackStatus", "'Playing'");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Leaving"; }, 5s));
  // Joins while the real player is still there, so the list of players does not become empty when
  // that one leaves. The clearing must then come from the failed read, not from finding nobody.
  name_only_player mute("org.mpris.MediaPlayer2.mute");
  real->stop();
  // Only the mute one is listed now; its read fails, and the track of the
  // player that left is not shown as its own.
  EXPECT_TRUE(
      published_within([](const snapshot& s) { return s == snapshot{"", "", "", "", 0, 0}; }, 1s));
  // Once empty is not enough: a later read that brought the old title back would be caught here.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(current(), (snapshot{"", "", "", "", 0, 0}));
}

TEST_F(Following, FloodOfSignalsCostsAtMostOneReadATick) {
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'Loud'>}");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Loud"; }, 5s));
  player.emit_per_10ms(10);  // 1,000 a second
  std::this_thread::sleep_for(500ms);
  const size_t before = lines(player.calls()).size();
  std::this_thread::sleep_for(2s);
  auto calls = lines(player.calls());
  player.emit_per_10ms(0);
  // Counts full reads by their request for the metadata. At a 100 ms tick two seconds hold about
  // 20 ticks, so one read a tick stays under 24, while a read per signal would mean about 2,000.
  size_t reads = 0;
  for (size_t i = before; i < calls.size(); ++i) reads += calls[i] == "Get:Metadata";
  EXPECT_GE(reads, 5u);   // the signals are followed ...
  EXPECT_LE(reads, 24u);  // ... at no more than 12 reads a second
}

TEST_F(Following, TrackerConnectsByItselfAndHandsItsBusToTheCommands) {
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'Own bus'>}");
  // The null bus makes the loop open its own connection, so the thread is started here and not by
  // start(), which passes bus_.
  poller_ = std::thread([] { media_poll_run(nullptr, 100000); });
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Own bus"; }, 5s));
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    ASSERT_NE(command_bus, nullptr);
  }
  send_player_command("Next");
  EXPECT_TRUE(wait_until([&] { return player.calls().find("Next") != std::string::npos; }));
  // Stopped here and not in TearDown, because the last check needs the loop to have ended.
  running = false;
  wake_media_tracker();  // it waits for signals, not for running
  poller_.join();
  running = true;
  std::lock_guard<std::mutex> lock(command_bus_mutex);
  EXPECT_EQ(command_bus, nullptr);  // taken back when the tracker ends
}
// A session bus of the test's own on a fixed socket, so that it can be
// killed and started again on the same address.
class restartable_bus {
 public:
  // Without start_now only the address is fixed and nothing listens there, so a test can put
  // something else on the socket first. dir_ is declared before address_ because the address is
  // built from it.
  explicit restartable_bus(bool start_now = true)
      : address_("unix:path=" + (dir_.path() / "bus").string()) {
    if (start_now) start();
  }
  std::string path() const { return (dir_.path() / "bus").string(); }
  void start() {
    // --nofork keeps the daemon in the process started here, so the signal and the wait in kill()
    // reach the daemon itself.
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--address=" + address_});
    GDBusConnection* probe = nullptr;
    // The daemon needs a moment before it listens. A connection that gets through the handshake
    // shows that it answers; the socket file alone would not.
    wait_until([&] {
      probe = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      return probe != nullptr;
    });
    if (probe != nullptr) g_object_unref(probe);
  }
  void kill() {
    // SIGKILL leaves the daemon no chance to say goodbye, so its clients just see the connection
    // drop. There must be a running daemon: kill() is not for a bus that was not started.
    daemon_->signal(SIGKILL);
    daemon_->wait(5s);
    daemon_.reset();
  }
  const std::string& address() const { return address_; }

 private:
  temp_dir dir_;
  std::string address_;
  std::optional<child> daemon_;
};

TEST_F(Following, SessionBusThatRestartsIsJoinedAgain) {
  restartable_bus bus;
  // Copied into a string, because the pointer from g_getenv may no longer be valid once the
  // variable is changed.
  const std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // Set before the player and the tracker start, since each takes the address when it connects.
  // The fixture's bus_ was connected earlier and stays on the old bus.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);  // for players and tracker
  std::optional<fake_player> player;
  player.emplace("org.mpris.MediaPlayer2.before");
  player->answer("Metadata", "{'xesam:title': <'Before'>}");
  player->answer("PlaybackStatus", "'Playing'");
  poller_ = std::thread([] { media_poll_run(nullptr, 100000); });
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "Before"; }, 5s));

  bus.kill();
  // Nothing the old bus listed stands any more.
  EXPECT_TRUE(
      published_within([](const snapshot& s) { return s == snapshot{"", "", "", "", 0, 0}; }, 1s));
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    // The commands must not be left with a connection to a dead bus.
    EXPECT_EQ(command_bus, nullptr);
  }
  player.reset();
  bus.start();
  // A new name and a new title, so what is seen next cannot be left over from the first bus.
  player.emplace("org.mpris.MediaPlayer2.after");
  player->answer("Metadata", "{'xesam:title': <'After'>}");
  player->answer("PlaybackStatus", "'Playing'");
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "After"; }, 5s));
  send_player_command("Next");
  // Commands work again too, so the tracker has handed over the new connection and not just read
  // from it.
  EXPECT_TRUE(wait_until([&] { return player->calls().find("Next") != std::string::npos; }));
  // Later tests use this variable. The checks above are all EXPECT, because a failed ASSERT would
  // leave the test before this line.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
}

// A socket that accepts connections into its backlog and never answers, as
// a stopped bus daemon does.
class silent_socket {
 public:
  // accept() is not called: the kernel completes connections on its own as long as the backlog has
  // room, so a client gets connected and then waits for an answer that does not come.
  explicit silent_socket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
  }
  ~silent_socket() {
    close(fd_);
    remove_name();
  }
  // Frees the path for another server; the connections taken stay open and
  // silent, as a stopped daemon's would.
  void remove_name() { unlink(path_.c_str()); }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(Following, BusThatNeverAnswersIsLeftForTheRealOne) {
  restartable_bus bus(false);
  // Takes the path before the tracker starts, so the first attempt meets the silent socket.
  silent_socket silent(bus.path());
  const std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  poller_ = std::thread([] { media_poll_run(nullptr, 100000); });
  std::this_thread::sleep_for(1500ms);  // inside its first attempt
  // A real bus takes the silent one's place.
  silent.remove_name();
  bus.start();
  fake_player player("org.mpris.MediaPlayer2.patient");
  player.answer("Metadata", "{'xesam:title': <'Joined'>}");
  // The 8 s cover giving up the attempt on the silent socket as well as the new connection and the
  // first read.
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "Joined"; }, 8s));
  g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
}

TEST_F(Following, TrackerStopsWhileABusNeverAnswers) {
  restartable_bus bus(false);
  silent_socket silent(bus.path());
  const std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
  std::atomic<bool> finished{false};
  poller_ = std::thread([&] {
    media_poll_run(nullptr, 100000);
    finished = true;
  });
  std::this_thread::sleep_for(4s);  // one attempt given up, the next under way
  running = false;
  wake_media_tracker();  // it waits for signals, not for running
  // Stopping has to work during an attempt to connect, not just between reads. The flag gives this
  // a limit that a plain join would not have.
  EXPECT_TRUE(wait_until([&] { return finished.load(); }, 2s));
  g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
}
}  // namespace

namespace {
struct pick_case {
  const char* name;
  std::vector<player_seen> players;
  const char* shown;
  const char* expected;
  const char* chosen = "";
};
void PrintTo(const pick_case& c, std::ostream* os) { *os << c.name; }
class PickPlayer : public testing::TestWithParam<pick_case> {};
}  // namespace

TEST_P(PickPlayer, ThePlayerYouHear) {
  const pick_case& c = GetParam();
  EXPECT_EQ(pick_player(c.players, c.shown, c.chosen), c.expected);
  // Whatever order the bus lists them in.
  std::vector<player_seen> reversed(c.players.rbegin(), c.players.rend());
  EXPECT_EQ(pick_player(reversed, c.shown, c.chosen), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickPlayer,
    testing::Values(
        pick_case{"none", {}, "", ""}, pick_case{"the only one", {{"p.b", false}}, "", "p.b"},
        pick_case{"playing over paused", {{"p.a", false}, {"p.z", true, 5}}, "p.a", "p.z"},
        pick_case{"playing over paused shown before",
                  {{"p.a", true, 5}, {"p.z", false, 0, 9}},
                  "p.z",
                  "p.a"},
        pick_case{"several play: the one that started last",
                  {{"p.a", true, 200}, {"p.z", true, 100}},
                  "p.z",
                  "p.a"},
        pick_case{"several started together: the shown stays",
                  {{"p.a", true, 100}, {"p.z", true, 100}},
                  "p.z",
                  "p.z"},
        pick_case{"several started together, none shown: first by name",
                  {{"p.z", true, 100}, {"p.m", true, 100}, {"p.a", false}},
                  "",
                  "p.m"},
        pick_case{"none plays: the shown stays",
                  {{"p.a", false, 0, 300}, {"p.z", false, 0, 100}},
                  "p.z",
                  "p.z"},
        pick_case{"none plays, the shown gone: the one that played last",
                  {{"p.a", false, 0, 100}, {"p.z", false, 0, 300}},
                  "p.gone",
                  "p.z"},
        pick_case{"none ever played, the shown gone: first by name",
                  {{"p.z", false}, {"p.a", false}},
                  "p.gone",
                  "p.a"},
        pick_case{"no track is never shown over one",
                  {{"p.a", true, 300, 300, false}, {"p.z", false}},
                  "p.a",
                  "p.z"},
        pick_case{"none has a track: as if all had",
                  {{"p.a", true, 300, 300, false}, {"p.z", false, 0, 0, false}},
                  "p.z",
                  "p.a"},
        pick_case{"the chosen one over one that plays",
                  {{"p.a", true, 300}, {"p.z", false}},
                  "p.a",
                  "p.z",
                  "p.z"},
        pick_case{"a chosen one that left counts for nothing",
                  {{"p.a", true, 300}, {"p.z", false}},
                  "p.z",
                  "p.a",
                  "p.gone"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Two real players on the bus, the one that plays shown, in both orders of
// their names; and the buttons go to the one shown.
TEST_F(Following, PlayingPlayerIsShownOverAPausedOne) {
  // With the roles swapped, a tracker that went by name alone would pass one round and fail the
  // other.
  for (bool first_plays : {true, false}) {
    fake_player a("org.mpris.MediaPlayer2.aaa");
    fake_player z("org.mpris.MediaPlayer2.zzz");
    a.answer("Metadata", "{'xesam:title': <'From A'>}");
    z.answer("Metadata", "{'xesam:title': <'From Z'>}");
    a.answer("PlaybackStatus", first_plays ? "'Playing'" : "'Paused'");
    z.answer("PlaybackStatus", first_plays ? "'Paused'" : "'Playing'");
    const std::string wanted = first_plays ? "From A" : "From Z";
    start();
    EXPECT_TRUE(published_within([&](const snapshot& s) { return s.title == wanted; }, 5s))
        << current().title;
    send_player_command("Next");
    const fake_player& heard = first_plays ? a : z;
    const fake_player& other = first_plays ? z : a;
    EXPECT_TRUE(wait_until([&] { return heard.calls().find("Next") != std::string::npos; }, 2s));
    // Checked after the command has reached the other player, so there was time for a stray one to
    // arrive.
    EXPECT_EQ(other.calls().find("Next"), std::string::npos);
    running = false;
    wake_media_tracker();
    // Joined inside the loop, because start() in the next round assigns a new thread to poller_.
    poller_.join();
    running = true;
    // Clears the player shown, so the second round starts with no preference left from the first.
    publish({"", "", "", "", 0, 0});
  }
}

// Another player that starts playing is shown at once on the signal that
// says so, whether it carries the status or only invalidates it, over a
// paused player and over one that has played for a while; the buttons go
// to it. Well inside the 5 s cycle: no full read of the cycle's own.
TEST_F(Following, APlayerThatStartsPlayingIsShownAtOnce) {
  for (bool shown_plays : {false, true}) {
    for (bool carries_status : {true, false}) {
      SCOPED_TRACE(std::string(shown_plays ? "over a playing one" : "over a paused one") +
                   (carries_status ? ", status in the signal" : ", status invalidated"));
      fake_player a("org.mpris.MediaPlayer2.aaa");
      fake_player z("org.mpris.MediaPlayer2.zzz");
      a.answer("Metadata", "{'xesam:title': <'From A'>}");
      z.answer("Metadata", "{'xesam:title': <'From Z'>}");
      a.answer("PlaybackStatus", shown_plays ? "'Playing'" : "'Paused'");
      z.answer("PlaybackStatus", "'Stopped'");
      start();
      ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "From A"; }, 5s))
          << current().title;
      std::this_thread::sleep_for(300ms);
      z.answer("PlaybackStatus", "'Playing'");
      if (carries_status) {
        z.emit_changed_once("{'PlaybackStatus': <'Playing'>}");
      } else {
        z.emit_once();
      }
      EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "From Z"; }, 1s))
          << current().title;
      send_player_command("PlayPause");
      EXPECT_TRUE(wait_until([&] { return z.calls().find("PlayPause") != std::string::npos; }, 2s));
      EXPECT_EQ(a.calls().find("PlayPause"), std::string::npos);
      running = false;
      wake_media_tracker();
      poller_.join();
      running = true;
      publish({"", "", "", "", 0, 0});
    }
  }
}

// What the shown player's signals carry is published from the signals
// themselves: here its reads all fail, yet two tracks 30 ms apart and a
// pause both show, in order; a title-less track and a bare-string artist
// as well.
TEST_F(Following, WhatASignalCarriesIsShownWithoutARead) {
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'Before'>, 'mpris:length': <int64 100000000>}");
  player.answer("PlaybackStatus", "'Playing'");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Before"; }, 5s));
  std::this_thread::sleep_for(300ms);
  player.answer("Metadata", "fail");
  player.answer("PlaybackStatus", "fail");
  std::vector<std::string> seen;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const snapshot s = current();
      const std::string step = s.title + "/" + s.artist + "/" + s.status;
      if (seen.empty() || seen.back() != step) seen.push_back(step);
      std::this_thread::sleep_for(1ms);
    }
  });
  player.emit_changed_once("{'Metadata': <{'xesam:title': <'One'>, 'xesam:artist': <'Solo'>}>}");
  std::this_thread::sleep_for(30ms);
  player.emit_changed_once("{'Metadata': <{'xesam:title': <'Two'>, 'xesam:artist': <['Duo']>}>}");
  std::this_thread::sleep_for(300ms);
  player.emit_changed_once(
      "{'Metadata': <{'xesam:url': <'file:///m/Three%20Tracks.flac'>}>, "
      "'PlaybackStatus': <'Paused'>}");
  EXPECT_TRUE(published_within(
      [](const snapshot& s) { return s.title == "Three Tracks.flac" && s.status == "Paused"; },
      1s));
  std::this_thread::sleep_for(200ms);
  watching = false;
  watcher.join();
  const std::vector<std::string> wanted = {"Before//Playing", "One/Solo/Playing",
                                           "Two/Duo/Playing", "Three Tracks.flac//Paused"};
  EXPECT_EQ(seen, wanted);
}

// A scroll chooses the next or the one before of the players on the bus,
// in the order of their names and round, shown at once with its state and
// its place among them; the choice holds over a player that starts
// playing, and ends when the chosen player leaves.
TEST_F(Following, TheChosenPlayerIsShownUntilItLeaves) {
  fake_player a("org.mpris.MediaPlayer2.aaa");
  fake_player m("org.mpris.MediaPlayer2.mmm");
  std::optional<fake_player> z;
  z.emplace("org.mpris.MediaPlayer2.zzz");
  a.answer("Metadata", "{'xesam:title': <'A'>}");
  m.answer("Metadata", "{'xesam:title': <'M'>}");
  z->answer("Metadata", "{'xesam:title': <'Z'>}");
  a.answer("PlaybackStatus", "'Paused'");
  m.answer("PlaybackStatus", "'Stopped'");
  z->answer("PlaybackStatus", "'Playing'");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Z"; }, 5s));
  auto place = [] {
    std::lock_guard<std::mutex> lock(media_mutex);
    return std::pair{media_player_count, media_player_index};
  };
  EXPECT_EQ(place(), std::pair(3, 2));
  std::this_thread::sleep_for(300ms);
  const struct {
    int steps;
    const char* title;
    const char* status;
    int index;
  } scrolls[] = {{1, "A", "Paused", 0}, {1, "M", "Stopped", 1}, {-2, "Z", "Playing", 2},
                 {-1, "M", "Stopped", 1}};
  for (const auto& c : scrolls) {
    choose_player(c.steps);
    EXPECT_TRUE(published_within(
        [&](const snapshot& s) { return s.title == c.title && s.status == c.status; }, 1s))
        << c.steps << " to " << c.title << ": " << current().title;
    EXPECT_EQ(place(), std::pair(3, c.index));
  }
  // Another starts playing: the choice holds, and the buttons stay with it.
  a.answer("PlaybackStatus", "'Playing'");
  a.emit_changed_once("{'PlaybackStatus': <'Playing'>}");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(current().title, "M");
  send_player_command("Play");
  EXPECT_TRUE(wait_until([&] { return m.calls().find("Play") != std::string::npos; }, 2s));
  EXPECT_EQ(a.calls().find("Play\n"), std::string::npos);
  // Two left after Z goes; the chosen M stays. Then M goes: the rule again,
  // the one that plays.
  z.reset();
  EXPECT_TRUE(wait_until([&] { return place() == std::pair(2, 1); }, 2s));
  EXPECT_EQ(current().title, "M");
  m.stop();
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "A"; }, 2s));
  EXPECT_EQ(place(), std::pair(1, 0));
}

// A read that waits on a player that does not answer holds up none of the
// signals meanwhile: the shown player's new track shows while its own read
// still waits for a Position that never comes, and that read's older
// answers never replace it.
TEST_F(Following, ASignalIsShownWhileAReadWaits) {
  fake_player player(player_name);
  player.answer("Metadata", "{'xesam:title': <'Before'>}");
  player.answer("PlaybackStatus", "'Playing'");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Before"; }, 5s));
  std::this_thread::sleep_for(300ms);
  player.answer("Position", "silent");  // a second's wait for each read
  player.emit_once();                    // asks for a read
  ASSERT_TRUE(wait_until([&] { return lines(player.calls()).back() == "Get:Position"; }, 2s));
  player.answer("Metadata", "{'xesam:title': <'During'>}");
  player.emit_changed_once("{'Metadata': <{'xesam:title': <'During'>}>}");
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.title == "During"; }, 600ms));
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(current().title, "During");
    std::this_thread::sleep_for(100ms);
  }
}

// Metadata churn of a paused player does not take the notch from the one
// that plays.
TEST_F(Following, AChattyPausedPlayerDoesNotTakeOver) {
  fake_player a("org.mpris.MediaPlayer2.aaa");
  fake_player z("org.mpris.MediaPlayer2.zzz");
  a.answer("Metadata", "{'xesam:title': <'Paused A'>}");
  z.answer("Metadata", "{'xesam:title': <'Playing Z'>}");
  a.answer("PlaybackStatus", "'Paused'");
  z.answer("PlaybackStatus", "'Playing'");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Playing Z"; }, 5s));
  for (int i = 0; i < 10; ++i) {
    a.answer("Metadata", "{'xesam:title': <'Paused A " + std::to_string(i) + "'>}");
    a.emit_changed_once("{'PlaybackStatus': <'Paused'>, 'Metadata': <{'xesam:title': <'Paused A " +
                        std::to_string(i) + "'>}>}");
    std::this_thread::sleep_for(20ms);
    a.emit_once();
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(current().title, "Playing Z");
}

namespace {
// A web server on the loopback for covers: serves one PNG at /cover.png,
// redirects /hop/N to /hop/N-1 and /hop/0 to the cover, and sends
// /elsewhere to a file: URL. Runs its own context on its own thread.
class cover_server {
 public:
  explicit cover_server(std::string png) : png_(std::move(png)) {
    std::promise<int> port;
    auto got = port.get_future();
    thread_ = std::thread([this, &port] { run(port); });
    port_ = got.get();
  }
  ~cover_server() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }
  int authorized() const { return authorized_.load(); }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<cover_server*>(data);
    ++self->requests_;
    const std::string p = path;
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    if (p == "/cover.png") {
      soup_server_message_set_response(msg, "image/png", SOUP_MEMORY_COPY, self->png_.data(),
                                       self->png_.size());
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    } else if (p.rfind("/hop/", 0) == 0) {
      const int n = std::stoi(p.substr(5));
      soup_message_headers_replace(
          headers, "Location", n == 0 ? "/cover.png" : ("/hop/" + std::to_string(n - 1)).c_str());
      soup_server_message_set_status(msg, SOUP_STATUS_FOUND, nullptr);
    } else if (p == "/secret.png") {
      // Behind Basic authentication: a client that answers sends its
      // credentials here.
      if (soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                       "Authorization") != nullptr) {
        ++self->authorized_;
        soup_server_message_set_response(msg, "image/png", SOUP_MEMORY_COPY, self->png_.data(),
                                         self->png_.size());
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      } else {
        soup_message_headers_replace(headers, "WWW-Authenticate", "Basic realm=\"covers\"");
        soup_server_message_set_status(msg, SOUP_STATUS_UNAUTHORIZED, nullptr);
      }
    } else if (p == "/cut.png") {
      // A picture cut at 30 %, with the length of what is sent.
      soup_server_message_set_response(msg, "image/png", SOUP_MEMORY_COPY, self->png_.data(),
                                       self->png_.size() * 3 / 10);
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    } else if (p == "/elsewhere") {
      soup_message_headers_replace(headers, "Location", "file:///etc/passwd");
      soup_server_message_set_status(msg, SOUP_STATUS_FOUND, nullptr);
    } else {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    }
  }
  void run(std::promise<int>& port) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, handle, this, nullptr);
    soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    GSList* uris = soup_server_get_uris(server);
    port.set_value(uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    g_main_loop_run(loop_);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  std::string png_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> authorized_{0};
};

// A server that takes connections and never answers.
class silent_server {
 public:
  // Binds to port 0 and asks getsockname which port the system chose. No accept follows, so a
  // client connects through the backlog, sends its request and waits.
  silent_server() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~silent_server() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cover.png"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server whose body ends before the Content-Length it announced.
class short_body_server {
 public:
  explicit short_body_server(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listening socket was shut down
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
        const std::string sent = head + body_.substr(0, body_.size() / 2);
        [[maybe_unused]] const ssize_t n = write(c, sent.data(), sent.size());
        close(c);
      }
    });
  }
  ~short_body_server() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cover.png"; }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string green_png() {
  gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 40));
  gdk_pixbuf_fill(p.get(), 0x00ff00ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p.get(), &buffer, &size, "png", nullptr, nullptr));
  // Built with its length, because PNG data contains zero bytes at which a plain C string would
  // end.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// Tells only that some cover is on show, not which one.
bool cover_shown() {
  std::lock_guard<std::mutex> lock(art_mutex);
  return art_surface != nullptr;
}
}  // namespace

TEST_F(Following, WebCoversAreFetchedWithinTheirLimits) {
  cover_server server(green_png());
  short_body_server short_body(green_png());
  std::string with_credentials = server.url("/secret.png");
  with_credentials.replace(0, 7, "http://listener:hunter2@");
  struct web_case {
    const char* name;
    std::string url;
    bool shown;
  };
  // A picture cut short, by its server or against its own length, is no
  // cover; a URL's credentials are not sent, and a 401 is the end.
  const web_case cases[] = {
      {"the cover itself", server.url("/cover.png"), true},
      {"three redirects", server.url("/hop/2"), true},
      {"four redirects", server.url("/hop/3"), false},
      {"a redirect away from the web", server.url("/elsewhere"), false},
      {"not found", server.url("/missing.png"), false},
      {"cut at 30 %", server.url("/cut.png"), false},
      {"shorter than its Content-Length", short_body.url(), false},
      {"credentials in the URL", with_credentials, false},
  };
  fake_player player(player_name);
  player.answer("PlaybackStatus", "'Playing'");
  start();
  int track = 0;
  for (const web_case& c : cases) {
    const std::string title = "Track " + std::to_string(++track);
    player.answer("Metadata",
                  "{'xesam:title': <'" + title + "'>, 'mpris:artUrl': <'" + c.url + "'>}");
    player.emit_once();
    ASSERT_TRUE(published_within([&](const snapshot& s) { return s.title == title; }, 2s));
    if (c.shown) {
      EXPECT_TRUE(wait_until(cover_shown, 3s)) << c.name;
    } else {
      std::this_thread::sleep_for(700ms);
      EXPECT_FALSE(cover_shown()) << c.name;
    }
  }
  EXPECT_EQ(server.authorized(), 0);  // no Authorization header, ever
  // The first cover again comes from memory, not from the server.
  const int asked = server.requests();
  player.answer("Metadata",
                "{'xesam:title': <'Again'>, 'mpris:artUrl': <'" + server.url("/cover.png") + "'>}");
  player.emit_once();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Again"; }, 2s));
  EXPECT_TRUE(wait_until(cover_shown, 1s));
  EXPECT_EQ(server.requests(), asked);
}

// A player that writes every track's cover to one file: the same URL,
// another picture.
TEST_F(Poller, ACoverFileWrittenAgainIsShownAnew) {
  temp_dir dir;
  const fs::path picture = dir.path() / "cover.png";
  auto write_cover = [&](uint32_t rgba, int size) {
    gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size));
    gdk_pixbuf_fill(p.get(), rgba);
    ASSERT_TRUE(gdk_pixbuf_save(p.get(), picture.c_str(), "png", nullptr, nullptr));
  };
  auto middle = [] {
    std::lock_guard<std::mutex> lock(art_mutex);
    if (art_surface == nullptr) return uint32_t{0};
    cairo_surface_flush(art_surface);
    uint32_t w = 0;
    std::memcpy(&w, cairo_image_surface_get_data(art_surface) +
                        9 * cairo_image_surface_get_stride(art_surface) + 4 * 9,
                4);
    return w;
  };
  write_cover(0x00ff00ff, 30);
  fake_player player(player_name);
  player.answer("Metadata",
                "{'xesam:title': <'One'>, 'mpris:artUrl': <'file://" + picture.string() + "'>}");
  media_full_read(bus_);
  EXPECT_EQ(middle(), 0xFF00FF00u);  // green
  write_cover(0xff0000ff, 31);         // red, another size
  player.answer("Metadata",
                "{'xesam:title': <'Two'>, 'mpris:artUrl': <'file://" + picture.string() + "'>}");
  media_full_read(bus_);
  EXPECT_EQ(middle(), 0xFFFF0000u);
}

// A server that never answers holds up neither the title nor the status,
// and its track shows no cover, not the last track's.
TEST_F(Following, DeadCoverServerNeverDelaysTheTrack) {
  // The first track has a cover that loads, so a cover left standing beside the second track would
  // be noticed.
  cover_server live(green_png());
  silent_server dead;
  fake_player player(player_name);
  player.answer("PlaybackStatus", "'Playing'");
  player.answer("Metadata",
                "{'xesam:title': <'Lit'>, 'mpris:artUrl': <'" + live.url("/cover.png") + "'>}");
  start();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Lit"; }, 5s));
  ASSERT_TRUE(wait_until(cover_shown, 3s));

  player.answer("Metadata", "{'xesam:title': <'Dark'>, 'mpris:artUrl': <'" + dead.url() + "'>}");
  player.emit_once();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(published_within([](const snapshot& s) { return s.title == "Dark"; }, 1s));
  // The wait above allows a full second, so a title that is late but does arrive is reported here
  // as too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_FALSE(cover_shown());
  // While the fetch hangs, a pause still comes through at once.
  player.answer("PlaybackStatus", "'Paused'");
  player.emit_once();
  EXPECT_TRUE(published_within([](const snapshot& s) { return s.status == "Paused"; }, 500ms));
  EXPECT_FALSE(cover_shown());
}
