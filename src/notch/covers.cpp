#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/log.h"
#include "notch/main_state.h"
#include "notch/x_property.h"
#include "settings/settings.h"
#include "core/shared_state.h"
#include "notch/covers.h"

bool covers_area(const screen_area& window, const screen_area& area, int slack) {
  if (area.width <= 0 || area.height <= 0) return false;
  return window.x <= area.x + slack && window.y <= area.y + slack &&
         window.x + window.width >= area.x + area.width - slack &&
         window.y + window.height >= area.y + area.height - slack;
}

bool may_cover(const cover_window& w, const screen_area& area, const screen_area& whole) {
  return w.mapped && w.override_redirect &&
         (covers_area(w.area, area, cover_slack) || covers_area(w.area, whole, cover_slack));
}

namespace {
bool draws_over(const cover_window& w, const screen_area& area, const screen_area& whole) {
  if (w.input_only || w.click_through || w.frame) return false;
  return may_cover(w, area, whole);
}
}  // namespace

bool stack_covers(const std::vector<cover_window>& bottom_to_top, const screen_area& area,
                  const screen_area& whole) {
  // Any cover above the lowest window (the desktop's wallpaper at most)
  // counts, whatever lies above it: a window that maps over a locker, near
  // the notch or far from it, does not end the lock.
  for (size_t i = bottom_to_top.size(); i-- > 1;) {
    if (draws_over(bottom_to_top[i], area, whole)) return true;
  }
  return false;
}

bool overlay_covers(const std::vector<cover_window>& children, const screen_area& area,
                    const screen_area& whole) {
  // The compositor's own window there (its stage) is not override-redirect;
  // a locker's windows are.
  return std::any_of(children.begin(), children.end(),
                     [&](const cover_window& w) { return draws_over(w, area, whole); });
}

bool saver_covers(bool on, int kind) { return on && kind != ScreenSaverExternal; }

bool server_made(Display* dpy, XID id) {
  const uint32_t mask = xcb_get_setup(XGetXCBConnection(dpy))->resource_id_mask;
  return (id & ~static_cast<XID>(mask)) == 0;
}

namespace {
struct tracked {
  cover_window w;
  // Class, depth, input shape and children asked since the map: only of a
  // window that could cover, the first time it is judged.
  bool described = false;
};
// Other clients' windows, as the root's (and the overlay's) substructure
// events tell of them; main thread only. Never destroyed: see shared_state.h.
std::map<Window, tracked>& windows = *new std::map<Window, tracked>;
// The root's children bottom to top, as the server stacks them.
std::vector<Window>& stack = *new std::vector<Window>;
// The compositor's overlay and its children.
Window overlay = 0;
std::vector<Window>& overlay_children = *new std::vector<Window>;
bool saver_on = false;
Window saver_window = 0;  // the server's own, like the overlay
int saver_kind = ScreenSaverBlanked;
int saver_event_base = -1;
int shape_event_base = -1;
bool covers_dirty = true;
bool covered_now = false;
bool stack_changed = true;

bool own_window(Window w) {
  return w == notch_window || (settings_window != 0 && w == settings_window);
}

Atom compositor_selection() {
  char name[32];
  std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
  return XInternAtom(display, name, False);
}

bool compositor_runs() {
  const Atom cm = compositor_selection();
  return cm != None && XGetSelectionOwner(display, cm) != None;
}

// Whether w or a window inside it, to two levels (fluxbox puts the client
// in a window of its frame), has WM_STATE: a managed client.
bool holds_client(Window w, Atom wm_state, int levels) {
  Window root_return = 0, parent_return = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, w, &root_return, &parent_return, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    found = read_property(display, children[i], wm_state, AnyPropertyType, 0).type != None;
    if (!found && levels > 1) found = holds_client(children[i], wm_state, levels - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Class, depth, input shape and whether it is a frame: asked once a map, and
// only of a window that could cover.
void describe(Window id, tracked& t) {
  t.described = true;
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, id, &a)) {
    t.w.mapped = false;  // already gone; its DestroyNotify follows
    return;
  }
  t.w.area = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
  t.w.input_only = a.c_class == InputOnly;
  t.w.click_through = false;
  if (a.depth == 32 && shape_event_base >= 0) {
    XShapeSelectInput(display, id, ShapeNotifyMask);  // the input shape may change
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, id, ShapeInput, &count, &ordering);
    t.w.click_through = count == 0;
    if (rects != nullptr) XFree(rects);
  }
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  t.w.frame = !t.w.input_only && holds_client(id, wm_state, 2);
}

