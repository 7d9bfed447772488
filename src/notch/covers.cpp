#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdio>
#include <map>

#include "core/shared_state.h"
#include "notch/notch.h"

bool covers_area(const screen_area& window, const screen_area& area, int slack) {
  if (area.width <= 0 || area.height <= 0) return false;
  return window.x <= area.x + slack && window.y <= area.y + slack &&
         window.x + window.width >= area.x + area.width - slack &&
         window.y + window.height >= area.y + area.height - slack;
}

namespace {
// Other clients' top-level windows, as the root's SubstructureNotify tells
// of them; main thread only.
struct top_level {
  screen_area area;
  bool override_redirect = false;
  bool mapped = false;
};
std::map<Window, top_level>& top_levels = *new std::map<Window, top_level>;
bool saver_on = false;
int saver_event_base = -1;
// Changed since covered was last worked out.
bool covers_dirty = true;
bool covered_now = false;
// The compositor's overlay, once asked for: asking takes round trips, and
// under a compositor it is a full-screen candidate at every look.
Window known_overlay = 0;

// The compositor's overlay window covers the screen too, but holds what
// the compositor draws, the notch included. Asked for only while a
// compositor holds its selection: asking creates the window otherwise.
Window compositor_overlay() {
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(display, &event_base, &error_base)) return 0;
  char name[32];
  std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
  const Atom cm = XInternAtom(display, name, False);
  if (cm == None || XGetSelectionOwner(display, cm) == None) return 0;
  const Window root = DefaultRootWindow(display);
  const Window overlay = XCompositeGetOverlayWindow(display, root);
  XCompositeReleaseOverlayWindow(display, root);
  return overlay;
}

bool own_window(Window w) { return w == notch_window || (settings_window != 0 && w == settings_window); }
}  // namespace

void watch_covers() {
  const Window root = DefaultRootWindow(display);
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &saver_event_base, &error_base)) {
    XScreenSaverSelectInput(display, root, ScreenSaverNotifyMask);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info != nullptr) {
      if (XScreenSaverQueryInfo(display, root, info)) saver_on = info->state == ScreenSaverOn;
      XFree(info);
    }
  } else {
    saver_event_base = -1;
  }
  // One look at what is there already; from now on the events tell.
  top_levels.clear();
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a)) continue;
      top_levels[children[i]] = {{a.x, a.y, a.width + 2 * a.border_width,
                                  a.height + 2 * a.border_width},
                                 a.override_redirect != 0,
                                 a.map_state != IsUnmapped};
    }
    if (children != nullptr) XFree(children);
  }
  covers_dirty = true;
}

void note_cover_event(const XEvent& event) {
  const Window root = DefaultRootWindow(display);
  switch (event.type) {
    case CreateNotify:
      if (event.xcreatewindow.parent != root) return;
      top_levels[event.xcreatewindow.window] = {
          {event.xcreatewindow.x, event.xcreatewindow.y,
           event.xcreatewindow.width + 2 * event.xcreatewindow.border_width,
           event.xcreatewindow.height + 2 * event.xcreatewindow.border_width},
          event.xcreatewindow.override_redirect != 0,
          false};
      break;
    case ConfigureNotify: {
      // The notch's own moves, every frame of its growth, change nothing.
      if (event.xconfigure.event != root || own_window(event.xconfigure.window)) return;
      top_level& t = top_levels[event.xconfigure.window];
      t.area = {event.xconfigure.x, event.xconfigure.y,
                event.xconfigure.width + 2 * event.xconfigure.border_width,
                event.xconfigure.height + 2 * event.xconfigure.border_width};
      t.override_redirect = event.xconfigure.override_redirect != 0;
      break;
    }
    case MapNotify:
      if (event.xmap.event != root) return;
      top_levels[event.xmap.window].mapped = true;
      top_levels[event.xmap.window].override_redirect = event.xmap.override_redirect != 0;
      break;
    case UnmapNotify:
      if (event.xunmap.event != root) return;
      top_levels[event.xunmap.window].mapped = false;
      break;
    case DestroyNotify:
      if (event.xdestroywindow.event != root) return;
      top_levels.erase(event.xdestroywindow.window);
      break;
    case ReparentNotify:
      if (event.xreparent.event != root) return;
      if (event.xreparent.parent != root) {
        top_levels.erase(event.xreparent.window);  // no longer a top-level window
      } else {
        top_levels[event.xreparent.window] = {{event.xreparent.x, event.xreparent.y, 0, 0},
                                              event.xreparent.override_redirect != 0,
                                              false};
      }
      break;
    default:
      if (saver_event_base >= 0 && event.type == saver_event_base + ScreenSaverNotify) {
        const auto& saver = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
        saver_on = saver.state == ScreenSaverOn || saver.state == ScreenSaverCycle;
      } else {
        return;
      }
      break;
  }
  covers_dirty = true;
}

bool notch_covered() {
  if (!covers_dirty) return covered_now;
  covers_dirty = false;
  covered_now = saver_on;
  if (covered_now) return true;
  const int screen = DefaultScreen(display);
  const screen_area whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  for (const auto& [window, t] : top_levels) {
    if (!t.mapped || !t.override_redirect || own_window(window) || window == known_overlay) {
      continue;
    }
    if (!covers_area(t.area, notch_area, cover_slack) && !covers_area(t.area, whole, cover_slack)) {
      continue;
    }
    // A full-screen window not known yet: the compositor's overlay, or a
    // lock screen.
    known_overlay = compositor_overlay();
    if (window == known_overlay) continue;
    covered_now = true;
    break;
  }
  return covered_now;
}
