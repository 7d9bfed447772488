#include <cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/handles.h"
#include "core/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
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

int64_t bars_clock_ms() { return animations_on ? monotonic_ms() : 0; }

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

// Whether the box x, y, w x h (user space) meets cr's clip. A paint of a
// few boxes leaves out what lies wholly outside them before making it:
// cairo would drop it too, but only after the work of making it.
bool meets_clip(cairo_t* cr, double x, double y, double w, double h) {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  return x < x2 && x + w > x1 && y < y2 && y + h > y1;
}

// Device pixels a user-space pixel of cr's target.
double device_scale(cairo_t* cr) {
  double x = 1, y = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &x, &y);
  return x;
}

void paint_artwork(cairo_t* cr, const notch_layout& l) {
  // Held across the paint: the loader destroys the old surface under it.
  std::lock_guard<std::mutex> lock(art_mutex);
  if (art_surface == nullptr || art_width <= 0 || art_height <= 0) return;
  const double x = l.thumb_x, y = l.thumb_y, s = l.thumb_size, r = l.thumb_radius;
  // The picture decoded for the larger size wherever the thumbnail would
  // be stretched: a cover is never drawn larger than it was decoded.
  cairo_surface_t* picture = art_surface;
  double picture_width = art_width, picture_height = art_height;
  if (art_large_surface != nullptr && art_large_width > 0 && art_large_height > 0 &&
      s * device_scale(cr) > art_width + 0.5) {
    picture = art_large_surface;
    picture_width = art_large_width;
    picture_height = art_large_height;
  }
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
  const double ds = device_scale(cr);
  if (std::fabs(s * ds - picture_width) < 1 && std::fabs(s * ds - picture_height) < 1) {
    // At its own size: copied pixel for pixel on whole device pixels, as
    // the picture resized straight to it, not resampled once more.
    cairo_translate(cr, std::round(x * ds) / ds, std::round(y * ds) / ds);
    cairo_scale(cr, 1 / ds, 1 / ds);
  } else {
    cairo_translate(cr, x, y);
    cairo_scale(cr, s / picture_width, s / picture_height);
  }
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

void paint_bars(cairo_t* cr, const notch_layout& l, double height, int64_t now_ms) {
  if (!(viz_alpha > 0.001)) return;
  if (!meets_clip(cr, l.bar_x[0] - 2.5, 0, l.bar_x[3] - l.bar_x[0] + 5, height)) return;
  const double t = static_cast<double>(now_ms) / 1000 * bar_speed;
  // The caps are 1.5 px arcs: a coarser flattening draws the same pixels
  // within a shade and halves what each bar sends the X server, 60 times a
  // second.
  cairo_save(cr);
  cairo_set_tolerance(cr, 0.5);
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
  cairo_restore(cr);
}

// The last cut of one line: the fitting is a function of the text alone
// for a line's fixed font and width, and shaping every probe again on each
// frame would cost more than the rest of the frame's text together.
// With it, where its ink went the last time it was drawn, so that a paint
// of a few boxes elsewhere need not lay it out.
struct line_cut {
  std::string text;
  std::string shown;
  bool ink_known = false;
  double cx = 0, baseline = 0;  // where it was drawn
  double ink_x = 0, ink_y = 0, ink_width = 0, ink_height = 0;
};
line_cut title_cut;  // main thread only
line_cut artist_cut;

// One line in its font, shortened to max_width, centred on cx by its
// logical width, its baseline at baseline.
void show_centred(cairo_t* cr, const char* font, double pixel_size, const std::string& text,
                  int max_width, double cx, double baseline, line_cut& cut) {
  if (text.empty()) return;
  if (cut.ink_known && text == cut.text && cx == cut.cx && baseline == cut.baseline &&
      !meets_clip(cr, cut.ink_x - 1, cut.ink_y - 1, cut.ink_width + 2, cut.ink_height + 2)) {
    return;
  }
  gobject_ptr<PangoLayout> layout(make_line_layout(cr, font, pixel_size));
  if (!layout) return;
  if (text != cut.text) {  // text is never empty here, so the first frame searches
    cut.shown = ellipsize_to_width(layout.get(), text, max_width);  // leaves it in the layout
    cut.text = text;
  } else {
    pango_layout_set_text(layout.get(), cut.shown.data(), static_cast<int>(cut.shown.size()));
  }
  PangoRectangle ink{}, logical{};
  pango_layout_get_extents(layout.get(), &ink, &logical);
  const double width = static_cast<double>(logical.width) / PANGO_SCALE;
  const double left = cx - 0.5 * width;
  const double top =
      baseline - static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  cut.ink_known = true;
  cut.cx = cx;
  cut.baseline = baseline;
  cut.ink_x = left + static_cast<double>(ink.x) / PANGO_SCALE;
  cut.ink_y = top + static_cast<double>(ink.y) / PANGO_SCALE;
  cut.ink_width = static_cast<double>(ink.width) / PANGO_SCALE;
  cut.ink_height = static_cast<double>(ink.height) / PANGO_SCALE;
  cairo_move_to(cr, left, top);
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

// The backdrop darkens the notch only: drawn atop what is there, it keeps
// every pixel's alpha, so outside the shape (the rounded corners below) the
// window stays transparent, and inside, where the shape is opaque, atop
// does just what over would. Over has the fast path: it is kept wherever
// the shape is opaque, and atop used only in the two boxes of the corners.
void paint_backdrop(cairo_t* cr, const notch_layout& l, double layout_width, double layout_height) {
  const double top = l.backdrop_top, bottom = l.backdrop_top + l.backdrop_height;
  const double scale = device_scale(cr);
  const backdrop_split split =
      split_backdrop(static_cast<int>(std::lround(layout_width * scale)),
                     static_cast<int>(std::lround(layout_height * scale)),
                     static_cast<int>(std::floor(top * scale)),
                     static_cast<int>(std::ceil(bottom * scale)) - 1, scale);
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
}

void paint_controls(cairo_t* cr, const notch_layout& l, double layout_width, double layout_height,
                    player_controls controls, int64_t length_us, int64_t position_us) {
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const double top = l.backdrop_top, bottom = l.backdrop_top + l.backdrop_height;
  if (meets_clip(cr, 0, top, layout_width, bottom - top)) {
    paint_backdrop(cr, l, layout_width, layout_height);
  }

  if (meets_clip(cr, l.progress_x, l.progress_y, 200, 5)) {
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
  }

  // The middle slot says what a click there does.
  RsvgHandle* middle = controls == player_controls::playing ? icon_pause : icon_play;
  RsvgHandle* slots[3] = {icon_prev, middle, icon_next};
  for (int i = 0; i < 3; ++i) {
    if (slots[i] != nullptr && meets_clip(cr, l.button_x[i], l.button_y, 28, 14)) {
      paint_icon(cr, slots[i], l.button_x[i], l.button_y, 28);
    }
  }
}

void paint_expanded(cairo_t* cr, const notch_layout& l, double layout_width, double layout_height) {
  cairo_save(cr);

  std::string title, artist;
  int64_t length_us = 0, position_us = 0;
  player_controls controls = player_controls::none;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    title = media_title;
    artist = media_artist;
    length_us = media_length_us;
    position_us = media_position_us;
    controls = controls_for(media_status);
  }

  cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, 1);
  show_centred(cr, title_font, title_pixels, title, 240, l.cx, l.title_y, title_cut);

  cairo_set_source_rgba(cr, 0.75, 0.75, 0.75, 1);
  show_centred(cr, artist_font, artist_pixels, artist, 220, l.cx, l.artist_y, artist_cut);

  if (controls != player_controls::none) {
    paint_controls(cr, l, layout_width, layout_height, controls, length_us, position_us);
  }

  if (icon_settings != nullptr && meets_clip(cr, l.gear_x, l.gear_y, 14, 14)) {
    paint_icon(cr, icon_settings, l.gear_x, l.gear_y, 14);
  }
  cairo_restore(cr);
}
}  // namespace