void forget(std::vector<Window>& list, Window w) {
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

void add_window(std::vector<Window>& list, Window w, const screen_area& area,
                bool override_redirect, bool mapped) {
  forget(list, w);
  list.push_back(w);  // a new child goes on top of its siblings
  tracked& t = windows[w];
  t.w = cover_window{};
  t.w.area = area;
  t.w.override_redirect = override_redirect;
  t.w.mapped = mapped;
  t.described = false;
}

void restack(Window w, Window above) {
  stack_changed = true;
  auto it = std::find(stack.begin(), stack.end(), w);
  if (it == stack.end()) return;
  stack.erase(it);
  auto below = above == None ? stack.begin() : std::find(stack.begin(), stack.end(), above);
  stack.insert(below == stack.end() ? stack.end() : (above == None ? below : below + 1), w);
}

void list_children(Window parent, std::vector<Window>& list) {
  Window root_return = 0, parent_return = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {  // bottom to top
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, children[i], &a)) continue;
    add_window(list, children[i],
               {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width},
               a.override_redirect != 0, a.map_state != IsUnmapped);
  }
  if (children != nullptr) XFree(children);
}

void drop_overlay() {
  for (Window w : overlay_children) windows.erase(w);
  overlay_children.clear();
  overlay = 0;
}

// The overlay, once it is known: its children are followed like the root's.
void adopt_overlay(Window id) {
  if (id == overlay) return;
  drop_overlay();
  overlay = id;
  XSelectInput(display, overlay, SubstructureNotifyMask);
  list_children(overlay, overlay_children);
}

std::vector<Window>* list_of(Window parent) {
  if (parent == DefaultRootWindow(display)) return &stack;
  if (overlay != 0 && parent == overlay) return &overlay_children;
  return nullptr;
}
}  // namespace

void watch_covers() {
  const Window root = DefaultRootWindow(display);
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &saver_event_base, &error_base)) {
    XScreenSaverSelectInput(display, root, ScreenSaverNotifyMask);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info != nullptr) {
      if (XScreenSaverQueryInfo(display, root, info)) {
        saver_on = info->state == ScreenSaverOn;
        saver_kind = info->kind;
        saver_window = info->window;
      }
      XFree(info);
    }
  } else {
    saver_event_base = -1;
  }
  if (!XShapeQueryExtension(display, &shape_event_base, &error_base)) shape_event_base = -1;
  // One look at what is there already; from now on the events tell.
  for (Window w : stack) windows.erase(w);
  stack.clear();
  list_children(root, stack);
  // The overlay is not among the root's children. Asked for only when a
  // compositor holds its selection (asking makes the window otherwise); an
  // overlay made later is told of by its CreateNotify.
  drop_overlay();
  int event_base = 0;
  if (compositor_runs() && XCompositeQueryExtension(display, &event_base, &error_base)) {
    const Window id = XCompositeGetOverlayWindow(display, root);
    // Made by this very request (the CreateNotify says so), nobody else
    // holds it: a compositor that draws without it (Xwayland's window
    // managers do). The release below destroys it, so there is nothing to
    // follow, and its creation is taken from the queue before the dispatch
    // could adopt it. One round trip, once at start.
    XSync(display, False);
    struct made {
      Window id;
    } want{id};
    auto created_now = [](Display*, XEvent* e, XPointer arg) -> Bool {
      return e->type == CreateNotify &&
             e->xcreatewindow.window == reinterpret_cast<const made*>(arg)->id;
    };
    XEvent event;
    const bool made_now =
        id != 0 && XCheckIfEvent(display, &event, created_now, reinterpret_cast<XPointer>(&want));
    XCompositeReleaseOverlayWindow(display, root);
    if (id != 0 && !made_now) adopt_overlay(id);
  }
  covers_dirty = true;
}

