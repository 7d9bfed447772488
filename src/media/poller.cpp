#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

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

void media_poll_run(GDBusConnection* bus, unsigned tick_us) {
  while (running.load()) {
    media_full_read(bus);
    for (int tick = 0; tick < ticks_per_cycle; ++tick) {
      if (!running.load()) break;
      usleep(tick_us);
      if (tick % 5 == 4) media_refresh_position(bus);
    }
  }
}

void media_poll_thread() {
  GDBusConnection* bus = nullptr;
  {
    error_slot error;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  }
  if (bus == nullptr) return;
  media_poll_run(bus, default_tick_us);
  g_object_unref(bus);
}
