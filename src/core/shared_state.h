// Process-wide state: the only channel between the main thread, the media
// tracker and the audio monitor.
//
// The workers are detached and never joined, so they may still run while the
// process exits. Every object they touch is therefore either trivially
// destructible or allocated once and never destroyed: no destructor can run
// under a worker's feet.
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <atomic>
#include <cstdint>
#include <map>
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
// Set by the main thread while the notch shows, or grows to show, the
// progress bar: only then is a playing player's position read twice a
// second, and once at once when it goes up.
extern std::atomic<bool> media_position_wanted;

// Private to the media tracker.
extern std::string& last_art_url;
// The scale the cover of last_art_url was asked for at.
extern double last_art_scale;
// Private to the audio monitor.
extern bool sink_playing_seen;

// Main thread only.
extern Display* display;
extern Window notch_window;
// The notch window's visual, from its making; null while there is none.
extern Visual* notch_visual;
// Its depth (32 with an ARGB visual), for the pixmaps that keep its frame.
extern int notch_depth;
// The colormap of the notch's visual, kept when the window is made again.
extern Colormap notch_colormap;
// The selection this copy holds as the screen's one notch; 0 before.
extern Atom instance_selection;
// The server time at which it was taken.
extern Time instance_time;
// The notch is unmapped on purpose while another client's window covers
// its monitor (a lock screen) or the screen saver runs.
extern bool notch_withdrawn;
// Another client unmapped the notch: the next frame maps it again.
extern bool notch_needs_map;
extern Cursor blank_cursor;
extern bool cursor_hidden;
extern double viz_alpha;
extern RsvgHandle* notch_svg;
extern RsvgHandle* icon_prev;
extern RsvgHandle* icon_next;
extern RsvgHandle* icon_pause;
extern RsvgHandle* icon_play;
extern RsvgHandle* icon_settings;
extern Window settings_window;
extern bool settings_open;
extern Atom wm_delete_atom;
// The part of the root window the notch centres on: the primary monitor,
// or the whole screen without RandR. Re-read when the screen changes.
struct screen_area {
  int x = 0, y = 0, width = 0, height = 0;
};
extern screen_area notch_area;
// Device pixels between the top of notch_area and that of its work area:
// the notch goes below a top panel.
extern int notch_top_inset;
// First event number of the RandR extension; -1 when the server has none.
extern int randr_event_base;
// Device pixels a notch pixel: the window scale times the text's, as GTK
// works them out (scale_for); 1 by default, fractional at some settings.
// Main thread only.
extern double ui_scale;
// The XSETTINGS the desktop's settings daemon publishes; empty without one.
struct xsettings_table {
  std::map<std::string, int> integers;
  std::map<std::string, std::string> strings;
};
extern xsettings_table& desktop_settings;
// False when the desktop turned animations off (Gtk/EnableAnimations 0):
// the notch snaps to its sizes and its bars stand still. Main thread only.
extern bool animations_on;
// X protocol errors that the error handler swallowed.
extern unsigned long x_error_count;
extern std::string& autostart_path;
// Where the switched-off entry is parked first: ".orvane-notch.desktop.1"
// beside the entry (the next free number when that is taken).
extern std::string& autostart_disabled_path;
extern bool autostart_enabled;

// An 8 x 8 bitmap with no pixel set: the invisible pointer.
extern const char blank_cursor_bits[8];
