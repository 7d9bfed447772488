#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "notch/main_state.h"
#include "core/shared_state.h"
#include "settings/settings.h"
#include "support/support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {
const char* const entry_name = "orvane-notch.desktop";
// Where the switch parks the entry, and where earlier versions put it.
const char* const parked_name = ".orvane-notch.desktop.1";
const char* const legacy_name = "orvane-notch.desktop.1";

// Without this reset a later load would keep the answer found for an earlier home, as the second
// read in the Toggle test shows.
void forget_autostart_state() {
  autostart_path.clear();
  autostart_disabled_path.clear();
  autostart_enabled = false;
}

// Every file under a folder, with its contents.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // Keys are paths relative to the folder, such as ".config/autostart/orvane-notch.desktop". Only
  // regular files are listed, so an empty folder leaves no trace in the result.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

struct toggle_case {
  const char* name;
  bool entry, legacy, parked;                                    // files before
  // Changes the folder behind the switch's back, so that the click acts on a stale checkbox. It is
  // nullptr when nothing happens in between.
  std::function<void(const fs::path& autostart_dir)> meanwhile;  // after the first read
  bool shown_before;                                             // checkbox after the first read
  std::map<std::string, std::string> after;                      // files after the click
  bool shown_after;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const toggle_case& c, std::ostream* os) { *os << c.name; }