// Each of these is true when what it was told changes what the covers are.
namespace {
bool created(const XCreateWindowEvent& e) {
  const Window root = DefaultRootWindow(display);
  if (e.parent == root && server_made(display, e.window) && e.window != saver_window) {
    adopt_overlay(e.window);  // a compositor asked for its overlay
    return true;
  }
  std::vector<Window>* list = list_of(e.parent);
  if (list == nullptr) return false;
  stack_changed = true;
  add_window(*list, e.window,
             {e.x, e.y, e.width + 2 * e.border_width, e.height + 2 * e.border_width},
             e.override_redirect != 0, false);
  return true;
}

bool configured(const XConfigureEvent& e) {
  const std::vector<Window>* list = list_of(e.event);
  if (list == nullptr) return false;
  if (list == &stack) restack(e.window, e.above);
  // The notch's own moves, every frame of its growth, change nothing.
  if (own_window(e.window)) return false;
  auto it = windows.find(e.window);
  if (it == windows.end()) return false;
  it->second.w.area = {e.x, e.y, e.width + 2 * e.border_width, e.height + 2 * e.border_width};
  it->second.w.override_redirect = e.override_redirect != 0;
  return true;
}

bool circulated(const XCirculateEvent& e) {
  if (e.event != DefaultRootWindow(display)) return false;
  auto it = std::find(stack.begin(), stack.end(), e.window);
  if (it == stack.end()) return false;
  stack_changed = true;
  stack.erase(it);
  if (e.place == PlaceOnTop) {
    stack.push_back(e.window);
  } else {
    stack.insert(stack.begin(), e.window);
  }
  return true;
}

bool mapped(const XMapEvent& e) {
  if (list_of(e.event) == nullptr || e.window == overlay) return false;
  tracked& t = windows[e.window];
  t.w.mapped = true;
  if (e.event == DefaultRootWindow(display)) stack_changed = true;
  t.w.override_redirect = e.override_redirect != 0;
  return true;
}

bool unmapped(const XUnmapEvent& e) {
  if (list_of(e.event) == nullptr) return false;
  auto it = windows.find(e.window);
  if (it == windows.end()) return false;
  it->second.w.mapped = false;
  it->second.described = false;  // its class may be new at the next map
  return true;
}

bool destroyed(const XDestroyWindowEvent& e) {
  if (e.window == overlay && e.event == DefaultRootWindow(display)) {
    drop_overlay();
    return true;
  }
  std::vector<Window>* list = list_of(e.event);
  if (list == nullptr) return false;
  forget(*list, e.window);
  windows.erase(e.window);
  return true;
}

bool reparented(const XReparentEvent& e) {
  if (list_of(e.event) == nullptr) return false;
  // Told to the old parent and to the new one alike.
  std::vector<Window>* to = list_of(e.parent);
  forget(stack, e.window);
  forget(overlay_children, e.window);
  if (to == nullptr) {
    windows.erase(e.window);  // no longer a window followed
    return true;
  }
  // Given back by a window manager that went: its size is asked for now
  // (rare), as no event will tell it.
  add_window(*to, e.window, {e.x, e.y, 0, 0}, e.override_redirect != 0, false);
  XWindowAttributes a;
  if (XGetWindowAttributes(display, e.window, &a)) {
    windows[e.window].w.area = {a.x, a.y, a.width + 2 * a.border_width,
                                a.height + 2 * a.border_width};
  }
  return true;
}

bool extension_event(const XEvent& event) {
  if (saver_event_base >= 0 && event.type == saver_event_base + ScreenSaverNotify) {
    const auto& saver = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
    saver_on = saver.state == ScreenSaverOn || saver.state == ScreenSaverCycle;
    saver_kind = saver.kind;
    return true;
  }
  if (shape_event_base >= 0 && event.type == shape_event_base + ShapeNotify) {
    const auto& shape = reinterpret_cast<const XShapeEvent&>(event);
    if (shape.kind != ShapeInput) return false;
    auto it = windows.find(shape.window);
    if (it == windows.end() || !it->second.w.mapped) return false;
    describe(shape.window, it->second);
    return true;
  }
  return false;
}

void judge_again(bool changed) { covers_dirty = covers_dirty || changed; }
}  // namespace

