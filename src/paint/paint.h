// The notch painter and its text and icon helpers. Draws into any cairo
// context; only paint_notch knows about X.
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <string>

// Where every item of a frame goes, from the layout width and the surface
// height (both in pixels).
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
};
notch_layout compute_notch_layout(double layout_width, double surface_height);

// Share of the progress track to fill, within [0, 1]; call only when the
// length is above 0.
double progress_ratio(int64_t position_us, int64_t length_us);

// The bars' time: monotonic ms, or always 0 (bars standing still) while
// the desktop has animations off.
int64_t bars_clock_ms();

// Half height of a visualizer bar at time t (radians) for a given swing.
double bar_half_height(double t, double phase, double swing);

// A whole frame, sizes in device pixels, drawn at ui_scale with the bars at
// now_ms (monotonic; -1: bars_clock_ms()). It is drawn into two pixmaps kept on the
// server (the layers under the bars, and the whole frame) and copied to
// the window, so that later frames can be painted in part.
void paint_notch(Display* dpy, Window window, int surface_width, int surface_height,
                 int layout_width, int layout_height, int64_t now_ms = -1);

// Device-pixel boxes of a frame to paint again, the rest left as it is.
struct paint_box {
  int x = 0, y = 0, width = 0, height = 0;
};
// The same frame as paint_notch, repainted only inside the boxes, from the
// kept layers under the bars upwards, and only the boxes copied to the
// window: inside them every pixel is as a whole paint makes it. A whole
// paint when the last one was of another size or window.
void paint_notch_boxes(Display* dpy, Window window, int width, int height, const paint_box* boxes,
                       int count, int64_t now_ms = -1);
// The kept frame copied to the window again (an Expose), or a whole paint
// when none of that size is kept.
void show_notch_frame(Display* dpy, Window window, int width, int height);
// Frees the kept pixmaps; before the display they were made on closes.
void release_notch_frame();
// Where the bars are drawn (the columns they can reach) and where the
// progress bar is, for a notch of width x height device pixels at scale.
paint_box bars_box(int width, int height, double scale);
paint_box progress_box(int width, int height, double scale);

// Everything after the surface is made: draws one frame onto cr from the
// shared state, with the bars at time now_ms (monotonic). Sizes in notch
// pixels, cr's user space; cr's target may have a device scale (HiDPI).
// Within cr's clip only; items wholly outside it are not even made.
void paint_notch_frame(cairo_t* cr, double surface_width, double surface_height,
                       double layout_width, double layout_height, int64_t now_ms);
// The frame's two halves: the layers under the bars (the clear, the shape,
// the cover), and the bars with everything above them.
void paint_notch_base(cairo_t* cr, double surface_height, double layout_width,
                      double layout_height);
void paint_notch_top(cairo_t* cr, double surface_height, double layout_width, double layout_height,
                     int64_t now_ms);

// The fonts of the title and the artist line, sizes in pixels.
inline constexpr const char* title_font = "Sans Bold";
inline constexpr double title_pixels = 11;
inline constexpr const char* artist_font = "Sans";
inline constexpr double artist_pixels = 9;

// A layout for one line of text in a font ("Sans Bold") of pixel_size
// pixels, made on cr so that it measures and draws with cr's font options;
// kerning and ligatures off. Null on failure; the caller unrefs it.
PangoLayout* make_line_layout(cairo_t* cr, const char* family_and_weight, double pixel_size);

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