void paint_notch_base(cairo_t* cr, double surface_height, double layout_width,
                      double layout_height) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const notch_layout l = compute_notch_layout(layout_width, surface_height);
  paint_shape(cr, layout_width, layout_height);
  paint_artwork(cr, l);
  cairo_restore(cr);
}

void paint_notch_top(cairo_t* cr, double surface_height, double layout_width, double layout_height,
                     int64_t now_ms) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const notch_layout l = compute_notch_layout(layout_width, surface_height);
  paint_bars(cr, l, surface_height, now_ms);
  if (surface_height > 30) paint_expanded(cr, l, layout_width, layout_height);
  cairo_restore(cr);
}

void paint_notch_frame(cairo_t* cr, double surface_width, double surface_height,
                       double layout_width, double layout_height, int64_t now_ms) {
  (void)surface_width;
  paint_notch_base(cr, surface_height, layout_width, layout_height);
  paint_notch_top(cr, surface_height, layout_width, layout_height, now_ms);
}

namespace {
// The notch's frame kept on the server, so that a frame where only the bars
// or the progress move sends no more than those: `base` holds the layers
// under the bars (the clear, the shape, the cover), `frame` the last frame
// as the window shows it. A moving frame repaints its boxes in `frame`,
// from `base` upwards, and copies only them to the window.
struct kept_frame {
  Display* dpy = nullptr;
  int depth = 0;
  Visual* visual = nullptr;
  int width = 0, height = 0;  // the pixmaps'
  Pixmap base = 0, frame = 0;
  cairo_surface_t* base_surface = nullptr;
  cairo_surface_t* frame_surface = nullptr;
  GC gc = nullptr;
  // What `frame` holds: a whole frame of this size, last shown on window.
  Window window = 0;
  int shown_width = -1, shown_height = -1;
};
kept_frame& kept = *new kept_frame;  // main thread only

void drop_kept() {
  if (kept.base_surface != nullptr) cairo_surface_destroy(kept.base_surface);
  if (kept.frame_surface != nullptr) cairo_surface_destroy(kept.frame_surface);
  if (kept.dpy != nullptr) {
    if (kept.gc != nullptr) XFreeGC(kept.dpy, kept.gc);
    if (kept.base != 0) XFreePixmap(kept.dpy, kept.base);
    if (kept.frame != 0) XFreePixmap(kept.dpy, kept.frame);
  }
  kept = kept_frame{};
}

// The window's visual and depth: the notch's are known from its making, a
// round trip a frame to ask again would cost the server more than the rest.
bool window_format(Display* dpy, Window window, Visual*& visual, int& depth) {
  if (window == notch_window && notch_visual != nullptr && notch_depth > 0) {
    visual = notch_visual;
    depth = notch_depth;
    return true;
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, window, &attributes)) return false;
  visual = attributes.visual;
  depth = attributes.depth;
  return true;
}

