#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool debug_enabled() {
  static const bool on = [] {
    const char* value = std::getenv("ORVANE_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return on;
}

void debug_log(const char* format, ...) {
  if (!debug_enabled()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // One write a line, so that threads' lines do not mix.
  std::fprintf(stderr, "orvane-notch: %s\n", line);
}
