// A small Wayland client for the tests, on the compositor of WAYLAND_DISPLAY:
//
//   wayland_client pointer DIR               a virtual pointer (wlroots', or
//                                            KWin's fake input), kept (the
//                                            seat has one while it lives),
//                                            acting on each DIR/command in turn:
//     SEQ move X Y WIDTH HEIGHT              to (X, Y) of a layout of
//                                            WIDTH x HEIGHT
//     SEQ click X Y WIDTH HEIGHT [BUTTON]    there, and a click of BUTTON
//                                            (272: left, the default)
//     SEQ wheel X Y WIDTH HEIGHT STEPS       there, and the wheel
//                                            writing SEQ to DIR/done once the
//                                            compositor has seen it
//   wayland_client cover                     an opaque surface on the overlay
//                                            layer over the whole output, as
//                                            a lock screen, until killed
//   wayland_client backdrop                  the grey sway paints, on the
//                                            background layer of every output
//                                            (those that come too), until
//                                            killed
//   wayland_client bar HEIGHT                a black bar at the top of the
//                                            top layer that reserves its
//                                            height, as waybar, until killed
//   wayland_client fullscreen                a green full-screen window (an
//                                            xdg_toplevel), until killed
//   wayland_client output NAME on|off        KWin's output NAME enabled or
//                                            disabled, as its display
//                                            settings do
//
// Exits 0 once the compositor has seen it all; 1 when it cannot.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#define namespace namespace_
#include "wlr-layer-shell-client.h"
#undef namespace
#include "wlr-virtual-pointer-client.h"
#include "fake-input-client.h"
#include "kde-output-device-v2-client.h"
#include "kde-output-management-v2-client.h"
#include "xdg-shell-client.h"

namespace {
wl_compositor* compositor = nullptr;
wl_shm* shm = nullptr;
wl_seat* seat = nullptr;
zwlr_layer_shell_v1* layer_shell = nullptr;
zwlr_virtual_pointer_manager_v1* pointers = nullptr;
org_kde_kwin_fake_input* fake_input = nullptr;
xdg_wm_base* wm_base = nullptr;
kde_output_management_v2* output_management = nullptr;
struct output_device {
  kde_output_device_v2* device;
  std::string name;
};
std::vector<output_device> output_devices;
std::vector<wl_output*> outputs;
void backdrop_on(wl_output* output);
bool backdrops_wanted = false;  // a backdrop for each output that comes

// Of a device's many events only its name matters here: a dispatcher
// takes them all.
int on_device_event(const void*, void* proxy, uint32_t, const wl_message* message,
                    wl_argument* args) {
  if (std::strcmp(message->name, "name") != 0) return 0;
  for (output_device& d : output_devices) {
    if (static_cast<void*>(d.device) == proxy) d.name = args[0].s;
  }
  return 0;
}

void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wm_base_listener = {on_ping};

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
    layer_shell = static_cast<zwlr_layer_shell_v1*>(
        wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0) {
    output_management = static_cast<kde_output_management_v2*>(
        wl_registry_bind(registry, name, &kde_output_management_v2_interface, 1));
  } else if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0 && version >= 2) {
    auto* device = static_cast<kde_output_device_v2*>(
        wl_registry_bind(registry, name, &kde_output_device_v2_interface, 2));
    wl_proxy_add_dispatcher(reinterpret_cast<wl_proxy*>(device), on_device_event, nullptr, nullptr);
    output_devices.push_back({device, ""});
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    outputs.push_back(static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
    if (backdrops_wanted) backdrop_on(outputs.back());
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(wm_base, &wm_base_listener, nullptr);
  } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3) {
    fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

bool configured = false;
uint32_t cover_width = 0, cover_height = 0;
void on_configure(void*, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t w, uint32_t h) {
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  cover_width = w;
  cover_height = h;
  configured = true;
}
void on_closed(void*, zwlr_layer_surface_v1*) { std::exit(0); }
const zwlr_layer_surface_v1_listener layer_listener = {on_configure, on_closed};

// Fills a new buffer of the configured size with the colour and shows it.
bool draw(wl_surface* surface, uint32_t colour) {
  const int stride = static_cast<int>(cover_width) * 4;
  const size_t size = static_cast<size_t>(stride) * cover_height;
  const int fd = memfd_create("cover", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0) return false;
  auto* pixels = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (pixels == MAP_FAILED) return false;
  for (size_t i = 0; i < size / 4; ++i) pixels[i] = colour;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(cover_width),
                                                static_cast<int32_t>(cover_height), stride,
                                                WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage_buffer(surface, 0, 0, INT32_MAX, INT32_MAX);
  wl_surface_commit(surface);
  return true;
}

// Shows the colour at the configured size and stays until killed.
int show(wl_display* display, wl_surface* surface, uint32_t colour) {
  if (!draw(surface, colour)) return 1;
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}

// An opaque layer surface of one colour, kept until the process is killed:
// over the whole output, or a bar of the given height at its top.
int solid(wl_display* display, uint32_t layer_kind, uint32_t colour, int bar_height) {
  if (layer_shell == nullptr || shm == nullptr) return 1;
  wl_surface* surface = wl_compositor_create_surface(compositor);
  zwlr_layer_surface_v1* layer =
      zwlr_layer_shell_v1_get_layer_surface(layer_shell, surface, nullptr, layer_kind, "test");
  zwlr_layer_surface_v1_add_listener(layer, &layer_listener, nullptr);
  uint32_t anchor = ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT |
                    ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;
  if (bar_height > 0) {
    zwlr_layer_surface_v1_set_size(layer, 0, static_cast<uint32_t>(bar_height));
    zwlr_layer_surface_v1_set_exclusive_zone(layer, bar_height);
  } else {
    anchor |= ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
    zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);
  }
  zwlr_layer_surface_v1_set_anchor(layer, anchor);
  wl_surface_commit(surface);
  while (!configured && wl_display_dispatch(display) >= 0) {
  }
  return show(display, surface, colour);
}

