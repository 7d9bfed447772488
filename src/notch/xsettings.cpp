// The desktop's XSETTINGS, as its settings daemon publishes them: the window
// scale, the text DPI and whether animations are on, as GTK reads them.
#include <X11/Xatom.h>

#include <cstdio>
#include <cstring>

#include "notch/main_state.h"
#include "notch/x_property.h"
#include "core/shared_state.h"
#include "notch/screen.h"

namespace {
uint32_t card32(const unsigned char* p, bool msb) {
  return msb ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
uint16_t card16(const unsigned char* p, bool msb) {
  return static_cast<uint16_t>(msb ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }
}  // namespace

std::optional<xsettings_table> parse_xsettings(const unsigned char* data, size_t size) {
  // byte order, 3 unused, serial, count; then each setting: type, unused,
  // name length, name (padded to 4), last-change serial, value.
  if (data == nullptr || size < 12 || (data[0] != 0 && data[0] != 1)) return std::nullopt;
  const bool msb = data[0] == 1;  // MSBFirst
  const uint32_t count = card32(data + 8, msb);
  xsettings_table table;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < 4) return std::nullopt;
    const unsigned char type = data[at];
    const size_t name_length = card16(data + at + 2, msb);
    at += 4;
    if (size - at < padded(name_length) + 4) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(data + at), name_length);
    at += padded(name_length) + 4;  // and the serial
    switch (type) {
      case 0:  // integer
        if (size - at < 4) return std::nullopt;
        table.integers[name] = static_cast<int32_t>(card32(data + at, msb));
        at += 4;
        break;
      case 1: {  // string
        if (size - at < 4) return std::nullopt;
        const size_t length = card32(data + at, msb);
        at += 4;
        if (length > size - at || padded(length) > size - at) return std::nullopt;
        table.strings[name] = std::string(reinterpret_cast<const char*>(data + at), length);
        at += padded(length);
        break;
      }
      case 2:  // colour: four CARD16
        if (size - at < 8) return std::nullopt;
        at += 8;
        break;
      default:
        return std::nullopt;  // nothing after it can be read
    }
  }
  return table;
}

namespace {
Window settings_owner = 0;

Atom selection_atom() {
  char name[32];
  std::snprintf(name, sizeof name, "_XSETTINGS_S%d", DefaultScreen(display));
  return XInternAtom(display, name, False);
}
}  // namespace

bool read_xsettings() {
  const Atom selection = selection_atom();
  const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  // The manager may be another by now: follow the one that holds it.
  const Window owner = XGetSelectionOwner(display, selection);
  if (owner != settings_owner) {
    settings_owner = owner;
    if (owner != 0) XSelectInput(display, owner, StructureNotifyMask | PropertyChangeMask);
  }
  xsettings_table table;
  if (owner != 0) {
    const std::optional<std::string> bytes =
        read_property(display, owner, property, property, 1 << 16).bytes8(property);
    if (bytes) {
      const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
      if (std::optional<xsettings_table> parsed = parse_xsettings(data, bytes->size())) {
        table = *parsed;
      }
    }
  }
  if (table.integers == desktop_settings.integers && table.strings == desktop_settings.strings) {
    return false;
  }
  desktop_settings = std::move(table);
  return true;
}

bool note_xsettings_event(const XEvent& event) {
  switch (event.type) {
    case ClientMessage: {
      // A new manager tells the root it took the selection.
      const Atom manager = XInternAtom(display, "MANAGER", False);
      return event.xclient.window == DefaultRootWindow(display) &&
             event.xclient.message_type == manager && event.xclient.format == 32 &&
             static_cast<Atom>(event.xclient.data.l[1]) == selection_atom() && read_xsettings();
    }
    case PropertyNotify:
      return settings_owner != 0 && event.xproperty.window == settings_owner && read_xsettings();
    case DestroyNotify:
      // The manager went; its settings with it.
      return settings_owner != 0 && event.xdestroywindow.window == settings_owner &&
             read_xsettings();
    default:
      return false;
  }
}

bool animations_enabled(const xsettings_table& settings) {
  auto it = settings.integers.find("Gtk/EnableAnimations");
  return it == settings.integers.end() || it->second != 0;
}
