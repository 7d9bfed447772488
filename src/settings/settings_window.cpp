/*
 * Opens, paints and closes a small fixed-size X dialog, and turns left clicks in it into switching
 * autostart or stopping the program. settings_window carries the state from call to call: opening
 * does nothing unless it is zero, painting and closing do nothing while it is. The layout uses
 * design units of 280 by 110; opening multiplies by the scale, painting hands it to cairo and
 * clicks are divided by it, so the calls for one window need the same scale. The tick follows
 * autostart_enabled, which is loaded before the first paint and set by toggle_autostart before a
 * repaint.
 */
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>

#include <cmath>
#include <string_view>

#include "core/handles.h"
#include "core/shared_state.h"
#include "settings/settings.h"

Window settings_window = 0;
bool settings_open = false;
Atom wm_delete_atom = 0;

namespace {
constexpr int window_width = 280;
constexpr int window_height = 110;
constexpr const char* terminate_label = "Terminate Zuvuv";
constexpr const char* settings_title = "Orvane Zuvuv Settings";
}  // namespace

// The square painted at 18, 38 with side 14, both edges included; moving one means moving the
// other.
bool in_checkbox(int x, int y) { return 18 <= x && x <= 32 && 38 <= y && y <= 52; }

// Measured from the right and bottom edges like the painted button: at 280 by 110 it spans x 144
// to 264 and y 70 to 94.
bool in_terminate_button(int x, int y, int w, int h) {
  return w - 136 <= x && x <= w - 16 && h - 40 <= y && y <= h - 16;
}

// Repaints from the background up, which is how an old tick disappears once enabled is false.
void paint_settings_content(cairo_t* cr, int w, int h, bool enabled) {
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);

  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 12);
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
  cairo_move_to(cr, 14, 22);
  cairo_show_text(cr, "Orvane Zuvuv Settings");

  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, 18, 38, 14, 14);
  cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
  cairo_stroke(cr);

  if (enabled) {
    cairo_move_to(cr, 21, 45);
    cairo_line_to(cr, 25, 49);
    cairo_line_to(cr, 29, 41);
    cairo_set_source_rgb(cr, 0.3, 0.9, 0.3);
    cairo_set_line_width(cr, 2.0);
    cairo_stroke(cr);
  }

  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 11);
  cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
  cairo_move_to(cr, 40, 50);
  cairo_show_text(cr, "Run Zuvuv at startup");

  const double bx = w - 136;
  const double by = h - 40;
  cairo_new_path(cr);
  cairo_rectangle(cr, bx, by, 120, 24);
  cairo_set_source_rgb(cr, 0.35, 0.1, 0.1);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.85, 0.35, 0.35);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);

  cairo_set_source_rgb(cr, 0.98, 0.98, 0.98);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 10.5);
  cairo_text_extents_t extents{};
  cairo_text_extents(cr, terminate_label, &extents);
  // Text is placed by its baseline: with a height of 8 the baseline lies 16 below the button's
  // top, leaving 8 above the letters and 8 below.
  cairo_move_to(cr, bx + (120 - extents.x_advance) / 2, by + (24 + extents.height) / 2);
  cairo_show_text(cr, terminate_label);
}

