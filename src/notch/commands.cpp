#include "core/handles.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/notch.h"
#include "settings/settings.h"

namespace {
constexpr const char* media_methods[3] = {"Previous", "PlayPause", "Next"};
}

click_target notch_click_target(unsigned button, int x, int y, double current_width,
                                double current_height, bool have_bus, bool have_gear_icon) {
  click_target hit;
  if (button != 1) return hit;
  int w = static_cast<int>(current_width);
  int h = static_cast<int>(current_height);
  if (h <= collapsed_height) return hit;
  if (have_bus) {
    int top = static_cast<int>(0.72 * h);
    for (int i = 0; i < 3; ++i) {
      int left = static_cast<int>(0.5 * w - 62 + 44 * i);
      if (left <= x && x <= left + 35 && top <= y && y <= top + 19) {
        hit.media_box = i;
        break;
      }
    }
  }
  if (have_gear_icon && w - 20 <= x && x <= w - 6 && 6 <= y && y <= 20) {
    hit.gear = true;
  }
  return hit;
}

void handle_notch_click(unsigned button, int x, int y, double current_width,
                        double current_height) {
  bool have_bus = false;
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    have_bus = command_bus != nullptr;
  }
  click_target hit = notch_click_target(button, x, y, current_width, current_height, have_bus,
                                        icon_settings != nullptr);
  if (hit.media_box >= 0) send_player_command(media_methods[hit.media_box]);
  if (hit.gear) {
    if (settings_open) {
      close_settings_window();
    } else {
      open_settings_window();
    }
  }
}

void send_player_command(const char* method) {
  std::string player;
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    player = media_player;
  }
  if (player.empty() || !g_dbus_is_name(player.c_str())) return;
  gobject_ptr<GDBusConnection> bus;
  {
    std::lock_guard<std::mutex> lock(command_bus_mutex);
    if (command_bus != nullptr) bus.reset(G_DBUS_CONNECTION(g_object_ref(command_bus)));
  }
  if (!bus) return;
  // Sent without waiting for a reply, so a frozen player costs the frame
  // loop nothing; the tracker's next read shows what the command did.
  gobject_ptr<GDBusMessage> message(g_dbus_message_new_method_call(
      player.c_str(), "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", method));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  error_slot error;
  if (g_dbus_connection_send_message(bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                     nullptr, error.out())) {
    media_read_wanted.store(true);
    wake_media_tracker();
  }
}