// A backdrop's own surface, drawn at each configure of its size.
struct backdrop {
  wl_surface* surface;
  zwlr_layer_surface_v1* layer;
};
void on_backdrop_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t w,
                           uint32_t h) {
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  cover_width = w;
  cover_height = h;
  draw(static_cast<backdrop*>(data)->surface, 0xff3f3f3f);
}
void on_backdrop_closed(void* data, zwlr_layer_surface_v1*) {
  auto* b = static_cast<backdrop*>(data);  // its output went
  zwlr_layer_surface_v1_destroy(b->layer);
  wl_surface_destroy(b->surface);
  delete b;
}
const zwlr_layer_surface_v1_listener backdrop_listener = {on_backdrop_configure, on_backdrop_closed};

void backdrop_on(wl_output* output) {
  auto* b = new backdrop;
  b->surface = wl_compositor_create_surface(compositor);
  b->layer = zwlr_layer_shell_v1_get_layer_surface(layer_shell, b->surface, output,
                                                   ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, "test");
  zwlr_layer_surface_v1_add_listener(b->layer, &backdrop_listener, b);
  zwlr_layer_surface_v1_set_anchor(b->layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP |
                                                 ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                                 ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT |
                                                 ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  zwlr_layer_surface_v1_set_exclusive_zone(b->layer, -1);
  wl_surface_commit(b->surface);
}

int backdrops(wl_display* display) {
  if (layer_shell == nullptr || shm == nullptr) return 1;
  backdrops_wanted = true;
  for (wl_output* output : outputs) backdrop_on(output);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}

// The toplevel's configure: its size, then its ack.
void on_toplevel_configure(void*, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  if (w > 0 && h > 0) {
    cover_width = static_cast<uint32_t>(w);
    cover_height = static_cast<uint32_t>(h);
  }
}
void on_toplevel_close(void*, xdg_toplevel*) { std::exit(0); }
const xdg_toplevel_listener toplevel_listener = {on_toplevel_configure, on_toplevel_close, nullptr,
                                                 nullptr};  // version 1: neither is sent
void on_xdg_configure(void*, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  configured = true;
}
const xdg_surface_listener xdg_listener = {on_xdg_configure};

int applied = 0;  // 1: applied, -1: failed
void on_applied(void*, kde_output_configuration_v2*) { applied = 1; }
void on_failed(void*, kde_output_configuration_v2*) { applied = -1; }
const kde_output_configuration_v2_listener configuration_listener = {on_applied, on_failed};

int set_output(wl_display* display, const std::string& name, bool on) {
  if (output_management == nullptr) return 1;
  wl_display_roundtrip(display);  // the devices' names
  for (const output_device& d : output_devices) {
    if (d.name != name) continue;
    kde_output_configuration_v2* configuration =
        kde_output_management_v2_create_configuration(output_management);
    kde_output_configuration_v2_add_listener(configuration, &configuration_listener, nullptr);
    kde_output_configuration_v2_enable(configuration, d.device, on ? 1 : 0);
    kde_output_configuration_v2_apply(configuration);
    while (applied == 0 && wl_display_dispatch(display) >= 0) {
    }
    return applied == 1 ? 0 : 1;
  }
  return 1;
}

int fullscreen(wl_display* display) {
  if (wm_base == nullptr || shm == nullptr) return 1;
  wl_surface* surface = wl_compositor_create_surface(compositor);
  xdg_surface* xdg = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xdg, &xdg_listener, nullptr);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, nullptr);
  xdg_toplevel_set_title(toplevel, "test full screen");
  xdg_toplevel_set_fullscreen(toplevel, nullptr);
  wl_surface_commit(surface);
  // The first configure may leave the size to the client: a window of its
  // own size first, then the output's once the compositor says it.
  cover_width = 640;
  cover_height = 480;
  uint32_t drawn_width = 0, drawn_height = 0;
  while (wl_display_dispatch(display) >= 0) {
    if (!configured || (cover_width == drawn_width && cover_height == drawn_height)) continue;
    if (!draw(surface, 0xff20c040)) return 1;
    drawn_width = cover_width;
    drawn_height = cover_height;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 1;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, nullptr);
  wl_display_roundtrip(display);
  if (command == "cover") return solid(display, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, 0xff2040c0, 0);
  if (command == "backdrop") return backdrops(display);
  if (command == "fullscreen") return fullscreen(display);
  if (command == "output" && argc >= 4) return set_output(display, argv[2], std::string(argv[3]) == "on");
  if (command == "bar" && argc >= 3) {
    return solid(display, ZWLR_LAYER_SHELL_V1_LAYER_TOP, 0xff000000, std::atoi(argv[2]));
  }
  if (command != "pointer" || argc < 3 || (pointers == nullptr && fake_input == nullptr)) return 1;
  const std::string dir = argv[2];
  zwlr_virtual_pointer_v1* pointer = nullptr;
  if (pointers != nullptr) {
    pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointers, seat);
  } else {
    org_kde_kwin_fake_input_authenticate(fake_input, "orvane tests", "to move the pointer");
  }
  wl_display_roundtrip(display);
  std::ofstream(dir + "/ready") << "1\n";
  for (;;) {
    std::ifstream in(dir + "/command");
    std::string line;
    if (!in || !std::getline(in, line)) {
      in.close();
      wl_display_dispatch_pending(display);
      wl_display_flush(display);
      usleep(5000);
      continue;
    }
    in.close();
    unlink((dir + "/command").c_str());
    std::istringstream words(line);
    std::string seq, action;
    uint32_t x = 0, y = 0, w = 1, h = 1;
    int extra = 0;
    words >> seq >> action >> x >> y >> w >> h;
    if (!(words >> extra)) extra = action == "click" ? 272 : 1;
    if (pointer == nullptr) {
      // KWin's fake input, in the compositor's own (logical) pixels.
      org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_int(static_cast<int>(x)),
                                                      wl_fixed_from_int(static_cast<int>(y)));
      if (action == "click") {
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(fake_input, static_cast<uint32_t>(extra),
                                       WL_POINTER_BUTTON_STATE_PRESSED);
        org_kde_kwin_fake_input_button(fake_input, static_cast<uint32_t>(extra),
                                       WL_POINTER_BUTTON_STATE_RELEASED);
      } else if (action == "wheel") {
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_axis(fake_input, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                     wl_fixed_from_int(15 * extra));
      }
    } else {
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, w, h);
      zwlr_virtual_pointer_v1_frame(pointer);
      if (action == "click") {
        wl_display_roundtrip(display);
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), static_cast<uint32_t>(extra),
                                       WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(pointer);
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), static_cast<uint32_t>(extra),
                                       WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
      } else if (action == "wheel") {
        wl_display_roundtrip(display);
        zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(pointer, now_ms(), WL_POINTER_AXIS_VERTICAL_SCROLL,
                                              wl_fixed_from_int(15 * extra), extra);
        zwlr_virtual_pointer_v1_frame(pointer);
      }
    }
    if (wl_display_roundtrip(display) < 0) return 1;
    std::ofstream(dir + "/done.part") << seq << "\n";
    rename((dir + "/done.part").c_str(), (dir + "/done").c_str());
  }
}