class Toggle : public testing::TestWithParam<toggle_case> {
 protected:
  void SetUp() override {
    forget_autostart_state();
    // An absolute XDG_CONFIG_HOME wins over HOME, so one inherited from the caller's environment
    // would lead the test out of its temporary home.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { forget_autostart_state(); }
};

// These keys are spelled as files_under() spells them when it is given the home folder.
const std::string entry_key = std::string(".config/autostart/") + entry_name;
const std::string legacy_key = std::string(".config/autostart/") + legacy_name;
const std::string parked_key = std::string(".config/autostart/") + parked_name;
// The next hidden name, expected when number 1 is already taken.
const std::string parked2_key = std::string(".config/autostart/.orvane-notch.desktop.2");

TEST_P(Toggle, RenamesOnlyAndShowsWhatItFinds) {
  const toggle_case& c = GetParam();
  temp_dir home;
  fs::path dir = home.path() / ".config" / "autostart";
  fs::create_directories(dir);
  // Each file gets different contents, so the comparison after the click shows which file ended up
  // under which name, not just which names exist.
  if (c.entry) write_file(dir / entry_name, "entry");
  if (c.legacy) write_file(dir / legacy_name, "older");
  if (c.parked) write_file(dir / parked_name, "parked");
  setenv("HOME", home.path().c_str(), 1);

  load_autostart_state();
  EXPECT_EQ(autostart_path, (dir / entry_name).string());
  EXPECT_EQ(autostart_disabled_path, (dir / parked_name).string());
  EXPECT_EQ(autostart_enabled, c.shown_before);
  // From here the disk may disagree with the checkbox. In "both_stale_unchecked_renames_nothing" a
  // new entry appears while the box still shows off; the click must then leave both files alone
  // and only correct the box to on.
  if (c.meanwhile) c.meanwhile(dir);
  load_autostart_state();  // a second read does not look again
  EXPECT_EQ(autostart_enabled, c.shown_before);

  toggle_autostart();
  // The whole tree is compared, so a lost file, a leftover copy or an unexpected extra name fails
  // the case as well as a wrong rename.
  EXPECT_EQ(files_under(home.path()), c.after);
  EXPECT_EQ(autostart_enabled, c.shown_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Toggle,
    testing::Values(
        toggle_case{"neither", false, false, false, nullptr, false, {}, false},
        toggle_case{
            "only_entry", true, false, false, nullptr, true, {{parked_key, "entry"}}, false},
        toggle_case{
            "only_parked", false, false, true, nullptr, false, {{entry_key, "parked"}}, true},
        // Switched off by an earlier version: still the switched-off entry.
        toggle_case{
            "only_legacy", false, true, false, nullptr, false, {{entry_key, "older"}}, true},
        toggle_case{"parked_before_legacy",
                    false,
                    true,
                    true,
                    nullptr,
                    false,
                    {{entry_key, "parked"}, {legacy_key, "older"}},
                    true},
        // Nothing of the user's is replaced: the older files stay.
        toggle_case{"entry_and_legacy_checked_keeps_both",
                    true,
                    true,
                    false,
                    nullptr,
                    true,
                    {{parked_key, "entry"}, {legacy_key, "older"}},
                    false},
        toggle_case{"entry_and_parked_checked_parks_beside",
                    true,
                    false,
                    true,
                    nullptr,
                    true,
                    {{parked_key, "parked"}, {parked2_key, "entry"}},
                    false},
        toggle_case{"both_stale_unchecked_renames_nothing",
                    false,
                    false,
                    true,
                    [](const fs::path& d) { write_file(d / entry_name, "new"); },
                    false,
                    {{entry_key, "new"}, {parked_key, "parked"}},
                    true},
        toggle_case{"stale_checked_entry_gone",
                    true,
                    false,
                    false,
                    [](const fs::path& d) { fs::remove(d / entry_name); },
                    true,
                    {},
                    false},
        toggle_case{"parked_name_taken_by_a_folder",
                    true,
                    false,
                    false,
                    [](const fs::path& d) {
                      // A folder cannot be replaced by renaming a file onto it, so the entry has
                      // to go to number 2. The file inside makes the folder visible to
                      // files_under() and proves that it was left as it was.
                      fs::create_directories(d / parked_name);
                      write_file(d / parked_name / "keep", "x");
                    },
                    true,
                    {{parked2_key, "entry"}, {parked_key + "/keep", "x"}},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the entry is looked for: the desktop's own rule for XDG_CONFIG_HOME.
TEST(AutostartConfigHome, AbsoluteXdgConfigHomeElseHome) {
  struct config_case {
    const char* name;
    std::optional<std::string> value;  // relative to the temporary folder when absolute
    bool absolute;
    bool uses_config_home;
  };
  // Only an absolute value counts. Unset, relative and empty values all fall back to .config under
  // HOME.
  const config_case cases[] = {
      {"unset", std::nullopt, false, false},
      {"absolute", "config", true, true},
      {"absolute with trailing slash", "config/", true, true},
      {"relative", "config", false, false},
      {"empty", "", false, false},
  };
  for (const config_case& c : cases) {
    // Each round has a new root and a new environment, so the paths remembered from the round
    // before must go first.
    forget_autostart_state();
    temp_dir root;
    const fs::path home = root.path() / "home";
    const fs::path in_home = home / ".config" / "autostart";
    const fs::path in_config = root.path() / "config" / "autostart";
    // Both folders exist in every round, so the choice cannot be made by looking at which one is
    // there.
    fs::create_directories(in_home);
    fs::create_directories(in_config);
    // The entry in the folder that should be used, a decoy in the other.
    const fs::path used = c.uses_config_home ? in_config : in_home;
    const fs::path other = c.uses_config_home ? in_home : in_config;
    write_file(used / entry_name, "entry");
    // The decoy is a parked entry. If the wrong folder were read, the box would show off and the
    // click would rename the decoy to the entry's name; the checks after the click look for both
    // signs.
    write_file(other / parked_name, "decoy");
    setenv("HOME", home.c_str(), 1);
    if (!c.value) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      // The temporary string lives until the end of the full expression, and setenv() makes its
      // own copy, so the pointer is valid for as long as it is needed.
      setenv("XDG_CONFIG_HOME", (c.absolute ? (root.path() / *c.value).string() : *c.value).c_str(),
             1);
    }
    load_autostart_state();
    // A value ending in a slash can leave a doubled slash in the joined path. Normalising compares
    // the place and not the spelling.
    EXPECT_EQ(fs::path(autostart_path).lexically_normal(), used / entry_name) << c.name;
    EXPECT_TRUE(autostart_enabled) << c.name;
    toggle_autostart();
    EXPECT_FALSE(autostart_enabled) << c.name;
    EXPECT_TRUE(fs::exists(used / parked_name)) << c.name;
    EXPECT_EQ(read_file(other / parked_name), "decoy") << c.name;
    EXPECT_FALSE(fs::exists(other / entry_name)) << c.name;
  }
  // The environment belongs to the whole process, so the last round's value would otherwise reach
  // the tests that run later.
  unsetenv("XDG_CONFIG_HOME");
  forget_autostart_state();
}

TEST(AutostartHome, WithoutWritePermissionNothingIsRenamed) {
  temp_dir home;
  fs::path dir = home.path() / ".config" / "autostart";
  fs::create_directories(dir);
  write_file(dir / entry_name, "entry");
  // Others need read and search permission on each folder along the way, or the unprivileged child
  // could not even find the entry and the test would fail for the wrong reason.
  fs::permissions(home.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(home.path() / ".config",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Renaming needs write permission on the folder that holds the file, not on the file itself.
  // Taking it away from everyone, the owner included, makes the rename fail while reading still
  // works.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  // Root may rename anywhere, so the click is made by an unprivileged child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. A child that was not root already lacks the permission and keeps its own user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    forget_autostart_state();
    setenv("HOME", home.path().c_str(), 1);
    load_autostart_state();
    if (!autostart_enabled) _exit(4);
    toggle_autostart();
    // The entry could not be moved, so the box must still show on. The different exit codes tell
    // the parent which step failed, and _exit() ends the child without unwinding, so it does not
    // delete the home that the parent still uses.
    _exit(autostart_enabled ? 0 : 5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Write permission comes back before the checks, since the files in the folder cannot be deleted
  // without it when the temporary home is cleaned up.
  fs::permissions(dir, fs::perms::owner_all);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(files_under(home.path()), (std::map<std::string, std::string>{{entry_key, "entry"}}));
}

// A home with an empty autostart folder, as the switch finds it.
class AutostartSwitch : public testing::Test {
 protected:
  void SetUp() override {
    forget_autostart_state();
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(dir);
    setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override { forget_autostart_state(); }
  temp_dir home;
  // Declared after home because its initialiser reads home.path(), and members are initialised in
  // the order of their declaration.
  const fs::path dir = home.path() / ".config" / "autostart";
};

TEST_F(AutostartSwitch, SwitchesWhenEveryFirstHiddenNameIsTaken) {
  std::map<std::string, std::string> others;
  // Numbers 1 to 9 are filled, so the next free one is 10, the first with two digits.
  for (int slot = 1; slot <= 9; ++slot) {
    const std::string name = ".orvane-notch.desktop." + std::to_string(slot);
    write_file(dir / name, "old " + std::to_string(slot));
    others[".config/autostart/" + name] = "old " + std::to_string(slot);
  }
  write_file(dir / entry_name, "entry");

  load_autostart_state();
  ASSERT_TRUE(autostart_enabled);
  toggle_autostart();  // off: parked under the next free hidden name
  std::map<std::string, std::string> off = others;
  off[".config/autostart/.orvane-notch.desktop.10"] = "entry";
  EXPECT_EQ(files_under(home.path()), off);
  EXPECT_FALSE(autostart_enabled);

  toggle_autostart();  // on: the entry it parked comes back, not an older one
  // Number 10 is absent again: the entry was moved back, not copied, and the nine older files are
  // unchanged.
  std::map<std::string, std::string> on = others;
  on[entry_key] = "entry";
  EXPECT_EQ(files_under(home.path()), on);
  EXPECT_TRUE(autostart_enabled);
}

TEST_F(AutostartSwitch, FindsAnEntryParkedBeyondTheFirstNames) {
  // Parked by an earlier run, so unknown to this one.
  write_file(dir / ".orvane-notch.desktop.12", "twelve");
  // Of two parked entries the one with the lower number is expected back, here 12 and not 31.
  write_file(dir / ".orvane-notch.desktop.31", "thirty-one");
  // The ending is not a number, so this file must be neither taken for a parked entry nor touched.
  write_file(dir / ".orvane-notch.desktop.x", "not ours");
  load_autostart_state();
  ASSERT_FALSE(autostart_enabled);
  toggle_autostart();
  EXPECT_EQ(files_under(home.path()),
            (std::map<std::string, std::string>{
                {entry_key, "twelve"},
                {".config/autostart/.orvane-notch.desktop.31", "thirty-one"},
                {".config/autostart/.orvane-notch.desktop.x", "not ours"}}));
  EXPECT_TRUE(autostart_enabled);
}

TEST(AutostartHome, TrailingSlashGivesTwoSlashes) {
  forget_autostart_state();
  temp_dir home;
  fs::create_directories(home.path() / ".config" / "autostart");
  write_file(home.path() / ".config" / "autostart" / parked_name, "older");
  setenv("HOME", (home.path().string() + "/").c_str(), 1);
  // No load comes first, so the click itself has to find the paths and the parked entry.
  toggle_autostart();
  // HOME is joined as text, so its own trailing slash stays. The strings are compared unnormalised
  // to pin down that exact spelling.
  EXPECT_EQ(autostart_path, home.path().string() + "//.config/autostart/orvane-notch.desktop");
  EXPECT_EQ(autostart_disabled_path,
            home.path().string() + "//.config/autostart/.orvane-notch.desktop.1");
  EXPECT_TRUE(autostart_enabled);
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "autostart" / entry_name));
  forget_autostart_state();
}

TEST(AutostartHome, EmptyOrUnsetHomeUsesThePasswordDatabase) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied into a string at once, because getpwuid() returns static storage that a later lookup
  // may overwrite.
  const std::string expected =
      std::string(entry->pw_dir) + "/.config/autostart/orvane-notch.desktop";
  for (bool unset : {false, true}) {
    forget_autostart_state();
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    load_autostart_state();
    EXPECT_EQ(autostart_path, expected) << (unset ? "unset" : "empty");
    // This is the real home of the account running the test, so the right answer depends on the
    // machine. The test only reads there and never clicks the switch.
    EXPECT_EQ(autostart_enabled, fs::exists(expected));
  }
  forget_autostart_state();
}
}  // namespace
