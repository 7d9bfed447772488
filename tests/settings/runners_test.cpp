// The autostart switch as the real XDG autostart runners see it: systemd's
// generator (whose units Plasma's and GNOME's systemd sessions start) and
// dex, after each click.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "notch/main_state.h"
#include "core/shared_state.h"
#include "settings/settings.h"
#include "support/support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {
const std::vector<std::string> notch_unit = {"app-orvane\\x2dnotch@autostart.service"};
const std::vector<std::string> notch_command = {"orvane-notch"};
const std::vector<std::string> none;

class Runners : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(autostart_);
    fs::create_directories(bin_);
    // The entry as installed, and a program of its Exec's name on PATH.
    fs::copy_file(fs::path(DATA_DIR) / "orvane-notch.desktop", entry_source_);
    fs::create_symlink(ORVANE_EXE, bin_ / "orvane-notch");
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    forget();
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    forget();
  }
  static void forget() {
    autostart_path.clear();
    autostart_disabled_path.clear();
    autostart_enabled = false;
  }
  void expect_started(bool started, const char* when) {
    EXPECT_EQ(systemd_autostart_units(config_, bin_), started ? notch_unit : none) << when;
    EXPECT_EQ(dex_autostart_commands(config_, bin_), started ? notch_command : none) << when;
  }
  temp_dir root_;
  fs::path config_ = root_.path() / "config";
  fs::path autostart_ = config_ / "autostart";
  fs::path bin_ = root_.path() / "bin";
  fs::path entry_source_ = root_.path() / "orvane-notch.desktop";
};

TEST_F(Runners, UntickedIsStartedByNoneAndTickedComesBackUnchanged) {
  fs::copy_file(entry_source_, autostart_ / "orvane-notch.desktop");
  const std::string contents = read_file(entry_source_);
  load_autostart_state();
  ASSERT_TRUE(autostart_enabled);
  expect_started(true, "copied in");
  for (int round = 0; round < 2; ++round) {
    toggle_autostart();
    EXPECT_FALSE(autostart_enabled);
    expect_started(false, "unticked");
    toggle_autostart();
    EXPECT_TRUE(autostart_enabled);
    expect_started(true, "ticked");
    EXPECT_EQ(read_file(autostart_ / "orvane-notch.desktop"), contents);
  }
}

// Switched off by an earlier version as "orvane-notch.desktop.1", which
// systemd's generator starts: parked at start-up, and still the entry that
// ticking brings back.
TEST_F(Runners, EntrySwitchedOffByAnEarlierVersionStaysOff) {
  fs::copy_file(entry_source_, autostart_ / "orvane-notch.desktop.1");
  EXPECT_EQ(systemd_autostart_units(config_, bin_),
            std::vector<std::string>{"app-orvane\\x2dnotch.desktop.1@autostart.service"});
  park_legacy_autostart_entry();
  expect_started(false, "after start-up");
  load_autostart_state();
  EXPECT_FALSE(autostart_enabled);
  toggle_autostart();
  EXPECT_TRUE(autostart_enabled);
  expect_started(true, "ticked");
  EXPECT_EQ(read_file(autostart_ / "orvane-notch.desktop"), read_file(entry_source_));
}

// The entry switched on again by hand beside an old one: start-up parks
// nothing, and the old file is kept.
TEST_F(Runners, StartUpLeavesAnEntryThatIsOnAlone) {
  fs::copy_file(entry_source_, autostart_ / "orvane-notch.desktop");
  write_file(autostart_ / "orvane-notch.desktop.1", "an older copy");
  park_legacy_autostart_entry();
  EXPECT_TRUE(fs::exists(autostart_ / "orvane-notch.desktop"));
  EXPECT_EQ(read_file(autostart_ / "orvane-notch.desktop.1"), "an older copy");
}
}  // namespace
