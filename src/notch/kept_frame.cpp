#include "notch/kept_frame.h"

#include <cairo-xlib.h>

#include <algorithm>
#include <vector>

#include "core/handles.h"
#include "core/log.h"
#include "notch/main_state.h"

namespace {
// `base` holds the layers under the bars (the clear, the shape, the
// cover), `frame` the last frame as the window shows it. A moving frame
// repaints its boxes in `frame`, from `base` upwards, and copies only
// them to the window.
struct kept_frame {
  Display* dpy = nullptr;
  int depth = 0;
  Visual* visual = nullptr;
  int width = 0, height = 0;  // the pixmaps'
  Pixmap base = 0, frame = 0;
  cairo_surface_t* base_surface = nullptr;
  cairo_surface_t* frame_surface = nullptr;
  GC gc = nullptr;
  // What the window shows: `frame` holds a whole paint of `view` when
  // in_pixmaps, else it was drawn straight on the window.
  Window window = 0;
  bool shown = false;
  bool in_pixmaps = false;
  notch_view view;
  paint_memo memo;
};
kept_frame& kept = *new kept_frame;  // main thread only

void drop_pixmaps() {
  if (kept.base_surface != nullptr) cairo_surface_destroy(kept.base_surface);
  if (kept.frame_surface != nullptr) cairo_surface_destroy(kept.frame_surface);
  if (kept.dpy != nullptr) {
    if (kept.gc != nullptr) XFreeGC(kept.dpy, kept.gc);
    if (kept.base != 0) XFreePixmap(kept.dpy, kept.base);
    if (kept.frame != 0) XFreePixmap(kept.dpy, kept.frame);
  }
  kept.base_surface = kept.frame_surface = nullptr;
  kept.gc = nullptr;
  kept.base = kept.frame = 0;
  kept.dpy = nullptr;
  kept.visual = nullptr;
  kept.depth = kept.width = kept.height = 0;
  kept.in_pixmaps = false;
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
  drop_pixmaps();
  const Window root = DefaultRootWindow(dpy);
  const unsigned long errors_before = x_error_count;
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
  // Pixmaps are made only when the frame grows: the one round trip here
  // tells whether the server had the memory (a BadAlloc would otherwise
  // leave cairo drawing into ids that do not exist).
  XSync(dpy, False);
  if (x_error_count != errors_before) {
    debug_log("no pixmaps of %dx%d for the notch's frame: drawn on the window", new_width,
              new_height);
    drop_pixmaps();
    return false;
  }
  kept.base_surface = cairo_xlib_surface_create(dpy, kept.base, visual, new_width, new_height);
  kept.frame_surface = cairo_xlib_surface_create(dpy, kept.frame, visual, new_width, new_height);
  if (!surface_ok(kept.base_surface) || !surface_ok(kept.frame_surface)) {
    drop_pixmaps();
    return false;
  }
  return true;
}

// Fills cr's clip with the kept base layers, as a whole paint's first
// layers would leave it.
void copy_base(cairo_t* cr) {
  cairo_save(cr);
  cairo_identity_matrix(cr);  // pixel for pixel
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, kept.base_surface, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// The view painted straight on the window, for when no pixmap could be kept.
void paint_on_window(Display* dpy, Window window, const notch_view& view) {
  Visual* visual = nullptr;
  int depth = 0;
  if (!window_format(dpy, window, visual, depth)) return;
  surface_ptr surface(cairo_xlib_surface_create(dpy, window, visual, view.width, view.height));
  cairo_ptr cr = notch_context(surface.get(), view);
  if (cr) paint_notch(cr.get(), view, kept.memo);
}

void record(Window window, const notch_view& view, bool in_pixmaps) {
  kept.window = window;
  kept.view = view;
  kept.shown = true;
  kept.in_pixmaps = in_pixmaps;
}
}  // namespace

void present_notch(Display* dpy, Window window, const notch_view& view) {
  if (view.width < 1 || view.height < 1) return;
  kept.shown = false;
  if (!keep_room(dpy, window, view.width, view.height)) {
    paint_on_window(dpy, window, view);
    record(window, view, false);
    return;
  }
  {
    cairo_ptr cr = notch_context(kept.base_surface, view);
    if (!cr) return;
    paint_notch_base(cr.get(), view, kept.memo);
  }
  {
    cairo_ptr cr = notch_context(kept.frame_surface, view);
    if (!cr) return;
    copy_base(cr.get());
    paint_notch_top(cr.get(), view, kept.memo);
  }
  cairo_surface_flush(kept.frame_surface);
  XCopyArea(dpy, kept.frame, window, kept.gc, 0, 0, view.width, view.height, 0, 0);
  record(window, view, true);
}

void present_notch_boxes(Display* dpy, Window window, const notch_view& view,
                         const paint_box* boxes, int count) {
  if (count <= 0) return;
  if (!kept.shown || !kept.in_pixmaps || kept.dpy != dpy || kept.window != window ||
      kept.view.width != view.width || kept.view.height != view.height ||
      kept.view.scale != view.scale) {
    present_notch(dpy, window, view);  // nothing kept to build on: all of it
    return;
  }
  cairo_ptr cr = notch_context(kept.frame_surface, view);
  if (!cr) return;
  const double s = view.scale;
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
    const int x1 = std::min(b.x + b.width, view.width), y1 = std::min(b.y + b.height, view.height);
    if (x1 > x0 && y1 > y0) inside.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  cairo_surface_flush(kept.frame_surface);
  for (const paint_box& b : inside) {
    XCopyArea(dpy, kept.base, kept.frame, kept.gc, b.x, b.y, b.width, b.height, b.x, b.y);
  }
  cairo_surface_mark_dirty(kept.frame_surface);
  paint_notch_top(cr.get(), view, kept.memo);
  cr.reset();
  cairo_surface_flush(kept.frame_surface);
  for (const paint_box& b : inside) {
    XCopyArea(dpy, kept.frame, window, kept.gc, b.x, b.y, b.width, b.height, b.x, b.y);
  }
  // The frame now holds view's pixels wherever they differ from the last.
  kept.view = view;
}

void restore_notch_frame(Display* dpy, Window window) {
  if (!kept.shown || kept.window != window) return;
  if (kept.in_pixmaps && kept.dpy == dpy) {
    XCopyArea(dpy, kept.frame, window, kept.gc, 0, 0, kept.view.width, kept.view.height, 0, 0);
    return;
  }
  const notch_view view = kept.view;
  present_notch(dpy, window, view);
}

const notch_view* shown_notch_view() { return kept.shown ? &kept.view : nullptr; }

void release_notch_frame() {
  drop_pixmaps();
  kept.shown = false;
  kept.window = 0;
  kept.view = notch_view{};
  kept.memo = paint_memo{};
}
