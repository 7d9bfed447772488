#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "core/shared_state.h"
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
}

void select_screen_changes() {
  Window root = DefaultRootWindow(display);
  int error_base = 0;
  if (XRRQueryExtension(display, &randr_event_base, &error_base)) {
    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
  } else {
    randr_event_base = -1;
  }
  // Substructure too: other clients' top-level windows, for lock screens.
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
}
