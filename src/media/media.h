// The media tracker: follows the MPRIS players on the session bus, shows the
// one that plays, and turns its artwork into the notch's two cover sizes.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/player_controls.h"

// Thread body: a full read every 50 ticks of 100 ms, or as soon as a
// player's signal or the bus's list of players asks for one (at most one a
// tick), while running holds; the position between reads comes from the
// shown player's Seeked and moves on with its Rate. Makes and keeps its
// own connection to the session bus.
void media_poll_thread();

// The same loop starting on a given connection (or null) and tick length
// (µs); returns when running is found cleared.
void media_poll_run(GDBusConnection* bus, unsigned tick_us);
// Has the tracker look at media_read_wanted now rather than at its next
// tick; harmless when no tracker runs. Any thread.
void wake_media_tracker();
// Takes command_bus back at shutdown.
void release_command_bus();
// Publishes the no-player state: every field of the snapshot empty or 0.
void media_clear_snapshot();


// Titles and artists are published cut to this many bytes: 64 KiB.
inline constexpr size_t max_published_text = size_t{64} << 10;
// text, cut to at most max_bytes at a character boundary (valid UTF-8).
std::string capped_text(std::string_view text, size_t max_bytes);

// The last part of a track's URL, %-escapes undone, without its query or
// fragment: "file:///m/Song%20One.flac" gives "Song One.flac"; "" for none.
std::string file_name_of(std::string_view url);

// A player on the bus as a full read sees it, with what the tracker
// remembers of it (monotonic µs; 0: never).
struct player_seen {
  std::string name;
  bool playing = false;
  int64_t started_us = 0;       // when it last started playing, while it plays
  int64_t last_playing_us = 0;  // when it was last seen playing
  bool has_metadata = true;     // false: it publishes no track at all
};
// The player to show: of those that play, the one that most recently
// started playing (a tie: the one shown now, else the first by name); when
// none plays, the one shown now while it is there; else the one that
// played last, else the first by name, so that the bus's own listing order
// never decides. One that publishes no track is never picked over one
// that does. Empty when there is none.
// The player the user chose, while it is listed, comes before all.
std::string pick_player(const std::vector<player_seen>& players, const std::string& shown,
                        const std::string& chosen = "");
// Chooses the player steps places on from the one shown among those the
// last full read listed, in the order of their names, round; true when
// another was chosen (a full read then shows it). The tracker's thread.
bool media_choose_player(int steps);

// What a player's signal says of its PlaybackStatus, from its unique name
// (the signal's sender): remembered for the next pick. True when a player
// that was not playing started to: it is to be shown at once.
bool note_player_status(const std::string& owner, const std::string& status, int64_t now_us);
// The MPRIS name a unique name owns, as the last full read or a
// NameOwnerChanged saw it; "" for none known.
std::string player_owned_by(const std::string& owner);
// The unique name that owns a player's name, as the tracker knows it; ""
// for none known.
std::string owner_of_player(const std::string& name);
// A position the shown player announced (Seeked): published at once, when
// that player is still the one shown.
void media_publish_position(const std::string& player, int64_t position_us);
// A player's name changed hands (its new owner "" when it went).
void note_player_owner(const std::string& name, const std::string& owner);
// Forgets every player: the bus went.
void forget_players();

// What the shown player's PropertiesChanged carries (its changed
// properties: Metadata, PlaybackStatus, Rate, CanSeek), published at once
// without a read; the cover of new metadata handed over. True when a read
// is still wanted: the position after a new track or status, or the
// player is not the one shown.
bool media_apply_changes(const std::string& player, GVariant* changed);
// One full read: list, pick, read, publish, hand over the artwork URL.
void media_full_read(GDBusConnection* bus);

