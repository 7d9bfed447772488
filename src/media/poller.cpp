#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/desktop_animations.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/shared_state.h"
#include "media/bus.h"
#include "media/media.h"

namespace {
constexpr const char* player_prefix = "org.mpris.MediaPlayer2.";
constexpr const char* player_path = "/org/mpris/MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";
constexpr unsigned default_tick_us = 100000;
// Ticks between the full reads that signals did not ask for.
constexpr int ticks_per_cycle = 50;

// One call's answer, for a call that keeps its thread's context running.
struct pumped_answer {
  bool done = false;
  GVariant* reply = nullptr;  // own reference; null on failure
  GError* error = nullptr;
};

void on_pumped_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<pumped_answer*>(data);
  answer->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &answer->error);
  answer->done = true;
}

// A method call that waits for its answer (or timeout_ms) while the
// thread's own context runs: on the tracker's thread, the players' signals
// are still handled, so a player that hangs on a call holds up no other's
// change. Without a context of the thread's own, a private one: the
// signals then wait, as for a blocking call.
variant_ptr pumped_call(GDBusConnection* bus, const char* name, const char* path,
                        const char* interface, const char* method, GVariant* args,
                        const GVariantType* reply_type, int timeout_ms, error_slot& error) {
  GMainContext* context = g_main_context_get_thread_default();
  const bool own = context == nullptr;
  if (own) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
  }
  pumped_answer answer;
  g_dbus_connection_call(bus, name, path, interface, method, args, reply_type,
                         G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, on_pumped_answer, &answer);
  // GDBus always answers, at the latest with its own time-out.
  while (!answer.done) g_main_context_iteration(context, TRUE);
  if (own) {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  if (answer.error != nullptr) {
    g_propagate_error(error.out(), answer.error);
    answer.error = nullptr;
  }
  return variant_ptr(answer.reply);
}

// Properties.Get of one player property; the value inside the "(v)" reply,
// or null when the call failed.
variant_ptr get_property(GDBusConnection* bus, const char* player, const char* property,
                         int timeout_ms) {
  error_slot error;
  variant_ptr reply(pumped_call(bus, player, player_path, "org.freedesktop.DBus.Properties",
                                "Get", g_variant_new("(ss)", player_interface, property),
                                G_VARIANT_TYPE("(v)"), timeout_ms, error));
  if (!reply) {
    debug_log("bus: Get %s of %s: %s", property, player, error.message());
    return nullptr;
  }
  variant_ptr boxed(g_variant_get_child_value(reply.get(), 0));
  return variant_ptr(g_variant_get_variant(boxed.get()));
}

// The unique name that owns a name; "" when it has none or the bus does
// not say. The bus itself answers at once.
std::string owner_of(GDBusConnection* bus, const std::string& name) {
  variant_ptr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr));
  if (!reply) return "";
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

int64_t as_int64(GVariant* value) {
  if (value == nullptr || g_variant_classify(value) != G_VARIANT_CLASS_INT64) return 0;
  return g_variant_get_int64(value);
}

