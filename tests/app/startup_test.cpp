/*
 * Checks how startup finds the notch drawing and the icons, using real files in a temporary
 * directory tree. Each test builds its own tree, and those that depend on relative lookup switch
 * the working directory through a scope guard before calling the code under test. The discovery
 * cases share one parameterised body, while the icon test reads and then releases the process-wide
 * icon set.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "notch/main_state.h"
#include "core/shared_state.h"
#include "app/startup.h"
#include "support/support.h"

namespace fs = std::filesystem;
using testing_support::temp_dir;
using testing_support::write_file;

namespace {
const char* const valid_svg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
    "<rect width='10' height='10'/></svg>";

// Runs a test body in another working directory and comes back.
class in_directory {
 public:
  // The old directory is saved in the initialiser list, before the body changes it; the destructor
  // needs that value to go back.
  explicit in_directory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~in_directory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct discovery_case {
  const char* name;
  // Which of the four places get a notch.svg, listed in the order they are expected to win.
  bool in_assets, in_cwd, beside_exe, above_exe;
  const char* expected;  // relative to the temp root; "" for failure
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const discovery_case& c, std::ostream* os) { *os << c.name; }

class NotchSvgDiscovery : public testing::TestWithParam<discovery_case> {};

TEST_P(NotchSvgDiscovery, PicksTheFirstReadableCandidate) {
  const discovery_case& c = GetParam();
  temp_dir root;
  const fs::path assets = root.path() / "assets";
  const fs::path cwd = root.path() / "cwd";
  const fs::path bin = root.path() / "opt" / "x" / "bin";
  for (const auto& d : {assets, cwd, bin}) fs::create_directories(d);
  write_file(bin / "prog", "");
  // The link sits in the root but points into opt/x/bin, so the last two candidates are found only
  // if the link is resolved to its target.
  fs::create_symlink(bin / "prog", root.path() / "exe-link");
  if (c.in_assets) write_file(assets / "notch.svg", valid_svg);
  if (c.in_cwd) write_file(cwd / "notch.svg", valid_svg);
  if (c.beside_exe) write_file(bin / "notch.svg", valid_svg);
  if (c.above_exe) write_file(root.path() / "opt" / "x" / "notch.svg", valid_svg);

  // Declared after root, so it is destroyed first and the working directory is restored before
  // root goes.
  in_directory here(cwd);
  char found[4096] = "untouched";
  bool ok = find_notch_svg_at(assets.c_str(), (root.path() / "exe-link").c_str(), found);
  if (c.expected[0] == '\0') {
    EXPECT_FALSE(ok);
    return;
  }
  ASSERT_TRUE(ok);
  std::string expected = c.expected;
  // A hit in the working directory comes back as the bare name; the others carry the root. The
  // comparison is textual, so "opt/x/bin/../notch.svg" must keep its "..".
  if (expected != "notch.svg") expected = (root.path() / expected).string();
  EXPECT_EQ(std::string(found), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, NotchSvgDiscovery,
    testing::Values(
        discovery_case{"all", true, true, true, true, "assets/notch.svg"},
        discovery_case{"cwd_beats_beside", false, true, true, true, "notch.svg"},
        discovery_case{"beside_beats_above", false, false, true, true, "opt/x/bin/notch.svg"},
        discovery_case{"only_above", false, false, false, true, "opt/x/bin/../notch.svg"},
        discovery_case{"none", false, false, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotchSvgDiscovery, FailsWhenTheExecutableLinkCannotBeRead) {
  temp_dir root;
  in_directory here(root.path());
  char found[4096];
  EXPECT_FALSE(find_notch_svg_at((root.path() / "none").c_str(),
                                 (root.path() / "no-such-link").c_str(), found));
}

TEST(ResolveIconPath, JoinsWhenReadableElseBareName) {
  temp_dir root;
  write_file(root.path() / "prev.svg", valid_svg);
  EXPECT_EQ(resolve_icon_path(root.path().string(), "prev.svg"),
            (root.path() / "prev.svg").string());
  EXPECT_EQ(resolve_icon_path(root.path().string(), "next.svg"), "next.svg");
  // A trailing slash is not cleaned up: the path gets two in a row.
  EXPECT_EQ(resolve_icon_path(root.path().string() + "/", "prev.svg"),
            root.path().string() + "//prev.svg");
}

TEST(LoadIcons, LoadsWhatItCanFromTheFolderThenTheCurrentDirectory) {
  temp_dir root;
  const fs::path assets = root.path() / "assets";
  const fs::path cwd = root.path() / "cwd";
  fs::create_directories(assets);
  fs::create_directories(cwd);
  write_file(assets / "prev.svg", valid_svg);
  // Present but not parseable, so next stays null just like pause, which has no file at all.
  write_file(assets / "next.svg", "this is not svg");
  write_file(cwd / "settings.svg", valid_svg);  // found by bare name
  write_file(assets / "play.svg", valid_svg);
  in_directory here(cwd);
  load_icons_from(assets.c_str());
  EXPECT_NE(notch_icon_set.prev, nullptr);
  EXPECT_EQ(notch_icon_set.next, nullptr);
  EXPECT_EQ(notch_icon_set.pause, nullptr);
  EXPECT_NE(notch_icon_set.play, nullptr);
  EXPECT_NE(notch_icon_set.settings, nullptr);
  // The icon set is global, so the pointers must be null again afterwards, not left dangling.
  release_resources();
  EXPECT_EQ(notch_icon_set.prev, nullptr);
  EXPECT_EQ(notch_icon_set.play, nullptr);
  EXPECT_EQ(notch_icon_set.settings, nullptr);
}

}  // namespace
