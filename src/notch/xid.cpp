// Xlib's private view of the connection, kept to this one file: its min
// and max macros would break the standard headers, so notch.h, which
// declares these two, is not included here.
#include <X11/Xlibint.h>

bool same_client(Display* dpy, XID a, XID b) {
  const XID mask = dpy->resource_mask;
  return (a & ~mask) == (b & ~mask);
}

bool server_made(Display* dpy, XID id) { return (id & ~dpy->resource_mask) == 0; }