// The MPRIS players among the names of a ListNames reply, by name.
std::vector<std::string> players_listed(GVariant* names_reply) {
  std::vector<std::string> players;
  variant_ptr names(g_variant_get_child_value(names_reply, 0));
  const size_t prefix_length = std::strlen(player_prefix);
  const size_t count = g_variant_n_children(names.get());
  for (size_t i = 0; i < count; ++i) {
    variant_ptr name(g_variant_get_child_value(names.get(), i));
    gsize length = 0;
    const gchar* text = g_variant_get_string(name.get(), &length);
    if (length >= prefix_length && std::memcmp(text, player_prefix, prefix_length) == 0) {
      players.emplace_back(text, length);
    }
  }
  std::sort(players.begin(), players.end());
  return players;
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

// A title or artist as published: far longer than any line can show costs
// every frame a copy and a compare for nothing.
std::string published_text(GVariant* value) {
  gsize length = 0;
  const gchar* text = g_variant_get_string(value, &length);
  return capped_text(std::string_view(text, length), max_published_text);
}

// The first of a list of strings, or a lone string, under key; "" when
// neither.
std::string first_text(GVariant* dict, const char* key) {
  if (variant_ptr list = lookup(dict, key, "as")) {
    if (g_variant_n_children(list.get()) == 0) return "";
    variant_ptr first(g_variant_get_child_value(list.get(), 0));
    return published_text(first.get());
  }
  if (variant_ptr text = lookup(dict, key, "s")) return published_text(text.get());
  return "";
}

// Some players name the cover by its bare absolute path.
std::string art_url_of(const std::string& url) {
  if (url.empty() || url[0] != '/') return url;
  gchar_ptr uri(g_filename_to_uri(url.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

struct track_metadata {
  std::optional<std::string> art_url;
  std::string track_id;
  std::string title;
  std::string artist;
  int64_t length_us = 0;
};

track_metadata read_metadata(GVariant* dict) {
  track_metadata m;
  // A player that sends something other than a dictionary has sent no
  // entries; looking them up would be a programming error in GLib.
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE("a{s*}"))) return m;
  if (variant_ptr url = lookup(dict, "mpris:artUrl", "s")) m.art_url = art_url_of(string_of(url.get()));
  // An object path as MPRIS says; some players send it as a string.
  if (variant_ptr id = lookup(dict, "mpris:trackid", "o")) {
    m.track_id = string_of(id.get());
  } else if (variant_ptr text = lookup(dict, "mpris:trackid", "s")) {
    m.track_id = string_of(text.get());
  }
  if (variant_ptr title = lookup(dict, "xesam:title", "s")) m.title = published_text(title.get());
  // A track without a title is known by its file's name.
  if (m.title.empty()) {
    if (variant_ptr url = lookup(dict, "xesam:url", "s")) {
      m.title = capped_text(file_name_of(string_of(url.get())), max_published_text);
    }
  }
  // A list as MPRIS says, or a plain string as some players send; the
  // album's artist when the track names none.
  m.artist = first_text(dict, "xesam:artist");
  if (m.artist.empty()) m.artist = first_text(dict, "xesam:albumArtist");
  if (variant_ptr length = lookup(dict, "mpris:length", "x")) {
    m.length_us = g_variant_get_int64(length.get());
  }
  return m;
}

}  // namespace

std::string file_name_of(std::string_view url) {
  const size_t end = url.find_first_of("?#");
  std::string_view path = url.substr(0, end);
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  if (path.empty()) return "";
  const std::string escaped(path);
  gchar_ptr name(g_uri_unescape_string(escaped.c_str(), nullptr));
  if (!name) return "";  // a broken escape
  std::string out(name.get());
  // A name that is no text (a NUL escaped in it) shows as none.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return "";
  return out;
}

std::string pick_player(const std::vector<player_seen>& players, const std::string& shown,
                        const std::string& chosen) {
  for (const player_seen& p : players) {
    if (!chosen.empty() && p.name == chosen) return chosen;
  }
  bool any_metadata = false;
  for (const player_seen& p : players) any_metadata = any_metadata || p.has_metadata;
  // a before b: a is the better one to show.
  auto better = [&](const player_seen& a, const player_seen& b) {
    if (a.playing != b.playing) return a.playing;
    if (a.playing && a.started_us != b.started_us) return a.started_us > b.started_us;
    if ((a.name == shown) != (b.name == shown)) return a.name == shown;
    if (!a.playing && a.last_playing_us != b.last_playing_us) {
      return a.last_playing_us > b.last_playing_us;
    }
    return a.name < b.name;
  };
  const player_seen* best = nullptr;
  for (const player_seen& p : players) {
    if (any_metadata && !p.has_metadata) continue;
    if (best == nullptr || better(p, *best)) best = &p;
  }
  return best != nullptr ? best->name : std::string();
}

namespace {
// What the tracker remembers of each player between reads; its thread's
// alone.
struct player_memory {
  std::string owner;            // its unique name; "" while not known
  int64_t started_us = 0;       // when it last started playing; 0 while it does not
  int64_t last_playing_us = 0;  // when it was last seen playing
};
std::map<std::string, player_memory>& remembered = *new std::map<std::string, player_memory>;

// Notes a status for a player; true when it started playing.
bool note_status(player_memory& m, bool playing, int64_t now_us) {
  if (!playing) {
    m.started_us = 0;
    return false;
  }
  m.last_playing_us = now_us;
  if (m.started_us != 0) return false;
  m.started_us = now_us;
  return true;
}
}  // namespace

bool note_player_status(const std::string& owner, const std::string& status, int64_t now_us) {
  for (auto& [name, m] : remembered) {
    if (!owner.empty() && m.owner == owner) return note_status(m, status == "Playing", now_us);
  }
  return false;
}

std::string player_owned_by(const std::string& owner) {
  for (const auto& [name, m] : remembered) {
    if (!owner.empty() && m.owner == owner) return name;
  }
  return "";
}

void note_player_owner(const std::string& name, const std::string& owner) {
  if (owner.empty()) {
    remembered.erase(name);
  } else {
    auto it = remembered.find(name);
    if (it != remembered.end() && it->second.owner != owner) it->second = player_memory{owner};
  }
}

namespace {
// The player the user chose by scrolling; "" for none. Kept while it is on
// the bus.
std::string& chosen_player = *new std::string;
}  // namespace

void forget_players() {
  remembered.clear();
  chosen_player.clear();
}

bool media_choose_player(int steps) {
  if (steps == 0 || remembered.size() < 2) return false;
  std::string from;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    from = media_player;
  }
  // In the order of their names, round; from the one shown.
  std::vector<std::string> names;
  for (const auto& [name, m] : remembered) names.push_back(name);
  const auto at = std::find(names.begin(), names.end(), from);
  const long n = static_cast<long>(names.size());
  const long here = at != names.end() ? at - names.begin() : 0;
  const long to = ((here + steps) % n + n) % n;
  if (names[static_cast<size_t>(to)] == from) return false;
  chosen_player = names[static_cast<size_t>(to)];
  debug_log("player: %s, chosen", chosen_player.c_str());
  return true;
}

