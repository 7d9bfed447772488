#include "core/shared_state.h"

#include <unistd.h>

namespace {
// Allocated before main and deliberately never freed (see the header).
template <typename T>
T& immortal() {
  return *new T();
}
}  // namespace

std::atomic<bool> running{true};

std::mutex& media_mutex = immortal<std::mutex>();
std::string& media_title = immortal<std::string>();
std::string& media_artist = immortal<std::string>();
std::string& media_status = immortal<std::string>();
std::string& media_player = immortal<std::string>();
int64_t media_length_us = 0;
int64_t media_position_us = 0;
std::string& media_track_id = immortal<std::string>();
bool media_can_seek = false;
uint64_t media_generation = 0;

std::mutex& art_mutex = immortal<std::mutex>();
cairo_surface_t* art_surface = nullptr;
int32_t art_width = 0;
int32_t art_height = 0;

cairo_surface_t* art_large_surface = nullptr;
int32_t art_large_width = 0;
int32_t art_large_height = 0;
uint64_t art_generation = 0;
std::atomic<double> art_scale{1};

std::atomic<bool> audio_active{false};

int frame_wakeup_fd = -1;

void wake_frame_loop() {
  const int fd = frame_wakeup_fd;
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

std::mutex& command_bus_mutex = immortal<std::mutex>();
GDBusConnection* command_bus = nullptr;
std::atomic<bool> media_read_wanted{false};
std::atomic<bool> media_position_wanted{false};

std::string& last_art_url = immortal<std::string>();
double last_art_scale = 0;
bool sink_playing_seen = false;

Display* display = nullptr;
Window notch_window = 0;
Visual* notch_visual = nullptr;
int notch_depth = 0;
Colormap notch_colormap = 0;
Atom instance_selection = 0;
Time instance_time = 0;
bool notch_withdrawn = false;
bool notch_needs_map = false;
Cursor blank_cursor = 0;
bool cursor_hidden = false;
double viz_alpha = 0.0;
RsvgHandle* notch_svg = nullptr;
RsvgHandle* icon_prev = nullptr;
RsvgHandle* icon_next = nullptr;
RsvgHandle* icon_pause = nullptr;
RsvgHandle* icon_play = nullptr;
RsvgHandle* icon_settings = nullptr;
Window settings_window = 0;
bool settings_open = false;
Atom wm_delete_atom = 0;
screen_area notch_area;
int notch_top_inset = 0;
int randr_event_base = -1;
double ui_scale = 1;
xsettings_table& desktop_settings = immortal<xsettings_table>();
bool animations_on = true;
unsigned long x_error_count = 0;
std::string& autostart_path = immortal<std::string>();
std::string& autostart_disabled_path = immortal<std::string>();
bool autostart_enabled = false;

const char blank_cursor_bits[8] = {0, 0, 0, 0, 0, 0, 0, 0};
