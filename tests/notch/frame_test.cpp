/*
 * Checks the notch's per-frame logic without opening a display: easing, placement, scaling, cover
 * detection, repaint planning, settings parsing, and dwell and pointer rules. Most tests walk a
 * table of cases and hand plain values to one function, naming the failing row in the message. The
 * frame tests instead carry a frame_state, a hidden flag and an opacity from one frame_step call
 * to the next, because each frame continues from what the last one left. Enter and leave events
 * change that same state between frames, so the order of calls is part of what is tested. Time is
 * passed in as milliseconds, so nothing waits.
 */
#include <gtest/gtest.h>

#include <map>

#include <optional>
#include <vector>

#include "notch/covers.h"
#include "notch/frame.h"
#include "notch/screen.h"
// After GoogleTest, whose names Xlib's macros would clash with.
#include <X11/extensions/scrnsaver.h>

namespace {
// The baseline input for a frame: the pointer query worked and the pointer is on the notch. Tests
// change single fields from here, so a failure points at that field. Pass a non-zero time, since a
// hover_since_ms of 0 stands for no dwell running.
frame_input over_notch(int64_t now_ms) {
  frame_input in;
  in.query_ok = true;
  in.over_notch = true;
  in.now_ms = now_ms;
  in.area = {0, 0, 1280, 800};
  return in;
}

// Width and height of one frame as whole pixels. The defaulted comparison lets a whole size be
// checked in one EXPECT_EQ.
struct sent_size {
  int width, height;
  bool operator==(const sent_size&) const = default;
};

// Frames 16 ms apart over the notch, from the first that sees it; returns
// the rounded size of every frame from the first expanding one on, and
// counts the resizes sent after the 27th of those.
std::vector<sent_size> grow_from_rest(frame_state& fs, int* late_resizes = nullptr) {
  bool hidden = false;
  double alpha = 0;
  // The first frame starts the dwell at 100000. Frames fall on multiples of 16 ms, so the 300 ms
  // dwell is first met at 100304, the 20th frame; the 200 frames of the loop leave 181 sizes to
  // look at.
  int64_t now = 100000;
  std::vector<sent_size> sent;
  bool growing = false;
  for (int i = 0; i < 200; ++i, now += 16) {
    frame_output out = frame_step(fs, over_notch(now), hidden, alpha);
    // Tested after frame_step, because the frame that switches the target also takes the first
    // easing step. That frame's size must be kept, so sent[0] is already 245 wide and not 170.
    if (fs.target_width == expanded_width) growing = true;
    if (growing) sent.push_back({out.width, out.height});
    // The current size has just been added, so the count passes 27 from the 28th growing frame on.
    // Callers that pass no counter are not interested in resizes.
    if (sent.size() > 27 && out.resize && late_resizes != nullptr) ++*late_resizes;
  }
  return sent;
}

// Each step covers 22% of what is left. Width goes 170, 244.8, 303.144, 348.65 and height 30,
// 43.2, 53.496, 61.53, which round to the sizes expected below. A change to the factor or the
// rounding shows up here first.
TEST(Easing, GrowsInTheExpectedStepsAndSettles) {
  frame_state fs;
  int late_resizes = 0;
  std::vector<sent_size> sent = grow_from_rest(fs, &late_resizes);
  // An assertion that ends the test, since the indexes up to 26 below would otherwise read past
  // the end of a short vector.
  ASSERT_GE(sent.size(), 27u);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's argument.
  EXPECT_EQ(sent[0], (sent_size{245, 43}));
  EXPECT_EQ(sent[1], (sent_size{303, 53}));
  EXPECT_EQ(sent[2], (sent_size{349, 62}));
  // Height has 60 pixels to go and keeps 78% of the rest each frame. After 19 frames 0.53 is left,
  // giving 89.47 and so 89; after 20 only 0.42 is left, which snaps to 90.
  EXPECT_EQ(sent[18].height, 89);
  EXPECT_EQ(sent[19].height, 90);  // 20th frame
  // Width has 340 pixels to go, so it settles later than the height: 0.53 is left after 26 frames
  // and 0.41 after 27, where it snaps to 510.
  EXPECT_LT(sent[25].width, 510);
  EXPECT_EQ(sent[26].width, 510);  // 27th frame
  EXPECT_EQ(late_resizes, 0);      // nothing sent once settled
  // Compared exactly, not nearly: easing must land on the target itself. If it only crept closer,
  // the state would never come to rest.
  EXPECT_EQ(fs.current_width, 510.0);
  EXPECT_EQ(fs.current_height, 90.0);
}

// Starts from the settled 510 by 90 and shrinks by the same share: 510 - 74.8 = 435.2 and 90 -
// 13.2 = 76.8 on the first frame, then 376.856 and 66.504. The height again settles on the 20th
// frame and the width on the 27th.
TEST(Easing, CollapsesWithTheStepsMirrored) {
  frame_state fs;
  grow_from_rest(fs);
  bool hidden = false;
  double alpha = 0;
  // The leave event is what sets the target back. A frame that merely finds the pointer elsewhere
  // keeps the expanded target, so without this call the loop below would see no shrinking.
  on_leave(fs, hidden);
  std::vector<sent_size> sent;
  frame_input elsewhere = over_notch(900000);
  elsewhere.over_notch = false;
  for (int i = 0; i < 60; ++i) {
    frame_output out = frame_step(fs, elsewhere, hidden, alpha);
    sent.push_back({out.width, out.height});
  }
  EXPECT_EQ(sent[0], (sent_size{435, 77}));
  EXPECT_EQ(sent[1], (sent_size{377, 67}));
  EXPECT_EQ(sent[19].height, 30);
  EXPECT_GT(sent[18].height, 30);
  EXPECT_GT(sent[25].width, 170);
  EXPECT_EQ(sent[26].width, 170);
}

// The distance is measured after the step, not before. From 507.0 the step is 0.22 * 3 = 0.66,
// which leaves 2.34 to go, so no snap. A value already at its target stays there.
TEST(Easing, SnapsWithinHalfAPixel) {
  EXPECT_EQ(ease_towards(509.4, 510), 510.0);  // next 509.532: within 0.5
  EXPECT_DOUBLE_EQ(ease_towards(507.0, 510), 507.66);
  EXPECT_EQ(ease_towards(30.0, 30), 30.0);
}

struct size_case {
  double value;
  int floor;
  int expected;
};
// The floor is the smallest size allowed at rest, applied to the result: 169.6 with a floor of 170
// gives 170, and 29.0 with a floor of 30 gives 30. The pair 244.5 and 244.49 pins where rounding
// turns.
TEST(Rounding, HalvesAwayFromZeroAndTheFloor) {
  for (const size_case& c : std::vector<size_case>{{244.8, 170, 245},
                                                   {244.5, 170, 245},
                                                   {244.49, 170, 244},
                                                   {169.6, 170, 170},
                                                   {29.0, 30, 30},
                                                   {43.2, 30, 43},
                                                   {89.5, 30, 90}}) {
    EXPECT_EQ(rounded_size(c.value, c.floor), c.expected) << c.value;
  }
}

// An odd remainder loses its half: (801 - 170) / 2 is 315.5 and gives 315, the same as for a width
// of 800. An area narrower than the notch gives a negative offset, (100 - 170) / 2 = -35; this
// function does not limit it.
TEST(Centring, TruncatesTowardZero) {
  EXPECT_EQ(centred_x(1280, 170), 555);
  EXPECT_EQ(centred_x(800, 170), 315);
  EXPECT_EQ(centred_x(801, 170), 315);
  EXPECT_EQ(centred_x(100, 170), -35);
  EXPECT_EQ(centred_x(1280, 510), 385);
}

// A fresh frame_state has sent nothing yet, so the first frame must send both size and position
// even though the notch is at its resting size. After that a frame reports only what differs from
// the last one sent.
TEST(FrameStep, FirstFrameSendsSizeAndPositionThenNothingWhenSettled) {
  frame_state fs;
  bool hidden = false;
  double alpha = 0;
  frame_input in = over_notch(5000);
  in.over_notch = false;
  frame_output first = frame_step(fs, in, hidden, alpha);
  EXPECT_TRUE(first.resize);
  EXPECT_EQ(first.width, 170);
  EXPECT_EQ(first.height, 30);
  EXPECT_TRUE(first.move);
  EXPECT_EQ(first.x, 555);
  frame_output second = frame_step(fs, in, hidden, alpha);
  EXPECT_FALSE(second.resize);
  EXPECT_FALSE(second.move);
  // A narrower area changes the position while the size stays the same: (1000 - 170) / 2 = 415.
  // The two flags are therefore independent of each other.
  in.area.width = 1000;  // the area is read every frame
  frame_output third = frame_step(fs, in, hidden, alpha);
  EXPECT_TRUE(third.move);
  EXPECT_EQ(third.x, 415);
  EXPECT_EQ(third.y, 0);
  // A monitor to the right of another, and lower down.
  in.area = {1280, 200, 1920, 1080};
  frame_output fourth = frame_step(fs, in, hidden, alpha);
  EXPECT_TRUE(fourth.move);
  // The area's own origin is added to the centred offset: (1920 - 170) / 2 = 875 within the
  // monitor, then 1280 for its left edge. The y is the area's top, 200.
  EXPECT_EQ(fourth.x, 1280 + 875);
  EXPECT_EQ(fourth.y, 200);
  in.area.x = 0;
  in.area.y = 0;
  in.area.width = 1920;
  frame_output fifth = frame_step(fs, in, hidden, alpha);
  EXPECT_TRUE(fifth.move);  // the same x, another y
  EXPECT_EQ(fifth.x, 875);
}

// Placement centres on the monitor first and then limits the result to the whole screen, not to
// the monitor. A notch wider than its monitor may thus hang over onto a neighbour, but not off the
// screen.
TEST(NotchPlace, CentredOnItsMonitorAndWhollyOnTheScreen) {
  struct place_case {
    screen_area area;
    int screen_width, screen_height, width, height;
    int x, y;
  };
  // Examples of the limits: on {880, 0, 400, 300} the centre gives 880 - 55 = 825, whose right end
  // 1335 passes 1280, so x becomes 1280 - 510 = 770. At {200, 0, 400, 300} the result 145 fits and
  // stays. On the low monitor y = 740 would end at 830, so it becomes 800 - 90 = 710. With a 300
  // pixel screen both limits cannot hold, and the left edge wins with 0.
  for (const place_case& c : {
           place_case{{0, 0, 1280, 800}, 1280, 800, 510, 90, 385, 0},
           place_case{{1280, 0, 1920, 1080}, 3200, 1080, 510, 90, 1985, 0},
           // Narrower than the notch: still centred while it fits ...
           place_case{{0, 0, 400, 80}, 1280, 800, 170, 30, 115, 0},
           // ... and kept on the screen when it does not.
           place_case{{0, 0, 400, 80}, 1280, 800, 510, 90, 0, 0},
           place_case{{880, 0, 400, 300}, 1280, 800, 510, 90, 770, 0},
           place_case{{200, 0, 400, 300}, 1280, 800, 510, 90, 145, 0},
           // A low monitor at the bottom of the screen.
           place_case{{0, 740, 1280, 60}, 1280, 800, 510, 90, 385, 710},
           place_case{{0, 740, 1280, 60}, 1280, 800, 170, 30, 555, 740},
           // A screen narrower than the notch: its left part shows.
           place_case{{0, 0, 300, 200}, 300, 200, 510, 90, 0, 0},
       }) {
    const notch_place p = place_notch(c.area, c.screen_width, c.screen_height, c.width, c.height);
    EXPECT_EQ(p.x, c.x) << c.area.x << "+" << c.area.width << " " << c.width;
    EXPECT_EQ(p.y, c.y) << c.area.y << "+" << c.area.height << " " << c.height;
  }
}

// The slack counts for each edge by itself: 4 pixels missing on all four sides still cover, 5
// missing on a single side do not. Reaching beyond the area does no harm.
TEST(Covers, AllButAFewPixelsAtTheEdges) {
  const screen_area screen{0, 0, 1280, 800};
  struct cover_case {
    screen_area window;
    bool covers;
  };
  for (const cover_case& c : {
           cover_case{{0, 0, 1280, 800}, true},
           cover_case{{1, 1, 1278, 798}, true},  // xsecurelock's
           cover_case{{-10, -10, 1300, 820}, true},
           cover_case{{4, 4, 1272, 792}, true},
           cover_case{{5, 0, 1275, 800}, false},
           cover_case{{0, 0, 1280, 795}, false},
           cover_case{{40, 40, 1200, 720}, false},
           cover_case{{0, 0, 0, 0}, false},
       }) {
    EXPECT_EQ(covers_area(c.window, screen, cover_slack), c.covers)
        << c.window.x << "," << c.window.y << " " << c.window.width << "x" << c.window.height;
  }
  // An area without size is not covered by anything, even though every edge comparison would hold
  // for it.
  EXPECT_FALSE(covers_area({0, 0, 1280, 800}, {0, 0, 0, 0}, cover_slack));
}

TEST(Covers, WhatDrawsOverTheNotchFromAboveTheDesktop) {
  // The screen is twice as wide as the monitor, so that a window over one monitor and a window
  // over the whole screen are different cases. Both have to count.
  const screen_area screen{0, 0, 2560, 800}, monitor{0, 0, 1280, 800};
  // After the area come the mapped flag and the override-redirect flag. Override-redirect windows
  // bypass the window manager, which is why a managed window is judged differently at the same
  // size.
  const cover_window lock{{0, 0, 1280, 800}, true, true};
  const cover_window managed{{100, 100, 600, 400}, true, false};
  const cover_window helper{{-1, -1, 1, 1}, false, false};  // unmapped, as every desktop has
  const cover_window small_override{{600, 0, 80, 22}, true, true};  // a panel's menu
  // Copies of a window that does cover, each then changed in one property. When one of them is
  // refused, that property must be the reason. The 790 pixel high copy misses 10 pixels, more than
  // the slack allows.
  cover_window input_only = lock, click_through = lock, unmapped = lock, small = lock,
               full_screen_managed = managed, whole_screen = lock, frame = lock;
  input_only.input_only = true;
  frame.frame = true;  // i3's or fluxbox's frame of a full-screen window
  click_through.click_through = true;
  unmapped.mapped = false;
  small.area = {0, 0, 1280, 790};
  full_screen_managed.area = {0, 0, 1280, 800};
  whole_screen.area = screen;
  struct stack_case {
    const char* name;
    std::vector<cover_window> bottom_to_top;
    bool covered;
  };
  // Stacks run from bottom to top. A cover needs some window beneath it, since the lowest one is
  // taken for a wallpaper; an unmapped helper is enough for that. That is why the refused rows
  // also begin with the helper: otherwise they would fail for being lowest and prove nothing about
  // the property they name.
  for (const stack_case& c : std::vector<stack_case>{
           {"lock on top", {helper, managed, lock}, true},
           {"lock over the whole screen", {helper, whole_screen}, true},
           {"lock above an unmapped window", {helper, lock}, true},
           {"lowest of the stack (a wallpaper)", {lock, helper, managed}, false},
           {"alone is lowest too", {lock}, false},
           {"a managed window mapped above it", {helper, lock, managed}, true},
           {"a full-screen managed window above it", {helper, lock, full_screen_managed}, true},
           {"a small override-redirect window above it", {helper, lock, small_override}, true},
           {"managed full-screen windows are not covers", {helper, full_screen_managed}, false},
           {"input only", {helper, input_only}, false},
           {"transparent and click-through", {helper, click_through}, false},
           {"unmapped", {helper, unmapped}, false},
           {"short of the monitor", {helper, small}, false},
           {"an unmapped managed window above hides nothing", {helper, lock, helper}, true},
           {"an override-redirect frame of a client", {helper, frame}, false},
           {"a frame above does not end it", {helper, lock, frame}, true},
           {"a lock above a frame", {helper, frame, lock}, true},
           {"empty", {}, false},
       }) {
    EXPECT_EQ(stack_covers(c.bottom_to_top, monitor, screen), c.covered) << c.name;
  }
  // Inside the compositor's overlay the stacking does not matter; the
  // compositor's own (managed-style) stage there is no cover.
  cover_window stage = full_screen_managed;
  // A lone window counts here, while the same list given to stack_covers does not, because the
  // rule about the lowest window has no place inside the overlay.
  EXPECT_TRUE(overlay_covers({lock}, monitor, screen));
  EXPECT_TRUE(overlay_covers({stage, lock}, monitor, screen));
  EXPECT_FALSE(overlay_covers({stage}, monitor, screen));
  EXPECT_FALSE(overlay_covers({input_only, click_through, unmapped}, monitor, screen));
  EXPECT_FALSE(overlay_covers({frame}, monitor, screen));
  // Only an override-redirect window over the monitor is worth asking about.
  EXPECT_TRUE(may_cover(lock, monitor, screen));
  EXPECT_TRUE(may_cover(whole_screen, monitor, screen));
  EXPECT_FALSE(may_cover(full_screen_managed, monitor, screen));
  EXPECT_FALSE(may_cover(unmapped, monitor, screen));
  EXPECT_FALSE(may_cover(small, monitor, screen));
  // Still mapped and override-redirect, and inside the 2560 pixel wide screen, but at x = 2000 it
  // lies to the right of the monitor, which ends at 1280. Its area alone rules it out.
  cover_window far_pixel = lock;
  far_pixel.area = {2000, 700, 1, 1};
  EXPECT_FALSE(may_cover(far_pixel, monitor, screen));
}

// With the blanked and internal kinds the X server paints the saver itself, so no client window
// would show up in the stack. The external kind is drawn by a client's window and is left to the
// window checks. The kind alone is not enough: the first argument must be true as well.
TEST(Covers, TheSaverOnlyWhenTheServerDrawsIt) {
  EXPECT_TRUE(saver_covers(true, ScreenSaverBlanked));
  EXPECT_TRUE(saver_covers(true, ScreenSaverInternal));
  EXPECT_FALSE(saver_covers(true, ScreenSaverExternal));
  EXPECT_FALSE(saver_covers(false, ScreenSaverBlanked));
}

// A full repaint already includes the bars and the progress, so the plan then leaves the partial
// flags off, even with the bars visible as in the new artwork row. Track and artwork are compared
// by number, 7 against 8 and 3 against 4.
TEST(PaintPlan, OnlyWhatChangedIsPaintedAgain) {
  const painted_snapshot stopped{true, 7, false, 1000, 3};
  painted_snapshot playing = stopped, moved = stopped, new_track = stopped, new_art = stopped,
                   stopped_moved = stopped;
  // Another name for the same snapshot, not a copy, so that rows about the bars read naturally.
  // The changes below go to the copies and leave it as it was.
  const painted_snapshot& paused = stopped;
  playing.progress_shown = true;
  moved.progress_shown = true;
  moved.position_us = 1500;
  stopped_moved.position_us = 1500;
  new_track.media = 8;
  new_art.art = 4;
  struct plan_case {
    const char* name;
    painted_snapshot before, now;
    double alpha_before, alpha_now;
    bool expanded;
    paint_plan plan;
  };
  // The opacity before matters as much as the one now: going from 0.04 to 0 still needs a paint,
  // or the last faint bars would stay on the window. A new position alone asks for a paint only
  // when the notch is expanded and the progress is shown; in the other rows nothing visible would
  // change.
  for (const plan_case& c : std::vector<plan_case>{
           {"nothing painted yet", {}, paused, 0, 0, false, {true, false, false}},
           {"at rest", paused, paused, 0, 0, true, {false, false, false}},
           {"a new track", paused, new_track, 0, 0, false, {true, false, false}},
           {"new artwork", paused, new_art, 1, 1, false, {true, false, false}},
           {"the bars move", paused, paused, 1, 1, false, {false, true, false}},
           {"the bars' last frame clears them",
            paused,
            paused,
            0.04,
            0,
            false,
            {false, true, false}},
           {"at opacity 0.001 there are no bars",
            paused,
            paused,
            0.001,
            0.001,
            false,
            {false, false, false}},
           {"the position, expanded and playing", playing, moved, 0, 0, true, {false, false, true}},
           {"the position, collapsed", playing, moved, 0, 0, false, {false, false, false}},
           {"the position while no bar shows",
            stopped,
            stopped_moved,
            0,
            0,
            true,
            {false, false, false}},
       }) {
    const paint_plan p = plan_paint(c.before, c.now, c.alpha_before, c.alpha_now, c.expanded);
    EXPECT_EQ(p.full, c.plan.full) << c.name;
    EXPECT_EQ(p.bars, c.plan.bars) << c.name;
    EXPECT_EQ(p.progress, c.plan.progress) << c.name;
  }
}

// The result is the window scale times the text DPI over 96, held between 1 and max_ui_scale. "2"
// with "192" gives 2 * 2 = 4, and "3" with "96" gives 3 * 1 = 3.
TEST(Scale, AsGtkWorksItOut) {
  struct scale_case {
    const char* gdk_scale;  // null: unset
    const char* xft_dpi;    // null: no such resource
    double scale;
  };
  // GDK_SCALE counts only as a complete positive whole number. "2x", "1.5" and a number too large
  // to hold are dropped as if unset, so the last of these gives 1 and not the maximum. A valid but
  // large value such as "64" is limited instead.
  for (const scale_case& c : std::vector<scale_case>{
           {nullptr, nullptr, 1},
           {nullptr, "96", 1},
           {nullptr, "120", 1.25},  // text scaled by 1.25: the notch too
           {nullptr, "144", 1.5},
           {nullptr, "192", 2},
           {nullptr, "288", 3},
           {nullptr, "192.0", 2},
           {nullptr, "48", 1},  // at least 1
           {nullptr, "-192", 1},
           {nullptr, "lots", 1},
           {nullptr, "96000", max_ui_scale},
           {"1", "192", 2},  // windows at 1, text at 192 DPI, as GTK's
           {"2", nullptr, 2},
           {"2", "192", 4},  // GTK doubles text twice here too
           {"3", "96", 3},
           {"0", "192", 2},  // not positive: no fixed window scale
           {"-2", nullptr, 1},
           {"2x", "288", 3},  // junk
           {"", "192", 2},
           {"1.5", nullptr, 1},
           {"99999999999999999999", nullptr, 1},
           {"64", nullptr, max_ui_scale},
       }) {
    // A new object for each row, so that no source is carried over from the row before. Sources
    // not set here keep their defaults.
    scale_sources sources;
    sources.gdk_scale = c.gdk_scale;
    sources.xft_dpi = c.xft_dpi;
    EXPECT_DOUBLE_EQ(scale_for(sources), c.scale)
        << (c.gdk_scale ? c.gdk_scale : "unset") << " / " << (c.xft_dpi ? c.xft_dpi : "none");
  }
}

// What the settings daemons publish (XSETTINGS integers; DPIs in 1024ths)
// and the Xft.dpi they set, at their scale and text settings.
TEST(Scale, FollowsTheSettingsDaemons) {
  struct daemon_case {
    const char* name;
    std::map<std::string, int> xsettings;
    const char* xft_dpi;
    const char* gdk_scale;
    const char* gdk_dpi_scale;
    double scale;
  };
  const std::map<std::string, int> gnome_2x = {
      {"Gdk/WindowScalingFactor", 2}, {"Xft/DPI", 192 * 1024}, {"Gdk/UnscaledDPI", 96 * 1024}};
  // When GDK_SCALE is set, it replaces the window scale and the scaled DPI applies: "1" gives 1 *
  // 192 / 96 = 2, and "2" with GDK_DPI_SCALE "0.5" gives 2 * 2 * 0.5 = 2. The row without a scale
  // shows that the daemon's 144 DPI goes before the resource's 96, and a window scale of 0 is
  // treated as missing.
  for (const daemon_case& c : std::vector<daemon_case>{
           {"gnome-settings-daemon at 2x", gnome_2x, "192", nullptr, nullptr, 2},
           {"gnome-settings-daemon, text 1.25",
            {{"Gdk/WindowScalingFactor", 1},
             {"Xft/DPI", 120 * 1024},
             {"Gdk/UnscaledDPI", 120 * 1024}},
            "120",
            nullptr,
            nullptr,
            1.25},
           {"mate-settings-daemon at 2x, font DPI 120",
            {{"Gdk/WindowScalingFactor", 2},
             {"Xft/DPI", 240 * 1024},
             {"Gdk/UnscaledDPI", 120 * 1024}},
            "240",
            nullptr,
            nullptr,
            2.5},
           {"mate-settings-daemon at 2x, font DPI 144",
            {{"Gdk/WindowScalingFactor", 2},
             {"Xft/DPI", 288 * 1024},
             {"Gdk/UnscaledDPI", 144 * 1024}},
            "288",
            nullptr,
            nullptr,
            3},
           {"cinnamon-settings-daemon at 2x", gnome_2x, "192", nullptr, nullptr, 2},
           {"xfsettingsd at 2x",
            {{"Gdk/WindowScalingFactor", 2}, {"Xft/DPI", 96 * 1024}},
            "96",
            nullptr,
            nullptr,
            2},
           {"xsettingsd at 2x, no DPI",
            {{"Gdk/WindowScalingFactor", 2}},
            nullptr,
            nullptr,
            nullptr,
            2},
           {"a manager without a scale", {{"Xft/DPI", 144 * 1024}}, "96", nullptr, nullptr, 1.5},
           {"GDK_SCALE over the daemon: its scaled DPI", gnome_2x, "192", "1", nullptr, 2},
           {"GDK_SCALE=2 and GDK_DPI_SCALE=0.5, as GTK documents", gnome_2x, "192", "2", "0.5", 2},
           {"a scale of 0 is none", {{"Gdk/WindowScalingFactor", 0}}, nullptr, nullptr, nullptr, 1},
       }) {
    xsettings_table table;
    table.integers = c.xsettings;
    scale_sources sources;
    // Only the address is stored, so the table has to live until scale_for has returned.
    sources.xsettings = &table;
    sources.xft_dpi = c.xft_dpi;
    sources.gdk_scale = c.gdk_scale;
    sources.gdk_dpi_scale = c.gdk_dpi_scale;
    EXPECT_DOUBLE_EQ(scale_for(sources), c.scale) << c.name;
  }
}

// The desktop's text rendering, the settings daemon's first, then the
// Xft resources'.
TEST(DesktopText, RenderingFromSettingsThenResources) {
  struct text_case {
    const char* name;
    std::map<std::string, int> integers;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> resources;
    text_rendering expected;
  };
  // What text_rendering holds when nothing is set. The helper below starts from the same defaults
  // and replaces three fields.
  const text_rendering defaults;
  auto with = [](cairo_antialias_t a, cairo_hint_style_t h, cairo_subpixel_order_t o) {
    text_rendering t;
    t.antialias = a;
    t.hint_style = h;
    t.subpixel = o;
    return t;
  };
  // The settings depend on each other. A subpixel order turns plain antialiasing into the subpixel
  // kind, but with antialiasing off the order is dropped as well; hinting off overrides any hint
  // style. A daemon's -1 is an answer, so the resource's "0" is not consulted after it. An unknown
  // RGBA name gives grey antialiasing, as "none" does.
  for (const text_case& c : std::vector<text_case>{
           {"nothing set", {}, {}, {}, defaults},
           {"xfsettingsd's hintnone, grey",
            {{"Xft/Antialias", 1}, {"Xft/Hinting", 1}},
            {{"Xft/HintStyle", "hintnone"}, {"Xft/RGBA", "none"}},
            {},
            with(CAIRO_ANTIALIAS_GRAY, CAIRO_HINT_STYLE_NONE, CAIRO_SUBPIXEL_ORDER_DEFAULT)},
           {"subpixels",
            {{"Xft/Antialias", 1}},
            {{"Xft/HintStyle", "hintslight"}, {"Xft/RGBA", "bgr"}},
            {},
            with(CAIRO_ANTIALIAS_SUBPIXEL, CAIRO_HINT_STYLE_SLIGHT, CAIRO_SUBPIXEL_ORDER_BGR)},
           {"antialiasing off wins over subpixels",
            {{"Xft/Antialias", 0}},
            {{"Xft/RGBA", "rgb"}},
            {},
            with(CAIRO_ANTIALIAS_NONE, CAIRO_HINT_STYLE_DEFAULT, CAIRO_SUBPIXEL_ORDER_DEFAULT)},
           {"hinting off",
            {{"Xft/Hinting", 0}},
            {{"Xft/HintStyle", "hintfull"}},
            {},
            with(CAIRO_ANTIALIAS_DEFAULT, CAIRO_HINT_STYLE_NONE, CAIRO_SUBPIXEL_ORDER_DEFAULT)},
           {"the resources without a daemon",
            {},
            {},
            {{"antialias", "true"}, {"hintstyle", "hintmedium"}, {"rgba", "vrgb"}},
            with(CAIRO_ANTIALIAS_SUBPIXEL, CAIRO_HINT_STYLE_MEDIUM, CAIRO_SUBPIXEL_ORDER_VRGB)},
           {"the daemon over the resources",
            {{"Xft/Antialias", 0}},
            {},
            {{"antialias", "1"}, {"hintstyle", "hintfull"}},
            with(CAIRO_ANTIALIAS_NONE, CAIRO_HINT_STYLE_FULL, CAIRO_SUBPIXEL_ORDER_DEFAULT)},
           {"a daemon's -1 is its default",
            {{"Xft/Antialias", -1}},
            {},
            {{"antialias", "0"}},
            defaults},
           {"names it does not know",
            {},
            {{"Xft/HintStyle", "hintsome"}, {"Xft/RGBA", "diagonal"}},
            {},
            with(CAIRO_ANTIALIAS_GRAY, CAIRO_HINT_STYLE_DEFAULT, CAIRO_SUBPIXEL_ORDER_DEFAULT)},
       }) {
    xsettings_table table;
    table.integers = c.integers;
    table.strings = c.strings;
    const text_rendering got = text_rendering_for(table, c.resources);
    EXPECT_EQ(got.antialias, c.expected.antialias) << c.name;
    EXPECT_EQ(got.hint_style, c.expected.hint_style) << c.name;
    EXPECT_EQ(got.subpixel, c.expected.subpixel) << c.name;
  }
}

// The expanded notch never leaves its monitor: the scale stops where 510
// notch pixels fill its width or 90 a third of its height.
TEST(DesktopScale, CappedToTheMonitor) {
  struct cap_case {
    double wanted;
    screen_area monitor;
    double scale;
  };
  // The smaller of the two limits decides. On 1920x1080 the width allows 1920 / 510 = 3.76 and the
  // height 1080 / 270 = 4, so 3.76 holds; on 3840x720 the height allows only 2.67. A wanted scale
  // under both limits is returned unchanged, and a monitor of size 0 sets no limit. The type is
  // spelled out because a bare braced list gives the loop no type to deduce.
  for (const cap_case& c : {cap_case{5, {0, 0, 1920, 1080}, 1920.0 / 510},  // GDK_SCALE 2, 240 dpi
                            cap_case{2, {0, 0, 1920, 1080}, 2},
                            cap_case{3, {1920, 0, 3840, 2160}, 3},
                            cap_case{4, {0, 0, 3840, 720}, 720.0 / 270},  // a wide, low monitor
                            cap_case{2, {0, 0, 400, 300}, 1},              // never below 1
                            cap_case{6, {0, 0, 0, 0}, 6}}) {               // none known yet
    EXPECT_DOUBLE_EQ(capped_scale(c.wanted, c.monitor), c.scale)
        << c.wanted << " on " << c.monitor.width << "x" << c.monitor.height;
  }
}

// A table as managers write it, in either byte order.
std::vector<unsigned char> xsettings_bytes(
    bool msb, const std::vector<std::pair<std::string, int>>& ints,
    const std::vector<std::pair<std::string, std::string>>& strings) {
  std::vector<unsigned char> out;
  // Appends the low bytes of v in the chosen order. For 7 in four bytes the shifts are 24, 16, 8,
  // 0 with the most significant byte first, giving 0 0 0 7, and 0, 8, 16, 24 otherwise, giving 7 0
  // 0 0.
  auto card = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = msb ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(static_cast<unsigned char>(v >> shift));
    }
  };
  // Pads by the length of the whole buffer. That equals padding the single field, because the
  // header and each setting end on a multiple of four.
  auto pad = [&] {
    while (out.size() % 4 != 0) out.push_back(0);
  };
  // The header takes 12 bytes: the byte order, three unused ones, the serial and the count. The
  // first setting therefore starts at offset 12, which the parser test relies on.
  out.push_back(msb ? 1 : 0);
  out.insert(out.end(), 3, 0);
  card(7, 4);  // serial
  // The extra one is the colour setting added below. Without it the count would end the table one
  // string too early.
  card(static_cast<uint32_t>(ints.size() + strings.size() + 1), 4);
  // The part that all settings share. For "Net/ThemeName" the type, the unused byte and the length
  // take 4 bytes and the name 13, so 3 zeros follow before the serial. The length written is the
  // name's own, without the padding.
  auto name = [&](int type, const std::string& n) {
    out.push_back(static_cast<unsigned char>(type));
    out.push_back(0);
    card(static_cast<uint32_t>(n.size()), 2);
    out.insert(out.end(), n.begin(), n.end());
    pad();
    card(3, 4);  // last change
  };
  for (const auto& [n, v] : ints) {
    name(0, n);
    // A negative value is stored as its unsigned pattern, so -1 becomes four bytes of 255 and has
    // to come back as -1.
    card(static_cast<uint32_t>(v), 4);
  }
  // Placed between the integers and the strings on purpose of the check: the strings come out
  // right only if the reader steps over exactly the 8 bytes of a colour value.
  name(2, "Gtk/SomeColour");  // skipped
  card(0xffff, 2), card(0, 2), card(0, 2), card(0xffff, 2);
  for (const auto& [n, v] : strings) {
    name(1, n);
    card(static_cast<uint32_t>(v.size()), 4);
    out.insert(out.end(), v.begin(), v.end());
    pad();
  }
  return out;
}

