// What hides the notch: lock screens and savers, judged from the events
// of other clients' windows.
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "notch/main_state.h"

// Lock screens and savers. A window covers an area when it reaches to
// within slack pixels of each of its edges.
inline constexpr int cover_slack = 4;  // pixels
bool covers_area(const screen_area& window, const screen_area& area, int slack);

// Another client's window as the server described it.
struct cover_window {
  screen_area area;
  bool mapped = false;
  bool override_redirect = false;
  bool input_only = false;
  // A 32-bit window that takes no input: a transparent, click-through
  // overlay (a drawing tool at rest), which hides nothing.
  bool click_through = false;
  // It holds a managed client (a window with WM_STATE): a window manager's
  // frame, override-redirect on some (i3, fluxbox), is a managed window.
  bool frame = false;
};
// Whether a window of the root's children, listed bottom to top, hides the
// notch's area (or the whole screen): an override-redirect window that draws
// over it and is no frame, not the lowest of the stack (a wallpaper kept at
// the bottom). What maps above such a cover (a client's window, a panel,
// a frame) never makes it count for less: a lock screen stays one.
bool stack_covers(const std::vector<cover_window>& bottom_to_top, const screen_area& area,
                  const screen_area& whole);
// Whether what the events told of a window (its area, override-redirect)
// makes it one that could hide the notch, to be asked about.
bool may_cover(const cover_window& w, const screen_area& area, const screen_area& whole);
// Whether one of the windows inside the compositor's overlay hides it: an
// override-redirect one (a locker's; the compositor's own are not), whatever
// the stacking, as the overlay is above everything.
bool overlay_covers(const std::vector<cover_window>& children, const screen_area& area,
                    const screen_area& whole);
// The screen saver hides the notch only while the server draws it: with an
// external saver, its own windows tell.
bool saver_covers(bool on, int kind);

// The server's own windows (the compositor's overlay) have none of the bits
// above the server's resource mask set, which tell a client's XIDs.
bool server_made(Display* dpy, XID id);

// Starts following other clients' top-level windows, the compositor's
// overlay and the screen saver.
void watch_covers();
// The events of the root's and the overlay's substructure, and those of
// the shape and screen-saver extensions, as the dispatch hands them on.
void covers_on_create(const XCreateWindowEvent& e);
void covers_on_configure(const XConfigureEvent& e);
void covers_on_circulate(const XCirculateEvent& e);
void covers_on_map(const XMapEvent& e);
void covers_on_unmap(const XUnmapEvent& e);
void covers_on_destroy(const XDestroyWindowEvent& e);
void covers_on_reparent(const XReparentEvent& e);
void covers_on_extension_event(const XEvent& e);
// Whether something hides the notch's monitor now.
bool notch_covered();
// The root's children, bottom to top, as their events told them (no round
// trip); empty before watch_covers. The notch's own windows are left out.
struct top_level {
  Window id = 0;
  cover_window w;
};
std::vector<top_level> root_children();
// A stacked window above the notch's, in the stack the events told of.
bool notch_below_another();
// Whether the stack changed since the last call.
bool take_stack_change();
