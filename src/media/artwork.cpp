#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstring>
#include <mutex>
#include <string>

#include "core/handles.h"
#include "core/shared_state.h"
#include "media/media.h"

std::string& last_art_url = *new std::string;  // never freed: the tracker may outlive main
double last_art_scale = 0;

namespace {
constexpr int thumb_size = 18;  // pixels, square
}

bool artwork_size_acceptable(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  return static_cast<int64_t>(width) * height <= max_artwork_pixels;
}

const char* artwork_type(const unsigned char* data, size_t size) {
  struct signature {
    const char* type;  // gdk-pixbuf's loader
    size_t offset;
    const char* bytes;
    size_t length;
  };
  // Raster formats only, told by their own first bytes: a drawing (SVG,
  // compressed or not) or anything wrapped in a compressor is none of them.
  static constexpr signature signatures[] = {
      {"png", 0, "\x89PNG\r\n\x1a\n", 8},
      {"jpeg", 0, "\xff\xd8\xff", 3},
      {"gif", 0, "GIF87a", 6},
      {"gif", 0, "GIF89a", 6},
      {"bmp", 0, "BM", 2},
      {"tiff", 0, "II*\0", 4},
      {"tiff", 0, "MM\0*", 4},
      {"webp", 8, "WEBP", 4},
  };
  for (const signature& s : signatures) {
    if (size < s.offset + s.length || std::memcmp(data + s.offset, s.bytes, s.length) != 0)
      continue;
    if (std::strcmp(s.type, "webp") == 0 && std::memcmp(data, "RIFF", 4) != 0) continue;
    return s.type;
  }
  return nullptr;
}

