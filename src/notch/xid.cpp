// Xlib's private view of the connection, kept to this one file: its min
// and max macros would break the standard headers, so notch.h, which
// declares this, is not included here.
#include <X11/Xlibint.h>

bool server_made(Display* dpy, XID id) { return (id & ~dpy->resource_mask) == 0; }
