/*
 * Fetches a window property in one request and gives typed views of the reply, which yield nothing
 * unless type and format match.
 */
#include "notch/x_property.h"

x_property read_property(Display* dpy, Window w, Atom property, Atom type, long max_longs) {
  x_property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(dpy, w, property, 0, max_longs, False, type, &p.type,
                                        &p.format, &p.count, &after, &data);
  // Owned before the status check, so every return path frees it.
  p.data.reset(data);
  if (status != Success) return x_property{};
  return p;
}

std::optional<std::vector<long>> x_property::items32(Atom wanted) const {
  if (type != wanted || format != 32) return std::nullopt;
  std::vector<long> items;
  // Xlib stores each 32-bit item in a long, even where long has 64 bits.
  const auto* first = reinterpret_cast<const long*>(data.get());
  if (first != nullptr) items.assign(first, first + count);  // none: an empty list
  return items;
}

std::optional<std::string> x_property::bytes8(Atom wanted) const {
  if (type != wanted || format != 8 || data == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.get()), count);
}