bool read_artwork_file(const char* filename, std::string& bytes) {
  // Opened once, without blocking, and judged by the open file: a name
  // checked and opened again may have been swapped for a FIFO in between.
  const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= max_artwork_bytes;
  size_t got = 0;
  auto read_up_to = [&](size_t size) {  // false on an error; stops at the end
    while (got < size) {
      const ssize_t n = read(fd, bytes.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  if (ok) {
    // The first bytes tell the type: anything else is refused unread.
    constexpr size_t head = 16;
    bytes.resize(head);
    ok = read_up_to(head) &&
         artwork_type(reinterpret_cast<const unsigned char*>(bytes.data()), got) != nullptr;
  }
  if (ok) {
    // The rest, and one byte more than the size said, to see a file that
    // grew past the limit.
    const size_t limit = static_cast<size_t>(max_artwork_bytes) + 1;
    bytes.resize(std::min(std::max(static_cast<size_t>(info.st_size), got) + 1, limit));
    for (;;) {
      ok = read_up_to(bytes.size());
      if (!ok || got < bytes.size()) break;  // an error, or the end
      if (bytes.size() >= limit) {           // more than the limit
        ok = false;
        break;
      }
      bytes.resize(std::min(bytes.size() * 2, limit));
    }
  }
  bytes.resize(ok ? got : 0);
  close(fd);
  return ok;
}

art_fit fit_artwork(int width, int height, int size) {
  art_fit f{};
  f.scale = std::min(static_cast<double>(size) / height, static_cast<double>(size) / width);
  f.width = static_cast<int>(width * f.scale);
  f.height = static_cast<int>(height * f.scale);
  f.x = (size - f.width) / 2;
  f.y = (size - f.height) / 2;
  return f;
}

int large_cover_size(double scale) {
  return static_cast<int>(std::lround(large_cover_notch_pixels * scale));
}

int small_cover_size(double scale) { return static_cast<int>(std::lround(thumb_size * scale)); }

uint32_t premultiplied_word(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  // Rounded to the nearest byte.
  auto mul = [alpha](uint8_t c) -> uint32_t { return (c * alpha + 127) / 255; };
  return static_cast<uint32_t>(alpha) << 24 | mul(red) << 16 | mul(green) << 8 | mul(blue);
}

cairo_surface_t* pixbuf_to_surface(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  surface_ptr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (!surface_ok(surface.get())) return nullptr;
  cairo_surface_flush(surface.get());

  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf) && channels > 3;
  const int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(surface.get());
  const int dst_stride = cairo_image_surface_get_stride(surface.get());
  for (int row = 0; row < height; ++row) {
    const guchar* in = src + static_cast<ptrdiff_t>(row) * src_stride;
    unsigned char* out = dst + static_cast<ptrdiff_t>(row) * dst_stride;
    for (int col = 0; col < width; ++col, in += channels, out += 4) {
      uint32_t word = premultiplied_word(in[0], in[1], in[2], has_alpha ? in[3] : 255);
      std::memcpy(out, &word, sizeof word);  // native byte order
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface.release();
}

bool picture_complete(std::string_view bytes, std::string_view type) {
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  if (type == "png") {
    // The IEND chunk: its type and its fixed CRC. Bytes after it are left.
    return bytes.find(std::string_view("IEND\xAE\x42\x60\x82", 8)) != std::string_view::npos;
  }
  if (type == "jpeg") {
    // The end-of-image marker after the last scan; an embedded thumbnail
    // has one of its own before the picture's scans.
    const size_t scan = bytes.rfind("\xFF\xDA");
    return scan != std::string_view::npos && bytes.find("\xFF\xD9", scan) != std::string_view::npos;
  }
  if (type == "webp") return bytes.size() >= 12 && bytes.size() >= size_t{le32(4)} + 8;
  if (type == "bmp") return bytes.size() >= 6 && bytes.size() >= size_t{le32(2)};
  return true;  // GIF and TIFF: as the loader finds them
}

namespace {
// Decides, once the decoder knows the picture's size, whether to go on and
// at what size: the canvas's at most, the aspect kept, as
// gdk_pixbuf_new_from_file_at_size would.
struct decode_request {
  int size = thumb_size;
  bool refused = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* request = static_cast<decode_request*>(data);
  if (!artwork_size_acceptable(width, height)) {
    // Decoding needs the whole picture in memory before it is scaled down:
    // a size of 0 tells the decoder to stop before it allocates.
    request->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  const int size = request->size;
  int w = size;
  int h = size;
  if (static_cast<double>(height) * size > static_cast<double>(width) * size) {
    w = static_cast<int>(0.5 + static_cast<double>(width) * size / height);
  } else {
    h = static_cast<int>(0.5 + static_cast<double>(height) * size / width);
  }
  gdk_pixbuf_loader_set_size(loader, std::max(w, 1), std::max(h, 1));
}

// The picture in bytes, decoded by the loader for its type to fit in size
// x size; null when it is not one or is refused.
GdkPixbuf* decode_at_size(const std::string& bytes, int size) {
  const char* type =
      artwork_type(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (type == nullptr || !picture_complete(bytes, type)) return nullptr;
  gobject_ptr<GdkPixbufLoader> loader;
  {
    error_slot error;
    loader.reset(gdk_pixbuf_loader_new_with_type(type, error.out()));
  }
  if (!loader) return nullptr;  // no decoder for it here
  decode_request request;
  request.size = size;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &request);
  constexpr size_t chunk = 64 << 10;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok && !request.refused; at += chunk) {
    error_slot error;
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()) + at,
                                 std::min(chunk, bytes.size() - at), error.out());
  }
  {
    error_slot error;
    // Closed in any case, so the decoder frees what it holds.
    if (!gdk_pixbuf_loader_close(loader.get(), error.out())) ok = false;
  }
  if (!ok || request.refused) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

// The picture fitted and centred in a transparent size x size canvas, as
// an ARGB32 surface; null on failure.
cairo_surface_t* cover_at_size(const std::string& bytes, int size) {
  gobject_ptr<GdkPixbuf> loaded(decode_at_size(bytes, size));
  if (!loaded) return nullptr;
  gobject_ptr<GdkPixbuf> canvas(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  if (!canvas) return nullptr;
  gdk_pixbuf_fill(canvas.get(), 0);
  const art_fit f =
      fit_artwork(gdk_pixbuf_get_width(loaded.get()), gdk_pixbuf_get_height(loaded.get()), size);
  if (f.width > 0 && f.height > 0) {
    gdk_pixbuf_scale(loaded.get(), canvas.get(), f.x, f.y, f.width, f.height, f.x, f.y, f.scale,
                     f.scale, GDK_INTERP_BILINEAR);
  }
  loaded.reset();
  return pixbuf_to_surface(canvas.get());
}

// A cover decoded at a scale: the thumbnail and the expanded notch's.
struct decoded_cover {
  std::string key;    // cover_key of its URL
  std::string stamp;  // file_stamp of a local file when it was read
  double scale = 0;
  cairo_surface_t* small = nullptr;  // one reference each, the cache's
  cairo_surface_t* large = nullptr;
};
// The last covers, newest first, within cover_cache_bytes of pixels and
// keys; the tracker's thread only. A track played again, or two tracks of
// one album, are not loaded again.
std::vector<decoded_cover>& cover_cache = *new std::vector<decoded_cover>;

// A URL as the cache knows it: itself when short, else its digest, so
// that a data: URL of megabytes is not kept a second time.
// A local cover file's size and modification time: a player that writes
// every track's cover to the same file changes these, not the URL.
std::string file_stamp(const char* url) {
  if (std::strncmp(url, "file://", 7) != 0) return "";
  gchar_ptr filename(g_filename_from_uri(url, nullptr, nullptr));
  struct stat info {};
  if (!filename || stat(filename.get(), &info) != 0) return "";
  return std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

std::string& last_art_stamp = *new std::string;  // the tracker's thread only

std::string cover_key(std::string_view url) {
  if (url.size() <= 1024) return std::string(url);
  gchar_ptr digest(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(url.data()), url.size()));
  return "sha256:" + std::string(digest.get()) + ":" + std::to_string(url.size());
}

size_t surface_bytes(cairo_surface_t* s) {
  if (s == nullptr) return 0;
  return static_cast<size_t>(cairo_image_surface_get_stride(s)) *
         static_cast<size_t>(cairo_image_surface_get_height(s));
}

void release_cover(decoded_cover& c) {
  if (c.small != nullptr) cairo_surface_destroy(c.small);
  if (c.large != nullptr) cairo_surface_destroy(c.large);
  c.small = c.large = nullptr;
}

// Publishes a cover (new references of its own) in place of the last one.
void publish_cover(const decoded_cover& c) {
  {
    std::lock_guard<std::mutex> lock(art_mutex);
    if (art_surface != nullptr) cairo_surface_destroy(art_surface);
    if (art_large_surface != nullptr) cairo_surface_destroy(art_large_surface);
    art_surface = cairo_surface_reference(c.small);
    art_width = cairo_image_surface_get_width(c.small);
    art_height = cairo_image_surface_get_height(c.small);
    art_large_surface = c.large != nullptr ? cairo_surface_reference(c.large) : nullptr;
    art_large_width = c.large != nullptr ? cairo_image_surface_get_width(c.large) : 0;
    art_large_height = c.large != nullptr ? cairo_image_surface_get_height(c.large) : 0;
    ++art_generation;
  }
  wake_frame_loop();
}

// Decodes a cover's bytes at the scale, keeps it among the last few and
// publishes it; no cover when the bytes are none.
void show_cover_bytes(const std::string& url, double scale, const std::string& bytes) {
  decoded_cover c;
  c.key = cover_key(url);
  c.stamp = file_stamp(url.c_str());
  c.scale = scale;
  c.small = cover_at_size(bytes, small_cover_size(scale));
  if (c.small != nullptr) c.large = cover_at_size(bytes, large_cover_size(scale));
  if (c.small == nullptr) {
    clear_artwork();
    return;
  }
  publish_cover(c);
  cover_cache.insert(cover_cache.begin(), c);
  // The oldest go while the rest is over the budget; the one shown stays.
  while (cover_cache.size() > 1 && cached_cover_bytes() > cover_cache_bytes) {
    release_cover(cover_cache.back());
    cover_cache.pop_back();
  }
}

bool show_cached_cover(const std::string& url, double scale) {
  const std::string key = cover_key(url);
  auto it = std::find_if(cover_cache.begin(), cover_cache.end(),
                         [&](const decoded_cover& c) { return c.key == key && c.scale == scale; });
  if (it == cover_cache.end()) return false;
  // A file written again since is another cover; one that is gone leaves
  // the picture kept as the best there is.
  const std::string stamp = file_stamp(url.c_str());
  if (!stamp.empty() && stamp != it->stamp) {
    release_cover(*it);
    cover_cache.erase(it);
    return false;
  }
  std::rotate(cover_cache.begin(), it, it + 1);  // the newest again
  publish_cover(cover_cache.front());
  return true;
}

// A fetched cover arrives: shown if its track is still the one shown.
void on_cover_fetched(const std::string& url, std::string&& bytes) {
  if (url != last_art_url) return;
  if (bytes.empty()) return;  // already without a cover since it was asked for
  show_cover_bytes(url, last_art_scale, bytes);
}

void decode_artwork(const char* url) {
  const double scale = std::clamp(art_scale.load(), 1.0, 8.0);
  last_art_scale = scale;
  if (show_cached_cover(url, scale)) return;
  std::string bytes;
  if (std::strncmp(url, "file://", 7) == 0) {
    gchar_ptr filename;
    {
      error_slot error;
      filename.reset(g_filename_from_uri(url, nullptr, error.out()));
    }
    if (!filename || !read_artwork_file(filename.get(), bytes)) bytes.clear();
  } else if (std::strncmp(url, "data:", 5) == 0) {
    if (!read_data_uri(url, bytes)) bytes.clear();
  } else if (fetched_scheme(url)) {
    // Not this track's cover until it has come; the last one is not either.
    clear_artwork();
    fetch_cover(url, on_cover_fetched);
    return;
  }
  show_cover_bytes(url, scale, bytes);
}
}  // namespace

bool read_data_uri(std::string_view url, std::string& bytes) {
  bytes.clear();
  if (url.substr(0, 5) != "data:") return false;
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view header = url.substr(5, comma - 5);
  std::string_view payload = url.substr(comma + 1);
  const bool base64 = header.size() >= 7 &&
                      g_ascii_strncasecmp(header.data() + header.size() - 7, ";base64", 7) == 0;
  // Checked before decoding: base64 takes 4 bytes for 3.
  const size_t most = max_data_uri_bytes;
  if (payload.size() > (base64 ? most / 3 * 4 + 4 : most * 3)) return false;
  std::string unescaped;
  {
    GBytes* raw =
        g_uri_unescape_bytes(payload.data(), static_cast<gssize>(payload.size()), nullptr, nullptr);
    if (raw == nullptr) return false;  // a broken %-escape
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(raw, &size));
    unescaped.assign(data != nullptr ? data : "", size);
    g_bytes_unref(raw);
  }
  if (base64) {
    gsize size = 0;
    guchar* decoded = g_base64_decode(unescaped.c_str(), &size);
    if (decoded == nullptr) return false;
    bytes.assign(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
  } else {
    bytes = std::move(unescaped);
  }
  if (bytes.size() > most ||
      artwork_type(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == nullptr) {
    bytes.clear();
    return false;
  }
  return true;
}

void fix_allocator_threshold() {
  // A decoded full-size cover is freed at once, but glibc raises its mmap
  // threshold after such a free and keeps the next one in the thread's
  // heap, where malloc_trim cannot reach it. A fixed threshold keeps every
  // block of 1 MiB or more in its own mapping, given back on free.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

size_t cached_cover_bytes() {
  size_t total = 0;
  for (const decoded_cover& c : cover_cache) {
    total += c.key.size() + surface_bytes(c.small) + surface_bytes(c.large);
  }
  return total;
}

size_t cached_cover_count() { return cover_cache.size(); }

bool artwork_file_changed(const char* url) {
  return std::strncmp(url, "file://", 7) == 0 && file_stamp(url) != last_art_stamp;
}

void load_artwork(const char* url) {
  last_art_stamp = file_stamp(url);
  decode_artwork(url);
  // And the smaller pieces the decoders left in the free lists.
  malloc_trim(0);
}

void clear_artwork() {
  {
    std::lock_guard<std::mutex> lock(art_mutex);
    if (art_surface == nullptr) return;
    cairo_surface_destroy(art_surface);
    if (art_large_surface != nullptr) cairo_surface_destroy(art_large_surface);
    art_surface = nullptr;
    art_large_surface = nullptr;
    art_height = 0;
    art_width = 0;
    art_large_width = art_large_height = 0;
    ++art_generation;
  }
  wake_frame_loop();
}

void forget_cached_covers() {
  for (decoded_cover& c : cover_cache) release_cover(c);
  cover_cache.clear();
}