TEST(XSettings, ReadsIntegersAndStringsInEitherByteOrder) {
  for (bool msb : {false, true}) {
    const std::vector<unsigned char> bytes = xsettings_bytes(
        msb, {{"Gdk/WindowScalingFactor", 2}, {"Gtk/EnableAnimations", 0}, {"Xft/DPI", -1}},
        {{"Net/ThemeName", "Adwaita"}, {"Gtk/FontName", "Cantarell 11"}});
    std::optional<xsettings_table> t = parse_xsettings(bytes.data(), bytes.size());
    // Stops the test here, since the lines below look into the optional and an empty one has no
    // table.
    ASSERT_TRUE(t) << msb;
    EXPECT_EQ(t->integers.at("Gdk/WindowScalingFactor"), 2);
    EXPECT_EQ(t->integers.at("Gtk/EnableAnimations"), 0);
    EXPECT_EQ(t->integers.at("Xft/DPI"), -1);
    EXPECT_EQ(t->strings.at("Net/ThemeName"), "Adwaita");
    EXPECT_EQ(t->strings.at("Gtk/FontName"), "Cantarell 11");
    EXPECT_EQ(t->integers.count("Gtk/SomeColour"), 0u);
    // The table says 0 while the second argument says 1, so the result shows which of the two is
    // asked first.
    EXPECT_FALSE(animations_enabled(*t, 1));  // the daemon's word over GNOME's switch
    // Cut anywhere short of the end, or an unknown type: not a table.
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(parse_xsettings(bytes.data(), n)) << n;
    }
    std::vector<unsigned char> odd = bytes;
    odd[12] = 7;  // the first setting's type
    EXPECT_FALSE(parse_xsettings(odd.data(), odd.size()));
  }
  EXPECT_FALSE(parse_xsettings(nullptr, 0));
}

