// The notch painter and its text and icon helpers: draws a view into any
// cairo context, knowing no window system, no shared state and no locks.
#pragma once

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/handles.h"
#include "core/player_controls.h"

// Where every item of a frame goes, from the layout width and the surface
// height (both in notch pixels), with the boxes a click hits: drawing and
// clicking read the same numbers.
struct notch_rect {
  double x = 0, y = 0, width = 0, height = 0;
  // Half-open: [x, x + width) x [y, y + height).
  bool contains(double px, double py) const {
    return x <= px && px < x + width && y <= py && py < y + height;
  }
};
struct notch_layout {
  double cx = 0;  // horizontal centre
  double k = 0;   // growth factor: 1 collapsed, 3 expanded
  bool large = false;
  double thumb_x = 0, thumb_y = 0, thumb_size = 0, thumb_radius = 0;
  double bar_cy = 0, bar_swing = 0, bar_right = 0;
  double bar_x[4] = {};
  double title_y = 0, artist_y = 0;
  double backdrop_top = 0, backdrop_height = 0;
  double progress_x = 0, progress_y = 0;
  double button_x[3] = {};
  double button_y = 0;
  double gear_x = 0, gear_y = 0;
  // What a click hits: the buttons' slots (wider than their icons), the
  // progress bar with slack above and below, the gear.
  notch_rect button_hit[3];
  notch_rect progress_hit;
  notch_rect gear_hit;
  // The marks of the players, under the expanded cover: centred on marks_cx
  // at marks_y, mark_pitch apart.
  double marks_cx = 0, marks_y = 0;
};
inline constexpr double mark_pitch = 7, mark_radius = 1.5;
inline constexpr int max_marks = 8;
inline constexpr double progress_width = 200, progress_height = 5;  // notch pixels
inline constexpr double button_width = 28, icon_height = 14, gear_size = 14;
notch_layout compute_notch_layout(double layout_width, double surface_height);

// Share of the progress track to fill, within [0, 1]; call only when the
// length is above 0.
double progress_ratio(int64_t position_us, int64_t length_us);

// Half height of a visualizer bar at time t (radians) for a given swing.
double bar_half_height(double t, double phase, double swing);

// The SVGs the notch is drawn with, loaded once at start and kept for the
// run; any may be null (not drawn).
struct notch_icons {
  RsvgHandle* shape = nullptr;
  RsvgHandle* prev = nullptr;
  RsvgHandle* next = nullptr;
  RsvgHandle* pause = nullptr;
  RsvgHandle* play = nullptr;
  RsvgHandle* settings = nullptr;
};

