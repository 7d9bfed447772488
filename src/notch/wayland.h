// The notch as a native Wayland layer surface, where the compositor offers
// wlr-layer-shell (sway, KWin, wayfire); the X11 overlay everywhere else.
#pragma once

#include <string>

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
