#include <X11/extensions/Xrandr.h>

#include <X11/Xatom.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/shared_state.h"
#include "media/media.h"
#include "notch/notch.h"

int centred_x(int screen_width, int width) { return (screen_width - width) / 2; }

notch_place place_notch(const screen_area& area, int screen_width, int screen_height, int width,
                        int height) {
  notch_place p{area.x + centred_x(area.width, width), area.y};
  // A monitor too small for the notch: keep it whole on the screen, so that
  // the gear and the buttons can be reached.
  if (width > area.width && screen_width > 0) {
    p.x = std::max(0, std::min(p.x, screen_width - width));
  }
  if (height > area.height && screen_height > 0) {
    p.y = std::max(0, std::min(p.y, screen_height - height));
  }
  return p;
}

screen_area intersect_areas(const screen_area& a, const screen_area& b) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

screen_area pick_notch_area(const std::vector<monitor_info>& monitors, const screen_area& screen) {
  const monitor_info* chosen = monitors.empty() ? nullptr : &monitors.front();
  for (const monitor_info& m : monitors) {
    if (m.primary) {
      chosen = &m;
      break;
    }
  }
  if (chosen == nullptr) return screen;
  // RandR keeps a monitor that a shrunken screen no longer holds: only the
  // part on the screen can be seen and reached.
  screen_area visible = intersect_areas(chosen->area, screen);
  return visible.width > 0 ? visible : screen;
}

void read_notch_area() {
  const int screen = DefaultScreen(display);
  const screen_area whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  std::vector<monitor_info> monitors;
  if (randr_event_base >= 0) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
    for (int i = 0; list != nullptr && i < count; ++i) {
      monitors.push_back(
          {{list[i].x, list[i].y, list[i].width, list[i].height}, list[i].primary != 0});
    }
    if (list != nullptr) XRRFreeMonitors(list);
  }
  notch_area = pick_notch_area(monitors, whole);
  read_work_area();  // for this monitor
}

void select_screen_changes() {
  Window root = DefaultRootWindow(display);
  int error_base = 0;
  if (XRRQueryExtension(display, &randr_event_base, &error_base)) {
    // The primary monitor can change without the screen's size.
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    randr_event_base = -1;
  }
  // Substructure too: other clients' top-level windows, for lock screens;
  // properties for RESOURCE_MANAGER (Xft.dpi).
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
}

int scale_for(const char* gdk_scale, const char* xft_dpi) {
  if (gdk_scale != nullptr && *gdk_scale != '\0') {
    char* end = nullptr;
    errno = 0;
    const long scale = std::strtol(gdk_scale, &end, 10);
    if (errno == 0 && *end == '\0' && scale > 0) {
      return static_cast<int>(std::min<long>(scale, max_ui_scale));
    }
  }
  if (xft_dpi != nullptr && *xft_dpi != '\0') {
    char* end = nullptr;
    const double dpi = std::strtod(xft_dpi, &end);
    if (end != xft_dpi && *end == '\0' && std::isfinite(dpi) && dpi > 0) {
      const double scale = std::round(dpi / 96);  // halves away from zero
      return static_cast<int>(std::clamp(scale, 1.0, static_cast<double>(max_ui_scale)));
    }
  }
  return 1;
}

namespace {
// Xft.dpi as the root's RESOURCE_MANAGER holds it now (xrdb writes there),
// or empty.
std::string xft_dpi() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 1 << 20,
                         False, XA_STRING, &type, &format, &count, &after, &data) != Success) {
    return value;
  }
  if (data != nullptr && type == XA_STRING && format == 8) {
    static const bool initialised = (XrmInitialize(), true);
    (void)initialised;
    const std::string text(reinterpret_cast<const char*>(data), count);
    XrmDatabase db = XrmGetStringDatabase(text.c_str());
    char* kind = nullptr;
    XrmValue found{};
    if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &kind, &found) &&
        found.addr != nullptr) {
      value.assign(found.addr, strnlen(found.addr, found.size));
    }
    if (db != nullptr) XrmDestroyDatabase(db);
  }
  if (data != nullptr) XFree(data);
  // Trailing blanks, as xrdb may leave them.
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}
}  // namespace

bool read_ui_scale() {
  const std::string dpi = xft_dpi();
  const int scale = scale_for(std::getenv("GDK_SCALE"), dpi.c_str());
  if (scale == ui_scale) return false;
  ui_scale = scale;
  // The covers are decoded for the scale they are drawn at.
  art_scale.store(scale);
  media_read_wanted.store(true);
  wake_media_tracker();
  return true;
}
