#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/handles.h"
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

  l.gear_x = w - gear_size - 6;
  l.gear_y = 6;

  // A button's slot is 36 px wide around its 28 px icon and 20 px high
  // from 3 px above it, from the whole pixel its corner falls in; the
  // gear's 15 px square from its top left corner; the bar takes clicks
  // 4 px above and below, and on its last pixel.
  constexpr double seek_slack = 4;
  for (int i = 0; i < 3; ++i) {
    l.button_hit[i] = {std::floor(l.button_x[i] - 4), std::floor(l.button_y - 3), 36, 20};
  }
  l.progress_hit = {l.progress_x, l.progress_y - seek_slack, progress_width + 1,
                    progress_height + 2 * seek_slack};
  l.gear_hit = {l.gear_x, l.gear_y, gear_size + 1, gear_size + 1};
  l.marks_cx = l.thumb_x + 0.5 * l.thumb_size;
  l.marks_y = l.thumb_y + l.thumb_size + 0.5 * (h - l.thumb_y - l.thumb_size);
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
void paint_shape(cairo_t* cr, RsvgHandle* shape, double layout_width, double layout_height) {
  if (shape == nullptr || layout_width <= 0 || layout_height <= 0) return;
  double box_width = 372;
  double box_height = 52;
  svg_intrinsic_size(shape, &box_width, &box_height);
  if (!(box_width > 0)) box_width = 372;
  if (!(box_height > 0)) box_height = 52;
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, layout_width, layout_height);
  cairo_clip(cr);
  cairo_scale(cr, layout_width / box_width, layout_height / box_height);
  RsvgRectangle viewport{0, 0, box_width, box_height};
  error_slot error;
  rsvg_handle_render_document(shape, cr, &viewport, error.out());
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

// Device pixels a user-space pixel of cr: the scale of its matrix (and of
// its target, were one given a device scale).
double device_scale(cairo_t* cr) {
  double x = 1, y = 0;
  cairo_user_to_device_distance(cr, &x, &y);
  return std::hypot(x, y);
}

