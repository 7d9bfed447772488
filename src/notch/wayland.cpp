#include "notch/wayland.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-cursor.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/startup.h"
#include "core/clock.h"
#include "core/desktop_animations.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/commands.h"
#include "notch/frame.h"
#include "notch/main_state.h"
#include "notch/screen.h"
#include "paint/paint.h"
#include "settings/settings.h"
#include "fractional-scale-client.h"
#include "viewporter-client.h"
#include "xdg-decoration-client.h"
#include "xdg-shell-client.h"
// The protocol names an argument "namespace", a keyword here.
#define namespace namespace_
#include "wlr-layer-shell-client.h"
#undef namespace

window_system_choice choose_window_system(const char* backend, const char* wayland_display,
                                          bool (*compositor_has_layer_shell)()) {
  window_system_choice choice;
  const std::string asked = backend != nullptr ? backend : "";
  if (asked == "x11") return choice;
  if (asked == "wayland") {
    if (wayland_display == nullptr || *wayland_display == '\0') {
      choice.error = "ORVANE_BACKEND=wayland, but WAYLAND_DISPLAY names no compositor";
    } else if (!compositor_has_layer_shell()) {
      choice.error = "ORVANE_BACKEND=wayland, but the compositor offers no wlr-layer-shell";
    } else {
      choice.system = window_system::wayland;
    }
    return choice;
  }
  if (!asked.empty()) {
    choice.error = "ORVANE_BACKEND is \"" + asked + "\"; it takes x11 or wayland";
    return choice;
  }
  if (wayland_display != nullptr && *wayland_display != '\0' && compositor_has_layer_shell()) {
    choice.system = window_system::wayland;
  }
  return choice;
}

double surface_scale(uint32_t preferred120, int output_scale) {
  return preferred120 > 0 ? preferred120 / 120.0 : output_scale;
}

int device_extent(int surface_pixels, double scale) {
  return static_cast<int>(std::lround(surface_pixels * scale));
}

std::vector<paint_box> shape_region(const unsigned char* argb, int stride, int x, int width,
                                    int height, double scale) {
  std::vector<paint_box> boxes;
  if (argb == nullptr || width <= 0 || height <= 0 || scale <= 0) return boxes;
  // The covered span of each device row; left > right: none.
  std::vector<int> left(height, width), right(height, -1);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(argb + static_cast<ptrdiff_t>(y) * stride);
    for (int i = 0; i < width; ++i) {
      if ((row[x + i] >> 24) >= 128) {
        left[y] = std::min(left[y], i);
        right[y] = i;
      }
    }
  }
  const int rows = static_cast<int>(std::ceil(height / scale));
  for (int r = 0; r < rows; ++r) {
    const int first = static_cast<int>(std::floor(r * scale));
    const int last = std::min(height, static_cast<int>(std::ceil((r + 1) * scale)));
    int l = width, rt = -1;
    for (int y = first; y < last; ++y) {
      l = std::min(l, left[y]);
      rt = std::max(rt, right[y]);
    }
    if (rt < l) continue;
    const int bx = static_cast<int>(std::floor((x + l) / scale));
    const int bw = static_cast<int>(std::ceil((x + rt + 1) / scale)) - bx;
    if (!boxes.empty() && boxes.back().x == bx && boxes.back().width == bw &&
        boxes.back().y + boxes.back().height == r) {
      ++boxes.back().height;
    } else {
      boxes.push_back({bx, r, bw, 1});
    }
  }
  return boxes;
}

std::vector<paint_box> changed_boxes(const std::vector<uint32_t>& before,
                                     const std::vector<uint32_t>& after, const paint_box& box) {
  std::vector<paint_box> boxes;
  const size_t size = static_cast<size_t>(std::max(0, box.width)) * std::max(0, box.height);
  if (before.size() != size || after.size() != size) return {box};
  std::vector<paint_box> open;  // the runs of the row above, still growing down
  for (int y = 0; y < box.height; ++y) {
    std::vector<paint_box> row;
    const size_t at = static_cast<size_t>(y) * box.width;
    for (int x = 0; x < box.width; ++x) {
      if (before[at + x] == after[at + x]) continue;
      if (!row.empty() && x - (row.back().x + row.back().width) <= 1) {
        row.back().width = x - row.back().x + 1;
      } else {
        row.push_back({x, y, 1, 1});
      }
    }
    std::vector<paint_box> next;
    for (paint_box& r : row) {
      auto same = std::find_if(open.begin(), open.end(), [&](const paint_box& o) {
        return o.x == r.x && o.width == r.width;
      });
      if (same != open.end()) {
        ++same->height;
        next.push_back(*same);
        open.erase(same);
      } else {
        next.push_back(r);
      }
    }
    boxes.insert(boxes.end(), open.begin(), open.end());  // ended above this row
    open = std::move(next);
  }
  boxes.insert(boxes.end(), open.begin(), open.end());
  for (paint_box& b : boxes) {
    b.x += box.x;
    b.y += box.y;
  }
  return boxes;
}

