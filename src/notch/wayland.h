// The notch as a native Wayland layer surface, where the compositor offers
// wlr-layer-shell (sway, KWin, wayfire); the X11 overlay everywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "paint/paint.h"

// Which window system the notch runs on.
enum class window_system { x11, wayland };
struct window_system_choice {
  window_system system = window_system::x11;
  std::string error;  // set: the one asked for cannot be used
};
// ORVANE_BACKEND ("x11" or "wayland", as toolkits take GDK_BACKEND) picks
// one; without it Wayland where WAYLAND_DISPLAY names a compositor that
// offers layer-shell, else X11. compositor_has_layer_shell is asked only
// when the answer depends on it.
window_system_choice choose_window_system(const char* backend, const char* wayland_display,
                                          bool (*compositor_has_layer_shell)());

// Device pixels a surface pixel: the compositor's preferred fractional
// scale (in 120ths) once it has said one, else the outputs' whole scale.
double surface_scale(uint32_t preferred120, int output_scale);
// A length of surface pixels in device pixels, as fractional-scale-v1
// rounds it (half away from zero).
int device_extent(int surface_pixels, double scale);

// The input region of a notch drawn at x .. x + width, 0 .. height of an
// ARGB32 image (device pixels) at the scale: per row of surface pixels,
// from the leftmost to the rightmost pixel at least half covered in any of
// the device rows it holds; rows alike are one box. In surface pixels.
std::vector<paint_box> shape_region(const unsigned char* argb, int stride, int x, int width,
                                    int height, double scale);

// Where two pictures of the same box differ, as boxes to damage: each row's
// runs of changed pixels (a run goes on over one unchanged pixel), and a
// run as one box with the same run of the rows below it. before and after
// hold box.width x box.height pixels, row after row; the boxes are placed
// at the box's x and y.
std::vector<paint_box> changed_boxes(const std::vector<uint32_t>& before,
                                     const std::vector<uint32_t>& after, const paint_box& box);

// Connects to the compositor of WAYLAND_DISPLAY and tells whether it
// offers zwlr_layer_shell_v1; the connection is kept for the notch.
bool wayland_offers_layer_shell();
// Lets that connection go, when the notch runs on X11 after all.
void wayland_disconnect();

// The gear on Wayland: opens the settings window as an xdg_toplevel, or
// closes it when open.
void wayland_toggle_settings();

// The notch on Wayland: the layer surface, its frames and its pointer,
// with the same tracker, audio monitor, frame logic and painter as on X11.
// start_workers is called once the surface can be made. Returns the exit
// status.
int run_wayland_notch(void (*start_workers)());
