// What the expanded notch offers the player, from its PlaybackStatus.
#pragma once

#include <cstdint>
#include <string_view>

// Previous, pause and next while the player plays; previous, play and next
// while it is paused; nothing otherwise (stopped, or a status not known).
enum class player_controls { none, playing, paused };

inline player_controls controls_for(std::string_view status) {
  if (status == "Playing") return player_controls::playing;
  if (status == "Paused") return player_controls::paused;
  return player_controls::none;
}

// Where a player is now, from its last reading (position_us, taken at
// at_us on the monotonic clock): moving at rate while it plays, held
// otherwise; within the track's length when it has one.
inline int64_t position_at(int64_t position_us, int64_t at_us, double rate, bool playing,
                           int64_t length_us, int64_t now_us) {
  double p = static_cast<double>(position_us);
  if (playing && rate > 0 && now_us > at_us) p += rate * static_cast<double>(now_us - at_us);
  if (length_us > 0 && p > static_cast<double>(length_us)) p = static_cast<double>(length_us);
  return p < 0 ? 0 : static_cast<int64_t>(p);
}
