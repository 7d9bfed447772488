// Clicks on the expanded notch and the player commands they send.
#pragma once

#include "paint/paint.h"

// What a click on the expanded notch can act on: only what it draws.
struct click_context {
  bool have_bus = false;
  bool have_gear_icon = false;
  player_controls controls = player_controls::none;
  bool can_seek = false;  // the player says so and the track has a length
};
// What a click on the notch hits.
struct click_target {
  int media_box = -1;  // 0 Previous, 1 PlayPause, 2 Next; -1 none
  bool gear = false;
  double seek_ratio = -1;  // share of the track the progress bar was hit at; -1 none
  int player_step = 0;     // a scroll: the next player (1) or the one before (-1)
};
// x and y in notch pixels on the frame shown, tested against the layout it
// was drawn with; only an expanded notch takes clicks, and scrolls (buttons
// 4 and 5, anywhere on it).
click_target notch_click_target(unsigned button, double x, double y, const notch_layout& layout,
                                bool expanded, const click_context& context);
// The click context of a view: what it draws, and whether a bus is there.
click_context click_context_for(const notch_view& view);

// A press on the frame shown, acted on.
void handle_notch_click(unsigned button, double x, double y, const notch_view& shown);
void send_player_command(const char* method);
// Shows the player steps places on among those on the bus (back when
// below 0), chosen until it leaves the bus.
void choose_player(int steps);
// Asks the player to go to ratio of the track: SetPosition with the track's
// id, else Seek by the difference; the snapshot shows the new position at
// once.
void seek_player(double ratio);