// A cover picture shared with the media tracker, which may replace its own
// reference at any time: a copy holds a reference of its own, so the
// pixels stay while a view draws them.
class cover_ref {
 public:
  cover_ref() = default;
  cover_ref(cairo_surface_t* surface, int width, int height)
      : surface_(surface != nullptr && width > 0 && height > 0 ? cairo_surface_reference(surface)
                                                               : nullptr),
        width_(surface_ != nullptr ? width : 0),
        height_(surface_ != nullptr ? height : 0) {}
  cover_ref(const cover_ref& o) : cover_ref(o.surface_, o.width_, o.height_) {}
  cover_ref(cover_ref&& o) noexcept : surface_(o.surface_), width_(o.width_), height_(o.height_) {
    o.surface_ = nullptr;
    o.width_ = o.height_ = 0;
  }
  cover_ref& operator=(cover_ref o) noexcept {
    std::swap(surface_, o.surface_);
    std::swap(width_, o.width_);
    std::swap(height_, o.height_);
    return *this;
  }
  ~cover_ref() {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  cairo_surface_t* get() const { return surface_; }
  int width() const { return width_; }
  int height() const { return height_; }
  explicit operator bool() const { return surface_ != nullptr; }

 private:
  cairo_surface_t* surface_ = nullptr;
  int width_ = 0, height_ = 0;
};

// How the desktop renders text (XSETTINGS' Xft/*, else the Xft.* resources);
// the defaults leave cairo's own.
struct text_rendering {
  cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
  cairo_hint_style_t hint_style = CAIRO_HINT_STYLE_DEFAULT;
  cairo_subpixel_order_t subpixel = CAIRO_SUBPIXEL_ORDER_DEFAULT;
  // The window system's whole scale (GDK_SCALE, Gdk/WindowScalingFactor):
  // GTK lays text out in its pixels, at the text's DPI, and draws it scaled.
  int window_scale = 1;
  bool operator==(const text_rendering&) const = default;
};

// Device pixels a unit of the text's layout at a scale: the window scale,
// where the scale reaches it (a scale cut down to fit its monitor may
// not), else 1.
double text_unit(double scale, int window_scale);

// Everything one frame of the notch shows, taken once: the painter draws
// from it alone and clicks are tested against its layout.
struct notch_view {
  int width = 0, height = 0;  // device pixels of the surface
  double scale = 1;           // device pixels a notch pixel
  // The notch is grown or growing: the title, the artist, the gear and
  // the controls are drawn. A state, never a size rounded back.
  bool expanded = false;
  std::string title, artist;
  player_controls controls = player_controls::none;
  int64_t length_us = 0, position_us = 0;
  bool can_seek = false;  // the player says so and the track has a length
  // The players on the bus and the place of the one shown (-1: none).
  int player_count = 0, player_index = -1;
  cover_ref cover;        // decoded at 18 notch pixels
  cover_ref cover_large;  // decoded for the expanded notch; may be absent
  double bars_alpha = 0;  // opacity of the bars, 0..1
  int64_t bars_ms = 0;    // the bars' time (monotonic ms)
  notch_icons icons;
  text_rendering text;
  notch_layout layout;  // from width, height and scale: set_view_size
};
// Sets the view's size and scale and the layout that follows from them.
void set_view_size(notch_view& view, int width, int height, double scale);

// What the painter keeps between frames, so that a frame showing the same
// text again lays out no more than it must: its owner is whoever paints
// (one a window), main thread only.
struct painted_line {
  std::string text;
  std::string shown;  // text as fitted to its width
  double scale = 0;   // the device scale it was fitted at
  text_rendering rendering;  // and the rendering
  bool ink_known = false;
  double cx = 0, baseline = 0;  // where it was drawn
  double ink_x = 0, ink_y = 0, ink_width = 0, ink_height = 0;
};
struct backdrop_split {
  double left = 0, right = 0;  // left == right: nowhere wholly opaque
  double corner_top = 0;
};
struct paint_memo {
  painted_line title, artist;
  struct {
    RsvgHandle* svg = nullptr;
    int width = 0, height = 0, first = 0, last = 0;
    double scale = 0;
    backdrop_split result;
  } backdrop;
};

// Device-pixel boxes of a frame to paint again, the rest left as it is.
struct paint_box {
  int x = 0, y = 0, width = 0, height = 0;
};

// A context on target drawing in the view's notch pixels: its matrix
// scaled by the view's scale, clipped to its size. Null on failure.
cairo_ptr notch_context(cairo_surface_t* target, const notch_view& view);
// The frame's two halves, on a context from notch_context: the layers
// under the bars (the clear, the shape, the controls' backdrop, the
// cover), and the bars with everything above them. Within cr's clip only;
// items wholly outside it are not even made.
void paint_notch_base(cairo_t* cr, const notch_view& view, paint_memo& memo);
void paint_notch_top(cairo_t* cr, const notch_view& view, paint_memo& memo);
// A whole frame of the view on cr (from notch_context), or only inside
// count boxes (device pixels) when count is above 0: inside them every
// pixel is as a whole paint makes it.
void paint_notch(cairo_t* cr, const notch_view& view, paint_memo& memo,
                 const paint_box* boxes = nullptr, int count = 0);

// Where the bars are drawn (the columns they can reach) and where the
// progress bar is, in the view's device pixels.
paint_box bars_box(const notch_view& view);
paint_box progress_box(const notch_view& view);

// The fonts of the title and the artist line, sizes in pixels.
inline constexpr const char* title_font = "Sans Bold";
inline constexpr double title_pixels = 11;
inline constexpr const char* artist_font = "Sans";
inline constexpr double artist_pixels = 9;

// A layout for one line of text in a font ("Sans Bold") of pixel_size
// pixels, made on cr so that it measures and draws with cr's font options;
// kerning and ligatures off. Null on failure; the caller unrefs it.
PangoLayout* make_line_layout(cairo_t* cr, const char* family_and_weight, double pixel_size);

// The same on a device-pixel context (no scale in its matrix), with the
// desktop's text rendering set as cr's font options. At the font's size in
// device pixels over the text unit, as GTK sets text: advances fall on
// whole units, not on multiples of a fractional scale.
PangoLayout* make_device_line_layout(cairo_t* cr, const char* family_and_weight,
                                     double device_pixels, const text_rendering& rendering);

// The layout's logical width of text, in pixels; leaves text in the layout.
double logical_width(PangoLayout* layout, const std::string& text);

// The longest prefix of text, cut on a grapheme-cluster boundary, that fits
// in max_width pixels together with "..." (or text itself when it fits with
// the ellipsis), measured in the layout's font. Leaves the result as the
// layout's text, ready to draw.
std::string ellipsize_to_width(PangoLayout* layout, const std::string& text, int max_width);

// Loads an SVG and records its intrinsic size with it, so that no paint
// has to ask librsvg again. Null on failure.
RsvgHandle* load_svg(const char* path);
// The intrinsic size in pixels as librsvg reports it, recorded with the
// handle the first time it is asked for; a size librsvg leaves unset comes
// back as NaN, which every caller's "not above 0" rule turns into its
// default box.
void svg_intrinsic_size(RsvgHandle* handle, double* width, double* height);

// The icon's coverage, stretched to size x 14 pixels, painted in opaque
// white with its top left corner at (x, y).
void paint_icon(cairo_t* cr, RsvgHandle* handle, double x, double y, double size);

// The A8 mask paint_icon applies: (int)size x 14 pixels, each scale x scale
// device pixels (the target's device scale); null when none could be made.
// The caller destroys it.
cairo_surface_t* make_icon_mask(RsvgHandle* handle, double size, double scale = 1);
