#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/handles.h"
#include "core/shared_state.h"
#include "media/media.h"

namespace {
constexpr const char* player_prefix = "org.mpris.MediaPlayer2.";
constexpr const char* player_path = "/org/mpris/MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";
constexpr unsigned default_tick_us = 100000;
constexpr int ticks_per_cycle = 50;

// Properties.Get of one player property; the value inside the "(v)" reply,
// or null when the call failed.
variant_ptr get_property(GDBusConnection* bus, const char* player, const char* property,
                         int timeout_ms) {
  error_slot error;
  variant_ptr reply(g_dbus_connection_call_sync(
      bus, player, player_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", player_interface, property), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error.out()));
  if (!reply) return nullptr;
  variant_ptr boxed(g_variant_get_child_value(reply.get(), 0));
  return variant_ptr(g_variant_get_variant(boxed.get()));
}

int64_t as_int64(GVariant* value) {
  if (value == nullptr || g_variant_classify(value) != G_VARIANT_CLASS_INT64) return 0;
  return g_variant_get_int64(value);
}

std::string first_player(GVariant* names_reply) {
  variant_ptr names(g_variant_get_child_value(names_reply, 0));
  const size_t prefix_length = std::strlen(player_prefix);
  const size_t count = g_variant_n_children(names.get());
  for (size_t i = 0; i < count; ++i) {
    variant_ptr name(g_variant_get_child_value(names.get(), i));
    gsize length = 0;
    const gchar* text = g_variant_get_string(name.get(), &length);
    if (length >= prefix_length && std::memcmp(text, player_prefix, prefix_length) == 0) {
      return std::string(text, length);
    }
  }
  return {};
}

// One metadata entry of the expected type, or null.
variant_ptr lookup(GVariant* dict, const char* key, const char* type) {
  return variant_ptr(g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type)));
}

std::string string_of(GVariant* value) {
  gsize length = 0;
  const gchar* text = g_variant_get_string(value, &length);
  return std::string(text, length);
}

struct track_metadata {
  std::optional<std::string> art_url;
  std::string title;
  std::string artist;
  int64_t length_us = 0;
};

track_metadata read_metadata(GVariant* dict) {
  track_metadata m;
  // A player that sends something other than a dictionary has sent no
  // entries; looking them up would be a programming error in GLib.
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE("a{s*}"))) return m;
  if (variant_ptr url = lookup(dict, "mpris:artUrl", "s")) m.art_url = string_of(url.get());
  if (variant_ptr title = lookup(dict, "xesam:title", "s")) m.title = string_of(title.get());
  if (variant_ptr artists = lookup(dict, "xesam:artist", "as")) {
    if (g_variant_n_children(artists.get()) > 0) {
      variant_ptr first(g_variant_get_child_value(artists.get(), 0));
      m.artist = string_of(first.get());
    }
  }
  if (variant_ptr length = lookup(dict, "mpris:length", "x")) {
    m.length_us = g_variant_get_int64(length.get());
  }
  return m;
}

void clear_snapshot() {
  std::lock_guard<std::mutex> lock(media_mutex);
  media_title.clear();
  media_artist.clear();
  media_status.clear();
  media_player.clear();
  media_length_us = 0;
  media_position_us = 0;
}

void hand_over_artwork(const std::optional<std::string>& url) {
  if (!url || url->empty()) {
    last_art_url.clear();
    clear_artwork();
  } else if (*url != last_art_url) {
    // Set first, so a URL that fails to load is not tried on every cycle.
    last_art_url = *url;
    load_artwork(url->c_str());
  }
}
}  // namespace

void media_full_read(GDBusConnection* bus) {
  std::string player;
  {
    error_slot error;
    variant_ptr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/", "org.freedesktop.DBus", "ListNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
    if (!reply) return;
    player = first_player(reply.get());
  }
  if (player.empty()) {
    clear_snapshot();
    return;
  }

  track_metadata m;
  {
    variant_ptr dict = get_property(bus, player.c_str(), "Metadata", 2000);
    if (!dict) return;  // nothing published
    m = read_metadata(dict.get());
  }
  int64_t position_us = 0;
  {
    variant_ptr position = get_property(bus, player.c_str(), "Position", 1000);
    position_us = as_int64(position.get());
  }
  std::string status;
  {
    variant_ptr value = get_property(bus, player.c_str(), "PlaybackStatus", 1000);
    if (value && g_variant_classify(value.get()) == G_VARIANT_CLASS_STRING) {
      status = string_of(value.get());
    }
  }

  {
    std::lock_guard<std::mutex> lock(media_mutex);
    media_title = m.title;
    media_artist = m.artist;
    media_length_us = m.length_us;
    media_position_us = position_us;
    media_status = status;
    media_player = player;
  }
  hand_over_artwork(m.art_url);
}

