/*
 * Turns a pointer button on the notch into an action in two steps: a hit test that only fills in a
 * click_target, then a handler that carries it out. Transport and seek clicks become D-Bus calls
 * to the player shown, while scroll steps are left in an atomic counter for the tracker's thread
 * to act on. State shared with that thread is copied out under its mutex, and the mutex is
 * released before a message is sent.
 */
#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/handles.h"
#include "core/log.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/wayland.h"
#include "notch/commands.h"
#include "paint/paint.h"
#include "settings/settings.h"

namespace {
// Indexed by media_box, so the order must match button_hit in the layout: box 1 sends PlayPause.
constexpr const char* media_methods[3] = {"Previous", "PlayPause", "Next"};
// MPRIS's "no track" id, which SetPosition must not be sent with.
constexpr const char* no_track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
}  // namespace

click_target notch_click_target(unsigned button, double x, double y, const notch_layout& l,
                                bool expanded, const click_context& context) {
  click_target hit;
  if (!expanded) return hit;
  if (button == 4 || button == 5) {
    // Returns before the box tests, so a scroll counts anywhere on the expanded notch, with or
    // without a bus.
    hit.player_step = button == 5 ? 1 : -1;  // down: the next
    return hit;
  }
  if (button != 1) return hit;
  if (context.have_bus && context.controls != player_controls::none) {
    for (int i = 0; i < 3; ++i) {
      if (l.button_hit[i].contains(x, y)) {
        hit.media_box = i;
        break;
      }
    }
    if (context.can_seek && l.progress_hit.contains(x, y)) {
      // With a progress_width of 200, a click 50 right of progress_x gives 0.25; the clamp holds a
      // hit beyond either end to 0 or 1.
      hit.seek_ratio = std::clamp((x - l.progress_x) / progress_width, 0.0, 1.0);
    }
  }
  if (context.have_gear_icon && l.gear_hit.contains(x, y)) hit.gear = true;
  return hit;
}

click_context click_context_for(const notch_view& view) {
  click_context context;
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    context.have_bus = command_bus != nullptr;
  }
  context.controls = view.controls;
  context.can_seek = view.can_seek;
  context.have_gear_icon = view.icons.settings != nullptr;
  return context;
}

void handle_notch_click(unsigned button, double x, double y, const notch_view& shown) {
  const click_target hit =
      notch_click_target(button, x, y, shown.layout, shown.expanded, click_context_for(shown));
  if (hit.media_box >= 0) send_player_command(media_methods[hit.media_box]);
  // Zero is a real target, the start of the track, so only a negative ratio means no seek.
  if (hit.seek_ratio >= 0) seek_player(hit.seek_ratio);
  if (hit.player_step != 0) choose_player(hit.player_step);
  if (hit.gear && display == nullptr) {
    wayland_toggle_settings();  // the notch is a Wayland surface
  } else if (hit.gear) {
    if (settings_open) {
      close_settings_window(display);
    } else {
      open_settings_window(display, ui_scale, notch_area);
    }
  }
}

namespace {
// A Player method with its arguments (floating, or null) to the player
// shown; true once it went out.
bool send_player_call(const std::string& player, const char* method, GVariant* args) {
  // Sinks the floating arguments before the first early return, so they are released on every
  // path.
  variant_ptr body(args != nullptr ? g_variant_ref_sink(args) : nullptr);
  if (player.empty() || !g_dbus_is_name(player.c_str())) return false;
  gobject_ptr<GDBusConnection> bus;
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    // The extra reference keeps the connection alive once the lock is gone, even if command_bus is
    // replaced meanwhile.
    if (command_bus != nullptr) bus.reset(G_DBUS_CONNECTION(g_object_ref(command_bus)));
  }
  if (!bus) return false;
  // Sent without waiting for a reply, so a frozen player costs the frame
  // loop nothing; the tracker's next read shows what the command did.
  gobject_ptr<GDBusMessage> message(g_dbus_message_new_method_call(
      player.c_str(), "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", method));
  if (body) g_dbus_message_set_body(message.get(), body.get());
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  error_slot error;
  if (!g_dbus_connection_send_message(bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                      nullptr, error.out())) {
    debug_log("bus: %s to %s: %s", method, player.c_str(), error.message());
    return false;
  }
  debug_log("command: %s to %s", method, player.c_str());
  // Set before the wake-up, so the tracker finds the request when it comes round.
  media_read_wanted.store(true);
  wake_media_tracker();
  return true;
}

std::string shown_player() {
  std::lock_guard<std::mutex> lock(media_mutex);
  return media_player;
}
}  // namespace

void send_player_command(const char* method) { send_player_call(shown_player(), method, nullptr); }

void choose_player(int steps) {
  // Added, not stored: two quick scrolls down make 2, and one down and one up cancel to 0, which
  // changes nothing.
  media_choice_steps.fetch_add(steps);
  wake_media_tracker();
}

void seek_player(double ratio) {
  std::string player, track_id;
  int64_t length_us = 0, position_us = 0;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    player = media_player;
    track_id = media_track_id;
    length_us = media_length_us;
    position_us = media_position_us;
  }
  if (length_us <= 0) return;
  const int64_t target = std::llround(std::clamp(ratio, 0.0, 1.0) * static_cast<double>(length_us));
  // A track id may have come as a plain string, and packing an invalid path as "o" is an error in
  // GLib; an empty id fails this test too.
  const bool by_id = g_variant_is_object_path(track_id.c_str()) && track_id != no_track;
  GVariant* args = by_id ? g_variant_new("(ox)", track_id.c_str(), static_cast<gint64>(target))
                         : g_variant_new("(x)", static_cast<gint64>(target - position_us));
  if (!send_player_call(player, by_id ? "SetPosition" : "Seek", args)) return;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    // The lock was free during the send, so the tracker may have switched players; the target
    // would then land on another track.
    if (media_player != player) return;
    // The bar shows it now, and keeps it until the player says otherwise.
    media_position_us = target;
    media_position_at_us = monotonic_us();
    media_position_held = true;
  }
  wake_frame_loop();
}