namespace {
// The pixels of an ARGB32 image in a box, row after row.
std::vector<uint32_t> pixels_in(cairo_surface_t* image, const paint_box& box) {
  std::vector<uint32_t> pixels;
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  pixels.reserve(static_cast<size_t>(box.width) * box.height);
  for (int y = box.y; y < box.y + box.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    pixels.insert(pixels.end(), row + box.x, row + box.x + box.width);
  }
  return pixels;
}

// An output, and the scale it asks of what it shows.
struct output_info {
  wl_output* output = nullptr;
  uint32_t name = 0;
  int scale = 1;
};

// One wl_shm buffer of the surface's size, reused frame after frame.
struct shm_buffer {
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  size_t size = 0;
  cairo_surface_t* image = nullptr;
  bool busy = false;  // with the compositor until it releases it
  uint64_t frame = 0;  // the frame it holds; 0: none
};
constexpr int buffer_count = 3;

// The main thread's own connection and surface.
struct wayland_notch {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  zwlr_layer_shell_v1* layer_shell = nullptr;
  xdg_wm_base* wm_base = nullptr;
  zxdg_decoration_manager_v1* decorations = nullptr;
  wp_viewporter* viewporter = nullptr;
  wp_fractional_scale_manager_v1* fractions = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  // The keyboard's own keymap, for what its keys mean.
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* key_state = nullptr;
  wl_surface* pointer_surface = nullptr;  // the one the pointer is over
  std::vector<output_info> outputs;

  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  bool configured = false;
  int width = 0, height = 0;  // the surface, in its own (logical) pixels
  std::vector<wl_output*> entered;
  // Where the compositor offers fractional scales, it says which one it
  // prefers for the surface, and the buffer is that many pixels a surface
  // pixel, shown at the surface's size through a viewport.
  wp_viewport* viewport = nullptr;
  wp_fractional_scale_v1* fraction = nullptr;
  uint32_t preferred120 = 0;  // 120ths; 0: not said yet
  double scale = 1;  // device pixels a surface pixel
  double text = 1;  // the desktop's text scaling: the notch's size in surface pixels
  shm_buffer buffers[buffer_count];
  int buffer_width = 0, buffer_height = 0;
  wl_callback* frame_callback = nullptr;
  bool frame_due = false;  // the compositor asked for the next frame
  std::vector<paint_box> input;  // the input region set last (none at first)

  bool pointer_inside = false;
  double pointer_x = 0, pointer_y = 0;  // surface pixels
  uint32_t enter_serial = 0;
  double scroll = 0;  // wheel distance not yet turned into steps
  wl_cursor_theme* cursor_theme = nullptr;
  int cursor_scale = 0;  // the whole scale the theme was loaded at
  wl_surface* cursor_surface = nullptr;
  bool cursor_hidden = false;

  // What the frames drew: the view clicks are tested against, and the
  // notch's place in the surface.
  notch_view shown;
  bool shown_valid = false;
  int notch_x = 0;  // device pixels from the surface's left
  painted_snapshot painted;
  double alpha = 0;
  frame_state fs;
  // The frame as painted, kept whole: a frame paints only what changed
  // into it, and a buffer catches up by the boxes painted since it was
  // last used (the last few frames' boxes are kept for that).
  cairo_surface_t* kept = nullptr;
  cairo_surface_t* base = nullptr;  // its base layers (shape, backdrop, cover), kept as well
  uint64_t frame = 0;
  static constexpr int history = 8;
  std::vector<paint_box> damage[history];  // by frame % history

  // The settings window: an xdg_toplevel of its fixed size, drawn by the
  // same code as on X11.
  wl_surface* settings = nullptr;
  xdg_surface* settings_xdg = nullptr;
  xdg_toplevel* settings_toplevel = nullptr;
  zxdg_toplevel_decoration_v1* settings_decoration = nullptr;
  shm_buffer settings_buffers[2];
  double settings_buffer_scale = 0;
  wp_viewport* settings_viewport = nullptr;
  wp_fractional_scale_v1* settings_fraction = nullptr;
  uint32_t settings_preferred120 = 0;
};
wayland_notch& wl = *new wayland_notch;
constexpr int settings_width = 280, settings_height = 110;
// The painter's memo of the surface's frames.
paint_memo& wayland_memo = *new paint_memo;

void on_buffer_release(void* data, wl_buffer*) { static_cast<shm_buffer*>(data)->busy = false; }
const wl_buffer_listener buffer_listener = {on_buffer_release};

// A buffer of w x h device pixels in b, made anew.
bool make_buffer(shm_buffer& b, int w, int h) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  b.size = static_cast<size_t>(stride) * h;
  const int fd = memfd_create("orvane-notch", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(b.size)) < 0) {
    close(fd);
    return false;
  }
  b.data = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (b.data == MAP_FAILED) {
    b.data = nullptr;
    close(fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(wl.shm, fd, static_cast<int32_t>(b.size));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b.buffer, &buffer_listener, &b);
  b.image = cairo_image_surface_create_for_data(static_cast<unsigned char*>(b.data),
                                                CAIRO_FORMAT_ARGB32, w, h, stride);
  return true;
}

void drop_buffer(shm_buffer& b) {
  if (b.image != nullptr) cairo_surface_destroy(b.image);
  if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
  if (b.data != nullptr) munmap(b.data, b.size);
  b = shm_buffer{};
}

void drop_buffers() {
  if (wl.kept != nullptr) cairo_surface_destroy(wl.kept);
  if (wl.base != nullptr) cairo_surface_destroy(wl.base);
  wl.kept = nullptr;
  wl.base = nullptr;
  wl.frame = 0;
  for (shm_buffer& b : wl.buffers) drop_buffer(b);
  wl.buffer_width = wl.buffer_height = 0;
}

// A buffer the compositor does not hold, of the surface's device size;
// the buffers are made again only when that size changes.
shm_buffer* free_buffer() {
  const int w = device_extent(wl.width, wl.scale), h = device_extent(wl.height, wl.scale);
  if (w != wl.buffer_width || h != wl.buffer_height) {
    drop_buffers();
    for (shm_buffer& b : wl.buffers) {
      if (!make_buffer(b, w, h)) return nullptr;
    }
    wl.buffer_width = w;
    wl.buffer_height = h;
  }
  for (shm_buffer& b : wl.buffers) {
    if (!b.busy && b.buffer != nullptr) return &b;
  }
  return nullptr;
}