std::string owner_of_player(const std::string& name) {
  auto it = remembered.find(name);
  return it != remembered.end() ? it->second.owner : std::string();
}

void media_publish_position(const std::string& player, int64_t position_us) {
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    if (player.empty() || media_player != player) return;
    media_position_us = position_us;
    media_position_at_us = g_get_monotonic_time();
    media_position_held = false;  // the player has said where it is
  }
  wake_frame_loop();
}

std::string capped_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Back to the first byte of a character: D-Bus strings are valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

void media_clear_snapshot() {
  // No player shown, no cover: it belonged to the track that went.
  last_art_url.clear();
  clear_artwork();
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    if (media_title.empty() && media_artist.empty() && media_status.empty() &&
        media_player.empty() && media_length_us == 0 && media_position_us == 0 &&
        media_track_id.empty() && !media_can_seek && media_player_count == 0) {
      return;
    }
    media_title.clear();
    media_artist.clear();
    media_status.clear();
    media_player.clear();
    media_length_us = 0;
    media_position_us = 0;
    media_position_at_us = 0;
    media_rate = 1;
    media_position_held = false;
    media_track_id.clear();
    media_can_seek = false;
    media_player_count = 0;
    media_player_index = -1;
    ++media_generation;
  }
  wake_frame_loop();
}

namespace {
void hand_over_artwork(const std::optional<std::string>& url) {
  if (!url || url->empty()) {
    last_art_url.clear();
    clear_artwork();
  } else if (*url != last_art_url || last_art_scale != art_scale.load() ||
             artwork_file_changed(url->c_str())) {
    // Set first, so a URL that fails to load is not tried on every cycle.
    last_art_url = *url;
    load_artwork(url->c_str());
  }
}
}  // namespace

namespace {
// Counts the changes published from signals: a read whose calls ran while
// one came may hold older values than it, and publishes none of them.
uint64_t signal_changes = 0;
}  // namespace

