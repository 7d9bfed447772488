#pragma once

#include <sys/time.h>

#include <cstdint>

// Wall-clock time in whole milliseconds.
inline int64_t wall_clock_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
