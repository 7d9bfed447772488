// Process-wide objects that the detached workers may touch while the
// process exits: allocated before main and deliberately never freed, so
// that no destructor runs under a worker's feet.
#pragma once

template <typename T>
T& immortal() {
  return *new T();
}