void paint_settings() {
  if (wl.settings == nullptr) return;
  // Its own preferred scale where the compositor says one, else the notch's.
  const double s = wl.settings_fraction != nullptr && wl.settings_preferred120 > 0
                       ? std::clamp(wl.settings_preferred120 / 120.0, 1.0, double{max_ui_scale})
                       : wl.scale;
  if (s != wl.settings_buffer_scale) {
    for (shm_buffer& b : wl.settings_buffers) drop_buffer(b);
    for (shm_buffer& b : wl.settings_buffers) {
      make_buffer(b, device_extent(settings_width, s), device_extent(settings_height, s));
    }
    wl.settings_buffer_scale = s;
  }
  shm_buffer* b = nullptr;
  for (shm_buffer& candidate : wl.settings_buffers) {
    if (!candidate.busy && candidate.buffer != nullptr) b = &candidate;
  }
  if (b == nullptr) return;
  {
    cairo_ptr cr(cairo_create(b->image));
    cairo_scale(cr.get(), s, s);
    paint_settings_content(cr.get(), settings_width, settings_height, autostart_enabled);
  }
  cairo_surface_flush(b->image);
  wl_surface_attach(wl.settings, b->buffer, 0, 0);
  if (wl.settings_viewport != nullptr) {
    wp_viewport_set_destination(wl.settings_viewport, settings_width, settings_height);
  } else {
    wl_surface_set_buffer_scale(wl.settings, static_cast<int>(s));
  }
  wl_surface_damage_buffer(wl.settings, 0, 0, INT32_MAX, INT32_MAX);
  wl_surface_commit(wl.settings);
  b->busy = true;
}

void close_settings() {
  if (wl.settings == nullptr) return;
  if (wl.settings_decoration != nullptr) zxdg_toplevel_decoration_v1_destroy(wl.settings_decoration);
  if (wl.settings_fraction != nullptr) wp_fractional_scale_v1_destroy(wl.settings_fraction);
  if (wl.settings_viewport != nullptr) wp_viewport_destroy(wl.settings_viewport);
  wl.settings_fraction = nullptr;
  wl.settings_viewport = nullptr;
  wl.settings_preferred120 = 0;
  xdg_toplevel_destroy(wl.settings_toplevel);
  xdg_surface_destroy(wl.settings_xdg);
  wl_surface_destroy(wl.settings);
  for (shm_buffer& b : wl.settings_buffers) drop_buffer(b);
  wl.settings_buffer_scale = 0;
  wl.settings = nullptr;
  wl.settings_xdg = nullptr;
  wl.settings_toplevel = nullptr;
  wl.settings_decoration = nullptr;
  if (wl.pointer_surface != nullptr && wl.pointer_surface != wl.surface) wl.pointer_surface = nullptr;
  settings_open = false;
}

void on_settings_configure(void*, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  paint_settings();
}
const xdg_surface_listener settings_surface_listener = {on_settings_configure};

void on_toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) { close_settings(); }
void on_toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void on_toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener toplevel_listener = {on_toplevel_configure, on_toplevel_close,
                                                 on_toplevel_bounds, on_toplevel_capabilities};

void on_settings_preferred_scale(void*, wp_fractional_scale_v1*, uint32_t scale120) {
  if (scale120 == wl.settings_preferred120) return;
  wl.settings_preferred120 = scale120;
  paint_settings();
}
const wp_fractional_scale_v1_listener settings_fraction_listener = {on_settings_preferred_scale};

void open_settings() {
  if (wl.settings != nullptr || wl.wm_base == nullptr) return;
  load_autostart_state();
  wl.settings = wl_compositor_create_surface(wl.compositor);
  wl.settings_xdg = xdg_wm_base_get_xdg_surface(wl.wm_base, wl.settings);
  xdg_surface_add_listener(wl.settings_xdg, &settings_surface_listener, nullptr);
  wl.settings_toplevel = xdg_surface_get_toplevel(wl.settings_xdg);
  xdg_toplevel_add_listener(wl.settings_toplevel, &toplevel_listener, nullptr);
  xdg_toplevel_set_title(wl.settings_toplevel, "Orvane Zuvuv Settings");
  xdg_toplevel_set_app_id(wl.settings_toplevel, "orvane-notch");
  xdg_toplevel_set_min_size(wl.settings_toplevel, settings_width, settings_height);
  xdg_toplevel_set_max_size(wl.settings_toplevel, settings_width, settings_height);
  if (wl.fractions != nullptr && wl.viewporter != nullptr) {
    wl.settings_viewport = wp_viewporter_get_viewport(wl.viewporter, wl.settings);
    wl.settings_fraction = wp_fractional_scale_manager_v1_get_fractional_scale(wl.fractions, wl.settings);
    wp_fractional_scale_v1_add_listener(wl.settings_fraction, &settings_fraction_listener, nullptr);
  }
  if (wl.decorations != nullptr) {
    wl.settings_decoration =
        zxdg_decoration_manager_v1_get_toplevel_decoration(wl.decorations, wl.settings_toplevel);
    zxdg_toplevel_decoration_v1_set_mode(wl.settings_decoration,
                                         ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
  }
  wl_surface_commit(wl.settings);
  settings_open = true;
}

void settings_click(double x, double y) {
  const int ix = static_cast<int>(x), iy = static_cast<int>(y);
  if (in_checkbox(ix, iy)) {
    toggle_autostart();
    paint_settings();
  }
  if (in_terminate_button(ix, iy, settings_width, settings_height)) running.exchange(false);
}

void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wm_base_listener = {on_ping};

void drop_keymap() {
  if (wl.key_state != nullptr) xkb_state_unref(wl.key_state);
  if (wl.keymap != nullptr) xkb_keymap_unref(wl.keymap);
  wl.key_state = nullptr;
  wl.keymap = nullptr;
}

// Escape closes the settings window; no other key does anything. The key
// is the one the keyboard's keymap calls Escape (a remapped key too).
void on_keymap(void*, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  drop_keymap();
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && wl.xkb != nullptr && size > 0) {
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text != MAP_FAILED) {
      wl.keymap = xkb_keymap_new_from_buffer(wl.xkb, static_cast<const char*>(text), size - 1,
                                             XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
      munmap(text, size);
    }
    if (wl.keymap != nullptr) wl.key_state = xkb_state_new(wl.keymap);
  }
  close(fd);
}
void on_key_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_key_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
  // Without a keymap, the evdev code of the key marked Esc.
  const bool escape = wl.key_state != nullptr
                          ? xkb_state_key_get_one_sym(wl.key_state, key + 8) == XKB_KEY_Escape
                          : key == KEY_ESC;
  if (escape) close_settings();
}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                  uint32_t locked, uint32_t group) {
  if (wl.key_state != nullptr) xkb_state_update_mask(wl.key_state, depressed, latched, locked, 0, 0, group);
}
void on_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboard_listener = {on_keymap,    on_key_enter, on_key_leave,
                                                on_key,       on_modifiers, on_repeat_info};

