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
#include "notch/covers.h"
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

namespace {
struct found_strut {
  top_strut strut;
  size_t stack_index;  // of the top-level that holds it, bottom to top
};

// The top strut w carries (_NET_WM_STRUT_PARTIAL, else _NET_WM_STRUT).
std::optional<top_strut> strut_of(Window w, Atom partial, Atom plain) {
  std::vector<long> s = cardinals(w, partial, 12);
  if (s.size() == 12) {
    if (s[2] <= 0) return std::nullopt;
    // awesome leaves the columns 0 and 0: the whole width, as _NET_WM_STRUT.
    if (s[8] == 0 && s[9] == 0) {
      return top_strut{static_cast<int>(s[2]), 0, DisplayWidth(display, DefaultScreen(display))};
    }
    return top_strut{static_cast<int>(s[2]), static_cast<int>(s[8]), static_cast<int>(s[9])};
  }
  s = cardinals(w, plain, 4);
  if (s.size() == 4 && s[2] > 0) {
    return top_strut{static_cast<int>(s[2]), 0, DisplayWidth(display, DefaultScreen(display))};
  }
  return std::nullopt;
}

// The windows inside a top-level, to two levels: a window manager's frame
// holds its client there (fluxbox one level deeper).
std::vector<Window> inside(Window w, int levels) {
  std::vector<Window> out;
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display, w, &root_return, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(children[i]);
    if (levels > 1) {
      for (Window deeper : inside(children[i], levels - 1)) out.push_back(deeper);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

bool is_dock(Window w) {
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  const std::vector<long> types =
      property_items(w, type, XA_ATOM, 16).value_or(std::vector<long>{});
  return std::find(types.begin(), types.end(), static_cast<long>(dock)) != types.end();
}

bool input_output(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(display, w, &a) && a.c_class == InputOutput;
}

// The bars over the top of the monitor among the root's mapped children,
// whether or not a client list names them: a strut on the window or on a
// client inside its frame; a dock's own rows at the top; and, with neither
// (dwm, spectrwm), a window that spans the monitor's width at its top edge
// and is at most an eighth of its height.
std::vector<found_strut> bars_of(const std::vector<top_level>& children, const screen_area& monitor,
                                 Atom partial, Atom plain) {
  std::vector<found_strut> out;
  for (size_t i = 0; i < children.size(); ++i) {
    const top_level& c = children[i];
    const screen_area& a = c.w.area;
    // A top bar starts near the monitor's top and meets its columns; the
    // rest are not asked about.
    if (!c.w.mapped || a.y >= monitor.y + monitor.height / 8 || a.y + a.height <= monitor.y ||
        a.x >= monitor.x + monitor.width || a.x + a.width <= monitor.x) {
      continue;
    }
    if (std::optional<top_strut> s = strut_of(c.id, partial, plain)) {
      out.push_back({*s, i});
      continue;
    }
    // Frames are override-redirect under some window managers (i3's, that
    // hold i3bar): every candidate is looked into.
    bool found = false;
    bool dock = is_dock(c.id);
    for (Window w : inside(c.id, 2)) {
      if (std::optional<top_strut> s = strut_of(w, partial, plain)) {
        out.push_back({*s, i});
        found = true;
        break;
      }
      dock = dock || is_dock(w);
    }
    if (found) continue;
    const int bottom = a.y + a.height;
    const bool at_top = a.y <= monitor.y && bottom > monitor.y;
    const bool spans = a.x <= monitor.x && a.x + a.width >= monitor.x + monitor.width;
    if (at_top && (dock || (spans && a.height <= monitor.height / 8 && input_output(c.id)))) {
      out.push_back({{bottom, a.x, a.x + a.width - 1}, i});
    }
  }
  return out;
}

// A managed window (or a frame) over the whole monitor above every bar: a
// full-screen window, over which the panels hide.
bool full_screen_above(const std::vector<top_level>& children, const std::vector<found_strut>& bars,
                       const screen_area& monitor) {
  size_t highest_bar = 0;
  for (const found_strut& b : bars) highest_bar = std::max(highest_bar, b.stack_index + 1);
  for (size_t i = highest_bar; i < children.size(); ++i) {
    const cover_window& w = children[i].w;
    if (w.mapped && (!w.override_redirect || w.frame) && !w.input_only &&
        covers_area(w.area, monitor, 0)) {
      return true;
    }
  }
  return false;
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
  const std::vector<top_level> children = root_children();
  std::vector<found_strut> bars = bars_of(children, notch_area, partial, plain);
  std::vector<top_strut> struts;
  for (const found_strut& b : bars) struts.push_back(b.strut);
  // The clients a window manager lists, wherever it keeps them.
  for (Window w : windows_of(root, client_list)) {
    if (std::optional<top_strut> s = strut_of(w, partial, plain)) struts.push_back(*s);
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
  int inset = reserved_top(notch_area, struts, have_area ? &area : nullptr);
  if (inset > 0 && full_screen_above(children, bars, notch_area)) {
    if (notch_top_inset != 0) debug_log("work area: a full-screen window, the notch goes up");
    inset = 0;
  }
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
      // Without a window manager a dock is one of the root's own children;
      // some bars are override-redirect (awesome's, dwm's).
      if (event.xmap.event == root && event.xmap.window != notch_window) dirty = true;
      break;
    case UnmapNotify:
      if (event.xunmap.event == root && event.xunmap.window != notch_window) dirty = true;
      break;
    case DestroyNotify:
      if (event.xdestroywindow.event == root) dirty = true;
      break;
    case ConfigureNotify:
      // A bar moved or resized, a window going full screen or restacked.
      if (event.xconfigure.event == root && event.xconfigure.window != notch_window) dirty = true;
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
