#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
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

notch_layout compute_notch_layout(double layout_width, double surface_height) {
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
void paint_shape(cairo_t* cr, double layout_width, double layout_height) {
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

// Where, in the backdrop's rows first..last, the notch's shape is not
// opaque: at most in the columns left of left and from right on, and
// there from row corner_top down (the rounded corners). Found from the
// shape drawn once per size, in device pixels (width x height of them,
// scale a notch pixel), and kept while the size stays; the result is in
// notch pixels.
struct backdrop_split {
  double left = 0, right = 0;  // left == right: nowhere wholly opaque
  double corner_top = 0;
};
backdrop_split split_backdrop(int width, int height, int first, int last, double scale) {
  struct key {
    RsvgHandle* svg;
    int width, height, first, last;
    double scale;
    bool operator==(const key&) const = default;
  };
  static key last_key{};
  static backdrop_split last_result{};
  const key k{notch_svg, width, height, first, last, scale};
  if (k == last_key) return last_result;
  backdrop_split result;
  first = std::max(first, 0);
  last = std::min(last, height - 1);
  surface_ptr coverage(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (surface_ok(coverage.get()) && first <= last) {
    {
      cairo_ptr m(cairo_create(coverage.get()));
      cairo_scale(m.get(), scale, scale);
      if (context_ok(m.get())) paint_shape(m.get(), width / scale, height / scale);
    }
    cairo_surface_flush(coverage.get());
    const unsigned char* data = cairo_image_surface_get_data(coverage.get());
    const int stride = cairo_image_surface_get_stride(coverage.get());
    auto row = [&](int y) { return data + static_cast<ptrdiff_t>(y) * stride; };
    int left = 0, right = width;
    for (int y = first; y <= last && left < right; ++y) {
      while (left < right && row(y)[left] != 255) ++left;
      while (right > left && row(y)[right - 1] != 255) --right;
      for (int x = left; x < right; ++x) {
        if (row(y)[x] != 255) right = x;  // a hole: opaque only up to it
      }
    }
    if (left < right) {
      // The first row not opaque all across.
      int top = first;
      auto opaque_across = [&](int y) {
        for (int x = 0; x < width; ++x) {
          if (row(y)[x] != 255) return false;
        }
        return true;
      };
      while (top <= last && opaque_across(top)) ++top;
      result = {left / scale, right / scale, top / scale};
    }
  }
  last_key = k;
  last_result = result;
  return result;
}

// Device pixels a user-space pixel of cr's target.
double device_scale(cairo_t* cr) {
  double x = 1, y = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &x, &y);
  return x;
}

void paint_controls(cairo_t* cr, const notch_layout& l, double layout_width, double layout_height,
                    int64_t length_us, int64_t position_us) {
  cairo_reset_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // The backdrop darkens the notch only: drawn atop what is there, it
  // keeps every pixel's alpha, so outside the shape (the rounded corners
  // below) the window stays transparent, and inside, where the shape is
  // opaque, atop does just what over would.
  // Over has the fast path: it is kept wherever the shape is opaque, and
  // atop used only in the two boxes of the rounded corners.
  const double top = l.backdrop_top, bottom = l.backdrop_top + l.backdrop_height;
  const double scale = device_scale(cr);
  const backdrop_split split = split_backdrop(
      static_cast<int>(std::lround(layout_width * scale)),
      static_cast<int>(std::lround(layout_height * scale)),
      static_cast<int>(std::floor(top * scale)), static_cast<int>(std::ceil(bottom * scale)) - 1,
      scale);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
  cairo_new_path(cr);
  if (split.left < split.right) {
    const double corners = std::max(top, split.corner_top);
    if (corners > top) cairo_rectangle(cr, 0, top, layout_width, corners - top);
    if (bottom > corners) {
      cairo_rectangle(cr, split.left, corners, split.right - split.left, bottom - corners);
    }
    cairo_fill(cr);
    if (bottom > corners) {
      cairo_rectangle(cr, 0, corners, split.left, bottom - corners);
      cairo_rectangle(cr, split.right, corners, layout_width - split.right, bottom - corners);
    }
  } else {
    cairo_rectangle(cr, 0, top, layout_width, bottom - top);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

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

void paint_expanded(cairo_t* cr, const notch_layout& l, double layout_width,
                    double layout_height) {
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

void paint_notch_frame(cairo_t* cr, double surface_width, double surface_height,
                       double layout_width, double layout_height, int64_t now_ms) {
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

namespace {
// A context on the window of surface_width x surface_height device pixels,
// drawing in notch pixels (ui_scale device pixels each).
cairo_ptr notch_context(Display* dpy, Window window, int surface_width, int surface_height) {
  if (surface_width < 1 || surface_height < 1) return nullptr;
  // The notch's visual is known from its making; a round trip a frame to
  // ask again would cost the server more than the rest of the frame.
  Visual* visual = window == notch_window ? notch_visual : nullptr;
  if (visual == nullptr) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, window, &attributes)) return nullptr;
    visual = attributes.visual;
  }
  surface_ptr surface(
      cairo_xlib_surface_create(dpy, window, visual, surface_width, surface_height));
  if (!surface_ok(surface.get())) return nullptr;
  // Drawn at the scale, not stretched: text and SVGs stay sharp.
  cairo_surface_set_device_scale(surface.get(), ui_scale, ui_scale);
  cairo_ptr cr(cairo_create(surface.get()));  // holds the surface
  if (!context_ok(cr.get())) return nullptr;
  return cr;
}
}  // namespace

void paint_notch(Display* dpy, Window window, int surface_width, int surface_height,
                 int layout_width, int layout_height) {
  cairo_ptr cr = notch_context(dpy, window, surface_width, surface_height);
  if (!cr) return;
  const double s = ui_scale;
  paint_notch_frame(cr.get(), surface_width / s, surface_height / s, layout_width / s,
                    layout_height / s, monotonic_ms());
}

void paint_notch_boxes(Display* dpy, Window window, int width, int height, const paint_box* boxes,
                       int count) {
  cairo_ptr cr = notch_context(dpy, window, width, height);
  if (!cr || count <= 0) return;
  // Whole pixels: inside, the clear and every layer come out as in a whole
  // paint; outside, nothing is touched.
  const double s = ui_scale;
  for (int i = 0; i < count; ++i) {  // device pixels
    cairo_rectangle(cr.get(), boxes[i].x / s, boxes[i].y / s, boxes[i].width / s,
                    boxes[i].height / s);
  }
  cairo_clip(cr.get());
  paint_notch_frame(cr.get(), width / s, height / s, width / s, height / s, monotonic_ms());
}

namespace {
// The device pixels that hold the notch pixels left..right x top..bottom.
paint_box device_box(double left, double top, double right, double bottom, int scale) {
  const int x0 = static_cast<int>(std::floor(left * scale));
  const int y0 = static_cast<int>(std::floor(top * scale));
  const int x1 = static_cast<int>(std::ceil(right * scale));
  const int y1 = static_cast<int>(std::ceil(bottom * scale));
  return {x0, y0, x1 - x0, y1 - y0};
}
}  // namespace

paint_box bars_box(int width, int height, int scale) {
  const notch_layout l = compute_notch_layout(static_cast<double>(width) / scale,
                                              static_cast<double>(height) / scale);
  // The capsules are 3 px wide around their centres; a pixel more each side
  // for the antialiased edge.
  const double left = std::floor(l.bar_x[0] - 1.5) - 1;
  const double right = std::ceil(l.bar_x[3] + 1.5) + 1;
  return device_box(left, 0, right, static_cast<double>(height) / scale, scale);
}

paint_box progress_box(int width, int height, int scale) {
  const notch_layout l = compute_notch_layout(static_cast<double>(width) / scale,
                                              static_cast<double>(height) / scale);
  const double left = std::floor(l.progress_x) - 1;
  const double top = std::floor(l.progress_y) - 1;
  return device_box(left, top, left + 200 + 3, top + 5 + 3, scale);
}