// Pixmaps for a frame of width x height in the window's format, grown when
// a larger frame comes; false when there are none.
bool keep_room(Display* dpy, Window window, int width, int height) {
  Visual* visual = nullptr;
  int depth = 0;
  if (!window_format(dpy, window, visual, depth)) return false;
  if (kept.dpy == dpy && kept.visual == visual && kept.depth == depth && kept.width >= width &&
      kept.height >= height && kept.frame_surface != nullptr) {
    return true;
  }
  const int new_width = std::max(width, kept.dpy == dpy ? kept.width : 0);
  const int new_height = std::max(height, kept.dpy == dpy ? kept.height : 0);
  drop_kept();
  const Window root = DefaultRootWindow(dpy);
  kept.dpy = dpy;
  kept.visual = visual;
  kept.depth = depth;
  kept.width = new_width;
  kept.height = new_height;
  kept.base = XCreatePixmap(dpy, root, new_width, new_height, depth);
  kept.frame = XCreatePixmap(dpy, root, new_width, new_height, depth);
  XGCValues values{};
  values.graphics_exposures = False;  // no NoExpose for every copy
  kept.gc = XCreateGC(dpy, kept.frame, GCGraphicsExposures, &values);
  kept.base_surface = cairo_xlib_surface_create(dpy, kept.base, visual, new_width, new_height);
  kept.frame_surface = cairo_xlib_surface_create(dpy, kept.frame, visual, new_width, new_height);
  if (!surface_ok(kept.base_surface) || !surface_ok(kept.frame_surface)) {
    drop_kept();
    return false;
  }
  return true;
}

// A context on a kept pixmap, drawing in notch pixels inside width x
// height device pixels.
cairo_ptr kept_context(cairo_surface_t* surface, int width, int height) {
  cairo_surface_set_device_scale(surface, ui_scale, ui_scale);
  cairo_ptr cr(cairo_create(surface));
  if (!context_ok(cr.get())) return nullptr;
  const double s = ui_scale;
  cairo_rectangle(cr.get(), 0, 0, width / s, height / s);
  cairo_clip(cr.get());
  return cr;
}

// Fills cr's clip with the kept base layers, as a whole paint's first
// layers would leave it.
void copy_base(cairo_t* cr) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, kept.base_surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// A context on the window itself, for when no pixmap could be kept.
cairo_ptr window_context(Display* dpy, Window window, int width, int height) {
  Visual* visual = nullptr;
  int depth = 0;
  if (!window_format(dpy, window, visual, depth)) return nullptr;
  surface_ptr surface(cairo_xlib_surface_create(dpy, window, visual, width, height));
  if (!surface_ok(surface.get())) return nullptr;
  // Drawn at the scale, not stretched: text and SVGs stay sharp.
  cairo_surface_set_device_scale(surface.get(), ui_scale, ui_scale);
  cairo_ptr cr(cairo_create(surface.get()));  // holds the surface
  if (!context_ok(cr.get())) return nullptr;
  return cr;
}
}  // namespace

