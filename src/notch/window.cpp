#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "core/desktop_animations.h"
#include "core/clock.h"
#include "core/log.h"

#include "notch/main_state.h"
#include "notch/x_property.h"
#include "core/shared_state.h"
#include "notch/frame.h"
#include "notch/screen.h"
#include "notch/window.h"

namespace {
void send_wm_state(Window root, Atom state, Atom first, Atom second) {
  XEvent event{};
  XClientMessageEvent& message = event.xclient;
  message.type = ClientMessage;
  message.serial = 0;
  message.send_event = 0;
  message.display = nullptr;
  message.window = notch_window;
  message.message_type = state;
  message.format = 32;
  message.data.l[0] = 1;  // _NET_WM_STATE_ADD
  message.data.l[1] = static_cast<long>(first);
  message.data.l[2] = static_cast<long>(second);
  message.data.l[3] = 0;
  message.data.l[4] = 0;
  XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
  XFlush(display);
}

// The property whose zero-length appends bring the server's time.
Atom stamp_atom() { return XInternAtom(display, "_ORVANE_NOTCH_TIME", False); }

Atom instance_atom() {
  char name[64];
  std::snprintf(name, sizeof name, "_ORVANE_NOTCH_S%d", DefaultScreen(display));
  return XInternAtom(display, name, False);
}

void request_states(Window root, const char* first, const char* second) {
  Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  Atom a = XInternAtom(display, first, False);
  Atom b = XInternAtom(display, second, False);
  if (state != None && a != None) send_wm_state(root, state, a, b);
}
}  // namespace

bool other_instance_running() {
  Atom atom = instance_atom();
  // The server drops a selection when its owner's window goes, so an owner
  // here is a live client.
  return atom != None && XGetSelectionOwner(display, atom) != None;
}

std::optional<Time> server_time(Window w, long event_mask, int timeout_ms) {
  // A zero-length append changes nothing but makes the server send a
  // PropertyNotify, stamped with its own time.
  XSelectInput(display, w, event_mask | PropertyChangeMask);
  const Atom stamp = stamp_atom();
  XChangeProperty(display, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(display);
  const int64_t deadline = monotonic_ms() + timeout_ms;
  std::optional<Time> when;
  struct wanted {
    Window w;
    Atom stamp;
  } want{w, stamp};
  // One scan for both: it reads all the connection holds, so that the poll
  // below waits only for what is still to come. (With two checks, the
  // second could read the stamp into the queue after the first had looked,
  // and the poll then waited out its whole deadline.)
  auto answer = [](Display*, XEvent* e, XPointer arg) -> Bool {
    const auto* x = reinterpret_cast<const wanted*>(arg);
    return (e->type == PropertyNotify && e->xproperty.window == x->w &&
            e->xproperty.atom == x->stamp) ||
           (e->type == DestroyNotify && e->xdestroywindow.window == x->w);
  };
  for (;;) {
    XEvent event;
    if (XCheckIfEvent(display, &event, answer, reinterpret_cast<XPointer>(&want))) {
      if (event.type == DestroyNotify) {
        XPutBackEvent(display, &event);  // the frame loop forgets the window
        break;
      }
      when = event.xproperty.time;
      break;
    }
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) > 0) XEventsQueued(display, QueuedAfterReading);
  }
  XSelectInput(display, w, event_mask);
  return when;
}

