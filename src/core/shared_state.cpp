/*
 * Holds the values the threads exchange, plus the call that wakes the frame loop. Plain fields
 * change under their group's mutex, while atomics stand alone. Publishing a cover, for instance,
 * swaps the surfaces under art_mutex, raises art_generation, unlocks and then calls
 * wake_frame_loop.
 */
#include "core/shared_state.h"

#include <unistd.h>

#include "core/immortal.h"

std::atomic<bool> running{true};

std::mutex& media_mutex = immortal<std::mutex>();
std::string& media_title = immortal<std::string>();
std::string& media_artist = immortal<std::string>();
std::string& media_status = immortal<std::string>();
std::string& media_player = immortal<std::string>();
int64_t media_length_us = 0;
int64_t media_position_us = 0;
int64_t media_position_at_us = 0;
double media_rate = 1;
bool media_position_held = false;
int media_player_count = 0;
int media_player_index = -1;
std::string& media_track_id = immortal<std::string>();
bool media_can_seek = false;
uint64_t media_generation = 0;

std::mutex& art_mutex = immortal<std::mutex>();
// Raw rather than a surface_ptr, whose destructor would release the cover at exit.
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
  // An eventfd write must carry 8 bytes and adds to the counter: three wakes before a read make 3.
  const uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

std::mutex& command_bus_mutex = immortal<std::mutex>();
GDBusConnection* command_bus = nullptr;
std::atomic<bool> media_read_wanted{false};
std::atomic<int> media_choice_steps{0};

