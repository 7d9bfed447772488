// The notch's pixels on the X server: the last frame kept in pixmaps, so
// that a frame where only the bars or the progress move sends no more than
// those, and an Expose is answered with a copy.
#pragma once

#include <X11/Xlib.h>

#include "paint/paint.h"

// A whole frame of view, drawn into the kept pixmaps (grown when a larger
// frame comes) and copied to window; drawn straight on the window when no
// pixmap can be had. Records view as the one shown.
void present_notch(Display* dpy, Window window, const notch_view& view);
// The shown frame brought to view's state inside the boxes only (device
// pixels), from the kept layers under the bars upwards, and only the boxes
// copied to window: inside them every pixel is as a whole paint of view
// makes it. A whole paint when the shown frame is of another size, scale
// or window.
void present_notch_boxes(Display* dpy, Window window, const notch_view& view,
                         const paint_box* boxes, int count);
// The shown frame copied to the window again (an Expose), or the shown
// view painted whole when no pixmap holds it; nothing before any paint.
void restore_notch_frame(Display* dpy, Window window);
// The view the window shows, for the clicks on it; null before the first
// paint and after release_notch_frame.
const notch_view* shown_notch_view();
// Frees the kept pixmaps; before the display they were made on closes.
void release_notch_frame();