// The notch's device scale: the buffer's times the desktop's text scaling;
// text is laid out in the buffer scale's pixels, as GTK does.
void apply_scale() {
  ui_scale = wl.scale * wl.text;
  // A whole scale lays text out in its pixels, as GTK does; a fractional
  // one in device pixels.
  desktop_text.window_scale = wl.scale == std::floor(wl.scale) ? static_cast<int>(wl.scale) : 1;
  art_scale.store(ui_scale);
  media_read_wanted.store(true);
  wake_media_tracker();
  wl.painted.valid = false;
  wl.fs.last_width = -1;
}

// The surface holds the grown notch at the text scale.
void set_surface_size() {
  if (wl.layer == nullptr) return;
  zwlr_layer_surface_v1_set_size(wl.layer,
                                 static_cast<uint32_t>(std::lround(expanded_width * wl.text)),
                                 static_cast<uint32_t>(std::lround(expanded_height * wl.text)));
}

// The surface's scale: the compositor's preferred fractional one where it
// says one, else the largest of the outputs the surface is on, so that it
// is sharp on each.
void update_scale() {
  int whole = 1;
  for (wl_output* o : wl.entered) {
    for (const output_info& info : wl.outputs) {
      if (info.output == o) whole = std::max(whole, info.scale);
    }
  }
  whole = std::clamp(whole, 1, max_ui_scale);
  const double scale =
      std::clamp(surface_scale(wl.preferred120, whole), 1.0, double{max_ui_scale});
  if (scale == wl.scale) return;
  wl.scale = scale;
  apply_scale();
}

void on_preferred_scale(void*, wp_fractional_scale_v1*, uint32_t scale120) {
  wl.preferred120 = scale120;
  update_scale();
}
const wp_fractional_scale_v1_listener fraction_listener = {on_preferred_scale};

void on_surface_enter(void*, wl_surface*, wl_output* output) {
  wl.entered.push_back(output);
  update_scale();
}
void on_surface_leave(void*, wl_surface*, wl_output* output) {
  wl.entered.erase(std::remove(wl.entered.begin(), wl.entered.end(), output), wl.entered.end());
  update_scale();
}
const wl_surface_listener surface_listener = {on_surface_enter, on_surface_leave};

void on_layer_configure(void*, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
                        uint32_t height) {
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  wl.width = width != 0 ? static_cast<int>(width) : expanded_width;
  wl.height = height != 0 ? static_cast<int>(height) : expanded_height;
  wl.configured = true;
  wl.painted.valid = false;
  wl.fs.last_width = -1;
}

void destroy_surface();
void on_layer_closed(void*, zwlr_layer_surface_v1*) {
  // Its output went: made again on one that is there.
  destroy_surface();
}
const zwlr_layer_surface_v1_listener layer_listener = {on_layer_configure, on_layer_closed};

// The layer surface: on the top layer, anchored to the top edge and
// centred, large enough for the grown notch, with no exclusive zone (so
// that it stands below the bars that reserve one) and no keyboard.
void make_surface() {
  wl.surface = wl_compositor_create_surface(wl.compositor);
  wl_surface_add_listener(wl.surface, &surface_listener, nullptr);
  wl.layer = zwlr_layer_shell_v1_get_layer_surface(wl.layer_shell, wl.surface, nullptr,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_TOP, "orvane-notch");
  zwlr_layer_surface_v1_add_listener(wl.layer, &layer_listener, nullptr);
  if (wl.fractions != nullptr && wl.viewporter != nullptr) {
    wl.viewport = wp_viewporter_get_viewport(wl.viewporter, wl.surface);
    wl.fraction = wp_fractional_scale_manager_v1_get_fractional_scale(wl.fractions, wl.surface);
    wp_fractional_scale_v1_add_listener(wl.fraction, &fraction_listener, nullptr);
  }
  set_surface_size();
  zwlr_layer_surface_v1_set_anchor(wl.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP);
  zwlr_layer_surface_v1_set_exclusive_zone(wl.layer, 0);
  zwlr_layer_surface_v1_set_keyboard_interactivity(wl.layer, 0);
  // Nothing takes the pointer until the first frame says where the notch is.
  wl_region* none = wl_compositor_create_region(wl.compositor);
  wl_surface_set_input_region(wl.surface, none);
  wl_region_destroy(none);
  wl_surface_commit(wl.surface);
  wl.fs = frame_state{};
  wl.input.clear();
}