void paint_artwork(cairo_t* cr, const notch_view& view) {
  if (!view.cover) return;
  const notch_layout& l = view.layout;
  const double x = l.thumb_x, y = l.thumb_y, s = l.thumb_size, r = l.thumb_radius;
  // The picture decoded for the larger size wherever the thumbnail would
  // be stretched: a cover is never drawn larger than it was decoded.
  const cover_ref& chosen =
      view.cover_large && s * device_scale(cr) > view.cover.width() + 0.5 ? view.cover_large
                                                                          : view.cover;
  cairo_surface_t* picture = chosen.get();
  const double picture_width = chosen.width(), picture_height = chosen.height();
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

void paint_bars(cairo_t* cr, const notch_view& view) {
  const notch_layout& l = view.layout;
  const double height = view.height / view.scale;
  const double alpha = view.bars_alpha;
  const int64_t now_ms = view.bars_ms;
  if (!(alpha > 0.001)) return;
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
    cairo_set_source_rgba(cr, bars[i].grey, bars[i].grey, bars[i].grey, alpha);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// One line in its font, shortened to max_width, centred on cx by its
// logical width, its baseline at baseline. The last cut of the line is
// kept: the fitting is a function of the text and the scale alone for a
// line's fixed font and width, and shaping every probe again on each frame
// would cost more than the rest of the frame's text together. With it,
// where its ink went the last time it was drawn, so that a paint of a few
// boxes elsewhere need not lay it out.
void show_centred(cairo_t* cr, const char* font, double pixel_size, const std::string& text,
                  int max_width, double cx, double baseline, const text_rendering& rendering,
                  painted_line& cut) {
  if (text.empty()) return;
  const double scale = device_scale(cr);
  const double unit = text_unit(scale, rendering.window_scale);
  const bool same = text == cut.text && scale == cut.scale && rendering == cut.rendering;
  if (same && cut.ink_known && cx == cut.cx && baseline == cut.baseline &&
      !meets_clip(cr, cut.ink_x - 1, cut.ink_y - 1, cut.ink_width + 2, cut.ink_height + 2)) {
    return;
  }
  // Laid out as GTK sets text: in units of the window scale's pixels (device
  // pixels without one) at the font's size times the rest of the scale, so
  // that advances fall on whole units, not on multiples of a fractional
  // scale; then drawn at the window scale.
  cairo_save(cr);
  cairo_scale(cr, 1 / scale, 1 / scale);
  gobject_ptr<PangoLayout> layout(
      make_device_line_layout(cr, font, pixel_size * scale / unit, rendering));
  if (!layout) {
    cairo_restore(cr);
    return;
  }
  cairo_scale(cr, unit, unit);
  const double units = scale / unit;  // layout units a notch pixel
  if (!same) {  // text is never empty here, so the first frame searches
    cut.shown = ellipsize_to_width(layout.get(), text,
                                   static_cast<int>(std::lround(max_width * units)));
    cut.text = text;
    cut.scale = scale;
    cut.rendering = rendering;
  } else {
    pango_layout_set_text(layout.get(), cut.shown.data(), static_cast<int>(cut.shown.size()));
  }
  PangoRectangle ink{}, logical{};
  pango_layout_get_extents(layout.get(), &ink, &logical);
  const double width = static_cast<double>(logical.width) / PANGO_SCALE;
  const double left = cx * units - 0.5 * width;
  const double top =
      baseline * units - static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  cut.ink_known = true;
  cut.cx = cx;
  cut.baseline = baseline;
  cut.ink_x = (left + static_cast<double>(ink.x) / PANGO_SCALE) / units;
  cut.ink_y = (top + static_cast<double>(ink.y) / PANGO_SCALE) / units;
  cut.ink_width = static_cast<double>(ink.width) / PANGO_SCALE / units;
  cut.ink_height = static_cast<double>(ink.height) / PANGO_SCALE / units;
  cairo_move_to(cr, left, top);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

// Where, in the backdrop's rows first..last, the notch's shape is not
// opaque: at most in the columns left of left and from right on, and
// there from row corner_top down (the rounded corners). Found from the
// shape drawn once per size, in device pixels (width x height of them,
// scale a notch pixel), and kept in the memo while the size stays; the
// result is in notch pixels.
backdrop_split split_backdrop(RsvgHandle* shape, int width, int height, int first, int last,
                              double scale, paint_memo& memo) {
  auto& kept = memo.backdrop;
  if (kept.svg == shape && kept.width == width && kept.height == height && kept.first == first &&
      kept.last == last && kept.scale == scale) {
    return kept.result;
  }
  backdrop_split result;
  first = std::max(first, 0);
  last = std::min(last, height - 1);
  surface_ptr coverage(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  if (surface_ok(coverage.get()) && first <= last) {
    {
      cairo_ptr m(cairo_create(coverage.get()));
      cairo_scale(m.get(), scale, scale);
      if (context_ok(m.get())) paint_shape(m.get(), shape, width / scale, height / scale);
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
  kept.svg = shape;
  kept.width = width;
  kept.height = height;
  kept.first = first;
  kept.last = last;
  kept.scale = scale;
  kept.result = result;
  return result;
}

// The backdrop darkens the notch only: drawn atop what is there, it keeps
// every pixel's alpha, so outside the shape (the rounded corners below) the
// window stays transparent, and inside, where the shape is opaque, atop
// does just what over would. Over has the fast path: it is kept wherever
// the shape is opaque, and atop used only in the two boxes of the corners.
void paint_backdrop(cairo_t* cr, const notch_view& view, paint_memo& memo) {
  const notch_layout& l = view.layout;
  const double layout_width = view.width / view.scale;
  const double top = l.backdrop_top, bottom = l.backdrop_top + l.backdrop_height;
  const double scale = device_scale(cr);
  const backdrop_split split = split_backdrop(
      view.icons.shape, view.width, view.height, static_cast<int>(std::floor(top * scale)),
      static_cast<int>(std::ceil(bottom * scale)) - 1, scale, memo);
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

void paint_controls(cairo_t* cr, const notch_view& view) {
  const notch_layout& l = view.layout;
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // A track without a length (a live stream) has no progress to show.
  if (view.length_us > 0 &&
      meets_clip(cr, l.progress_x, l.progress_y, progress_width, progress_height)) {
    cairo_new_path(cr);
    cairo_rectangle(cr, l.progress_x, l.progress_y, progress_width, progress_height);
    cairo_set_source_rgba(cr, 0.35, 0.35, 0.35, 0.9);
    cairo_fill(cr);
    cairo_new_path(cr);
    cairo_rectangle(cr, l.progress_x, l.progress_y,
                    progress_width * progress_ratio(view.position_us, view.length_us),
                    progress_height);
    cairo_set_source_rgba(cr, 0.85, 0.85, 0.85, 1);
    cairo_fill(cr);
  }

  // The middle slot says what a click there does.
  const notch_icons& icons = view.icons;
  RsvgHandle* middle = view.controls == player_controls::playing ? icons.pause : icons.play;
  RsvgHandle* slots[3] = {icons.prev, middle, icons.next};
  for (int i = 0; i < 3; ++i) {
    if (slots[i] != nullptr && meets_clip(cr, l.button_x[i], l.button_y, button_width, icon_height)) {
      paint_icon(cr, slots[i], l.button_x[i], l.button_y, button_width);
    }
  }
}

void paint_expanded(cairo_t* cr, const notch_view& view, paint_memo& memo) {
  const notch_layout& l = view.layout;
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0.95, 0.95, 0.95, 1);
  show_centred(cr, title_font, title_pixels, view.title, 240, l.cx, l.title_y, view.text,
               memo.title);

  cairo_set_source_rgba(cr, 0.75, 0.75, 0.75, 1);
  show_centred(cr, artist_font, artist_pixels, view.artist, 220, l.cx, l.artist_y, view.text,
               memo.artist);

  if (view.controls != player_controls::none) paint_controls(cr, view);

  if (view.icons.settings != nullptr && meets_clip(cr, l.gear_x, l.gear_y, gear_size, gear_size)) {
    paint_icon(cr, view.icons.settings, l.gear_x, l.gear_y, gear_size);
  }
  cairo_restore(cr);
}
}  // namespace

void set_view_size(notch_view& view, int width, int height, double scale) {
  view.width = width;
  view.height = height;
  view.scale = scale > 0 ? scale : 1;
  view.layout = compute_notch_layout(width / view.scale, height / view.scale);
}

cairo_ptr notch_context(cairo_surface_t* target, const notch_view& view) {
  if (!surface_ok(target) || view.width < 1 || view.height < 1) return nullptr;
  // Drawn at the scale, not stretched: text and SVGs stay sharp. The scale
  // is the context's matrix, not the target's device scale, so that the
  // text can be set in device pixels (Pango sees only the matrix).
  cairo_surface_set_device_scale(target, 1, 1);
  cairo_ptr cr(cairo_create(target));
  if (!context_ok(cr.get())) return nullptr;
  cairo_scale(cr.get(), view.scale, view.scale);
  cairo_rectangle(cr.get(), 0, 0, view.width / view.scale, view.height / view.scale);
  cairo_clip(cr.get());
  return cr;
}

namespace {
// With two players or more, a mark for each under the expanded cover (up
// to max_marks), the one shown bright: the scroll's choice made visible.
void paint_player_marks(cairo_t* cr, const notch_view& view) {
  if (!view.expanded || !view.layout.large || view.player_count < 2) return;
  const notch_layout& l = view.layout;
  const int n = std::min(view.player_count, max_marks);
  // The window of marks holds the shown one when there are more players.
  const int first = std::clamp(view.player_index - n + 1, 0, view.player_count - n);
  const double left = l.marks_cx - 0.5 * mark_pitch * (n - 1);
  for (int i = 0; i < n; ++i) {
    const bool shown = first + i == view.player_index;
    cairo_set_source_rgba(cr, 1, 1, 1, shown ? 0.95 : 0.35);
    cairo_new_path(cr);
    cairo_arc(cr, left + mark_pitch * i, l.marks_y, mark_radius, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}
}  // namespace

void paint_notch_base(cairo_t* cr, const notch_view& view, paint_memo& memo) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const double layout_width = view.width / view.scale;
  paint_shape(cr, view.icons.shape, layout_width, view.height / view.scale);
  // The backdrop of the controls sits behind the cover, the bars and the
  // text: on the black notch it dims nothing that is drawn.
  if (view.expanded && view.controls != player_controls::none) {
    const notch_layout& l = view.layout;
    const double top = l.backdrop_top, bottom = l.backdrop_top + l.backdrop_height;
    if (meets_clip(cr, 0, top, layout_width, bottom - top)) paint_backdrop(cr, view, memo);
  }
  paint_artwork(cr, view);
  paint_player_marks(cr, view);
  cairo_restore(cr);
}

void paint_notch_top(cairo_t* cr, const notch_view& view, paint_memo& memo) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  paint_bars(cr, view);
  if (view.expanded) paint_expanded(cr, view, memo);
  cairo_restore(cr);
}

void paint_notch(cairo_t* cr, const notch_view& view, paint_memo& memo, const paint_box* boxes,
                 int count) {
  cairo_save(cr);
  if (count > 0) {
    // Whole device pixels: inside, every layer comes out as in a whole
    // paint; outside, nothing is touched.
    const double s = view.scale;
    for (int i = 0; i < count; ++i) {
      cairo_rectangle(cr, boxes[i].x / s, boxes[i].y / s, boxes[i].width / s,
                      boxes[i].height / s);
    }
    cairo_clip(cr);
  }
  paint_notch_base(cr, view, memo);
  paint_notch_top(cr, view, memo);
  cairo_restore(cr);
}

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

paint_box bars_box(const notch_view& view) {
  const notch_layout& l = view.layout;
  // The capsules are 3 px wide around their centres; a pixel more each side
  // for the antialiased edge.
  const double left = std::floor(l.bar_x[0] - 1.5) - 1;
  const double right = std::ceil(l.bar_x[3] + 1.5) + 1;
  // As high as the bars reach at their tallest, and the edge's pixel.
  const double reach = bar_half_height(M_PI / 2, 0, l.bar_swing) + 1;
  const double height = view.height / view.scale;
  return device_box(left, std::max(0.0, std::floor(l.bar_cy - reach)), right,
                    std::min(height, std::ceil(l.bar_cy + reach)), view.scale);
}

paint_box progress_box(const notch_view& view) {
  const notch_layout& l = view.layout;
  const double left = std::floor(l.progress_x) - 1;
  const double top = std::floor(l.progress_y) - 1;
  return device_box(left, top, left + progress_width + 3, top + progress_height + 3, view.scale);
}

double text_unit(double scale, int window_scale) {
  return window_scale > 1 && scale >= window_scale ? window_scale : 1;
}
