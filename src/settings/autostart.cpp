#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/shared_state.h"
#include "settings/settings.h"

namespace {
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The password database's home directory of the real user, or null.
const char* passwd_home() {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return nullptr;
  return entry->pw_dir;
}
void set_autostart_path(const std::string& path) {
  autostart_path = path;
  autostart_disabled_path = autostart_path + ".1";
  autostart_enabled = exists(autostart_path);
}
}  // namespace

void load_autostart_state() {
  if (!autostart_path.empty()) return;
  // Where the desktop looks for autostart entries: an absolute
  // XDG_CONFIG_HOME wins; a relative one is ignored, as the desktop does.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    set_autostart_path(std::string(config) + "/autostart/orvane-notch.desktop");
    return;
  }
  std::string home;
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') {
    home = env;
  } else if (env == nullptr) {
    const char* dir = passwd_home();
    if (dir == nullptr) return;  // try again next time
    home = dir;
  } else {
    const char* dir = passwd_home();
    if (dir != nullptr) home = dir;
  }
  set_autostart_path(home + "/.config/autostart/orvane-notch.desktop");
}

void toggle_autostart() {
  // Acts on what the checkbox shows, not on a fresh test.
  const bool was_enabled = autostart_enabled;
  load_autostart_state();
  if (autostart_path.empty()) return;
  if (was_enabled) {
    if (exists(autostart_path))
      std::rename(autostart_path.c_str(), autostart_disabled_path.c_str());
  } else if (exists(autostart_disabled_path) && !exists(autostart_path)) {
    std::rename(autostart_disabled_path.c_str(), autostart_path.c_str());
  }
  autostart_enabled = exists(autostart_path);
}