// Shows the cover a track's URL names (file://, data:, http:// or
// https://), decoded at art_scale: at once from the last few shown, else
// loaded; no cover while an http(s) one comes, or when it cannot be had.
void load_artwork(const char* url);
// Whether the local file of the cover shown was written again since it was
// loaded (its size or modification time differ).
bool artwork_file_changed(const char* url);
// The tracker's own: the artwork URL of the track shown, and the scale its
// cover was asked for at.
extern std::string& last_art_url;
extern double last_art_scale;
void clear_artwork();
// Drops the covers kept for showing again.
void forget_cached_covers();
// The covers kept for showing again are at most this many bytes of decoded
// pixels and keys (the one shown last always stays): 32 MiB.
inline constexpr size_t cover_cache_bytes = size_t{32} << 20;
size_t cached_cover_bytes();
size_t cached_cover_count();
// Sets the allocator's mmap threshold for the decoders' large blocks; once,
// at start, before any thread runs: glibc's tuning is not for a worker to
// change while others allocate.
void fix_allocator_threshold();

// The expanded notch draws its cover this many notch pixels wide; the
// collapsed one 18.
inline constexpr double large_cover_notch_pixels = 62.1;
// The side of the larger decoded cover, in device pixels, at a scale: the
// expanded notch draws it pixel for pixel.
int large_cover_size(double scale);
// The thumbnail's side: 18 notch pixels at the scale, rounded.
int small_cover_size(double scale);

// A data: URI's bytes (base64 or %-escaped), when they are a raster picture
// (artwork_type) of at most max_data_uri_bytes, as a fetched cover; false
// for anything else.
bool read_data_uri(std::string_view url, std::string& bytes);

// Covers on the web, fetched on the calling thread's main context (the
// tracker's) with the desktop's proxy settings, no cookies and no disk
// cache: within 5 s, at most 8 MiB, at most 3 redirects, to http(s) only.
inline constexpr int fetch_timeout_ms = 5000;
inline constexpr size_t max_fetched_bytes = size_t{8} << 20;
inline constexpr size_t max_data_uri_bytes = max_fetched_bytes;
inline constexpr int max_fetch_redirects = 3;
// Whether a URL is one to fetch: http:// or https://.
bool fetched_scheme(const char* url);
// Gets url and calls done(url, bytes) on the same context, bytes empty on
// any failure. One fetch at a time: a new one gives up the last, which
// then calls back no more.
using fetch_done = void (*)(const std::string& url, std::string&& bytes);
void fetch_cover(const std::string& url, fetch_done done);
// Gives up the fetch under way and closes the session; for the end of the
// tracker, whose context must then run a little for the last callbacks.
void end_cover_fetches();

// Album art is decoded whole before it is scaled, so larger pictures are
// refused: 40 million pixels already take 160 MB.
inline constexpr int64_t max_artwork_pixels = 40000000;
bool artwork_size_acceptable(int width, int height);
// Larger files are refused unread: 64 MiB.
inline constexpr int64_t max_artwork_bytes = int64_t{64} << 20;
// Reads a cover whole with one open: only a regular file of at most
// max_artwork_bytes whose first bytes are those of a raster picture
// (artwork_type); false for anything else, read no further.
bool read_artwork_file(const char* filename, std::string& bytes);
// The gdk-pixbuf loader for a raster picture told by its first bytes (PNG,
// JPEG, GIF, BMP, TIFF, WebP), or null: drawings and compressed files are
// not album art.
const char* artwork_type(const unsigned char* data, size_t size);

// Whether a picture of type (artwork_type's name) holds its end: PNG's
// IEND chunk, JPEG's end-of-image marker, WebP's and BMP's own length. The
// decoders take a picture cut short and fill the rest grey.
bool picture_complete(std::string_view bytes, std::string_view type);

// Where a picture of w x h goes in the size x size canvas.
struct art_fit {
  double scale;
  int width, height;  // drawn size
  int x, y;           // top left corner
};
art_fit fit_artwork(int width, int height, int size = 18);

// One canvas pixel as a premultiplied ARGB32 word.
uint32_t premultiplied_word(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);

// An ARGB32 surface of the pixbuf's size holding its pixels; null on
// failure. The caller owns it.
cairo_surface_t* pixbuf_to_surface(GdkPixbuf* pixbuf);
