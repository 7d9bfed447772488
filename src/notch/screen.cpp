#include <X11/extensions/Xrandr.h>

#include <X11/Xatom.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/log.h"
#include "notch/frame.h"
#include "notch/main_state.h"
#include "notch/x_property.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/screen.h"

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

namespace {
// A positive integer, as GDK_SCALE must be; 0 otherwise.
long positive_integer(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0 ? value : 0;
}

// A positive finite number; 0 otherwise.
double positive_number(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value) && value > 0 ? value : 0;
}

// A positive XSETTINGS integer, or 0.
int positive_setting(const xsettings_table* table, const char* name) {
  if (table == nullptr) return 0;
  auto it = table->integers.find(name);
  return it != table->integers.end() && it->second > 0 ? it->second : 0;
}
}  // namespace

int window_scale_for(const scale_sources& sources) {
  const long fixed = positive_integer(sources.gdk_scale);
  return fixed > 0 ? static_cast<int>(std::min<long>(fixed, max_ui_scale))
                   : std::clamp(positive_setting(sources.xsettings, "Gdk/WindowScalingFactor"), 1,
                                max_ui_scale);
}

double scale_for(const scale_sources& sources) {
  const long fixed = positive_integer(sources.gdk_scale);
  const double window_scale = window_scale_for(sources);
  // GTK's text DPI, per window-scale pixel: a daemon that scales windows
  // publishes its DPI times the scale as Xft/DPI, and the DPI alone as
  // Gdk/UnscaledDPI, which GTK takes unless GDK_SCALE is set.
  double dpi = 96;
  const int unscaled = positive_setting(sources.xsettings, "Gdk/UnscaledDPI");
  const int xsettings_dpi = positive_setting(sources.xsettings, "Xft/DPI");
  const double resource_dpi = positive_number(sources.xft_dpi);
  if (fixed == 0 && unscaled > 0) {
    dpi = unscaled / 1024.0;
  } else if (xsettings_dpi > 0) {
    dpi = xsettings_dpi / 1024.0;
  } else if (resource_dpi > 0) {
    dpi = resource_dpi;
  }
  const double dpi_scale = positive_number(sources.gdk_dpi_scale);
  if (dpi_scale > 0) dpi *= dpi_scale;
  const double scale = window_scale * dpi / 96;
  return std::clamp(scale, 1.0, static_cast<double>(max_ui_scale));
}

namespace {
// The Xft.* resources the root's RESOURCE_MANAGER holds now (xrdb writes
// there), by their names after "Xft.", lower case.
std::map<std::string, std::string> xft_resources() {
  std::map<std::string, std::string> out;
  const std::optional<std::string> text =
      read_property(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 1 << 20)
          .bytes8(XA_STRING);
  if (!text) return out;
  static const bool initialised = (XrmInitialize(), true);
  (void)initialised;
  XrmDatabase db = XrmGetStringDatabase(text->c_str());
  if (db == nullptr) return out;
  struct name {
    const char* key;
    const char* resource;
    const char* resource_class;
  };
  for (const name& n : {name{"dpi", "Xft.dpi", "Xft.Dpi"}, name{"antialias", "Xft.antialias", "Xft.Antialias"},
                        name{"hinting", "Xft.hinting", "Xft.Hinting"},
                        name{"hintstyle", "Xft.hintstyle", "Xft.Hintstyle"},
                        name{"rgba", "Xft.rgba", "Xft.Rgba"}}) {
    char* kind = nullptr;
    XrmValue found{};
    if (XrmGetResource(db, n.resource, n.resource_class, &kind, &found) && found.addr != nullptr) {
      std::string value(found.addr, strnlen(found.addr, found.size));
      // Trailing blanks, as xrdb may leave them.
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      out[n.key] = value;
    }
  }
  XrmDestroyDatabase(db);
  return out;
}

std::string xft_dpi() {
  const std::map<std::string, std::string> r = xft_resources();
  auto it = r.find("dpi");
  return it != r.end() ? it->second : std::string();
}
}  // namespace

double capped_scale(double scale, const screen_area& monitor) {
  if (monitor.width <= 0 || monitor.height <= 0) return scale;
  const double widest = static_cast<double>(monitor.width) / expanded_width;
  const double tallest = static_cast<double>(monitor.height) / 3 / expanded_height;
  return std::max(1.0, std::min({scale, widest, tallest}));
}

bool read_text_rendering() {
  text_rendering t = text_rendering_for(desktop_settings, xft_resources());
  t.window_scale = desktop_text.window_scale;  // read_ui_scale's
  if (t == desktop_text) return false;
  desktop_text = t;
  debug_log("text: antialias %d, hint style %d, subpixel order %d", static_cast<int>(t.antialias),
            static_cast<int>(t.hint_style), static_cast<int>(t.subpixel));
  return true;
}

bool read_ui_scale() {
  const std::string dpi = xft_dpi();
  scale_sources sources;
  sources.gdk_scale = std::getenv("GDK_SCALE");
  sources.gdk_dpi_scale = std::getenv("GDK_DPI_SCALE");
  sources.xsettings = &desktop_settings;
  sources.xft_dpi = dpi.c_str();
  const double wanted = scale_for(sources);
  const double scale = capped_scale(wanted, notch_area);
  const int window_scale = window_scale_for(sources);
  const bool text_changed = window_scale != desktop_text.window_scale;
  desktop_text.window_scale = window_scale;
  if (scale == ui_scale) return text_changed;
  if (scale != wanted) debug_log("scale: %.4g is wider than the monitor", wanted);
  debug_log("scale: %.4g device pixels a notch pixel", scale);
  ui_scale = scale;
  // The covers are decoded for the scale they are drawn at.
  art_scale.store(scale);
  media_read_wanted.store(true);
  wake_media_tracker();
  return true;
}