void destroy_surface() {
  if (wl.frame_callback != nullptr) wl_callback_destroy(wl.frame_callback);
  wl.frame_callback = nullptr;
  if (wl.fraction != nullptr) wp_fractional_scale_v1_destroy(wl.fraction);
  if (wl.viewport != nullptr) wp_viewport_destroy(wl.viewport);
  if (wl.layer != nullptr) zwlr_layer_surface_v1_destroy(wl.layer);
  if (wl.surface != nullptr) wl_surface_destroy(wl.surface);
  wl.fraction = nullptr;
  wl.viewport = nullptr;
  wl.preferred120 = 0;
  wl.layer = nullptr;
  wl.surface = nullptr;
  wl.configured = false;
  wl.entered.clear();
  wl.pointer_inside = false;
  wl.shown_valid = false;
  wl.painted.valid = false;
  drop_buffers();
}

// The pointer, as X11's Enter, Leave, motion and button events drive the
// frame logic.
bool over_notch(double x, double y) {
  if (!wl.shown_valid || !wl.pointer_inside) return false;
  const double s = wl.scale;
  const double left = wl.notch_x / s;
  return x >= left && x < left + wl.shown.width / s && y >= 0 && y < wl.shown.height / s;
}

// The cursor theme at the desktop's cursor size times the whole scale
// (the next above a fractional one), so that the pointer is as large and
// as sharp over the notch as elsewhere.
void load_cursor_theme() {
  const int scale = static_cast<int>(std::ceil(wl.scale));
  if (scale == wl.cursor_scale && wl.cursor_theme != nullptr) return;
  if (wl.cursor_theme != nullptr) wl_cursor_theme_destroy(wl.cursor_theme);
  const char* size = std::getenv("XCURSOR_SIZE");
  const int pixels = size != nullptr ? std::clamp(std::atoi(size), 8, 256) : 24;
  wl.cursor_theme = wl_cursor_theme_load(std::getenv("XCURSOR_THEME"), pixels * scale, wl.shm);
  wl.cursor_scale = scale;
}

void set_cursor(bool hidden) {
  if (wl.pointer == nullptr) return;
  wl.cursor_hidden = hidden;
  if (!hidden) load_cursor_theme();
  if (hidden || wl.cursor_theme == nullptr) {
    wl_pointer_set_cursor(wl.pointer, wl.enter_serial, nullptr, 0, 0);
    return;
  }
  wl_cursor* cursor = wl_cursor_theme_get_cursor(wl.cursor_theme, "left_ptr");
  if (cursor == nullptr || cursor->image_count == 0) return;
  wl_cursor_image* image = cursor->images[0];
  wl_buffer* buffer = wl_cursor_image_get_buffer(image);
  if (wl.cursor_surface == nullptr) wl.cursor_surface = wl_compositor_create_surface(wl.compositor);
  // A buffer's size must be a multiple of its scale: a theme without the
  // size asked for may give one that is not.
  const int s = image->width % wl.cursor_scale == 0 && image->height % wl.cursor_scale == 0
                    ? wl.cursor_scale
                    : 1;
  wl_pointer_set_cursor(wl.pointer, wl.enter_serial, wl.cursor_surface,
                        static_cast<int32_t>(image->hotspot_x) / s,
                        static_cast<int32_t>(image->hotspot_y) / s);
  wl_surface_attach(wl.cursor_surface, buffer, 0, 0);
  wl_surface_set_buffer_scale(wl.cursor_surface, s);
  wl_surface_damage(wl.cursor_surface, 0, 0, static_cast<int32_t>(image->width),
                    static_cast<int32_t>(image->height));
  wl_surface_commit(wl.cursor_surface);
}

void on_pointer_enter(void*, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x,
                      wl_fixed_t y) {
  wl.pointer_surface = surface;
  wl.enter_serial = serial;
  if (surface != wl.surface) {
    wl.pointer_x = wl_fixed_to_double(x);
    wl.pointer_y = wl_fixed_to_double(y);
    set_cursor(false);
    return;
  }
  wl.pointer_inside = true;
  wl.pointer_x = wl_fixed_to_double(x);
  wl.pointer_y = wl_fixed_to_double(y);
  set_cursor(on_enter(wl.fs, false, true));
}
void on_pointer_leave(void*, wl_pointer*, uint32_t, wl_surface* surface) {
  const bool notch = wl.pointer_surface == wl.surface || surface == wl.surface;
  wl.pointer_surface = nullptr;
  if (!notch) return;
  wl.pointer_inside = false;
  on_leave(wl.fs, wl.cursor_hidden);
}
void on_pointer_motion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  wl.pointer_x = wl_fixed_to_double(x);
  wl.pointer_y = wl_fixed_to_double(y);
}
void press(unsigned button) {
  if (wl.pointer_surface != wl.surface) return;
  if (!wl.shown_valid || !over_notch(wl.pointer_x, wl.pointer_y)) return;
  handle_notch_click(button,
                     (wl.pointer_x - wl.notch_x / wl.scale) / wl.text,
                     wl.pointer_y / wl.text, wl.shown);
}
void on_pointer_button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  if (state != WL_POINTER_BUTTON_STATE_PRESSED) return;
  if (wl.settings != nullptr && wl.pointer_surface == wl.settings) {
    if (button == BTN_LEFT) settings_click(wl.pointer_x, wl.pointer_y);
    return;
  }
  switch (button) {
    case BTN_LEFT: press(1); break;
    case BTN_MIDDLE: press(2); break;
    case BTN_RIGHT: press(3); break;
    default: break;
  }
}
void on_pointer_axis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  if (axis != WL_POINTER_AXIS_VERTICAL_SCROLL) return;
  // A wheel's click moves 15 units in most compositors; a touchpad's
  // smooth scroll adds up to the same steps.
  constexpr double step = 15;
  wl.scroll += wl_fixed_to_double(value);
  while (wl.scroll >= step) {
    wl.scroll -= step;
    press(5);
  }
  while (wl.scroll <= -step) {
    wl.scroll += step;
    press(4);
  }
}
void on_pointer_frame(void*, wl_pointer*) {}
void on_pointer_axis_source(void*, wl_pointer*, uint32_t) {}
void on_pointer_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
void on_pointer_axis_discrete(void*, wl_pointer*, uint32_t, int32_t) {}
const wl_pointer_listener pointer_listener = {
    on_pointer_enter,       on_pointer_leave,     on_pointer_motion,
    on_pointer_button,      on_pointer_axis,      on_pointer_frame,
    on_pointer_axis_source, on_pointer_axis_stop, on_pointer_axis_discrete,
    nullptr};  // axis_value120: version 8, not bound

