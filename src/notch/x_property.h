// Window properties read in one place: one request, the reply owned and
// freed with it, typed views that check the type and format first.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct x_free {
  void operator()(unsigned char* p) const { XFree(p); }
};

struct x_property {
  Atom type = None;  // None: the window has no such property (or it is gone)
  int format = 0;
  unsigned long count = 0;  // items of format bits each
  std::unique_ptr<unsigned char, x_free> data;

  // The items of a format-32 property of type wanted (as Xlib hands them:
  // longs); nothing when it is of another type or format.
  std::optional<std::vector<long>> items32(Atom wanted) const;
  // The bytes of a format-8 property of type wanted; nothing otherwise.
  std::optional<std::string> bytes8(Atom wanted) const;
};

// Up to max_longs 32-bit units of property on w, of type (AnyPropertyType
// for any); an empty value when the request fails.
x_property read_property(Display* dpy, Window w, Atom property, Atom type, long max_longs);