namespace {
// What a window manager needs to treat it as the small fixed dialog it is:
// tiling ones float a dialog of fixed size instead of tiling it, stacking
// ones keep the centre it asks for.
void set_dialog_hints(Display* display, Window w, int x, int y, int width, int height) {
  XSizeHints* size = XAllocSizeHints();
  if (size != nullptr) {
    size->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
    size->x = x;
    size->y = y;
    // Equal minimum and maximum are what mark the size as fixed.
    size->width = size->min_width = size->max_width = width;
    size->height = size->min_height = size->max_height = height;
    XSetWMNormalHints(display, w, size);
    XFree(size);
  }
  char res_name[] = "orvane-notch";
  char res_class[] = "orvane Zuvuv";
  XClassHint hint{res_name, res_class};
  XSetClassHint(display, w, &hint);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const std::string_view title = settings_title;
  // Format 8 counts bytes, and the terminating null is not part of the property.
  XChangeProperty(display, w, net_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // Xlib takes format 32 data as an array of long, which an Atom matches in size, so one atom can
  // be passed as it is.
  XChangeProperty(display, w, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
}
}  // namespace

void open_settings_window(Display* display, double scale, const screen_area& notch_area) {
  if (display == nullptr || settings_window != 0) return;
  load_autostart_state();

  int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = False;
  attributes.event_mask = ButtonPressMask | ExposureMask | StructureNotifyMask;
  // On the monitor that holds the notch, not across the seam of two.
  const screen_area area = notch_area.width > 0 ? notch_area
                                                : screen_area{0, 0, DisplayWidth(display, screen),
                                                              DisplayHeight(display, screen)};
  // At scale 1.25 the window is 350 by 138, the height being 137.5 rounded away from zero.
  const int width = static_cast<int>(std::lround(window_width * scale));
  const int height = static_cast<int>(std::lround(window_height * scale));
  settings_window =
      XCreateWindow(display, RootWindow(display, screen), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
  XStoreName(display, settings_window, settings_title);
  // The hints go on before the map, because a window manager reads them when it takes the window
  // over.
  set_dialog_hints(display, settings_window, area.x + (area.width - width) / 2,
                   area.y + (area.height - height) / 2, width, height);

  if (wm_delete_atom == 0) wm_delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With this protocol set, closing from the window manager sends a message instead of cutting the
  // program's connection.
  if (wm_delete_atom != 0) XSetWMProtocols(display, settings_window, &wm_delete_atom, 1);

  XMapWindow(display, settings_window);
  XFlush(display);
  settings_open = true;
  paint_settings_window(display, scale);
}

void close_settings_window(Display* display) {
  if (display == nullptr || settings_window == 0) return;
  XDestroyWindow(display, settings_window);
  settings_open = false;
  settings_window = 0;
}

void paint_settings_window(Display* dpy, double ui_scale) {
  if (settings_window == 0) return;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, settings_window, &attributes)) return;
  if (attributes.width < 1 || attributes.height < 1) return;
  surface_ptr surface(cairo_xlib_surface_create(dpy, settings_window, attributes.visual,
                                                attributes.width, attributes.height));
  if (!surface_ok(surface.get())) return;
  // Drawn at the notch's scale, in the window's own pixels times it.
  cairo_surface_set_device_scale(surface.get(), ui_scale, ui_scale);
  cairo_ptr cr(cairo_create(surface.get()));
  if (!context_ok(cr.get())) return;
  // Undoes the scaling done at opening: 138 / 1.25 is 110.4, which rounds back to 110. The size
  // comes from the server, so the button keeps to the corner at another size too.
  paint_settings_content(cr.get(), static_cast<int>(std::lround(attributes.width / ui_scale)),
                         static_cast<int>(std::lround(attributes.height / ui_scale)),
                         autostart_enabled);
}

void handle_settings_click(Display* display, double ui_scale, unsigned button, int x, int y) {
  if (button != 1) return;
  // The hit boxes are in the window's pixels at scale 1.
  x = static_cast<int>(x / ui_scale);
  // Cut down, not rounded: at scale 1.5 a click at 49 becomes 32, still in the checkbox, and one
  // at 50 becomes 33, just outside.
  y = static_cast<int>(y / ui_scale);
  if (in_checkbox(x, y)) {
    toggle_autostart();
    // toggle_autostart sets the flag from whether the entry exists, so this shows the real outcome
    // even when a rename failed.
    paint_settings_window(display, ui_scale);
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, settings_window, &attributes)) return;
  if (in_terminate_button(x, y, static_cast<int>(std::lround(attributes.width / ui_scale)),
                          static_cast<int>(std::lround(attributes.height / ui_scale)))) {
    // Clears the flag and no more: the window is still open when this returns.
    running.exchange(false);
  }
}