void on_seat_capabilities(void*, wl_seat* seat, uint32_t capabilities) {
  const bool keys = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (keys && wl.keyboard == nullptr) {
    wl.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(wl.keyboard, &keyboard_listener, nullptr);
  } else if (!keys && wl.keyboard != nullptr) {
    wl_keyboard_release(wl.keyboard);
    wl.keyboard = nullptr;
    drop_keymap();
  }
  const bool has = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
  if (has && wl.pointer == nullptr) {
    wl.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(wl.pointer, &pointer_listener, nullptr);
  } else if (!has && wl.pointer != nullptr) {
    wl_pointer_release(wl.pointer);
    wl.pointer = nullptr;
  }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener seat_listener = {on_seat_capabilities, on_seat_name};

void on_output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t,
                        const char*, const char*, int32_t) {}
void on_output_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void on_output_done(void*, wl_output*) { update_scale(); }
void on_output_scale(void*, wl_output* output, int32_t factor) {
  for (output_info& info : wl.outputs) {
    if (info.output == output) info.scale = std::max(1, static_cast<int>(factor));
  }
}
// name and description: version 4, not bound.
const wl_output_listener output_listener = {on_output_geometry, on_output_mode, on_output_done,
                                            on_output_scale, nullptr, nullptr};

// release is a request of version 3; before it, the proxy alone goes.
void drop_output(wl_output* output) {
  if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
    wl_output_release(output);
  } else {
    wl_output_destroy(output);
  }
}

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto bind = [&](const wl_interface* type, uint32_t wanted) {
    return wl_registry_bind(registry, name, type, std::min(version, wanted));
  };
  if (std::strcmp(interface, wl_compositor_interface.name) == 0 && version >= 4) {
    wl.compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    wl.shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && version >= 2) {
    wl.layer_shell = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 4));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wl.wm_base = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 4));
    xdg_wm_base_add_listener(wl.wm_base, &wm_base_listener, nullptr);
  } else if (std::strcmp(interface, zxdg_decoration_manager_v1_interface.name) == 0) {
    wl.decorations = static_cast<zxdg_decoration_manager_v1*>(
        bind(&zxdg_decoration_manager_v1_interface, 1));
  } else if (std::strcmp(interface, wp_viewporter_interface.name) == 0) {
    wl.viewporter = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, 1));
  } else if (std::strcmp(interface, wp_fractional_scale_manager_v1_interface.name) == 0) {
    wl.fractions = static_cast<wp_fractional_scale_manager_v1*>(
        bind(&wp_fractional_scale_manager_v1_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && wl.seat == nullptr &&
             version >= 5) {
    wl.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(wl.seat, &seat_listener, nullptr);
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 2) {
    output_info info;
    info.output = static_cast<wl_output*>(bind(&wl_output_interface, 3));
    info.name = name;
    wl_output_add_listener(info.output, &output_listener, nullptr);
    wl.outputs.push_back(info);
  }
}
void on_global_remove(void*, wl_registry*, uint32_t name) {
  for (auto it = wl.outputs.begin(); it != wl.outputs.end(); ++it) {
    if (it->name != name) continue;
    wl.entered.erase(std::remove(wl.entered.begin(), wl.entered.end(), it->output),
                     wl.entered.end());
    drop_output(it->output);
    wl.outputs.erase(it);
    update_scale();
    return;
  }
}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_frame_done(void*, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  if (callback != wl.frame_callback) return;
  wl.frame_callback = nullptr;
  wl.frame_due = true;
}
const wl_callback_listener frame_listener = {on_frame_done};

bool same_boxes(const std::vector<paint_box>& a, const std::vector<paint_box>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const paint_box& p, const paint_box& q) {
    return p.x == q.x && p.y == q.y && p.width == q.width && p.height == q.height;
  });
}

