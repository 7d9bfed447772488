#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/handles.h"
#include "paint/paint.h"

namespace {
// What every line's layout shares, made once for the program's life on the
// main thread: building a context, its font descriptions and an attribute
// list for each line of each frame cost more than drawing the line.
PangoContext* line_context() {
  static PangoContext* context =
      pango_font_map_create_context(pango_cairo_font_map_get_default());
  return context;
}

const PangoFontDescription* line_font(const char* family_and_weight, double pixel_size) {
  struct entry {
    std::string name;
    double pixel_size;
    PangoFontDescription* font;
  };
  static std::vector<entry> fonts;  // the two of the notch, in practice
  for (const entry& e : fonts) {
    if (e.pixel_size == pixel_size && e.name == family_and_weight) return e.font;
  }
  PangoFontDescription* font = pango_font_description_from_string(family_and_weight);
  // Pixels, as the toy API's font size, not points.
  pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
  fonts.push_back({family_and_weight, pixel_size, font});
  return font;
}

PangoAttrList* line_attributes() {
  // Without kerning and ligatures Latin lines keep the widths and glyphs the
  // notch always drew; shaping that a script needs is not a feature here.
  static PangoAttrList* attributes = [] {
    PangoAttrList* list = pango_attr_list_new();
    pango_attr_list_insert(list, pango_attr_font_features_new("kern 0, liga 0, clig 0"));
    return list;
  }();
  return attributes;
}
}  // namespace

PangoLayout* make_line_layout(cairo_t* cr, const char* family_and_weight, double pixel_size) {
  PangoContext* context = line_context();
  if (context == nullptr) return nullptr;
  // The target's font options and transformation, as pango_cairo_create_layout
  // would take them.
  pango_cairo_update_context(cr, context);
  PangoLayout* layout = pango_layout_new(context);
  if (layout == nullptr) return nullptr;
  pango_layout_set_font_description(layout, line_font(family_and_weight, pixel_size));
  pango_layout_set_attributes(layout, line_attributes());
  pango_layout_set_single_paragraph_mode(layout, TRUE);  // a newline is no line break
  return layout;
}

PangoLayout* make_device_line_layout(cairo_t* cr, const char* family_and_weight,
                                     double device_pixels, const text_rendering& rendering) {
  font_options_ptr options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), rendering.antialias);
  cairo_font_options_set_hint_style(options.get(), rendering.hint_style);
  cairo_font_options_set_subpixel_order(options.get(), rendering.subpixel);
  cairo_set_font_options(cr, options.get());
  return make_line_layout(cr, family_and_weight, device_pixels);
}

double logical_width(PangoLayout* layout, const std::string& text) {
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

namespace {
// Byte offsets where the first clusters of a text end, found only as far as
// a search asks, so that a long title is never scanned whole.
class cluster_ends {
 public:
  explicit cluster_ends(const std::string& text) : text_(text) {}
  // The number of clusters known, at least wanted when the text has them.
  size_t up_to(size_t wanted) {
    while (ends_.size() < wanted && !whole_) scan_further();
    return std::min(ends_.size(), wanted);
  }
  size_t end_of(size_t clusters) const { return ends_[clusters - 1]; }
  bool whole() const { return whole_; }
  // After the whole text: its cluster count.
  size_t count() const { return ends_.size(); }

 private:
  void scan_further() {
    window_ = window_ == 0 ? 64 : window_ * 2;
    // The window's characters and one more: whether a place is a cluster
    // boundary depends on the character after it.
    const char* start = text_.c_str();
    const char* end = start;
    const char* limit = start + text_.size();
    size_t characters = 0;
    while (end < limit && characters < window_ + 1) {
      end = g_utf8_next_char(end);
      ++characters;
    }
    if (end > limit) end = limit;
    whole_ = end == limit;
    std::vector<PangoLogAttr> attrs(characters + 1);
    pango_get_log_attrs(start, static_cast<int>(end - start), -1, pango_language_get_default(),
                        attrs.data(), static_cast<int>(attrs.size()));
    ends_.clear();
    const char* p = start;
    // Boundaries after character 1 .. window (all of them at the end).
    const size_t trusted = whole_ ? characters : characters - 1;
    for (size_t i = 1; i <= trusted; ++i) {
      p = g_utf8_next_char(p);
      if (attrs[i].is_cursor_position || (whole_ && i == characters)) {
        ends_.push_back(static_cast<size_t>(std::min(p, limit) - start));
      }
    }
  }
  const std::string& text_;
  std::vector<size_t> ends_;
  size_t window_ = 0;
  bool whole_ = false;
};
}  // namespace

namespace {
// The layout holds prefix(clusters) + "...": the widths of its glyph
// clusters give each shorter prefix's width, and that of the ellipsis,
// without shaping again. Only a guess: a shorter prefix may be shaped a
// little differently on its own. Returns the longest count in (0, clusters)
// that seems to fit, or 0.
size_t guess_cut(PangoLayout* layout, const cluster_ends& ends, size_t clusters, int max_width) {
  const size_t text_end = ends.end_of(clusters);
  std::vector<std::pair<size_t, int>> widths;  // start byte, width (Pango units)
  int ellipsis = 0;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical{};
    pango_layout_iter_get_cluster_extents(iter, nullptr, &logical);
    const auto index = static_cast<size_t>(pango_layout_iter_get_index(iter));
    if (index >= text_end) {
      ellipsis += logical.width;
    } else {
      widths.emplace_back(index, logical.width);
    }
  } while (pango_layout_iter_next_cluster(iter));
  pango_layout_iter_free(iter);
  std::sort(widths.begin(), widths.end());  // logical order, whatever the direction
  const int64_t limit = static_cast<int64_t>(max_width) * PANGO_SCALE - ellipsis;
  int64_t sum = 0;
  size_t next = 0;
  size_t guess = 0;
  for (size_t k = 1; k < clusters; ++k) {
    while (next < widths.size() && widths[next].first < ends.end_of(k))
      sum += widths[next++].second;
    if (sum > limit) break;
    guess = k;
  }
  return guess;
}
}  // namespace

