// What the expanded notch offers the player, from its PlaybackStatus.
#pragma once

#include <string_view>

// Previous, pause and next while the player plays; previous, play and next
// while it is paused; nothing otherwise (stopped, or a status not known).
enum class player_controls { none, playing, paused };

inline player_controls controls_for(std::string_view status) {
  if (status == "Playing") return player_controls::playing;
  if (status == "Paused") return player_controls::paused;
  return player_controls::none;
}
