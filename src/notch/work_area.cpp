// The top of the primary monitor's work area: the notch goes below a panel
// that reserves the top of its monitor.
#include <X11/Xatom.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "notch/main_state.h"
#include "notch/x_property.h"
#include "core/shared_state.h"
#include "notch/screen.h"

int reserved_top(const screen_area& monitor, const std::vector<top_strut>& struts,
                 const screen_area* work_area) {
  if (monitor.width <= 0 || monitor.height <= 0) return 0;
  int inset = 0;
  if (!struts.empty()) {
    // A strut is measured from the top of the screen, across [start_x, end_x].
    for (const top_strut& s : struts) {
      const bool over = s.start_x < monitor.x + monitor.width && s.end_x >= monitor.x;
      if (over && s.top > monitor.y) inset = std::max(inset, s.top - monitor.y);
    }
  } else if (work_area != nullptr && work_area->width > 0 && work_area->height > 0) {
    // Without struts to read (GNOME Shell's panel is no window) the window
    // manager's work area tells, one rectangle for the whole screen.
    const screen_area both = intersect_areas(*work_area, monitor);
    if (both.width > 0 && both.height > 0) inset = both.y - monitor.y;
  }
  // A panel taller than half the monitor is no top panel.
  return inset <= monitor.height / 2 ? inset : 0;
}

namespace {
constexpr int64_t reread_interval_ms = 250;
bool dirty = true;
int64_t last_read_ms = 0;

// Up to max 32-bit items of a property of the given type, as Xlib hands
// them (longs); nothing when it has none of that type.
std::optional<std::vector<long>> property_items(Window w, Atom property, Atom type, long max) {
  return read_property(display, w, property, type, max).items32(type);
}

std::vector<long> cardinals(Window w, Atom property, long max) {
  return property_items(w, property, XA_CARDINAL, max).value_or(std::vector<long>{});
}

std::vector<Window> windows_of(Window root, Atom client_list) {
  std::vector<Window> out;
  if (auto listed = property_items(root, client_list, XA_WINDOW, 1 << 16)) {
    // A window manager lists its clients.
    for (long id : *listed) out.push_back(static_cast<Window>(id));
    return out;
  }
  // None does: the root's mapped children are the clients.
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (children[i] != notch_window && XGetWindowAttributes(display, children[i], &a) &&
          a.map_state == IsViewable && !a.override_redirect) {
        out.push_back(children[i]);
      }
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}
// Whether the window manager that publishes the root's _NET_WORKAREA still
// runs: _NET_SUPPORTING_WM_CHECK names a child of the root that names
// itself. A window manager that was killed leaves its work area behind.
bool window_manager_lives(Window root) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const std::vector<long> named =
      property_items(root, check, XA_WINDOW, 1).value_or(std::vector<long>{});
  if (named.size() != 1) return false;
  const auto wm = static_cast<Window>(named[0]);
  // Asked of the root's children first: a property of a window that is
  // gone would be an X error.
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool child = false;
  if (XQueryTree(display, root, &root_return, &parent, &children, &n)) {
    child = std::find(children, children + n, wm) != children + n;
  }
  if (children != nullptr) XFree(children);
  if (!child) return false;
  const std::vector<long> self =
      property_items(wm, check, XA_WINDOW, 1).value_or(std::vector<long>{});
  return self.size() == 1 && static_cast<Window>(self[0]) == wm;
}
}  // namespace

void read_work_area() {
  dirty = false;
  last_read_ms = monotonic_ms();
  const Window root = DefaultRootWindow(display);
  const Atom partial = XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False);
  const Atom plain = XInternAtom(display, "_NET_WM_STRUT", False);
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom work_area = XInternAtom(display, "_NET_WORKAREA", False);
  const Atom current_desktop = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
  std::vector<top_strut> struts;
  for (Window w : windows_of(root, client_list)) {
    std::vector<long> s = cardinals(w, partial, 12);
    if (s.size() == 12) {
      if (s[2] > 0)
        struts.push_back({static_cast<int>(s[2]), static_cast<int>(s[8]), static_cast<int>(s[9])});
      continue;
    }
    s = cardinals(w, plain, 4);
    if (s.size() == 4 && s[2] > 0) {
      struts.push_back({static_cast<int>(s[2]), 0, DisplayWidth(display, DefaultScreen(display))});
    }
  }
  std::vector<long> desktop = cardinals(root, current_desktop, 1);
  const long index = desktop.empty() ? 0 : desktop[0];
  std::vector<long> areas = cardinals(root, work_area, 4 * 64);
  screen_area area;
  const bool have_area = index >= 0 && static_cast<size_t>(4 * index + 4) <= areas.size() &&
                         window_manager_lives(root);
  if (have_area) {
    area = {static_cast<int>(areas[4 * index]), static_cast<int>(areas[4 * index + 1]),
            static_cast<int>(areas[4 * index + 2]), static_cast<int>(areas[4 * index + 3])};
  }
  const int inset = reserved_top(notch_area, struts, have_area ? &area : nullptr);
  if (inset != notch_top_inset) debug_log("work area: the notch goes %d px down", inset);
  notch_top_inset = inset;
}

void note_work_area_event(const XEvent& event) {
  const Window root = DefaultRootWindow(display);
  switch (event.type) {
    case PropertyNotify: {
      const Atom watched[] = {XInternAtom(display, "_NET_WORKAREA", False),
                              XInternAtom(display, "_NET_CLIENT_LIST", False),
                              XInternAtom(display, "_NET_CURRENT_DESKTOP", False)};
      if (event.xproperty.window != root) return;
      if (std::find(std::begin(watched), std::end(watched), event.xproperty.atom) !=
          std::end(watched)) {
        dirty = true;
      }
      break;
    }
    case MapNotify:
      // Without a window manager a dock is one of the root's own children.
      if (event.xmap.event == root && !event.xmap.override_redirect &&
          event.xmap.window != notch_window) {
        dirty = true;
      }
      break;
    case UnmapNotify:
      if (event.xunmap.event == root && event.xunmap.window != notch_window) dirty = true;
      break;
    case DestroyNotify:
      if (event.xdestroywindow.event == root) dirty = true;
      break;
    default:
      break;
  }
}

bool work_area_pending() {
  if (!dirty) return false;
  // Read at most every 250 ms, so that a client mapping and unmapping
  // windows all the time costs a few round trips a second.
  if (monotonic_ms() - last_read_ms >= reread_interval_ms) read_work_area();
  return dirty;
}