std::string ellipsize_to_width(PangoLayout* layout, const std::string& text, int max_width) {
  static const std::string ellipsis = "...";
  if (text.empty()) return {};
  cluster_ends ends(text);
  auto shortened = [&](size_t clusters) {
    return text.substr(0, ends.end_of(clusters)) + ellipsis;
  };
  // Assumes, as the search must, that the width of prefix + "..." does not
  // shrink as the prefix grows; without kerning that holds for Latin, and
  // anywhere else it is close enough for a cut.
  auto fits = [&](size_t clusters) {
    return logical_width(layout, shortened(clusters)) <= max_width;
  };
  // Gallop from the start, so that a title of any length costs measurements
  // only of about the length that fits. The notch's lines hold some 30 to
  // 45 characters, so the first probe, 64, usually settles it.
  size_t good = 0;  // longest count known to fit (0: none)
  size_t bad = 0;   // shortest count known not to fit (0: none yet)
  for (size_t probe = 64;; probe *= 2) {
    size_t clusters = ends.up_to(probe);
    if (!fits(clusters)) {
      bad = clusters;
      break;
    }
    good = clusters;
    if (ends.whole() && clusters == ends.count()) {  // the whole text fits
      logical_width(layout, text);                   // and is what is drawn
      return text;
    }
  }
  // A guess from the probe just shaped, then checked: the cut is where one
  // cluster more no longer fits. The second check leaves the likely result
  // in the layout.
  const size_t guess = std::clamp(guess_cut(layout, ends, bad, max_width), good, bad - 1);
  if (guess + 1 < bad) {
    if (fits(guess + 1)) {
      good = guess + 1;
    } else {
      bad = guess + 1;
    }
  }
  if (guess > good) {
    if (fits(guess)) {
      good = guess;
    } else {
      bad = guess;
    }
  }
  // Bisect whatever the guess left open.
  while (bad - good > 1) {
    size_t mid = good + (bad - good) / 2;
    if (fits(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  std::string result = good == 0 ? ellipsis : shortened(good);
  if (std::strcmp(pango_layout_get_text(layout), result.c_str()) != 0)
    logical_width(layout, result);
  return result;
}

namespace {
// The size kept on the handle itself, so that it goes when the handle goes.
struct svg_size {
  double width, height;
};
GQuark svg_size_quark() {
  static const GQuark quark = g_quark_from_static_string("orvane-notch-svg-size");
  return quark;
}
}  // namespace

void svg_intrinsic_size(RsvgHandle* handle, double* width, double* height) {
  auto* size = static_cast<svg_size*>(g_object_get_qdata(G_OBJECT(handle), svg_size_quark()));
  if (size == nullptr) {
    size = g_new(svg_size, 1);
    size->width = NAN;
    size->height = NAN;
    rsvg_handle_get_intrinsic_size_in_pixels(handle, &size->width, &size->height);
    g_object_set_qdata_full(G_OBJECT(handle), svg_size_quark(), size, g_free);
  }
  *width = size->width;
  *height = size->height;
}

namespace {
constexpr off_t max_svg_bytes = 8 << 20;

// The whole of a regular file, read without GIO: a GFile for a path loads
// the GVfs module, which waits for the session bus, on the main thread.
bool read_svg_bytes(const char* path, std::string& bytes) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_svg_bytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    ok = !bytes.empty();
  }
  close(fd);
  return ok;
}
}  // namespace

RsvgHandle* load_svg(const char* path) {
  std::string bytes;
  if (!read_svg_bytes(path, bytes)) return nullptr;
  error_slot error;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()),
                                                 bytes.size(), error.out());
  if (handle == nullptr) return nullptr;
  double width = 0, height = 0;
  svg_intrinsic_size(handle, &width, &height);
  return handle;
}

cairo_surface_t* make_icon_mask(RsvgHandle* handle, double size, double scale) {
  if (!(size > 0)) return nullptr;
  double box_width = 24;
  double box_height = 24;
  svg_intrinsic_size(handle, &box_width, &box_height);
  if (!(box_width > 0) || !(box_height > 0)) {
    box_width = 24;
    box_height = 24;
  }
  // At the target's scale, so that the icon is drawn, not stretched.
  surface_ptr mask(cairo_image_surface_create(
      CAIRO_FORMAT_A8, static_cast<int>(size * scale), static_cast<int>(14 * scale)));
  if (!surface_ok(mask.get())) return nullptr;
  cairo_surface_set_device_scale(mask.get(), scale, scale);
  cairo_ptr cr(cairo_create(mask.get()));
  if (!context_ok(cr.get())) return nullptr;
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr.get());
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_scale(cr.get(), size / box_width, 14 / box_height);
  RsvgRectangle viewport{0, 0, box_width, box_height};
  error_slot error;
  rsvg_handle_render_document(handle, cr.get(), &viewport, error.out());
  cr.reset();
  cairo_surface_flush(mask.get());
  return mask.release();
}

void paint_icon(cairo_t* cr, RsvgHandle* handle, double x, double y, double size) {
  // Device pixels a user pixel of cr, its matrix's and its target's.
  double scale = 1, unused = 0;
  cairo_user_to_device_distance(cr, &scale, &unused);
  surface_ptr mask(make_icon_mask(handle, size, scale));
  if (!mask) return;
  cairo_save(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_mask_surface(cr, mask.get(), x, y);
  cairo_restore(cr);
}