bool media_apply_changes(const std::string& player, GVariant* changed) {
  if (player.empty() || !g_variant_is_of_type(changed, G_VARIANT_TYPE("a{sv}"))) return true;
  std::optional<track_metadata> m;
  if (variant_ptr dict = lookup(changed, "Metadata", "a{sv}")) m = read_metadata(dict.get());
  std::optional<std::string> status;
  if (variant_ptr value = lookup(changed, "PlaybackStatus", "s")) status = string_of(value.get());
  std::optional<double> rate;
  if (variant_ptr value = lookup(changed, "Rate", "d")) {
    const double r = g_variant_get_double(value.get());
    if (std::isfinite(r) && r >= 0 && r <= 100) rate = r;
  }
  std::optional<bool> can_seek;
  if (variant_ptr value = lookup(changed, "CanSeek", "b")) {
    can_seek = g_variant_get_boolean(value.get());
  }
  bool read_position = false;
  bool changed_any = false;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    if (media_player != player) return true;  // no longer shown: a read decides
    const int64_t now_us = g_get_monotonic_time();
    // Where it is now, by the old rate and status, before they change.
    const int64_t position_us =
        position_at(media_position_us, media_position_at_us, media_rate,
                    media_status == "Playing", media_length_us, now_us);
    bool track_changed = false;
    if (m) {
      track_changed = media_title != m->title || media_artist != m->artist ||
                      media_length_us != m->length_us || media_track_id != m->track_id;
      media_title = m->title;
      media_artist = m->artist;
      media_length_us = m->length_us;
      media_track_id = m->track_id;
    }
    const bool status_changed = status && *status != media_status;
    if (status) media_status = *status;
    const bool seek_changed = can_seek && *can_seek != media_can_seek;
    if (can_seek) media_can_seek = *can_seek;
    const bool rate_changed = rate && *rate != media_rate;
    if (rate) media_rate = *rate;
    changed_any = track_changed || status_changed || seek_changed || rate_changed;
    // The same again changes no pixel; the cover may still have changed.
    if (changed_any) {
      if (track_changed || status_changed || seek_changed) ++media_generation;
      // A new track, or a status, makes the position a question again: it
      // is read, and stands where it was meanwhile.
      read_position = track_changed || status_changed;
      media_position_held = media_position_held && !track_changed && !status_changed;
      media_position_us = track_changed ? 0 : position_us;
      media_position_at_us = now_us;
    }
  }
  if (changed_any) {
    ++signal_changes;
    wake_frame_loop();
  }
  if (m) hand_over_artwork(m->art_url);
  return read_position;
}

