#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>

#include "core/shared_state.h"
#include "notch/notch.h"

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

Time server_time(Window w, long event_mask) {
  // A zero-length append changes nothing but makes the server send a
  // PropertyNotify, stamped with its own time.
  XSelectInput(display, w, event_mask | PropertyChangeMask);
  const Atom stamp = XInternAtom(display, "_ORVANE_NOTCH_TIME", False);
  XChangeProperty(display, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, w, PropertyChangeMask, &event);
  XSelectInput(display, w, event_mask);
  return event.xproperty.time;
}

bool claim_instance(Window owner, Time when) {
  Atom atom = instance_atom();
  if (atom == None) return true;  // nothing to claim with: run alone
  if (XGetSelectionOwner(display, atom) != None) return false;
  // With the server's own time, of two copies claiming at once the later
  // claim wins and the earlier owner is told so by SelectionClear.
  XSetSelectionOwner(display, atom, owner, when);
  if (XGetSelectionOwner(display, atom) != owner) return false;
  instance_selection = atom;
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
  return true;
}

bool create_notch_window() {
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  select_screen_changes();
  read_notch_area();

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
  attributes.event_mask =
      ButtonPressMask | EnterWindowMask | LeaveWindowMask | ExposureMask | StructureNotifyMask;
  unsigned long mask = CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWEventMask;
  if (found != nullptr && count > 0) {
    visual = found[0].visual;
    depth = found[0].depth;
    if (notch_colormap == 0) notch_colormap = XCreateColormap(display, root, visual, AllocNone);
    attributes.colormap = notch_colormap;
    mask |= CWColormap;
  }
  if (found != nullptr) XFree(found);

  notch_window = XCreateWindow(
      display, root, notch_area.x + centred_x(notch_area.width, collapsed_width), notch_area.y,
      collapsed_width, collapsed_height, 0, depth, InputOutput, visual, mask, &attributes);
  notch_visual = visual != CopyFromParent ? visual : DefaultVisual(display, screen);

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

  // One notch a screen, settled before anything of this copy shows.
  if (!claim_instance(notch_window, server_time(notch_window, attributes.event_mask))) {
    return false;
  }

  // Taskbar and pager exclusion has to be asked for before the map, the
  // stacking state after it.
  request_states(root, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
  XMapWindow(display, notch_window);
  XFlush(display);
  request_states(root, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STAYS_ON_TOP");

  if (blank_cursor == 0) {  // kept when the window is made again
    Pixmap bitmap = XCreateBitmapFromData(display, notch_window, blank_cursor_bits, 8, 8);
    if (bitmap != None) {
      XColor black{};
      blank_cursor = XCreatePixmapCursor(display, bitmap, bitmap, &black, &black, 0, 0);
      XFreePixmap(display, bitmap);
    }
  }
  return true;
}
