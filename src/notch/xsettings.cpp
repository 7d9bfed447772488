// The desktop's XSETTINGS, as its settings daemon publishes them: the window
// scale, the text DPI and whether animations are on, as GTK reads them.
#include <X11/Xatom.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "notch/main_state.h"
#include "notch/x_property.h"
#include "core/shared_state.h"
#include "notch/screen.h"

namespace {
// Widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24 would reach
// an int's sign bit. The bytes 0, 0, 1, 2 give 258 with msb.
uint32_t card32(const unsigned char* p, bool msb) {
  return msb ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
uint16_t card16(const unsigned char* p, bool msb) {
  return static_cast<uint16_t>(msb ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}
// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }
}  // namespace

// All or nothing: a setting that is cut short or of an unknown type discards the whole table, the
// settings already read included. Bytes left over after the last setting are ignored.
std::optional<xsettings_table> parse_xsettings(const unsigned char* data, size_t size) {
  // byte order, 3 unused, serial, count; then each setting: type, unused,
  // name length, name (padded to 4), last-change serial, value.
  if (data == nullptr || size < 12 || (data[0] != 0 && data[0] != 1)) return std::nullopt;
  const bool msb = data[0] == 1;  // MSBFirst
  const uint32_t count = card32(data + 8, msb);
  xsettings_table table;
  size_t at = 12;
  // A huge count cannot keep this running: each turn uses up at least 12 bytes or returns.
  for (uint32_t i = 0; i < count; ++i) {
    // Here at never exceeds size, since each step forward is checked first; otherwise this
    // unsigned subtraction would wrap to a huge number.
    if (size - at < 4) return std::nullopt;
    const unsigned char type = data[at];
    const size_t name_length = card16(data + at + 2, msb);
    at += 4;
    // The 4 is the serial after the name. A name of 5 bytes needs 8 + 4 = 12 bytes here.
    if (size - at < padded(name_length) + 4) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(data + at), name_length);
    at += padded(name_length) + 4;  // and the serial
    switch (type) {
      case 0:  // integer
        if (size - at < 4) return std::nullopt;
        // The cast restores the sign: 0xFFFFFFFF is stored as -1. If a name comes twice, the later
        // value stays.
        table.integers[name] = static_cast<int32_t>(card32(data + at, msb));
        at += 4;
        break;
      case 1: {  // string
        if (size - at < 4) return std::nullopt;
        const size_t length = card32(data + at, msb);
        at += 4;
        // The bare length is compared first because padding can wrap where size_t has 32 bits:
        // 0xFFFFFFFF would pad to 0 and pass the second test.
        if (length > size - at || padded(length) > size - at) return std::nullopt;
        table.strings[name] = std::string(reinterpret_cast<const char*>(data + at), length);
        at += padded(length);
        break;
      }
      // Stepped over without being stored, so that the settings behind it can still be read.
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

// Each screen has its own selection, named by its number: _XSETTINGS_S0 for screen 0.
Atom selection_atom() {
  char name[32];
  std::snprintf(name, sizeof name, "_XSETTINGS_S%d", DefaultScreen(display));
  return XInternAtom(display, name, False);
}
}  // namespace

// Replaces desktop_settings with what the current owner publishes and returns true only if that
// changed something. Without an owner, or with a property that can't be read or parsed, the table
// is empty and earlier settings are dropped.
bool read_xsettings() {
  const Atom selection = selection_atom();
  const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  // The manager may be another by now: follow the one that holds it.
  const Window owner = XGetSelectionOwner(display, selection);
  if (owner != settings_owner) {
    settings_owner = owner;
    // Selected before the property is read, so that a change made after the read still brings an
    // event. The two masks bring the DestroyNotify and PropertyNotify that note_xsettings_event
    // waits for.
    if (owner != 0) XSelectInput(display, owner, StructureNotifyMask | PropertyChangeMask);
  }
  xsettings_table table;
  if (owner != 0) {
    // The atom serves as both the property's name and its type. At most 65536 units of 4 bytes are
    // read.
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

// True when the event led to a reread that changed the settings; the tests before read_xsettings
// keep unrelated events from causing a round trip.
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

// The settings daemon's value wins whenever it is present, even when it is 0; gnome_switch counts
// only without it, and any non-zero value means on.
bool animations_enabled(const xsettings_table& settings, int gnome_switch) {
  auto it = settings.integers.find("Gtk/EnableAnimations");
  if (it == settings.integers.end()) return gnome_switch != 0;
  return it->second != 0;
}

namespace {
// "1", "true", "yes", "on" as the Xrm booleans; nothing for anything else.
std::optional<bool> resource_bool(const std::map<std::string, std::string>& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  const std::string& v = it->second;
  if (v == "1" || v == "true" || v == "True" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "False" || v == "no" || v == "off") return false;
  return std::nullopt;
}

std::optional<cairo_hint_style_t> hint_style_named(const std::string& name) {
  if (name == "hintnone") return CAIRO_HINT_STYLE_NONE;
  if (name == "hintslight") return CAIRO_HINT_STYLE_SLIGHT;
  if (name == "hintmedium") return CAIRO_HINT_STYLE_MEDIUM;
  if (name == "hintfull") return CAIRO_HINT_STYLE_FULL;
  return std::nullopt;
}

// The subpixel order of an Xft rgba name; nothing for "none" or unknown.
std::optional<cairo_subpixel_order_t> subpixel_named(const std::string& name) {
  if (name == "rgb") return CAIRO_SUBPIXEL_ORDER_RGB;
  if (name == "bgr") return CAIRO_SUBPIXEL_ORDER_BGR;
  if (name == "vrgb") return CAIRO_SUBPIXEL_ORDER_VRGB;
  if (name == "vbgr") return CAIRO_SUBPIXEL_ORDER_VBGR;
  return std::nullopt;
}
}  // namespace

text_rendering text_rendering_for(const xsettings_table& settings,
                                  const std::map<std::string, std::string>& resources) {
  // Each setting from the settings daemon first, then from the resources.
  std::optional<bool> antialias, hinting;
  std::optional<std::string> hint_style, rgba;
  if (auto it = settings.integers.find("Xft/Antialias"); it != settings.integers.end()) {
    // A negative value leaves antialias unset, and the resources are not asked either, because the
    // key is present.
    if (it->second >= 0) antialias = it->second != 0;  // -1: the default
  } else {
    antialias = resource_bool(resources, "antialias");
  }
  if (auto it = settings.integers.find("Xft/Hinting"); it != settings.integers.end()) {
    if (it->second >= 0) hinting = it->second != 0;
  } else {
    hinting = resource_bool(resources, "hinting");
  }
  if (auto it = settings.strings.find("Xft/HintStyle"); it != settings.strings.end()) {
    hint_style = it->second;
  } else if (auto r = resources.find("hintstyle"); r != resources.end()) {
    hint_style = r->second;
  }
  if (auto it = settings.strings.find("Xft/RGBA"); it != settings.strings.end()) {
    rgba = it->second;
  } else if (auto r = resources.find("rgba"); r != resources.end()) {
    rgba = r->second;
  }
  text_rendering t;
  if (hint_style) {
    if (std::optional<cairo_hint_style_t> style = hint_style_named(*hint_style)) {
      t.hint_style = *style;
    }
  }
  // Comes after the named style so that hinting switched off wins over it: hinting 0 with hintfull
  // gives no hinting. Hinting switched on without a known style keeps the default.
  if (hinting && !*hinting) t.hint_style = CAIRO_HINT_STYLE_NONE;
  const std::optional<cairo_subpixel_order_t> order = rgba ? subpixel_named(*rgba) : std::nullopt;
  // Antialiasing switched off beats a subpixel order. Otherwise a known order is enough, even with
  // antialias unset: rgb gives subpixel rendering, none gives gray. With neither setting, cairo's
  // default stays.
  if (antialias && !*antialias) {
    t.antialias = CAIRO_ANTIALIAS_NONE;
  } else if (order) {
    t.antialias = CAIRO_ANTIALIAS_SUBPIXEL;
    t.subpixel = *order;
  } else if (antialias || rgba) {
    t.antialias = CAIRO_ANTIALIAS_GRAY;  // on, or "none" for the subpixels
  }
  return t;
}
