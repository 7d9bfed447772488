// An opt-in log for bug reports: with ORVANE_DEBUG=1 in the environment,
// one line a decision or error on stderr; without it, nothing ever.
#pragma once

// Read once, the first time it is asked.
bool debug_enabled();
// A printf-style line, "orvane-notch: " before it; nothing when the log is
// off. Any thread.
void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