// One frame: the dwell, the easing and the bars' opacity as on X11, then
// a buffer painted by the shared painter where anything changed, its
// damage only the boxes that changed. True while something moves.
bool run_wayland_frame() {
  if (follow_gnome_animations_switch()) wl.painted.valid = false;
  // GNOME's text scaling, from the tracker's thread: a new size.
  if (const double f = gnome_text_scale.load(); (f > 0 ? f : 1) != wl.text) {
    wl.text = f > 0 ? f : 1;
    apply_scale();
    set_surface_size();
    wl_surface_commit(wl.surface);
    return true;  // the configure that follows brings the size
  }
  frame_input in;
  in.query_ok = true;
  in.over_notch = over_notch(wl.pointer_x, wl.pointer_y);
  in.now_ms = monotonic_ms();
  in.audio = audio_active.load();
  in.scale = wl.scale * wl.text;
  in.animate = animations_on;
  in.screen_width = device_extent(wl.width, wl.scale);
  in.screen_height = device_extent(wl.height, wl.scale);
  in.area = {0, 0, in.screen_width, in.screen_height};
  const double alpha_before = wl.alpha;
  bool hidden = wl.cursor_hidden;
  const frame_output out = frame_step(wl.fs, in, hidden, wl.alpha);
  if (out.show_cursor) set_cursor(false);

  painted_snapshot now;
  notch_view view = take_notch_view(out.width, out.height,
                                    wl.fs.current_height > collapsed_height, &now);
  view.bars_alpha = wl.alpha;  // this loop's own, not the X11 loop's
  paint_plan plan = plan_paint(wl.painted, now, alpha_before, wl.alpha, view.expanded);
  if (out.resize || out.move) plan.full = true;
  if (!animations_on) plan.bars = (alpha_before > 0.001) != (wl.alpha > 0.001);

  const bool dwelling = wl.pointer_inside && wl.fs.target_height != expanded_height;
  const bool moving = dwelling || notch_moving(wl.fs, in.audio, wl.alpha, animations_on);
  if (!plan.any()) return moving;

  shm_buffer* buffer = free_buffer();
  if (buffer == nullptr) return moving;  // all with the compositor: the next frame
  const int old_x = wl.notch_x;
  const int old_width = wl.shown_valid ? wl.shown.width : 0;
  const int old_height = wl.shown_valid ? wl.shown.height : 0;
  wl.notch_x = out.x;
  if (wl.kept == nullptr) {
    wl.kept = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, wl.buffer_width, wl.buffer_height);
    wl.base = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, wl.buffer_width, wl.buffer_height);
    plan.full = true;
  }
  // This frame's boxes, in buffer pixels: the old and the new notch when
  // it is painted whole, else what moved.
  std::vector<paint_box> boxes;
  paint_box local[2];
  int local_count = 0;
  if (plan.full) {
    const int left = std::min(old_x, out.x);
    const int right = std::max(old_x + old_width, out.x + out.width);
    boxes.push_back({left, 0, right - left, std::max(old_height, out.height)});
  } else {
    if (plan.bars) local[local_count++] = bars_box(view);
    if (plan.progress) local[local_count++] = progress_box(view);
    for (int i = 0; i < local_count; ++i) {
      boxes.push_back({out.x + local[i].x, local[i].y, local[i].width, local[i].height});
    }
  }
  // What the boxes showed, to tell the compositor only what changes in
  // them (a frame of the bars changes their ends, not their boxes).
  std::vector<std::vector<uint32_t>> shown_before;
  if (!plan.full) {
    cairo_surface_flush(wl.kept);
    for (const paint_box& b : boxes) shown_before.push_back(pixels_in(wl.kept, b));
  }
  // Whole: the base layers painted anew. Else the boxes' base layers come
  // from the kept ones, as they are; then the top layers (bars, text,
  // controls) over them.
  if (plan.full) {
    cairo_ptr clear(cairo_create(wl.base));
    cairo_set_operator(clear.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(clear.get(), 0, 0, 0, 0);
    cairo_paint(clear.get());
    clear.reset();
    surface_ptr base_target(
        cairo_surface_create_for_rectangle(wl.base, out.x, 0, out.width, out.height));
    cairo_ptr cr = notch_context(base_target.get(), view);
    if (cr) paint_notch_base(cr.get(), view, wayland_memo);
    cr.reset();
    cairo_surface_flush(wl.base);
  }
  {
    cairo_ptr copy(cairo_create(wl.kept));
    cairo_set_operator(copy.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(copy.get(), wl.base, 0, 0);
    for (const paint_box& b : boxes) cairo_rectangle(copy.get(), b.x, b.y, b.width, b.height);
    cairo_fill(copy.get());
  }
  surface_ptr target(cairo_surface_create_for_rectangle(wl.kept, out.x, 0, out.width, out.height));
  {
    cairo_ptr cr = notch_context(target.get(), view);
    if (cr) {
      const double s = view.scale;
      for (int i = 0; i < local_count; ++i) {
        cairo_rectangle(cr.get(), local[i].x / s, local[i].y / s, local[i].width / s,
                        local[i].height / s);
      }
      if (local_count > 0) cairo_clip(cr.get());
      paint_notch_top(cr.get(), view, wayland_memo);
    }
  }
  cairo_surface_flush(wl.kept);
  std::vector<paint_box> changed;
  if (plan.full) {
    changed = boxes;
  } else {
    for (size_t i = 0; i < boxes.size(); ++i) {
      const std::vector<paint_box> in_box =
          changed_boxes(shown_before[i], pixels_in(wl.kept, boxes[i]), boxes[i]);
      changed.insert(changed.end(), in_box.begin(), in_box.end());
    }
  }
  ++wl.frame;
  wl.damage[wl.frame % wayland_notch::history] = boxes;
  // The buffer catches up from the frame it holds: the boxes of every
  // frame since, or all of it when that is too long ago.
  {
    cairo_ptr cr(cairo_create(buffer->image));
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), wl.kept, 0, 0);
    if (buffer->frame != 0 && wl.frame - buffer->frame < wayland_notch::history) {
      for (uint64_t f = buffer->frame + 1; f <= wl.frame; ++f) {
        for (const paint_box& b : wl.damage[f % wayland_notch::history]) {
          cairo_rectangle(cr.get(), b.x, b.y, b.width, b.height);
        }
      }
      cairo_fill(cr.get());
    } else {
      cairo_paint(cr.get());
    }
  }
  cairo_surface_flush(buffer->image);
  buffer->frame = wl.frame;
  wl_surface_attach(wl.surface, buffer->buffer, 0, 0);
  if (wl.viewport != nullptr) {
    wp_viewport_set_destination(wl.viewport, wl.width, wl.height);
  } else {
    wl_surface_set_buffer_scale(wl.surface, static_cast<int>(wl.scale));
  }
  for (const paint_box& b : changed) wl_surface_damage_buffer(wl.surface, b.x, b.y, b.width, b.height);
  // The pointer reaches the notch where its shape is drawn, and what is
  // below it everywhere else (the rounded corners too). The shape changes
  // only with a whole paint.
  if (plan.full) {
    std::vector<paint_box> input =
        shape_region(cairo_image_surface_get_data(wl.base), cairo_image_surface_get_stride(wl.base),
                     out.x, out.width, out.height, wl.scale);
    if (!same_boxes(input, wl.input)) {
      wl_region* region = wl_compositor_create_region(wl.compositor);
      for (const paint_box& b : input) wl_region_add(region, b.x, b.y, b.width, b.height);
      wl_surface_set_input_region(wl.surface, region);
      wl_region_destroy(region);
      wl.input = std::move(input);
    }
  }
  if (moving && wl.frame_callback == nullptr) {
    wl.frame_callback = wl_surface_frame(wl.surface);
    wl_callback_add_listener(wl.frame_callback, &frame_listener, nullptr);
  }
  wl_surface_commit(wl.surface);
  buffer->busy = true;
  wl.shown = std::move(view);
  wl.shown_valid = true;
  wl.painted = now;
  return moving;
}
}  // namespace

