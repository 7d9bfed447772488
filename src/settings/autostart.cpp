#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/immortal.h"
#include "core/shared_state.h"
#include "settings/settings.h"

std::string& autostart_path = immortal<std::string>();
std::string& autostart_disabled_path = immortal<std::string>();
bool autostart_enabled = false;

namespace {
constexpr const char* entry_name = "orvane-notch.desktop";
// Where a switched-off entry is parked: a hidden name, which no XDG
// autostart runner reads (systemd's generator skips hidden files; dex and
// the desktops' own sessions read only names ending in ".desktop").
constexpr const char* parked_name = ".orvane-notch.desktop.";
// The slots tried first; when all are taken, the next free number beyond.
constexpr int parked_slots = 9;
constexpr int last_slot = 1 << 20;  // a folder holding more is past helping

// Where this process parked the entry last, to bring back that one.
std::string& last_parked = *new std::string;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The password database's home directory of the real user, or null.
const char* passwd_home() {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return nullptr;
  return entry->pw_dir;
}

// The entry's path, or empty when no home can be found.
std::string entry_path() {
  // Where the desktop looks for autostart entries: an absolute
  // XDG_CONFIG_HOME wins; a relative one is ignored, as the desktop does.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    return std::string(config) + "/autostart/" + entry_name;
  }
  std::string home;
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') {
    home = env;
  } else if (env == nullptr) {
    const char* dir = passwd_home();
    if (dir == nullptr) return {};
    home = dir;
  } else {
    const char* dir = passwd_home();
    if (dir != nullptr) home = dir;
  }
  return home + "/.config/autostart/" + entry_name;
}

// The folder part of an entry path, with its final slash.
std::string folder_of(const std::string& entry) {
  return entry.substr(0, entry.size() - std::char_traits<char>::length(entry_name));
}

std::string parked_path(const std::string& entry, int slot) {
  return folder_of(entry) + parked_name + std::to_string(slot);
}

// Renames from to to unless something is at to: a file of the user's is
// never replaced. On failure both names are as they were.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without it: a hard link fails where a name is taken.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  if (unlink(from.c_str()) == 0) return true;
  const int saved = errno;
  unlink(to.c_str());  // never two names for one entry
  errno = saved;
  return false;
}

// The number of a parked name ("..." + digits), or 0.
int slot_of(const std::string& name) {
  const size_t prefix = std::char_traits<char>::length(parked_name);
  if (name.size() <= prefix || name.compare(0, prefix, parked_name) != 0) return 0;
  int slot = 0;
  for (size_t i = prefix; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || slot > last_slot) return 0;
    slot = slot * 10 + (name[i] - '0');
  }
  return slot <= last_slot ? slot : 0;
}

// Parks a file at the first free parked name; returns where, or empty.
std::string park(const std::string& from, const std::string& entry) {
  for (int slot = 1; slot <= last_slot; ++slot) {
    const std::string to = parked_path(entry, slot);
    if (rename_no_replace(from, to)) return to;
    if (errno != EEXIST && errno != ENOTEMPTY) return {};
  }
  return {};
}

// The switched-off entry to bring back: the one this program parked last
// when it is still there, else the lowest parked one, else one switched
// off by name + ".1" as earlier versions did.
std::string switched_off(const std::string& entry) {
  if (!last_parked.empty() && exists(last_parked)) return last_parked;
  for (int slot = 1; slot <= parked_slots; ++slot) {
    std::string path = parked_path(entry, slot);
    if (exists(path)) return path;
  }
  // Beyond the first slots: the folder tells.
  int lowest = 0;
  if (DIR* dir = opendir(folder_of(entry).c_str())) {
    while (const dirent* d = readdir(dir)) {
      const int slot = slot_of(d->d_name);
      if (slot > parked_slots && (lowest == 0 || slot < lowest)) lowest = slot;
    }
    closedir(dir);
  }
  if (lowest != 0) return parked_path(entry, lowest);
  if (exists(entry + ".1")) return entry + ".1";
  return {};
}

void set_autostart_path(const std::string& path) {
  autostart_path = path;
  autostart_disabled_path = parked_path(path, 1);
  autostart_enabled = exists(autostart_path);
}
}  // namespace

void load_autostart_state() {
  if (!autostart_path.empty()) return;
  std::string path = entry_path();
  if (path.empty()) return;  // try again next time
  set_autostart_path(path);
}

void park_legacy_autostart_entry() {
  const std::string entry = entry_path();
  if (entry.empty() || exists(entry)) return;
  // Earlier versions switched the entry off as "orvane-notch.desktop.1",
  // which systemd's generator still starts: park it where none looks.
  const std::string legacy = entry + ".1";
  if (exists(legacy)) last_parked = park(legacy, entry);
}

void toggle_autostart() {
  // Acts on what the checkbox shows, not on a fresh test.
  const bool was_enabled = autostart_enabled;
  load_autostart_state();
  if (autostart_path.empty()) return;
  if (was_enabled) {
    if (exists(autostart_path)) {
      const std::string parked = park(autostart_path, autostart_path);
      if (!parked.empty()) last_parked = parked;
    }
  } else if (!exists(autostart_path)) {
    const std::string from = switched_off(autostart_path);
    if (!from.empty()) rename_no_replace(from, autostart_path);
  }
  autostart_enabled = exists(autostart_path);
}