claim_result claim_instance(Window owner, Time when) {
  Atom atom = instance_atom();
  if (atom == None) return claim_result::claimed;  // nothing to claim with: run alone
  // Under a grab nobody comes between the look and the claim: of two copies
  // claiming together the first keeps the screen, and the second leaves
  // before it has shown anything.
  XGrabServer(display);
  Window current = XGetSelectionOwner(display, atom);
  if (current == None) {
    XSetSelectionOwner(display, atom, owner, when);
    current = XGetSelectionOwner(display, atom);
  }
  XUngrabServer(display);
  XFlush(display);
  // None: the claim failed with the window (destroyed under it).
  if (current == None) return claim_result::failed;
  if (current != owner) return claim_result::other_copy;
  instance_selection = atom;
  instance_time = when;
  // Tells whoever waits for a manager of this selection that there is one.
  Window root = DefaultRootWindow(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = root;
  event.xclient.message_type = XInternAtom(display, "MANAGER", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(when);
  event.xclient.data.l[1] = static_cast<long>(atom);
  event.xclient.data.l[2] = static_cast<long>(owner);
  XSendEvent(display, root, False, StructureNotifyMask, &event);
  return claim_result::claimed;
}

namespace {
// Writes target's answer on the requestor's property; false for a target
// this selection does not offer.
bool write_target(Window requestor, Atom target, Atom property) {
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom multiple = XInternAtom(display, "MULTIPLE", False);
  const Atom timestamp = XInternAtom(display, "TIMESTAMP", False);
  if (target == targets) {
    Atom offered[3] = {targets, multiple, timestamp};
    XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(offered), 3);
    return true;
  }
  if (target == timestamp) {
    long stamp = static_cast<long>(instance_time);
    XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&stamp), 1);
    return true;
  }
  return false;
}

// MULTIPLE: the property holds (target, property) pairs; each is answered,
// and a pair whose target is refused gets None for its target.
bool write_multiple(Window requestor, Atom property) {
  const Atom pair_type = XInternAtom(display, "ATOM_PAIR", False);
  std::optional<std::vector<long>> listed =
      read_property(display, requestor, property, pair_type, 1024).items32(pair_type);
  if (!listed || listed->size() % 2 != 0) return false;
  std::vector<long> pairs = std::move(*listed);
  const Atom multiple = XInternAtom(display, "MULTIPLE", False);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const Atom target = static_cast<Atom>(pairs[i]);
    const Atom into = static_cast<Atom>(pairs[i + 1]);
    if (into == None || target == multiple || !write_target(requestor, target, into)) {
      pairs[i] = None;
    }
  }
  XChangeProperty(display, requestor, property, pair_type, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  return true;
}
}  // namespace

