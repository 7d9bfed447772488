#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/clock.h"
#include "core/handles.h"
#include "core/shared_state.h"
#include "paint/paint.h"

namespace {
struct bar_style {
  double offset;  // pixels left of the right edge
  double phase;   // radians; decimal values, not multiples of pi / 2
  double grey;
};
constexpr bar_style bars[4] = {{18, 0.0, 0.75}, {12, 1.57, 0.85}, {6, 3.14, 0.70}, {0, 4.71, 0.80}};
constexpr double bar_speed = 3.5;  // radians per second
}  // namespace

notch_layout compute_notch_layout(int layout_width, int surface_height) {
  const double w = layout_width;
  const double h = surface_height;
  notch_layout l;
  l.cx = 0.5 * w;
  l.k = h / 30;
  l.large = l.k > 1.5;

  l.thumb_size = l.large ? 18 * l.k * 1.15 : 18 * l.k;
  l.thumb_x = l.large ? 29 : 17;
  l.thumb_y = (h - l.thumb_size) * 0.5;
  l.thumb_radius = std::min(0.5 * l.thumb_size, 4 * l.k);

  l.bar_cy = 0.5 * h;
  l.bar_swing = (0.5 * h - 4) * 0.85;
  l.bar_right = (w - 4) - (l.large ? 32 : 10);
  for (int i = 0; i < 4; ++i) l.bar_x[i] = l.bar_right - bars[i].offset - 1.5;

  l.title_y = 0.22 * h;
  l.artist_y = 0.38 * h;

  l.backdrop_top = std::max(0.38 * h - 4, 0.0);
  l.backdrop_height = (0.72 * h + 20) - (0.38 * h - 4) + 6;
  if (l.backdrop_top + l.backdrop_height > h) l.backdrop_height = h - l.backdrop_top;

  l.progress_x = l.cx - 100;
  l.progress_y = 0.52 * h - 2.5;

  for (int i = 0; i < 3; ++i) l.button_x[i] = (l.cx - 62) + 44 * i + 4;
  l.button_y = 0.72 * h + 3;

  l.gear_x = w - 14 - 6;
  l.gear_y = 6;
  return l;
}

double progress_ratio(int64_t position_us, int64_t length_us) {
  double ratio = static_cast<double>(position_us) / static_cast<double>(length_us);
  if (!(ratio > 0)) return 0;
  return ratio > 1 ? 1 : ratio;
}

double bar_half_height(double t, double phase, double swing) {
  double s = std::sin(t + phase);
  return ((0.5 * s + 0.5) * swing + 3) * 0.5;
}

namespace {
void paint_shape(cairo_t* cr, int layout_width, int layout_height) {
  if (notch_svg == nullptr || layout_width <= 0 || layout_height <= 0) return;
  double box_width = 372;
  double box_height = 52;
  svg_intrinsic_size(notch_svg, &box_width, &box_height);
  if (!(box_width > 0)) box_width = 372;
  if (!(box_height > 0)) box_height = 52;
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, layout_width, layout_height);
  cairo_clip(cr);
  cairo_scale(cr, layout_width / box_width, layout_height / box_height);
  RsvgRectangle viewport{0, 0, box_width, box_height};
  error_slot error;
  rsvg_handle_render_document(notch_svg, cr, &viewport, error.out());
  cairo_restore(cr);
}

void paint_artwork(cairo_t* cr, const notch_layout& l) {
  // Held across the paint: the loader destroys the old surface under it.
  std::lock_guard<std::mutex> lock(art_mutex);
  if (art_surface == nullptr || art_width <= 0 || art_height <= 0) return;
  const double x = l.thumb_x, y = l.thumb_y, s = l.thumb_size, r = l.thumb_radius;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_move_to(cr, x + r, y);
  cairo_line_to(cr, x + s - r, y);
  cairo_arc(cr, x + s - r, y + r, r, 3 * M_PI / 2, 2 * M_PI);
  cairo_line_to(cr, x + s, y + s - r);
  cairo_arc(cr, x + s - r, y + s - r, r, 0, M_PI / 2);
  cairo_line_to(cr, x + r, y + s);
  cairo_arc(cr, x + r, y + s - r, r, M_PI / 2, M_PI);
  cairo_line_to(cr, x, y + r);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, s / art_width, s / art_height);
  cairo_set_source_surface(cr, art_surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void paint_bars(cairo_t* cr, const notch_layout& l, int64_t now_ms) {
  if (!(viz_alpha > 0.001)) return;
  const double t = static_cast<double>(now_ms) / 1000 * bar_speed;
  for (int i = 0; i < 4; ++i) {
    double half = bar_half_height(t, bars[i].phase, l.bar_swing);
    double top = l.bar_cy - half;
    double bottom = l.bar_cy + half;
    double x = l.bar_x[i];
    cairo_new_path(cr);
    cairo_move_to(cr, x - 1.5, top + 1.5);
    cairo_arc(cr, x, top + 1.5, 1.5, M_PI, 2 * M_PI);
    cairo_line_to(cr, x + 1.5, bottom - 1.5);
    cairo_arc(cr, x, bottom - 1.5, 1.5, 0, M_PI);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, bars[i].grey, bars[i].grey, bars[i].grey, viz_alpha);
    cairo_fill(cr);
  }
}

