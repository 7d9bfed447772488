// Inside the media tracker: its connection to the session bus, made without
// ever blocking the tracker, the signals it follows on it, and the hand-over
// of the connection to the player commands. Only the tracker's thread uses
// a tracker_bus; its callbacks run on the tracker's own main context.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>

struct connect_attempt;

struct tracker_bus {
  GDBusConnection* bus = nullptr;     // own reference; null while there is none
  bool bus_made_here = false;         // a private connection, closed when dropped
  // PropertiesChanged and Seeked of every player, routed by their sender.
  guint properties_subscription = 0;
  guint seeked_subscription = 0;
  guint names_subscription = 0;  // NameOwnerChanged of the MPRIS names
  std::string shown_player;      // media_player after the last full read
  std::string shown_owner;       // its unique name; empty: not known
  bool changed = false;          // a signal asks for a full read
  // Reads of another player's PlaybackStatus that its signal invalidated:
  // cancelled with the connection; at most one a player in 100 ms.
  GCancellable* probes = nullptr;
  std::map<std::string, int64_t> probed_us;  // by unique name: when last asked

  connect_attempt* connecting = nullptr;  // a connection being made
  int64_t connect_deadline_us = 0;        // monotonic: then it is given up
  int64_t next_connect_us = 0;            // monotonic: no attempt before
};

// Takes over a connection (and its reference): subscribes and hands it to
// the player commands. made_here: a private connection of the tracker's,
// closed when it is dropped; a shared one is only let go.
void bus_adopt(tracker_bus& t, GDBusConnection* bus, bool made_here);
// Unsubscribes, takes the connection back from the commands and drops it.
void bus_drop(tracker_bus& t);

// Keeps a connection: notices a closed one (publishing the no-player state),
// starts, times out and collects connection attempts. Returns true when it
// adopted a new connection, which wants a full read at once.
bool bus_keep_connected(tracker_bus& t, int64_t now_us);
// When bus_keep_connected next has something to do; INT64_MAX: nothing.
int64_t bus_next_wake_us(const tracker_bus& t);
// Gives up an attempt still under way; its callback frees what it made.
void bus_abandon_attempt(tracker_bus& t);

// After a full read: follows the signals of the player now shown, asking
// the bus for its owner when it changed or is not known yet.
void bus_follow_shown_player(tracker_bus& t);

// The commands' connection (command_bus), set and cleared only here.
void set_command_bus(GDBusConnection* bus);