void paint_notch(Display* dpy, Window window, int surface_width, int surface_height,
                 int layout_width, int layout_height, int64_t now_ms) {
  if (surface_width < 1 || surface_height < 1) return;
  if (now_ms < 0) now_ms = bars_clock_ms();
  const double s = ui_scale;
  const double sh = surface_height / s, lw = layout_width / s, lh = layout_height / s;
  kept.shown_width = kept.shown_height = -1;
  if (!keep_room(dpy, window, surface_width, surface_height)) {
    cairo_ptr cr = window_context(dpy, window, surface_width, surface_height);
    if (cr) paint_notch_frame(cr.get(), surface_width / s, sh, lw, lh, now_ms);
    return;
  }
  {
    cairo_ptr cr = kept_context(kept.base_surface, surface_width, surface_height);
    if (!cr) return;
    paint_notch_base(cr.get(), sh, lw, lh);
  }
  {
    cairo_ptr cr = kept_context(kept.frame_surface, surface_width, surface_height);
    if (!cr) return;
    copy_base(cr.get());
    paint_notch_top(cr.get(), sh, lw, lh, now_ms);
  }
  cairo_surface_flush(kept.frame_surface);
  XCopyArea(dpy, kept.frame, window, kept.gc, 0, 0, surface_width, surface_height, 0, 0);
  kept.window = window;
  kept.shown_width = surface_width;
  kept.shown_height = surface_height;
}

void paint_notch_boxes(Display* dpy, Window window, int width, int height, const paint_box* boxes,
                       int count, int64_t now_ms) {
  if (count <= 0) return;
  if (now_ms < 0) now_ms = bars_clock_ms();
  if (kept.dpy != dpy || kept.window != window || kept.shown_width != width ||
      kept.shown_height != height) {
    // Nothing kept to build on: all of it.
    paint_notch(dpy, window, width, height, width, height, now_ms);
    return;
  }
  cairo_ptr cr = kept_context(kept.frame_surface, width, height);
  if (!cr) return;
  // Whole device pixels: inside, every layer comes out as in a whole
  // paint; outside, nothing is touched.
  const double s = ui_scale;
  for (int i = 0; i < count; ++i) {
    cairo_rectangle(cr.get(), boxes[i].x / s, boxes[i].y / s, boxes[i].width / s,
                    boxes[i].height / s);
  }
  cairo_clip(cr.get());
  // The boxes' base layers, copied on the server as they are.
  std::vector<paint_box> inside;
  for (int i = 0; i < count; ++i) {
    const paint_box b = boxes[i];
    const int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
    const int x1 = std::min(b.x + b.width, width), y1 = std::min(b.y + b.height, height);
    if (x1 > x0 && y1 > y0) inside.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  cairo_surface_flush(kept.frame_surface);
  for (const paint_box& b : inside) {
    XCopyArea(dpy, kept.base, kept.frame, kept.gc, b.x, b.y, b.width, b.height, b.x, b.y);
  }
  cairo_surface_mark_dirty(kept.frame_surface);
  paint_notch_top(cr.get(), height / s, width / s, height / s, now_ms);
  cr.reset();
  cairo_surface_flush(kept.frame_surface);
  for (const paint_box& b : inside) {
    XCopyArea(dpy, kept.frame, window, kept.gc, b.x, b.y, b.width, b.height, b.x, b.y);
  }
}

void show_notch_frame(Display* dpy, Window window, int width, int height) {
  if (kept.dpy == dpy && kept.window == window && kept.shown_width == width &&
      kept.shown_height == height) {
    XCopyArea(dpy, kept.frame, window, kept.gc, 0, 0, width, height, 0, 0);
    return;
  }
  paint_notch(dpy, window, width, height, width, height);
}

void release_notch_frame() { drop_kept(); }

namespace {
// The device pixels that hold the notch pixels left..right x top..bottom.
paint_box device_box(double left, double top, double right, double bottom, double scale) {
  const int x0 = static_cast<int>(std::floor(left * scale));
  const int y0 = static_cast<int>(std::floor(top * scale));
  const int x1 = static_cast<int>(std::ceil(right * scale));
  const int y1 = static_cast<int>(std::ceil(bottom * scale));
  return {x0, y0, x1 - x0, y1 - y0};
}
}  // namespace

paint_box bars_box(int width, int height, double scale) {
  const notch_layout l =
      compute_notch_layout(static_cast<double>(width) / scale, static_cast<double>(height) / scale);
  // The capsules are 3 px wide around their centres; a pixel more each side
  // for the antialiased edge.
  const double left = std::floor(l.bar_x[0] - 1.5) - 1;
  const double right = std::ceil(l.bar_x[3] + 1.5) + 1;
  return device_box(left, 0, right, static_cast<double>(height) / scale, scale);
}

paint_box progress_box(int width, int height, double scale) {
  const notch_layout l =
      compute_notch_layout(static_cast<double>(width) / scale, static_cast<double>(height) / scale);
  const double left = std::floor(l.progress_x) - 1;
  const double top = std::floor(l.progress_y) - 1;
  return device_box(left, top, left + 200 + 3, top + 5 + 3, scale);
}
