#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "core/handles.h"
#include "core/shared_state.h"
#include "media/media.h"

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
      {"png", 0, "\x89PNG\r\n\x1a\n", 8}, {"jpeg", 0, "\xff\xd8\xff", 3},
      {"gif", 0, "GIF87a", 6},               {"gif", 0, "GIF89a", 6},
      {"bmp", 0, "BM", 2},                   {"tiff", 0, "II*\0", 4},
      {"tiff", 0, "MM\0*", 4},               {"webp", 8, "WEBP", 4},
  };
  for (const signature& s : signatures) {
    if (size < s.offset + s.length || std::memcmp(data + s.offset, s.bytes, s.length) != 0) continue;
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

art_fit fit_artwork(int width, int height) {
  art_fit f{};
  f.scale =
      std::min(static_cast<double>(thumb_size) / height, static_cast<double>(thumb_size) / width);
  f.width = static_cast<int>(width * f.scale);
  f.height = static_cast<int>(height * f.scale);
  f.x = (thumb_size - f.width) / 2;
  f.y = (thumb_size - f.height) / 2;
  return f;
}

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

namespace {
// Decides, once the decoder knows the picture's size, whether to go on and
// at what size: 18 x 18 at most, the aspect kept, as
// gdk_pixbuf_new_from_file_at_size would.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
  if (!artwork_size_acceptable(width, height)) {
    // Decoding needs the whole picture in memory before it is scaled down:
    // a size of 0 tells the decoder to stop before it allocates.
    *static_cast<bool*>(refused) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  int w = thumb_size;
  int h = thumb_size;
  if (static_cast<double>(height) * thumb_size > static_cast<double>(width) * thumb_size) {
    w = static_cast<int>(0.5 + static_cast<double>(width) * thumb_size / height);
  } else {
    h = static_cast<int>(0.5 + static_cast<double>(height) * thumb_size / width);
  }
  gdk_pixbuf_loader_set_size(loader, std::max(w, 1), std::max(h, 1));
}

// The picture in bytes, decoded by the loader for its type at the
// thumbnail's size; null when it is not one or is refused.
GdkPixbuf* decode_at_thumb_size(const std::string& bytes) {
  const char* type =
      artwork_type(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (type == nullptr) return nullptr;
  gobject_ptr<GdkPixbufLoader> loader;
  {
    error_slot error;
    loader.reset(gdk_pixbuf_loader_new_with_type(type, error.out()));
  }
  if (!loader) return nullptr;  // no decoder for it here
  bool refused = false;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &refused);
  constexpr size_t chunk = 64 << 10;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok && !refused; at += chunk) {
    error_slot error;
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()) + at,
                                 std::min(chunk, bytes.size() - at), error.out());
  }
  {
    error_slot error;
    // Closed in any case, so the decoder frees what it holds.
    if (!gdk_pixbuf_loader_close(loader.get(), error.out())) ok = false;
  }
  if (!ok || refused) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

void decode_artwork(const char* url) {
  if (std::strncmp(url, "file://", 7) != 0) return;  // local files only
  gchar_ptr filename;
  {
    error_slot error;
    filename.reset(g_filename_from_uri(url, nullptr, error.out()));
  }
  if (!filename) return;

  gobject_ptr<GdkPixbuf> loaded;
  {
    std::string bytes;
    if (!read_artwork_file(filename.get(), bytes)) return;
    filename.reset();
    loaded.reset(decode_at_thumb_size(bytes));
  }
  if (!loaded) return;

  gobject_ptr<GdkPixbuf> canvas(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, thumb_size, thumb_size));
  if (!canvas) return;
  gdk_pixbuf_fill(canvas.get(), 0);

  const art_fit f =
      fit_artwork(gdk_pixbuf_get_width(loaded.get()), gdk_pixbuf_get_height(loaded.get()));
  if (f.width > 0 && f.height > 0) {
    gdk_pixbuf_scale(loaded.get(), canvas.get(), f.x, f.y, f.width, f.height, f.x, f.y, f.scale,
                     f.scale, GDK_INTERP_BILINEAR);
  }
  loaded.reset();

  cairo_surface_t* surface = pixbuf_to_surface(canvas.get());
  canvas.reset();
  if (surface == nullptr) return;

  {
    std::lock_guard<std::mutex> lock(art_mutex);
    if (art_surface != nullptr) cairo_surface_destroy(art_surface);
    art_surface = surface;
    art_width = cairo_image_surface_get_width(surface);
    art_height = cairo_image_surface_get_height(surface);
    ++art_generation;
  }
  wake_frame_loop();
}
}  // namespace

void load_artwork(const char* url) {
  // A decoded full-size cover is freed at once, but glibc raises its mmap
  // threshold after such a free and keeps the next one in the thread's
  // heap, where malloc_trim cannot reach it. A fixed threshold keeps every
  // block of 1 MiB or more in its own mapping, given back on free.
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
  decode_artwork(url);
  // And the smaller pieces the decoders left in the free lists.
  malloc_trim(0);
}

void clear_artwork() {
  {
    std::lock_guard<std::mutex> lock(art_mutex);
    if (art_surface == nullptr) return;
    cairo_surface_destroy(art_surface);
    art_surface = nullptr;
    art_height = 0;
    art_width = 0;
    ++art_generation;
  }
  wake_frame_loop();
}