bool wayland_offers_layer_shell() {
  if (wl.display == nullptr) {
    wl.display = wl_display_connect(nullptr);
    if (wl.display == nullptr) return false;
    wl.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // A keymap the compositor sends is not the user's to read about.
    if (wl.xkb != nullptr) xkb_context_set_log_fn(wl.xkb, [](xkb_context*, xkb_log_level, const char*, va_list) {});
    wl.registry = wl_display_get_registry(wl.display);
    wl_registry_add_listener(wl.registry, &registry_listener, nullptr);
    wl_display_roundtrip(wl.display);
  }
  return wl.layer_shell != nullptr && wl.compositor != nullptr && wl.shm != nullptr;
}

void wayland_disconnect() {
  if (wl.display == nullptr) return;
  // Every proxy of the connection's, then the connection.
  if (wl.pointer != nullptr) wl_pointer_release(wl.pointer);
  if (wl.keyboard != nullptr) wl_keyboard_release(wl.keyboard);
  drop_keymap();
  if (wl.xkb != nullptr) xkb_context_unref(wl.xkb);
  if (wl.seat != nullptr) wl_seat_release(wl.seat);
  for (output_info& o : wl.outputs) drop_output(o.output);
  if (wl.decorations != nullptr) zxdg_decoration_manager_v1_destroy(wl.decorations);
  if (wl.fractions != nullptr) wp_fractional_scale_manager_v1_destroy(wl.fractions);
  if (wl.viewporter != nullptr) wp_viewporter_destroy(wl.viewporter);
  if (wl.wm_base != nullptr) xdg_wm_base_destroy(wl.wm_base);
  if (wl.layer_shell != nullptr) zwlr_layer_shell_v1_destroy(wl.layer_shell);
  if (wl.shm != nullptr) wl_shm_destroy(wl.shm);
  if (wl.compositor != nullptr) wl_compositor_destroy(wl.compositor);
  if (wl.registry != nullptr) wl_registry_destroy(wl.registry);
  wl_display_flush(wl.display);
  wl_display_disconnect(wl.display);
  wl = wayland_notch{};
}

void wayland_toggle_settings() {
  if (wl.settings != nullptr) {
    close_settings();
  } else {
    open_settings();
  }
}

int run_wayland_notch(void (*start_workers)()) {
  if (!wayland_offers_layer_shell()) return 1;
  wl_display_roundtrip(wl.display);  // the outputs' scales and the seat
  apply_scale();
  start_workers();
  constexpr int frame_ms = 16;
  bool moving = false;
  int64_t next_frame_ms = 0;
  int status = 0;
  while (running.load()) {
    if (wl.surface == nullptr && !wl.outputs.empty()) make_surface();
    const int64_t now = monotonic_ms();
    // The compositor's callback says when; without one (nothing was
    // committed, as while the dwell runs) a frame's time.
    if (wl.configured && wl.frame_callback == nullptr &&
        (!moving || wl.frame_due || now >= next_frame_ms)) {
      wl.frame_due = false;
      moving = run_wayland_frame();
      next_frame_ms = monotonic_ms() + frame_ms;
    }
    // While something moves the compositor's frame callbacks pace the
    // frames; at rest only an event or a worker wakes the loop.
    int timeout = -1;
    if (moving) {
      timeout = wl.frame_callback != nullptr
                    ? 100
                    : static_cast<int>(std::max<int64_t>(0, next_frame_ms - monotonic_ms()));
    } else if (wl.painted.valid && wl.painted.position_tick_ms > 0) {
      timeout = wl.painted.position_tick_ms;
    }
    while (wl_display_prepare_read(wl.display) != 0) wl_display_dispatch_pending(wl.display);
    if (wl_display_flush(wl.display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(wl.display);
      status = lost_display_status;
      break;
    }
    pollfd fds[2] = {{wl_display_get_fd(wl.display), POLLIN, 0}, {frame_wakeup_fd, POLLIN, 0}};
    const int count = frame_wakeup_fd >= 0 ? 2 : 1;
    const int ready = poll(fds, count, timeout);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(wl.display) < 0) {
        status = lost_display_status;
        break;
      }
    } else {
      wl_display_cancel_read(wl.display);
    }
    if (ready > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) {
      uint64_t value = 0;
      [[maybe_unused]] const ssize_t n = read(frame_wakeup_fd, &value, sizeof value);
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 ||
        wl_display_dispatch_pending(wl.display) < 0) {
      status = lost_display_status;
      break;
    }
  }
  close_settings();
  destroy_surface();
  if (wl.cursor_surface != nullptr) wl_surface_destroy(wl.cursor_surface);
  if (wl.cursor_theme != nullptr) wl_cursor_theme_destroy(wl.cursor_theme);
  wl.cursor_surface = nullptr;
  wl.cursor_theme = nullptr;
  wayland_disconnect();
  return status;
}
