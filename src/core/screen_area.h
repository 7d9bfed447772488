// A box of the root window, in device pixels.
#pragma once

// The part of the screen something sits on: a monitor, or the whole
// screen without RandR.
struct screen_area {
  int x = 0, y = 0, width = 0, height = 0;
};
