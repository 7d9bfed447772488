#include "media/bus.h"

#include <climits>
#include <cstring>
#include <memory>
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

constexpr int64_t probe_interval_us = 100000;

// A status read of another player: the tracker it tells, and whom it asked.
struct status_probe {
  tracker_bus* t;
  std::string owner;
};

void on_status_probed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<status_probe> probe(static_cast<status_probe*>(data));
  error_slot error;
  variant_ptr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // Cancelled: the connection was dropped, and the tracker_bus may be gone.
  if (!reply) return;
  variant_ptr boxed(g_variant_get_child_value(reply.get(), 0));
  variant_ptr value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return;
  if (note_player_status(probe->owner, g_variant_get_string(value.get(), nullptr),
                         g_get_monotonic_time())) {
    probe->t->changed = true;
  }
}

// Asks a player that invalidated its PlaybackStatus for it, unless it was
// asked within probe_interval_us: a player that floods its signals gets no
// more than that.
void probe_status(tracker_bus& t, const std::string& owner) {
  const int64_t now_us = g_get_monotonic_time();
  int64_t& last_us = t.probed_us[owner];
  if (last_us != 0 && now_us - last_us < probe_interval_us) return;
  last_us = now_us;
  g_dbus_connection_call(t.bus, owner.c_str(), player_path, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", player_interface, "PlaybackStatus"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, t.probes,
                         on_status_probed, new status_probe{&t, owner});
}

void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, gpointer data) {
  auto* t = static_cast<tracker_bus*>(data);
  if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    return;
  }
  const bool shown = !t->shown_owner.empty() && t->shown_owner == sender;
  // Signals of clients that are no player we know change nothing; a player
  // new on the bus is read when its name appears.
  if (!shown && player_owned_by(sender).empty()) return;
  variant_ptr changed(g_variant_get_child_value(parameters, 1));
  variant_ptr invalidated(g_variant_get_child_value(parameters, 2));
  variant_ptr status(
      g_variant_lookup_value(changed.get(), "PlaybackStatus", G_VARIANT_TYPE_STRING));
  const bool started =
      status && note_player_status(sender, g_variant_get_string(status.get(), nullptr),
                                   g_get_monotonic_time());
  if (shown) {
    // What the signal carries is drawn at once; a read follows only for
    // what it does not say (invalidated, or the position of a new track).
    const bool read = media_apply_changes(t->shown_player, changed.get());
    if (read || g_variant_n_children(invalidated.get()) > 0) t->changed = true;
    return;
  }
  if (started) {
    t->changed = true;  // another player started: the pick is made again
    return;
  }
  // Another player that says its status changed without saying to what.
  const gchar** names = g_variant_get_strv(invalidated.get(), nullptr);
  bool status_invalidated = false;
  for (const gchar** n = names; *n != nullptr; ++n) {
    status_invalidated = status_invalidated || std::strcmp(*n, "PlaybackStatus") == 0;
  }
  g_free(names);
  if (status_invalidated) probe_status(*t, sender);
}

void on_seeked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
  auto* t = static_cast<tracker_bus*>(data);
  if (sender == nullptr || t->shown_owner.empty() || t->shown_owner != sender ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(x)"))) {
    return;
  }
  gint64 position_us = 0;
  g_variant_get(parameters, "(x)", &position_us);
  media_publish_position(t->shown_player, position_us);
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
  note_player_owner(name, new_owner);
  if (t->shown_player == name) t->shown_owner = new_owner;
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
  t.probes = g_cancellable_new();
  // One rule each for every player's changes and seeks, told apart by
  // their senders.
  t.properties_subscription = g_dbus_connection_signal_subscribe(
      t.bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", player_path,
      player_interface, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, &t, nullptr);
  t.seeked_subscription = g_dbus_connection_signal_subscribe(
      t.bus, nullptr, player_interface, "Seeked", player_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_seeked, &t, nullptr);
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
  g_cancellable_cancel(t.probes);
  g_clear_object(&t.probes);
  t.probed_us.clear();
  g_dbus_connection_signal_unsubscribe(t.bus, t.properties_subscription);
  g_dbus_connection_signal_unsubscribe(t.bus, t.seeked_subscription);
  g_dbus_connection_signal_unsubscribe(t.bus, t.names_subscription);
  t.properties_subscription = 0;
  t.seeked_subscription = 0;
  t.names_subscription = 0;
  forget_players();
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
  std::lock_guard<std::mutex> lock(media_mutex);
  t.shown_player = media_player;
  // As the full read learnt it; one it could not is asked for on the next.
  t.shown_owner = owner_of_player(media_player);
}
