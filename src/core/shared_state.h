// Process-wide state shared by the threads: the only channel between the
// main thread, the media tracker and the audio monitor (what the main
// thread alone uses is in main_state.h).
//
// The workers are detached and never joined, so they may still run while the
// process exits. Every object they touch is therefore either trivially
// destructible or allocated once and never destroyed: no destructor can run
// under a worker's feet.
#pragma once

#include <cairo.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Run control. Only ever goes true -> false; stored by the signal handler,
// so it has to be lock-free.
extern std::atomic<bool> running;
static_assert(std::atomic<bool>::is_always_lock_free);

// Media snapshot, written by the media tracker under media_mutex, all its
// fields in one hold; a seek from the notch sets the position at once.
extern std::mutex& media_mutex;
extern std::string& media_title;
extern std::string& media_artist;
extern std::string& media_status;
extern std::string& media_player;  // bus name of the current player
extern int64_t media_length_us;
extern int64_t media_position_us;
// When the position was true (monotonic µs), and the player's Rate: the
// frame loop moves it on from there while the player plays.
extern int64_t media_position_at_us;
extern double media_rate;
// A seek from the notch holds the bar where the user clicked until the
// player says otherwise (Seeked, or another track or status): players
// that seek while paused answer the old position for a while.
extern bool media_position_held;
// The players on the bus, in their stable order (by name), and the place of
// the one shown among them (-1: none): marks under the cover from two.
extern int media_player_count;
extern int media_player_index;
// The track's mpris:trackid (empty when it has none) and whether the player
// says it can seek: a click on the progress bar needs both.
extern std::string& media_track_id;
extern bool media_can_seek;
// Counts the publications that changed more than the position, under
// media_mutex: the frame loop compares it instead of copying the texts.
extern uint64_t media_generation;

// Artwork thumbnail, replaced only under art_mutex; owned here, never
// released before exit.
extern std::mutex& art_mutex;
extern cairo_surface_t* art_surface;
extern int32_t art_width;
extern int32_t art_height;

// The same cover decoded for the expanded notch (62.1 notch pixels), so
// that it is drawn sharp there; null with art_surface, or when none.
extern cairo_surface_t* art_large_surface;
extern int32_t art_large_width;
extern int32_t art_large_height;

// Counts the thumbnail's replacements, under art_mutex: the frame loop
// repaints when it moved.
extern uint64_t art_generation;
// The scale the covers are decoded at (device pixels a notch pixel):
// written by the main thread when ui_scale changes, read by the tracker.
extern std::atomic<double> art_scale;

// Written by the audio monitor, read by the frame loop once a frame.
extern std::atomic<bool> audio_active;

// The frame loop sleeps until the X connection or this descriptor (an
// eventfd made at start, -1 before) has something; workers signal it when
// they publish something new, the signal handler when the program stops.
extern int frame_wakeup_fd;
// Async-signal-safe: one write to frame_wakeup_fd.
void wake_frame_loop();

// The media tracker's current bus connection, for the player commands: set,
// replaced and released only by the tracker's bus code (src/media/bus.cpp),
// which holds a reference for this slot; others borrow it with a reference
// of their own. Null while there is no bus. Only under command_bus_mutex.
extern std::mutex& command_bus_mutex;
extern GDBusConnection* command_bus;
// Raised by the main thread after it sent a player command; the tracker
// clears it and reads the player again at its next tick.
extern std::atomic<bool> media_read_wanted;
// Scrolls over the expanded notch, added up by the main thread: the tracker
// takes them and shows the player so many places on (back when below 0).
extern std::atomic<int> media_choice_steps;