// The last cut of one line: the fitting is a function of the text alone
// for a line's fixed font and width, and shaping every probe again on each
// frame would cost more than the rest of the frame's text together.
struct line_cut {
  std::string text;
  std::string shown;
};
line_cut title_cut;  // main thread only
line_cut artist_cut;

// One line in its font, shortened to max_width, centred on cx by its
// logical width, its baseline at baseline.
void show_centred(cairo_t* cr, const char* font, double pixel_size, const std::string& text,
                  int max_width, double cx, double baseline, line_cut& cut) {
  if (text.empty()) return;
  gobject_ptr<PangoLayout> layout(make_line_layout(cr, font, pixel_size));
  if (!layout) return;
  if (text != cut.text) {  // text is never empty here, so the first frame searches
    cut.shown = ellipsize_to_width(layout.get(), text, max_width);  // leaves it in the layout
    cut.text = text;
  } else {
    pango_layout_set_text(layout.get(), cut.shown.data(), static_cast<int>(cut.shown.size()));
  }
  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double width = static_cast<double>(logical.width) / PANGO_SCALE;
  const double top =
      baseline - static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  cairo_move_to(cr, cx - 0.5 * width, top);
  pango_cairo_show_layout(cr, layout.get());
}

// The notch shape's coverage at one size, as an alpha surface of the
// target's kind (on the X server for a window), and the columns between
// which it covers every pixel of the backdrop's rows: there a plain fill
// does what the mask would, for less. Made again only when the size, the
// shape or the target's kind changes.
struct shape_mask_cache {
  RsvgHandle* svg = nullptr;
  int width = 0, height = 0;
  int first_row = 0, last_row = 0;
  cairo_surface_type_t kind = CAIRO_SURFACE_TYPE_IMAGE;
  cairo_device_t* device = nullptr;
  surface_ptr mask;
  int solid_left = 0, solid_right = 0;  // columns [left, right) wholly inside
};
shape_mask_cache shape_mask;  // main thread only

// Columns [left, right) whose every pixel in rows first..last the A8 mask
// covers fully; left == right when there are none.
std::pair<int, int> solid_columns(cairo_surface_t* a8, int first, int last) {
  cairo_surface_flush(a8);
  const unsigned char* data = cairo_image_surface_get_data(a8);
  const int stride = cairo_image_surface_get_stride(a8);
  const int width = cairo_image_surface_get_width(a8);
  int left = 0, right = width;
  for (int y = first; y <= last && left < right; ++y) {
    const unsigned char* row = data + static_cast<ptrdiff_t>(y) * stride;
    int l = 0;
    while (l < width && row[l] != 255) ++l;
    int r = width;
    while (r > l && row[r - 1] != 255) --r;
    // Holes between l and r would need the mask too: none in a notch, but
    // then nothing is solid.
    for (int x = l; x < r; ++x) {
      if (row[x] != 255) return {0, 0};
    }
    left = std::max(left, l);
    right = std::min(right, r);
  }
  return left < right ? std::pair{left, right} : std::pair{0, 0};
}

