#include "media/bus.h"

#include <climits>
#include <mutex>

#include "core/desktop_animations.h"
#include "core/handles.h"
#include "core/shared_state.h"
#include "media/media.h"

namespace {
constexpr const char* player_path = "/org/mpris/MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";
// A bus that went away usually comes back at once (a restarted session
// bus): look for it often, each look costs one failed connect.
constexpr int64_t retry_us = 250000;
// With no bus address at all, looking costs more (autolaunch): seldom.
constexpr int64_t no_address_retry_us = 2000000;
// A bus that accepts and never answers is given up after this.
constexpr int64_t connect_deadline_us = 3000000;
}  // namespace

// One connection being made. The tracker may give it up before the library
// answers; the callback then frees it and whatever it made.
struct connect_attempt {
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* result = nullptr;  // own reference
  bool done = false;
  bool abandoned = false;
};

namespace {
void close_and_unref(GDBusConnection* bus) {
  // Closed first: a private connection otherwise lives on in GDBus's worker.
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* attempt = static_cast<connect_attempt*>(data);
  GDBusConnection* bus = nullptr;
  {
    error_slot error;
    bus = g_dbus_connection_new_for_address_finish(result, error.out());
  }
  if (attempt->abandoned) {
    if (bus != nullptr) close_and_unref(bus);
    g_object_unref(attempt->cancellable);
    delete attempt;
    return;
  }
  attempt->result = bus;
  attempt->done = true;
}

void on_properties_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar*, GVariant*, gpointer data) {
  // Subscribed with the shown player's unique name as sender: the bus sends
  // no one else's.
  static_cast<tracker_bus*>(data)->changed = true;
}

void subscribe_properties(tracker_bus& t) {
  if (t.properties_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(t.bus, t.properties_subscription);
    t.properties_subscription = 0;
  }
  if (t.shown_owner.empty()) return;
  t.properties_subscription = g_dbus_connection_signal_subscribe(
      t.bus, t.shown_owner.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
      player_path, player_interface, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, &t, nullptr);
}

void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  auto* t = static_cast<tracker_bus*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  // The namespace match also lets through the bare "org.mpris.MediaPlayer2".
  if (!g_str_has_prefix(name, "org.mpris.MediaPlayer2.")) return;
  if (t->shown_player == name && t->shown_owner != new_owner) {
    t->shown_owner = new_owner;
    subscribe_properties(*t);
  }
  t->changed = true;
}

// The session bus's address, or null when none can be had.
gchar* session_bus_address() {
  error_slot error;
  return g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
}
}  // namespace

void set_command_bus(GDBusConnection* bus) {
  GDBusConnection* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    old = command_bus;
    command_bus = bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
  }
  if (old != nullptr) g_object_unref(old);
}

void release_command_bus() { set_command_bus(nullptr); }

void bus_adopt(tracker_bus& t, GDBusConnection* bus, bool made_here) {
  t.bus = bus;
  t.bus_made_here = made_here;
  t.names_subscription = g_dbus_connection_signal_subscribe(
      t.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      on_name_owner_changed, &t, nullptr);
  set_command_bus(bus);
  follow_portal_animations(bus);  // where GSettings has no say
}

void bus_drop(tracker_bus& t) {
  if (t.bus == nullptr) return;
  set_command_bus(nullptr);
  stop_portal_animations();
  if (t.properties_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(t.bus, t.properties_subscription);
  }
  g_dbus_connection_signal_unsubscribe(t.bus, t.names_subscription);
  t.properties_subscription = 0;
  t.names_subscription = 0;
  if (t.bus_made_here) {
    close_and_unref(t.bus);
  } else {
    g_object_unref(t.bus);
  }
  t.bus = nullptr;
  t.bus_made_here = false;
  t.shown_player.clear();
  t.shown_owner.clear();
  t.changed = false;
}

void bus_abandon_attempt(tracker_bus& t) {
  connect_attempt* attempt = t.connecting;
  if (attempt == nullptr) return;
  t.connecting = nullptr;
  if (attempt->done) {  // answered, but not collected
    if (attempt->result != nullptr) close_and_unref(attempt->result);
    g_object_unref(attempt->cancellable);
    delete attempt;
    return;
  }
  attempt->abandoned = true;
  g_cancellable_cancel(attempt->cancellable);
}

bool bus_keep_connected(tracker_bus& t, int64_t now_us) {
  if (t.bus != nullptr && g_dbus_connection_is_closed(t.bus)) {
    // The bus went away: nothing it listed can be trusted any more.
    bus_drop(t);
    media_clear_snapshot();
    t.next_connect_us = now_us + retry_us;
  }
  if (t.bus != nullptr) return false;

  if (connect_attempt* attempt = t.connecting) {
    if (attempt->done) {
      GDBusConnection* bus = attempt->result;
      attempt->result = nullptr;
      bus_abandon_attempt(t);
      if (bus != nullptr) {
        bus_adopt(t, bus, true);
        return true;
      }
      t.next_connect_us = now_us + retry_us;
    } else if (now_us >= t.connect_deadline_us) {
      // Accepted and never answered: try again, a real bus may have
      // taken its place.
      bus_abandon_attempt(t);
      t.next_connect_us = now_us;
    }
    if (t.connecting != nullptr || now_us < t.next_connect_us) return false;
  }
  if (now_us < t.next_connect_us) return false;

  gchar_ptr address(session_bus_address());
  if (!address) {
    t.next_connect_us = now_us + no_address_retry_us;
    return false;
  }
  // A private connection, so that a bus that restarted can be joined again:
  // the process-wide shared one stays closed for good. Made asynchronously,
  // with a deadline, as a bus may accept and then say nothing.
  auto* attempt = new connect_attempt;
  t.connecting = attempt;
  t.connect_deadline_us = now_us + connect_deadline_us;
  g_dbus_connection_new_for_address(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, attempt->cancellable, on_connected, attempt);
  return false;
}

int64_t bus_next_wake_us(const tracker_bus& t) {
  if (t.bus != nullptr) return INT64_MAX;  // closing is noticed on the next wake anyway
  if (t.connecting != nullptr) return t.connect_deadline_us;  // or the callback, earlier
  return t.next_connect_us;
}

void bus_follow_shown_player(tracker_bus& t) {
  std::string player;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    player = media_player;
  }
  // A lookup that failed is tried again on the next read.
  if (player == t.shown_player && (player.empty() || !t.shown_owner.empty())) return;
  t.shown_player = player;
  t.shown_owner.clear();
  if (!player.empty()) {
    error_slot error;
    variant_ptr reply(g_dbus_connection_call_sync(
        t.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", player.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 500, nullptr, error.out()));
    if (reply) {
      const gchar* owner = nullptr;
      g_variant_get(reply.get(), "(&s)", &owner);
      t.shown_owner = owner;
    }
  }
  subscribe_properties(t);
}