void media_full_read(GDBusConnection* bus) {
  const uint64_t signals_before = signal_changes;
  std::string player;
  // The pick's own read of the picked player's metadata, not made twice.
  variant_ptr picked_dict;
  std::string picked_dict_of;
  int player_count = 0, player_index = -1;
  {
    error_slot error;
    variant_ptr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/", "org.freedesktop.DBus", "ListNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
    if (!reply) {
      debug_log("bus: ListNames: %s", error.message());
      return;
    }
    const std::vector<std::string> listed = players_listed(reply.get());
    std::string shown;
    {
      std::lock_guard<std::mutex> lock(media_mutex);
      shown = media_player;
    }
    // Players no longer listed are forgotten; the others' owners known, so
    // that their signals can be told apart.
    for (auto it = remembered.begin(); it != remembered.end();) {
      it = std::binary_search(listed.begin(), listed.end(), it->first) ? std::next(it)
                                                                        : remembered.erase(it);
    }
    // A choice holds while its player is on the bus.
    if (!chosen_player.empty() &&
        !std::binary_search(listed.begin(), listed.end(), chosen_player)) {
      chosen_player.clear();
    }
    const int64_t now_us = g_get_monotonic_time();
    std::vector<player_seen> seen;
    for (const std::string& name : listed) {
      // Asked each time: a name can change hands between reads unseen, and
      // a new owner is a new player.
      const std::string owner = owner_of(bus, name);
      player_seen p{name, false};
      // With one player there is nothing to choose between. The call runs
      // the context: its signals may change what is remembered meanwhile.
      bool read = false;
      if (listed.size() > 1) {
        variant_ptr status = get_property(bus, name.c_str(), "PlaybackStatus", 500);
        p.playing = status && g_variant_classify(status.get()) == G_VARIANT_CLASS_STRING &&
                    string_of(status.get()) == "Playing";
        read = true;
      }
      player_memory& memory = remembered[name];
      if (owner != memory.owner) memory = player_memory{owner};
      if (read) note_status(memory, p.playing, now_us);
      p.started_us = memory.started_us;
      p.last_playing_us = memory.last_playing_us;
      seen.push_back(std::move(p));
    }
    // A player that publishes no track at all is passed over for one
    // that does: tried in the order of the pick.
    for (size_t tries = 0; tries < seen.size(); ++tries) {
      player = pick_player(seen, shown, chosen_player);
      if (seen.size() < 2 || player.empty() || player == chosen_player) break;
      variant_ptr dict = get_property(bus, player.c_str(), "Metadata", 2000);
      if (!dict || !g_variant_is_of_type(dict.get(), G_VARIANT_TYPE("a{sv}")) ||
          g_variant_n_children(dict.get()) > 0) {
        if (dict) {
          picked_dict = std::move(dict);
          picked_dict_of = player;
        }
        break;  // a failed read is handled below, as with one player
      }
      for (player_seen& p : seen) p.has_metadata = p.has_metadata && p.name != player;
      if (std::none_of(seen.begin(), seen.end(), [](const player_seen& p) { return p.has_metadata; })) {
        player = pick_player(seen, shown, chosen_player);
        break;
      }
    }
    player_count = static_cast<int>(listed.size());
    const auto at = std::find(listed.begin(), listed.end(), player);
    player_index = at != listed.end() ? static_cast<int>(at - listed.begin()) : -1;
    if (player != shown && player == chosen_player) {
      debug_log("player: %s, chosen (of %zu listed)", player.c_str(), listed.size());
    } else if (player != shown && !player.empty()) {
      const player_memory& m = remembered[player];
      if (m.started_us != 0) {
        debug_log("player: %s, playing since %.3f s (of %zu listed)", player.c_str(),
                  static_cast<double>(now_us - m.started_us) / 1e6, listed.size());
      } else {
        debug_log("player: %s, %s (of %zu listed)", player.c_str(),
                  m.last_playing_us != 0 ? "played last" : "first by name", listed.size());
      }
    } else if (player != shown) {
      debug_log("player: none (of %zu listed)", listed.size());
    }
  }
  if (player.empty()) {
    media_clear_snapshot();
    return;
  }

  track_metadata m;
  {
    variant_ptr dict = picked_dict_of == player ? std::move(picked_dict)
                                                : get_property(bus, player.c_str(), "Metadata", 2000);
    if (!dict) {
      // The shown player keeps what it showed; another one must not show
      // the last player's track as its own.
      bool shown = false;
      {
        std::lock_guard<std::mutex> lock(media_mutex);
        shown = media_player == player;
      }
      if (!shown) media_clear_snapshot();
      return;
    }
    m = read_metadata(dict.get());
  }
  int64_t position_us = 0;
  int64_t position_at_us = 0;
  {
    variant_ptr position = get_property(bus, player.c_str(), "Position", 1000);
    position_us = as_int64(position.get());
    position_at_us = g_get_monotonic_time();
  }
  std::string status;
  {
    variant_ptr value = get_property(bus, player.c_str(), "PlaybackStatus", 1000);
    if (value && g_variant_classify(value.get()) == G_VARIANT_CLASS_STRING) {
      status = string_of(value.get());
    }
    // Even alone, it is known to play since now: one that starts later is
    // shown over it.
    note_status(remembered[player], status == "Playing", g_get_monotonic_time());
  }
  bool can_seek = false;
  {
    variant_ptr value = get_property(bus, player.c_str(), "CanSeek", 500);
    can_seek = value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
               g_variant_get_boolean(value.get());
  }
  // The speed the position moves at while playing; 1 when not said.
  double rate = 1;
  {
    variant_ptr value = get_property(bus, player.c_str(), "Rate", 500);
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) {
      const double r = g_variant_get_double(value.get());
      if (std::isfinite(r) && r >= 0 && r <= 100) rate = r;
    }
  }

  if (signal_changes != signals_before) {
    // Its signal was newer than what was read: read again, soon.
    media_read_wanted.store(true);
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    const bool track_changed = media_title != m.title || media_artist != m.artist ||
                               media_length_us != m.length_us || media_status != status ||
                               media_player != player || media_can_seek != can_seek ||
                               media_track_id != m.track_id ||
                               media_player_count != player_count ||
                               media_player_index != player_index;
    if (track_changed) ++media_generation;
    // A seek from the notch holds until the player says otherwise.
    if (track_changed) media_position_held = false;
    if (!media_position_held) {
      changed = track_changed || media_position_us != position_us || media_rate != rate;
      media_position_us = position_us;
      media_position_at_us = position_at_us;
    } else {
      changed = track_changed || media_rate != rate;
    }
    media_rate = rate;
    media_player_count = player_count;
    media_player_index = player_index;
    media_title = m.title;
    media_artist = m.artist;
    media_length_us = m.length_us;
    media_status = status;
    media_player = player;
    media_track_id = std::move(m.track_id);
    media_can_seek = can_seek;
  }
  if (changed) wake_frame_loop();  // the same again changes no pixel
  hand_over_artwork(m.art_url);
}