void answer_selection_request(const XSelectionRequestEvent& request) {
  if (instance_selection == 0 || request.selection != instance_selection) return;
  // An old client may name no property: the target's name stands for it.
  const Atom property = request.property != None ? request.property : request.target;
  // A request from before the claim is not this owner's to answer.
  const bool in_time = request.time == CurrentTime || request.time >= instance_time;
  bool answered = false;
  if (in_time) {
    if (request.target == XInternAtom(display, "MULTIPLE", False)) {
      answered = request.property != None && write_multiple(request.requestor, property);
    } else {
      answered = write_target(request.requestor, request.target, property);
    }
  }
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = answered ? property : None;
  reply.xselection.time = request.time;
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

void map_notch_window() {
  static Window asked_above = 0;  // the window the stacking state was asked for
  XMapWindow(display, notch_window);
  XFlush(display);
  if (asked_above != notch_window) {
    // The stacking state has to be asked for after the map.
    request_states(DefaultRootWindow(display), "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STAYS_ON_TOP");
    asked_above = notch_window;
  }
}

namespace {
// The notch window's events once it holds the screen.
constexpr long notch_event_mask =
    ButtonPressMask | EnterWindowMask | LeaveWindowMask | ExposureMask | StructureNotifyMask;
// The window made, not yet holding the screen: waiting for the server time
// that the zero-length append below brings.
bool claim_pending = false;

// Makes the notch window, unmapped and holding nothing yet.
void make_notch_window() {
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  select_screen_changes();
  read_notch_area();
  read_xsettings();
  animations_on = animations_enabled(desktop_settings, gnome_animations.load());
  read_text_rendering();
  read_ui_scale();

  XVisualInfo wanted{};
  wanted.screen = screen;
  wanted.depth = 32;
  wanted.c_class = TrueColor;
  int count = 0;
  XVisualInfo* found = XGetVisualInfo(display, VisualScreenMask | VisualDepthMask | VisualClassMask,
                                      &wanted, &count);

  Visual* visual = CopyFromParent;
  int depth = CopyFromParent;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0;
  attributes.border_pixel = 0;
  attributes.override_redirect = True;
  attributes.event_mask = notch_event_mask;
  unsigned long mask = CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWEventMask;
  if (found != nullptr && count > 0) {
    visual = found[0].visual;
    depth = found[0].depth;
    if (notch_colormap == 0) notch_colormap = XCreateColormap(display, root, visual, AllocNone);
    attributes.colormap = notch_colormap;
    mask |= CWColormap;
  }
  if (found != nullptr) XFree(found);

  const int width = device_size(collapsed_width, ui_scale);
  const int height = device_size(collapsed_height, ui_scale);
  notch_window =
      XCreateWindow(display, root, notch_area.x + centred_x(notch_area.width, width), notch_area.y,
                    width, height, 0, depth, InputOutput, visual, mask, &attributes);
  notch_visual = visual != CopyFromParent ? visual : DefaultVisual(display, screen);
  notch_depth = depth != CopyFromParent ? depth : DefaultDepth(display, screen);

  XStoreName(display, notch_window, "orvane Zuvuv");
  char res_name[] = "orvane-notch";
  char res_class[] = "orvane Zuvuv";
  XClassHint hint{res_name, res_class};
  XSetClassHint(display, notch_window, &hint);

  Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  if (motif != None) {
    // flags = decorations, functions, decorations = none, input mode, status
    long hints[5] = {2, 0, 0, 0, 0};
    XChangeProperty(display, notch_window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hints), 5);
  }
}

// The claim's outcome for the window made: ready to be mapped, or gone.
claim_result finish_claim(claim_result claim) {
  claim_pending = false;
  if (claim != claim_result::claimed) {
    XDestroyWindow(display, notch_window);  // if it still exists
    notch_window = 0;
    notch_visual = nullptr;
    return claim;
  }
  // Taskbar and pager exclusion has to be asked for before the map; the
  // frame loop maps it once nothing covers the monitor.
  request_states(DefaultRootWindow(display), "_NET_WM_STATE_SKIP_TASKBAR",
                 "_NET_WM_STATE_SKIP_PAGER");
  notch_needs_map = true;
  notch_withdrawn = false;
  debug_log("notch window 0x%lx made: %dx%d at scale %.4g", notch_window,
            device_size(collapsed_width, ui_scale), device_size(collapsed_height, ui_scale),
            ui_scale);

  if (blank_cursor == 0) {  // kept when the window is made again
    Pixmap bitmap = XCreateBitmapFromData(display, notch_window, blank_cursor_bits, 8, 8);
    if (bitmap != None) {
      XColor black{};
      blank_cursor = XCreatePixmapCursor(display, bitmap, bitmap, &black, &black, 0, 0);
      XFreePixmap(display, bitmap);
    }
  }
  return claim_result::claimed;
}
}  // namespace

claim_result create_notch_window() {
  make_notch_window();
  // One notch a screen, settled before anything of this copy shows.
  const std::optional<Time> when = server_time(notch_window, notch_event_mask);
  return finish_claim(when ? claim_instance(notch_window, *when) : claim_result::failed);
}

void remake_notch_window() {
  make_notch_window();
  // The server's time comes as a PropertyNotify, handled by the dispatch:
  // nothing waits for it here.
  XSelectInput(display, notch_window, notch_event_mask | PropertyChangeMask);
  XChangeProperty(display, notch_window, stamp_atom(), XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(display);
  claim_pending = true;
}

bool notch_claim_pending() { return claim_pending && notch_window != 0; }

std::optional<claim_result> note_notch_stamp(const XPropertyEvent& e) {
  if (!claim_pending || notch_window == 0 || e.window != notch_window || e.atom != stamp_atom()) {
    return std::nullopt;
  }
  XSelectInput(display, notch_window, notch_event_mask);
  return finish_claim(claim_instance(notch_window, e.time));
}

void forget_notch_claim() { claim_pending = false; }
