#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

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

namespace {
// Whether the file's first bytes look like a format that gdk-pixbuf renders
// from a drawing, or cannot be read as a regular file's. Such a file is
// refused before gdk_pixbuf_get_file_info, which would parse a drawing
// whole (a 27 MB SVG of rectangles took 4 s and 1 GB) to name its format.
bool refused_by_content(const char* filename) {
  char head[4096];
  gsize length = 0;
  {
    // Non-blocking, and checked again once open: the file may have been
    // swapped for a FIFO since it was looked at.
    const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    ssize_t n = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) n = read(fd, head, sizeof head);
    close(fd);
    if (n < 0) return true;
    length = static_cast<gsize>(n);
  }
  // By content alone: a picture's name says nothing of what it holds.
  gchar_ptr type(
      g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head), length, nullptr));
  gchar_ptr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
  if (!mime) return false;
  bool scalable = false;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr && !scalable; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    if (!gdk_pixbuf_format_is_scalable(format)) continue;
    gchar** types = gdk_pixbuf_format_get_mime_types(format);
    for (gchar** t = types; t != nullptr && *t != nullptr; ++t) {
      if (g_content_type_equals(*t, mime.get())) scalable = true;
    }
    g_strfreev(types);
  }
  g_slist_free(formats);
  return scalable;
}
}  // namespace

bool artwork_file_acceptable(const char* filename) {
  // A FIFO or device would block the tracker or feed it for ever; stat()
  // neither opens nor reads.
  struct stat info {};
  if (stat(filename, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // gdk-pixbuf reads a picture to its end, however much follows it.
  if (info.st_size > max_artwork_bytes) return false;
  if (refused_by_content(filename)) return false;
  // Decoding needs the whole picture in memory before it is scaled down.
  int width = 0;
  int height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(filename, &width, &height);
  if (format == nullptr) return false;
  // Album art is a raster picture; a drawing can cost any time and memory
  // to render, whatever size it declares.
  if (gdk_pixbuf_format_is_scalable(format)) return false;
  return artwork_size_acceptable(width, height);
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
void decode_artwork(const char* url) {
  if (std::strncmp(url, "file://", 7) != 0) return;  // local files only
  gchar_ptr filename;
  {
    error_slot error;
    filename.reset(g_filename_from_uri(url, nullptr, error.out()));
  }
  if (!filename) return;

  if (!artwork_file_acceptable(filename.get())) return;

  gobject_ptr<GdkPixbuf> loaded;
  {
    error_slot error;
    loaded.reset(
        gdk_pixbuf_new_from_file_at_size(filename.get(), thumb_size, thumb_size, error.out()));
  }
  filename.reset();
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

  std::lock_guard<std::mutex> lock(art_mutex);
  if (art_surface != nullptr) cairo_surface_destroy(art_surface);
  art_surface = surface;
  art_width = cairo_image_surface_get_width(surface);
  art_height = cairo_image_surface_get_height(surface);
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
  std::lock_guard<std::mutex> lock(art_mutex);
  if (art_surface == nullptr) return;
  cairo_surface_destroy(art_surface);
  art_surface = nullptr;
  art_height = 0;
  art_width = 0;
}