void media_refresh_position(GDBusConnection* bus) {
  std::string player;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    player = media_player;
  }
  if (player.empty()) return;
  variant_ptr position = get_property(bus, player.c_str(), "Position", 500);
  if (!position) return;  // keep the last value
  int64_t position_us = as_int64(position.get());
  std::lock_guard<std::mutex> lock(media_mutex);
  media_position_us = position_us;
}

namespace {
constexpr int64_t reconnect_ms = 2000;

// What the tracker's loop keeps between ticks. The signal callbacks run on
// the tracker's own main context, so only this thread touches it.
struct tracker {
  GDBusConnection* bus = nullptr;  // own reference
  guint properties_subscription = 0;
  guint names_subscription = 0;
  std::string shown_player;  // media_player after the last full read
  std::string shown_owner;   // its unique name, whose signals count
  bool changed = false;      // a signal asks for a full read
};

void set_command_bus(GDBusConnection* bus) {
  GDBusConnection* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    old = command_bus;
    command_bus = bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
  }
  if (old != nullptr) g_object_unref(old);
}

void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar*, GVariant*, gpointer data) {
  auto* t = static_cast<tracker*>(data);
  if (!t->shown_owner.empty() && g_strcmp0(sender, t->shown_owner.c_str()) == 0) t->changed = true;
}

void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  auto* t = static_cast<tracker*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  // The namespace match also lets through the bare "org.mpris.MediaPlayer2".
  if (!g_str_has_prefix(name, player_prefix)) return;
  if (t->shown_player == name) t->shown_owner = new_owner;
  t->changed = true;
}

void subscribe(tracker& t) {
  t.properties_subscription = g_dbus_connection_signal_subscribe(
      t.bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", player_path,
      player_interface, G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, &t, nullptr);
  t.names_subscription = g_dbus_connection_signal_subscribe(
      t.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      on_name_owner_changed, &t, nullptr);
}

void adopt(tracker& t, GDBusConnection* bus) {
  t.bus = bus;
  subscribe(t);
  set_command_bus(bus);
}

void drop(tracker& t) {
  if (t.bus == nullptr) return;
  set_command_bus(nullptr);
  g_dbus_connection_signal_unsubscribe(t.bus, t.properties_subscription);
  g_dbus_connection_signal_unsubscribe(t.bus, t.names_subscription);
  t.properties_subscription = 0;
  t.names_subscription = 0;
  g_object_unref(t.bus);
  t.bus = nullptr;
  t.shown_player.clear();
  t.shown_owner.clear();
  t.changed = false;
}

// A private connection to the session bus, so that a bus that restarted can
// be joined again: the process-wide shared one stays closed for good.
GDBusConnection* connect_session_bus() {
  gchar_ptr address;
  {
    error_slot error;
    address.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  }
  if (!address) return nullptr;
  error_slot error;
  return g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
}

// After a full read: whose signals now stand for the shown player.
void follow_shown_player(tracker& t) {
  std::string player;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    player = media_player;
  }
  if (player == t.shown_player) return;
  t.shown_player = player;
  t.shown_owner.clear();
  if (player.empty()) return;
  error_slot error;
  variant_ptr reply(g_dbus_connection_call_sync(
      t.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", player.c_str()), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 500, nullptr, error.out()));
  if (!reply) return;
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  t.shown_owner = owner;
}

// Runs the callbacks of every signal that has come in, without waiting.
void dispatch_signals(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}
}  // namespace

void media_poll_run(GDBusConnection* initial_bus, unsigned tick_us) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  tracker t;
  if (initial_bus != nullptr) adopt(t, G_DBUS_CONNECTION(g_object_ref(initial_bus)));
  int64_t next_connect_ms = 0;
  bool read_due = true;
  int tick = 0;
  while (running.load()) {
    if (t.bus != nullptr && g_dbus_connection_is_closed(t.bus)) {
      // The bus went away: nothing it listed can be trusted any more.
      drop(t);
      clear_snapshot();
      next_connect_ms = monotonic_ms() + reconnect_ms;
    }
    if (t.bus == nullptr && monotonic_ms() >= next_connect_ms) {
      if (GDBusConnection* bus = connect_session_bus()) {
        adopt(t, bus);
        read_due = true;
      } else {
        next_connect_ms = monotonic_ms() + reconnect_ms;
      }
    }
    if (t.bus != nullptr && read_due) {
      media_full_read(t.bus);
      follow_shown_player(t);
      read_due = false;
      tick = 0;
    }
    if (!running.load()) break;
    usleep(tick_us);
    dispatch_signals(context);
    const bool wanted = media_read_wanted.exchange(false);
    if (t.bus != nullptr && (t.changed || wanted)) {
      // At most one full read a tick, however many signals came.
      t.changed = false;
      read_due = true;
    } else if (t.bus != nullptr && tick % 5 == 4) {
      media_refresh_position(t.bus);
    }
    if (++tick >= ticks_per_cycle) read_due = true;
  }
  drop(t);
  dispatch_signals(context);  // lets GDBus release what it queued for us
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void media_poll_thread() { media_poll_run(nullptr, default_tick_us); }