void covers_on_create(const XCreateWindowEvent& e) { judge_again(created(e)); }
void covers_on_configure(const XConfigureEvent& e) { judge_again(configured(e)); }
void covers_on_circulate(const XCirculateEvent& e) { judge_again(circulated(e)); }
void covers_on_map(const XMapEvent& e) { judge_again(mapped(e)); }
void covers_on_unmap(const XUnmapEvent& e) { judge_again(unmapped(e)); }
void covers_on_destroy(const XDestroyWindowEvent& e) { judge_again(destroyed(e)); }
void covers_on_reparent(const XReparentEvent& e) { judge_again(reparented(e)); }
void covers_on_extension_event(const XEvent& e) { judge_again(extension_event(e)); }

bool notch_covered() {
  const int screen = DefaultScreen(display);
  const screen_area whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  // Another monitor, or a screen of another size, is covered or not by
  // other windows: a change of either counts as a window event does.
  static screen_area judged_area, judged_whole;
  const auto same = [](const screen_area& a, const screen_area& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  if (!same(judged_area, notch_area) || !same(judged_whole, whole)) covers_dirty = true;
  if (!covers_dirty) return covered_now;
  covers_dirty = false;
  judged_area = notch_area;
  judged_whole = whole;
  // add_window puts every window of the two lists in windows; one missing
  // would count as unmapped.
  // A window the events say could cover is asked about once a map.
  auto described = [&](Window w) {
    auto it = windows.find(w);
    if (it == windows.end() || own_window(w)) return cover_window{};
    tracked& t = it->second;
    if (!t.described && may_cover(t.w, notch_area, whole)) describe(w, t);
    return t.w;
  };
  std::vector<cover_window> root_list;
  root_list.reserve(stack.size());
  for (Window w : stack) root_list.push_back(described(w));  // own ones: never covers
  std::vector<cover_window> in_overlay;
  for (Window w : overlay_children) in_overlay.push_back(described(w));
  const bool by_saver = saver_covers(saver_on, saver_kind);
  const bool by_window = !by_saver && stack_covers(root_list, notch_area, whole);
  const bool by_overlay = !by_saver && !by_window && overlay_covers(in_overlay, notch_area, whole);
  const bool covered = by_saver || by_window || by_overlay;
  if (covered != covered_now) {
    debug_log("%s", !covered   ? "covers: none, the notch shows"
                    : by_saver ? "covers: the screen saver, the notch hides"
                    : by_window
                        ? "covers: an override-redirect window over the monitor, the notch hides"
                        : "covers: a window in the compositor's overlay, the notch hides");
  }
  covered_now = covered;
  return covered_now;
}

std::vector<top_level> root_children() {
  std::vector<top_level> out;
  out.reserve(stack.size());
  for (Window w : stack) {
    if (own_window(w)) continue;
    auto it = windows.find(w);
    if (it != windows.end()) out.push_back({w, it->second.w});
  }
  return out;
}

bool notch_below_another() {
  auto it = std::find(stack.begin(), stack.end(), notch_window);
  if (it == stack.end()) return false;
  return std::any_of(it + 1, stack.end(), [](Window w) {
    if (own_window(w)) return false;
    auto t = windows.find(w);
    return t != windows.end() && t->second.w.mapped;
  });
}

bool take_stack_change() {
  const bool changed = stack_changed;
  stack_changed = false;
  return changed;
}