namespace {
// The tracker's main context, for the main thread to wake it after a
// command; null while no tracker runs.
std::mutex& tracker_context_mutex = *new std::mutex;
GMainContext* tracker_context = nullptr;

void set_tracker_context(GMainContext* context) {
  std::lock_guard<std::mutex> lock(tracker_context_mutex);
  tracker_context = context;
}

// Blocks until a source of the context is ready (a signal, a connection
// made) or wake_us (monotonic) has come, and runs what is ready.
void wait_on(GMainContext* context, int64_t wake_us) {
  const int64_t now_us = g_get_monotonic_time();
  if (wake_us == INT64_MAX) {
    g_main_context_iteration(context, TRUE);  // until a source or a wake-up
  } else if (wake_us > now_us) {
    GSource* timeout = g_timeout_source_new(static_cast<guint>((wake_us - now_us + 999) / 1000));
    g_source_set_callback(
        timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timeout, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
}
}  // namespace

void wake_media_tracker() {
  std::lock_guard<std::mutex> lock(tracker_context_mutex);
  if (tracker_context != nullptr) g_main_context_wakeup(tracker_context);
}

void media_poll_run(GDBusConnection* initial_bus, unsigned tick_us) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  set_tracker_context(context);
  follow_gnome_animations();
  tracker_bus t;
  if (initial_bus != nullptr) bus_adopt(t, G_DBUS_CONNECTION(g_object_ref(initial_bus)), false);

  const int64_t tick = tick_us;
  bool read_due = true;
  int64_t last_read_us = INT64_MIN / 2;
  while (running.load()) {
    int64_t now_us = g_get_monotonic_time();
    if (bus_keep_connected(t, now_us)) read_due = true;
    // The net under the signals: a full read every cycle.
    const int64_t next_cycle_us = last_read_us + static_cast<int64_t>(ticks_per_cycle) * tick;
    if (t.bus != nullptr) {
      if (now_us >= next_cycle_us) read_due = true;
      // At most one full read a tick, however many signals came.
      if (read_due && now_us >= last_read_us + tick) {
        media_full_read(t.bus);
        bus_follow_shown_player(t);
        read_due = false;
        last_read_us = g_get_monotonic_time();
      }
    }
    if (!running.load()) break;
    // Wakes for a signal, the next read or the connection's next step; a
    // stop comes with wake_media_tracker.
    int64_t wake_us = bus_next_wake_us(t);
    if (t.bus != nullptr) {
      wake_us = std::min(wake_us, read_due ? last_read_us + tick
                                           : last_read_us + static_cast<int64_t>(ticks_per_cycle) * tick);
    }
    // What came while a read ran its calls (their answers run the context,
    // so its wake-ups are spent) is seen before the loop sleeps again.
    if (t.changed || media_read_wanted.load() || media_choice_steps.load() != 0) {
      wake_us = g_get_monotonic_time();
    }
    wait_on(context, wake_us);
    // A scroll's choice is shown at once, whatever read came just before.
    if (t.bus != nullptr && media_choose_player(media_choice_steps.exchange(0))) {
      read_due = true;
      last_read_us = INT64_MIN / 2;
    }
    const bool wanted = media_read_wanted.exchange(false);
    if (t.bus != nullptr && (t.changed || wanted)) read_due = true;
    t.changed = false;
  }
  set_tracker_context(nullptr);
  end_cover_fetches();
  bus_drop(t);
  bus_abandon_attempt(t);
  stop_following_gnome_animations();
  // Lets GDBus release what it queued for us, an abandoned attempt's answer
  // included, for a little while.
  const int64_t give_up_us = g_get_monotonic_time() + 1000000;
  while (g_get_monotonic_time() < give_up_us && g_main_context_pending(context)) {
    g_main_context_iteration(context, FALSE);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void media_poll_thread() { media_poll_run(nullptr, default_tick_us); }
