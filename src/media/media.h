// The media tracker: polls the first MPRIS player on the session bus and
// turns its artwork into an 18 x 18 thumbnail.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>

// Thread body: a full read, then a position refresh every 5 ticks of 100 ms
// and a full read after 50, or as soon as the shown player or the bus's
// list of players signals a change (at most one a tick), while running
// holds. Makes and keeps its own connection to the session bus.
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

// One full read: list, pick, read, publish, hand over the artwork URL.
void media_full_read(GDBusConnection* bus);
// One position refresh of the current player.
void media_refresh_position(GDBusConnection* bus);

void load_artwork(const char* url);
void clear_artwork();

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

// Where a picture of w x h goes in the 18 x 18 canvas.
struct art_fit {
  double scale;
  int width, height;  // drawn size
  int x, y;           // top left corner
};
art_fit fit_artwork(int width, int height);

// One canvas pixel as a premultiplied ARGB32 word.
uint32_t premultiplied_word(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);

// An ARGB32 surface of the pixbuf's size holding its pixels; null on
// failure. The caller owns it.
cairo_surface_t* pixbuf_to_surface(GdkPixbuf* pixbuf);