const shape_mask_cache* notch_shape_mask(cairo_t* cr, int width, int height, int first_row,
                                         int last_row) {
  cairo_surface_t* target = cairo_get_target(cr);
  shape_mask_cache& c = shape_mask;
  if (c.mask && c.svg == notch_svg && c.width == width && c.height == height &&
      c.first_row == first_row && c.last_row == last_row &&
      c.kind == cairo_surface_get_type(target) && c.device == cairo_surface_get_device(target)) {
    return &c;
  }
  c.mask.reset();
  surface_ptr coverage(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (!surface_ok(coverage.get())) return nullptr;
  {
    cairo_ptr m(cairo_create(coverage.get()));
    if (!context_ok(m.get())) return nullptr;
    paint_shape(m.get(), width, height);
  }
  surface_ptr mask(cairo_surface_create_similar(target, CAIRO_CONTENT_ALPHA, width, height));
  if (!surface_ok(mask.get())) return nullptr;
  {
    cairo_ptr m(cairo_create(mask.get()));
    if (!context_ok(m.get())) return nullptr;
    cairo_set_operator(m.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(m.get(), coverage.get(), 0, 0);
    cairo_paint(m.get());
  }
  c.mask = std::move(mask);
  c.svg = notch_svg;
  c.width = width;
  c.height = height;
  c.first_row = first_row;
  c.last_row = last_row;
  c.kind = cairo_surface_get_type(target);
  c.device = cairo_surface_get_device(target);
  std::tie(c.solid_left, c.solid_right) = solid_columns(coverage.get(), first_row, last_row);
  return &c;
}

void paint_controls(cairo_t* cr, const notch_layout& l, int layout_width, int layout_height,
                    int64_t length_us, int64_t position_us) {
  cairo_reset_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // The backdrop darkens the notch only: outside its shape (the rounded
  // corners below) the window stays transparent.
  const double top = l.backdrop_top;
  const double height = l.backdrop_height;
  cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
  const int first_row = static_cast<int>(std::floor(top));
  const int last_row = std::min(static_cast<int>(std::ceil(top + height)), layout_height) - 1;
  const shape_mask_cache* shape =
      notch_svg != nullptr && first_row <= last_row
          ? notch_shape_mask(cr, layout_width, layout_height, first_row, last_row)
          : nullptr;
  cairo_new_path(cr);
  if (shape == nullptr) {
    cairo_rectangle(cr, 0, top, layout_width, height);
    cairo_fill(cr);
  } else {
    const int left = shape->solid_left, right = shape->solid_right;
    if (left < right) {
      cairo_rectangle(cr, left, top, right - left, height);
      cairo_fill(cr);
    }
    cairo_save(cr);
    if (left < right) {
      cairo_rectangle(cr, 0, top, left, height);
      cairo_rectangle(cr, right, top, layout_width - right, height);
    } else {
      cairo_rectangle(cr, 0, top, layout_width, height);
    }
    cairo_clip(cr);
    cairo_mask_surface(cr, shape->mask.get(), 0, 0);
    cairo_restore(cr);
  }

  cairo_new_path(cr);
  cairo_rectangle(cr, l.progress_x, l.progress_y, 200, 5);
  cairo_set_source_rgba(cr, 0.35, 0.35, 0.35, 0.9);
  cairo_fill(cr);
  if (length_us > 0) {
    cairo_new_path(cr);
    cairo_rectangle(cr, l.progress_x, l.progress_y, 200 * progress_ratio(position_us, length_us),
                    5);
    cairo_set_source_rgba(cr, 0.85, 0.85, 0.85, 1);
    cairo_fill(cr);
  }

  // The middle slot is always pause: controls only show while playing.
  RsvgHandle* slots[3] = {icon_prev, icon_pause, icon_next};
  for (int i = 0; i < 3; ++i) {
    if (slots[i] != nullptr) paint_icon(cr, slots[i], l.button_x[i], l.button_y, 28);
  }
}

void paint_expanded(cairo_t* cr, const notch_layout& l, int layout_width, int layout_height) {
  cairo_restore(cr);
  cairo_save(cr);
  cairo_reset_clip(cr);

  std::string title, artist;
  int64_t length_us = 0, position_us = 0;
  bool playing = false;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    title = media_title;
    artist = media_artist;
    length_us = media_length_us;
    position_us = media_position_us;
    playing = media_status == "Playing";
  }

  cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, 1);
  show_centred(cr, title_font, title_pixels, title, 240, l.cx, l.title_y, title_cut);

  cairo_set_source_rgba(cr, 0.75, 0.75, 0.75, 1);
  show_centred(cr, artist_font, artist_pixels, artist, 220, l.cx, l.artist_y, artist_cut);

  if (playing) paint_controls(cr, l, layout_width, layout_height, length_us, position_us);

  if (icon_settings != nullptr) paint_icon(cr, icon_settings, l.gear_x, l.gear_y, 14);
  cairo_restore(cr);
}
}  // namespace

void paint_notch_frame(cairo_t* cr, int surface_width, int surface_height, int layout_width,
                       int layout_height, int64_t now_ms) {
  (void)surface_width;
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_save(cr);  // the base state

  const notch_layout l = compute_notch_layout(layout_width, surface_height);
  paint_shape(cr, layout_width, layout_height);
  paint_artwork(cr, l);
  paint_bars(cr, l, now_ms);
  if (surface_height > 30) paint_expanded(cr, l, layout_width, layout_height);
}

void release_paint_cache() {
  shape_mask.mask.reset();
  shape_mask.svg = nullptr;
  shape_mask.device = nullptr;
}

void paint_notch(Display* dpy, Window window, int surface_width, int surface_height,
                 int layout_width, int layout_height) {
  if (surface_width < 1 || surface_height < 1) return;
  // The notch's visual is known from its making; a round trip a frame to
  // ask again would cost the server more than the rest of the frame.
  Visual* visual = window == notch_window ? notch_visual : nullptr;
  if (visual == nullptr) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, window, &attributes)) return;
    visual = attributes.visual;
  }
  surface_ptr surface(
      cairo_xlib_surface_create(dpy, window, visual, surface_width, surface_height));
  if (!surface_ok(surface.get())) return;
  cairo_ptr cr(cairo_create(surface.get()));
  if (!context_ok(cr.get())) return;
  paint_notch_frame(cr.get(), surface_width, surface_height, layout_width, layout_height,
                    monotonic_ms());
}