// The second argument has three states: 1 on, 0 off and -1 for not known, which leaves animations
// on. The last row sets the two sources against each other, and the daemon's 1 wins over the 0.
TEST(XSettings, AnimationsFromGnomesSwitchWhereTheDaemonSaysNothing) {
  const xsettings_table none;
  xsettings_table on;
  on.integers["Gtk/EnableAnimations"] = 1;
  struct {
    const xsettings_table& settings;
    int gnome;
    bool enabled;
  } cases[] = {{none, -1, true}, {none, 1, true}, {none, 0, false}, {on, 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(animations_enabled(c.settings, c.gnome), c.enabled) << c.gnome;
  }
}

TEST(Scale, EasingKeepsItsFramesAtScaleTwo) {
  // The same 27 frames of growth, each twice the size of scale 1's.
  frame_state one, two;
  bool hidden1 = false, hidden2 = false;
  double a1 = 0, a2 = 0;
  frame_input in = over_notch(100000);
  // The dwell is met at frame 19, 304 ms after the first, and growth then takes 27 frames up to
  // frame 45. Sixty frames thus take in the rest, the growth and the settled size.
  for (int frame = 0; frame < 60; ++frame) {
    in.now_ms = 100000 + 16 * frame;
    in.scale = 1;
    const frame_output o1 = frame_step(one, in, hidden1, a1);
    in.scale = 2;
    const frame_output o2 = frame_step(two, in, hidden2, a2);
    // One pixel of tolerance, because rounding after doubling is not doubling after rounding:
    // 53.496 rounds to 53, which doubled is 106, while 106.992 rounds to 107.
    EXPECT_NEAR(o2.width, 2 * o1.width, 1) << frame;
    EXPECT_NEAR(o2.height, 2 * o1.height, 1) << frame;
    // Settled on the same frame: the timing does not depend on the scale.
    EXPECT_EQ(two.current_width == expanded_width, one.current_width == expanded_width) << frame;
  }
  EXPECT_EQ(two.current_width, expanded_width);  // in notch pixels
}

// Without a primary the first in the list is taken, not the leftmost. The chosen monitor is then
// cut to the screen: {686, 574, 934, 359} on 1280x800 keeps 1280 - 686 = 594 by 800 - 574 = 226.
// If nothing is left, as when it only touches the edge, the whole screen is used.
TEST(NotchArea, PrimaryElseFirstElseTheScreen) {
  const screen_area screen{0, 0, 3200, 1080};
  const screen_area left{0, 0, 1280, 1024}, right{1280, 0, 1920, 1080};
  struct area_case {
    const char* name;
    std::vector<monitor_info> monitors;
    screen_area expected;
    std::optional<screen_area> on_screen;  // the screen, when not the one above
  };
  for (const area_case& c : {area_case{"none listed", {}, screen, {}},
                             area_case{"no primary", {{right, false}, {left, false}}, right, {}},
                             area_case{"primary second", {{left, false}, {right, true}}, right, {}},
                             area_case{"primary first", {{left, true}, {right, false}}, left, {}},
                             // A monitor that a shrunken screen holds only in part, or not at all.
                             area_case{"partly off the screen",
                                       {{{686, 574, 934, 359}, true}},
                                       {686, 574, 594, 226},
                                       screen_area{0, 0, 1280, 800}},
                             area_case{"a corner on the screen",
                                       {{{686, 574, 934, 359}, true}},
                                       {686, 574, 114, 26},
                                       screen_area{0, 0, 800, 600}},
                             area_case{"wholly off the screen",
                                       {{{900, 574, 934, 359}, true}},
                                       {0, 0, 800, 600},
                                       screen_area{0, 0, 800, 600}},
                             area_case{"touching the edge only",
                                       {{{800, 0, 100, 100}, true}},
                                       {0, 0, 800, 600},
                                       screen_area{0, 0, 800, 600}}}) {
    // Rows that leave on_screen empty are measured against the wide screen declared at the top of
    // the test.
    screen_area got = pick_notch_area(c.monitors, c.on_screen.value_or(screen));
    EXPECT_EQ(got.x, c.expected.x) << c.name;
    EXPECT_EQ(got.y, c.expected.y) << c.name;
    EXPECT_EQ(got.width, c.expected.width) << c.name;
    EXPECT_EQ(got.height, c.expected.height) << c.name;
  }
}

// A strut gives its depth, counted from the top of the screen, and the first and last column it
// spans. The inset is the part of that depth below the monitor's own top: for the lower monitor at
// y = 1024, a depth of 1050 leaves 26 and a depth of 32 leaves nothing.
TEST(WorkArea, TheNotchGoesBelowWhatReservesTheTopOfItsMonitor) {
  const screen_area left{0, 0, 1280, 1024}, right{1280, 0, 1920, 1080};
  const screen_area lower{0, 1024, 1280, 1024};  // below the left one
  const screen_area gnome_area{0, 32, 3200, 1048};
  struct inset_case {
    const char* name;
    screen_area monitor;
    std::vector<top_strut> struts;
    const screen_area* work_area;
    int inset;
  };
  // Any strut at all sets the work area aside, even one on another monitor: the right monitor gets
  // 0 there, though the work area alone would give 32. A null work area means there is none. An
  // inset of more than half the monitor is ignored, not shortened: 600 of 1024 gives 0, not 512.
  for (const inset_case& c : std::vector<inset_case>{
           {"nothing reserved", left, {}, nullptr, 0},
           {"a panel across the monitor", left, {{32, 0, 1279}}, nullptr, 32},
           {"the deepest of two", left, {{24, 0, 1279}, {40, 100, 300}}, nullptr, 40},
           {"a panel on the other monitor", left, {{32, 1280, 3199}}, nullptr, 0},
           {"a panel on this one, from the screen's top", right, {{32, 1280, 3199}}, nullptr, 32},
           {"the monitor above's panel", lower, {{32, 0, 1279}}, nullptr, 0},
           {"a panel of the monitor above reaching into this one",
            lower,
            {{1050, 0, 1279}},
            nullptr,
            26},
           {"struts win over the work area", right, {{32, 0, 1279}}, &gnome_area, 0},
           {"the work area without struts", right, {}, &gnome_area, 32},
           {"a work area away from the monitor", lower, {}, &gnome_area, 0},
           {"half the monitor at most", left, {{600, 0, 1279}}, nullptr, 0},
       }) {
    EXPECT_EQ(reserved_top(c.monitor, c.struts, c.work_area), c.inset) << c.name;
  }
}

// A scripted sequence of events and frames, and where the dwell ends up.
struct step {
  char kind;  // 'E' enter, 'L' leave, 'G' leave from a grab, 'F' frame over
              // the notch, 'O' frame over another window, 'Q' failed query
  int64_t now_ms;
};
// The expected end of a script. A hover_since_ms of 0 means that no dwell is running, which is why
// the frames start at 1000.
struct dwell_case {
  const char* name;
  std::vector<step> steps;
  bool expanded;
  int64_t hover_since_ms;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// dwell_case. It makes a failing case print its name instead of its raw bytes.
void PrintTo(const dwell_case& c, std::ostream* os) { *os << c.name; }

class Dwell : public testing::TestWithParam<dwell_case> {};

TEST_P(Dwell, FollowsEventsAndFrames) {
  frame_state fs;
  bool hidden = false;
  double alpha = 0;
  for (const step& s : GetParam().steps) {
    frame_input in = over_notch(s.now_ms);
    switch (s.kind) {
      case 'E':
        on_enter(fs, hidden, true);
        // Leaves the switch and goes on with the next script entry. A break here would run a frame
        // as well and could start the dwell at the event's time.
        continue;
      case 'L':
        on_leave(fs, hidden);
        continue;
      case 'G':
        on_leave(fs, hidden, NotifyGrab);
        continue;
      case 'O':
        in.over_notch = false;
        break;
      case 'Q':
        in.query_ok = false;
        break;
      default:
        break;
    }
    frame_step(fs, in, hidden, alpha);
  }
  // Looks at the target and not at the current size, so the result does not depend on how far the
  // easing has come.
  EXPECT_EQ(fs.target_width == expanded_width, GetParam().expanded);
  EXPECT_EQ(fs.target_height == expanded_height, GetParam().expanded);
  EXPECT_EQ(fs.hover_since_ms, GetParam().hover_since_ms);
}

// The dwell starts at the first frame over the notch, not at the enter event, and 300 ms are
// enough: 1300 - 1000 expands, 1299 - 1000 does not. After a grab's leave, frames over the notch
// neither expand it nor restart the count until the next enter. The case names become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Dwell,
    testing::Values(
        dwell_case{"299ms_is_not_enough", {{'E', 0}, {'F', 1000}, {'F', 1299}}, false, 1000},
        dwell_case{"300ms_expands", {{'E', 0}, {'F', 1000}, {'F', 1299}, {'F', 1300}}, true, 1000},
        dwell_case{"leave_collapses_and_resets", {{'F', 1000}, {'F', 1400}, {'L', 0}}, false, 0},
        dwell_case{
            "other_window_changes_nothing", {{'F', 1000}, {'O', 1100}, {'O', 1500}}, false, 1000},
        dwell_case{
            "other_window_keeps_expanded", {{'F', 1000}, {'F', 1400}, {'O', 1500}}, true, 1000},
        dwell_case{"failed_query_changes_nothing", {{'F', 1000}, {'Q', 1400}}, false, 1000},
        dwell_case{"failed_query_starts_nothing", {{'Q', 1000}, {'Q', 1400}}, false, 0},
        dwell_case{"reentry_restarts",
                   {{'F', 1000}, {'F', 1200}, {'L', 0}, {'E', 0}, {'F', 1250}, {'F', 1500}},
                   false,
                   1250},
        dwell_case{"reentry_then_dwell",
                   {{'F', 1000}, {'L', 0}, {'E', 0}, {'F', 1250}, {'F', 1550}},
                   true,
                   1250},
        dwell_case{"enter_keeps_target", {{'F', 1000}, {'F', 1300}, {'E', 0}}, true, 0},
        // A window manager's button grab, the pointer still on the notch.
        dwell_case{"grab_leave_keeps_it_expanded",
                   {{'E', 0}, {'F', 1000}, {'F', 1300}, {'G', 0}, {'F', 1400}},
                   true,
                   1000},
        dwell_case{"grab_leave_holds_the_dwell",
                   {{'E', 0}, {'F', 1000}, {'G', 0}, {'F', 1100}, {'F', 1300}},
                   false,
                   1000},
        dwell_case{"grab_ended_over_the_notch_counts_again",
                   {{'E', 0}, {'F', 1000}, {'G', 0}, {'E', 0}, {'F', 1300}, {'F', 1600}},
                   true,
                   1300},
        // A launcher's grab, and the pointer seen away from the notch.
        dwell_case{"grab_leave_then_elsewhere_collapses",
                   {{'E', 0}, {'F', 1000}, {'F', 1300}, {'G', 0}, {'O', 1400}},
                   false,
                   0},
        dwell_case{"grab_leave_without_the_pointer_inside_collapses",
                   {{'F', 1000}, {'F', 1300}, {'G', 0}},
                   false,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PointerVisibility, HiddenOnlyOverTheCollapsedNotch) {
  struct hide_case {
    double height;
    bool hidden, have_cursor, hides;
  };
  // Hiding needs a height below 31, a pointer that is not hidden yet, and a cursor to hide it
  // with. 30.9 still counts as collapsed, 31.0 no longer does.
  for (const hide_case& c : std::vector<hide_case>{{30.0, false, true, true},
                                                   {30.9, false, true, true},
                                                   {31.0, false, true, false},
                                                   {90.0, false, true, false},
                                                   {30.0, true, true, false},
                                                   {30.0, false, false, false}}) {
    frame_state fs;
    fs.current_height = c.height;
    // Any non-zero value will do: it shows that entering clears the dwell in each row, including
    // those where the pointer stays visible.
    fs.hover_since_ms = 77;
    EXPECT_EQ(on_enter(fs, c.hidden, c.have_cursor), c.hides) << c.height;
    EXPECT_EQ(fs.hover_since_ms, 0);
  }
  frame_state fs;
  // The result tells the caller whether the pointer has to be shown again, which is so only if it
  // was hidden.
  EXPECT_TRUE(on_leave(fs, true));
  EXPECT_FALSE(on_leave(fs, false));
}

TEST(PointerVisibility, ShownOnTheFirstFrameOfGrowth) {
  frame_state fs;
  bool hidden = true;
  double alpha = 0;
  frame_step(fs, over_notch(1000), hidden, alpha);
  // 200 ms into the dwell the notch is still at its resting height, so a hidden pointer stays
  // hidden.
  frame_output out = frame_step(fs, over_notch(1200), hidden, alpha);
  EXPECT_FALSE(out.show_cursor);
  EXPECT_TRUE(hidden);
  out = frame_step(fs, over_notch(1300), hidden, alpha);  // height 43.2
  EXPECT_TRUE(out.show_cursor);
  EXPECT_FALSE(hidden);
  // The request is made once. The flag was cleared by the frame before, so a further frame of
  // growth does not ask again.
  out = frame_step(fs, over_notch(1316), hidden, alpha);
  EXPECT_FALSE(out.show_cursor);
}

TEST(VizAlpha, FadesInAndOutInSeventeenFrames) {
  double alpha = 0;
  // Sixteen steps must stop short of the end and the seventeenth must land exactly on it. The
  // exact comparisons hold only if the value is limited at 0 and 1, where further calls leave it
  // unchanged.
  for (int i = 0; i < 16; ++i) alpha = next_viz_alpha(alpha, true);
  EXPECT_LT(alpha, 1.0);
  alpha = next_viz_alpha(alpha, true);
  EXPECT_EQ(alpha, 1.0);
  EXPECT_EQ(next_viz_alpha(alpha, true), 1.0);
  for (int i = 0; i < 16; ++i) alpha = next_viz_alpha(alpha, false);
  EXPECT_GT(alpha, 0.0);
  alpha = next_viz_alpha(alpha, false);
  EXPECT_EQ(alpha, 0.0);
  EXPECT_EQ(next_viz_alpha(alpha, false), 0.0);
}
}  // namespace
