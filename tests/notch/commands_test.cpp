/*
 * Checks what a press on the notch hits and what it then sends to a media player. The first group
 * of tests gives notch_click_target a layout, a position and a click_context and looks only at the
 * returned click_target, so it needs no bus. One test also paints the notch with cairo and
 * compares the pixels with the boxes that take the clicks. The PlayerCommands tests go through
 * handle_notch_click or send_player_command to a fake player on the session bus and read back its
 * log of calls. They share command_bus and the media_ globals with the code under test, so the
 * fixture fills these before each test and resets them afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/handles.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "notch/commands.h"
#include "notch/frame.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testing_support::fake_player;
using testing_support::wait_until;

namespace {
// One press and its expected result on a notch of w by h. media_box counts the three buttons from
// the left as 0, 1 and 2, with -1 for none.
struct hit_case {
  double w, h;
  int x, y;
  int media_box;
  bool gear;
};

// Everything is available here: bus, gear icon, playing controls and seeking. Other tests copy it
// and switch off one field, so a changed result can come only from that field.
const click_context playing{true, true, player_controls::playing, true};

// What a press at (x, y) hits on a notch of w x h notch pixels, expanded
// when taller than the collapsed 30.
click_target hit_at(unsigned button, double x, double y, double w, double h,
                    const click_context& context) {
  // Height alone decides the expanded flag: 30 counts as collapsed, 31 already as expanded.
  return notch_click_target(button, x, y, compute_notch_layout(w, h), h > 30, context);
}

// The expected edges follow from the size. The first box starts at w/2 - 62 and the next ones 44
// and 88 further right, each 36 wide; the row starts at 0.72 h and is 20 high, both starts rounded
// down. For 510 x 90 that gives x 193..228, 237..272 and 281..316 at y 64..83. For width 509 the
// first start is 192.5, so 192. The gear takes x w-20..w-6 and y 6..20, whatever the height.
TEST(NotchHitBoxes, FollowTheCurrentSize) {
  const std::vector<hit_case> cases = {
      // fully expanded
      {510, 90, 193, 64, 0, false},
      {510, 90, 228, 83, 0, false},
      {510, 90, 229, 70, -1, false},
      {510, 90, 236, 70, -1, false},
      {510, 90, 237, 70, 1, false},
      {510, 90, 272, 83, 1, false},
      {510, 90, 316, 83, 2, false},
      {510, 90, 317, 83, -1, false},
      {510, 90, 300, 63, -1, false},
      {510, 90, 300, 84, -1, false},
      {510, 90, 490, 6, -1, true},
      {510, 90, 504, 20, -1, true},
      {510, 90, 489, 10, -1, false},
      {510, 90, 505, 10, -1, false},
      {510, 90, 495, 21, -1, false},
      {510, 90, 495, 5, -1, false},
      // 300 x 50 while growing
      {300, 50, 88, 36, 0, false},
      {300, 50, 87, 36, -1, false},
      {300, 50, 88, 35, -1, false},
      {300, 50, 132, 55, 1, false},
      {300, 50, 176, 36, 2, false},
      {300, 50, 211, 55, 2, false},
      {300, 50, 280, 6, -1, true},
      {300, 50, 294, 20, -1, true},
      {300, 50, 295, 6, -1, false},
      // an odd width drops the half pixel
      {508, 90, 192, 64, 0, false},
      {509, 90, 192, 64, 0, false},
      {508, 90, 191, 64, -1, false},
      {509, 90, 191, 64, -1, false},
      {509, 90, 280, 64, 2, false},
      {509, 90, 315, 64, 2, false},
      {509, 90, 316, 64, -1, false},
      {508, 90, 316, 64, -1, false},
      // collapsed, or 31 pixels high
      {170, 30, 52, 21, -1, false},
      {170, 30, 150, 6, -1, false},
      {200, 30, 90, 22, -1, false},
      {200, 31, 90, 22, 1, false},
  };
  for (const hit_case& c : cases) {
    click_target hit = hit_at(1, c.x, c.y, c.w, c.h, playing);
    EXPECT_EQ(hit.media_box, c.media_box) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    EXPECT_EQ(hit.gear, c.gear) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
  }
}

// The three positions in the button loop lie on the middle button, the gear and the progress bar,
// where button 1 would act. A negative seek_ratio means no seek.
TEST(NotchHitBoxes, OnlyButtonOneAndOnlyWhatIsAvailable) {
  for (unsigned button : {2u, 3u, 4u, 5u}) {
    EXPECT_EQ(hit_at(button, 250, 70, 510, 90, playing).media_box, -1);
    EXPECT_FALSE(hit_at(button, 495, 10, 510, 90, playing).gear);
    EXPECT_LT(hit_at(button, 305, 46, 510, 90, playing).seek_ratio, 0);
  }
  // The wheel picks a player anywhere on the expanded notch, and nothing
  // else; collapsed, nothing.
  const struct {
    // X11 reports the wheel as buttons 4 and 5, which step by -1 and +1. The row with h 30 is the
    // collapsed notch, and the last three rows show that ordinary buttons leave the step at 0.
    unsigned button;
    double x, y, h;
    int step;
  } wheel[] = {{4, 250, 70, 90, -1}, {5, 250, 70, 90, 1}, {5, 40, 40, 90, 1},
               {5, 495, 10, 90, 1},  {5, 85, 15, 30, 0},  {1, 250, 70, 90, 0},
               {2, 250, 70, 90, 0},  {3, 250, 70, 90, 0}};
  for (const auto& c : wheel) {
    EXPECT_EQ(hit_at(c.button, c.x, c.y, 510, c.h, playing).player_step, c.step)
        << c.button << " at " << c.x << "," << c.y;
  }
  // Without a bus the media buttons and the bar are dead, as they would have nowhere to send to,
  // but the gear still works. Without its icon the gear is dead too.
  click_context no_bus = playing, no_gear = playing;
  no_bus.have_bus = false;
  no_gear.have_gear_icon = false;
  EXPECT_EQ(hit_at(1, 250, 70, 510, 90, no_bus).media_box, -1);
  EXPECT_LT(hit_at(1, 305, 46, 510, 90, no_bus).seek_ratio, 0);
  EXPECT_TRUE(hit_at(1, 495, 10, 510, 90, no_bus).gear);
  EXPECT_FALSE(hit_at(1, 495, 10, 510, 90, no_gear).gear);
}

// The three x values lie in boxes 0, 1 and 2 in turn. Seeking needs both visible controls and
// can_seek, while the gear depends on neither.
TEST(NotchHitBoxes, OnlyWhatIsDrawnActs) {
  click_context paused = playing, stopped = playing, fixed = playing;
  paused.controls = player_controls::paused;
  stopped.controls = player_controls::none;
  fixed.can_seek = false;
  for (int x : {193, 250, 300}) {
    // Paused: the same three boxes, play in the middle.
    EXPECT_EQ(hit_at(1, x, 70, 510, 90, paused).media_box,
              hit_at(1, x, 70, 510, 90, playing).media_box);
    EXPECT_EQ(hit_at(1, x, 70, 510, 90, stopped).media_box, -1) << x;
  }
  // The bar starts at x 155 and is 200 wide, so 305 gives (305 - 155) / 200 = 0.75.
  EXPECT_NEAR(hit_at(1, 305, 46, 510, 90, paused).seek_ratio, 0.75, 1e-9);
  EXPECT_LT(hit_at(1, 305, 46, 510, 90, stopped).seek_ratio, 0);
  EXPECT_LT(hit_at(1, 305, 46, 510, 90, fixed).seek_ratio, 0);
  EXPECT_TRUE(hit_at(1, 495, 10, 510, 90, stopped).gear);
}

// The ratio is (x - left) / 200, held to at most 1: at 355.5 it would be 1.0025 and must come out
// as 1. The area that takes the press is taller than the bar itself, with y 41 and 53 still
// hitting and 40 and 54 missing.
TEST(NotchHitBoxes, TheProgressBarSeeksToWhereItIsHit) {
  struct seek_case {
    double w, h, x, y;
    double ratio;  // -1: no seek
  };
  // Expanded, the bar spans x 155..355 and y 44.3..49.3.
  for (const seek_case& c : std::vector<seek_case>{
           {510, 90, 305, 46, 0.75},
           {510, 90, 155, 46, 0},
           {510, 90, 355, 46, 1},
           {510, 90, 355.5, 46, 1},       // the last pixel's right half
           {510, 90, 230.5, 46, 0.3775},  // scale 2: half notch pixels
           {510, 90, 154.5, 46, -1},
           {510, 90, 356, 46, -1},
           {510, 90, 305, 41, 0.75},
           {510, 90, 305, 40, -1},
           {510, 90, 305, 53, 0.75},
           {510, 90, 305, 54, -1},
           {510, 90, 305, 70, -1},  // the buttons' row
           // growing, 300 x 50: the bar spans x 50..250 at y 23.5..28.5
           {300, 50, 200, 26, 0.75},
           {300, 50, 49, 26, -1},
       }) {
    const double ratio = hit_at(1, c.x, c.y, c.w, c.h, playing).seek_ratio;
    // For a miss only the sign counts, so the -1 in the table stands for whatever negative value
    // comes back.
    if (c.ratio < 0) {
      EXPECT_LT(ratio, 0) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    } else {
      EXPECT_NEAR(ratio, c.ratio, 1e-9) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    }
  }
}

// Works the edges out by hand instead of asking compute_notch_layout, so a change to the layout's
// numbers must be repeated here. The tightest case is 170 x 31: the button row starts at y 22,
// below the gear's last row 20, and the third box ends at x 146, left of the gear's 150.
TEST(NotchHitBoxes, GearNeverOverlapsAMediaBox) {
  for (int w = 170; w <= 510; ++w) {
    for (int h = 31; h <= 90; ++h) {
      int top = static_cast<int>(0.72 * h);
      int right = static_cast<int>(0.5 * w - 62 + 88) + 35;
      bool rows_meet = top <= 20 && 6 <= top + 19;
      bool columns_meet = w - 20 <= right;
      ASSERT_FALSE(rows_meet && columns_meet) << w << "x" << h;
    }
  }
}

// Drawing and clicking read one layout: at each scale, the pixels a
// control is drawn on lie inside its box, a press on the box's outermost
// device pixels acts on it and one pixel further out does not.
TEST(NotchHitBoxes, EachDrawnControlActsUpToItsEdgeAtEveryScale) {
  for (double scale : {1.0, 1.25, 2.0}) {
    notch_view view;
    error_slot e1, e2, e3, e4;
    view.icons.prev = rsvg_handle_new_from_file(DATA_DIR "/prev.svg", e1.out());
    view.icons.pause = rsvg_handle_new_from_file(DATA_DIR "/pause.svg", e2.out());
    view.icons.next = rsvg_handle_new_from_file(DATA_DIR "/next.svg", e3.out());
    view.icons.settings = rsvg_handle_new_from_file(DATA_DIR "/settings.svg", e4.out());
    ASSERT_TRUE(view.icons.prev && view.icons.pause && view.icons.next && view.icons.settings);
    view.controls = player_controls::playing;
    view.expanded = true;
    // The surface below takes its width and height from the view, and the boxes are read from
    // view.layout, so the size has to be set before either is used.
    set_view_size(view, device_size(expanded_width, scale), device_size(expanded_height, scale),
                  scale);
    surface_ptr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, view.width, view.height));
    paint_memo memo;
    {
      // The context lives only in this block, so that drawing is finished and the context released
      // before the pixels are read.
      cairo_ptr cr = notch_context(image.get(), view);
      ASSERT_TRUE(cr);
      paint_notch(cr.get(), view, memo);
    }
    // Cairo requires a flush before the image data is read directly, as drawing may still be
    // pending.
    cairo_surface_flush(image.get());
    auto ink = [&](int x, int y) {
      const unsigned char* row =
          cairo_image_surface_get_data(image.get()) + y * cairo_image_surface_get_stride(image.get());
      // A pixel takes four bytes, stored blue, green, red, alpha on a little-endian machine, hence
      // the + 1. The threshold leaves out the faintest antialiased edges.
      return row[4 * x + 1] > 60;  // green of white ink on black
    };
    const notch_layout& l = view.layout;
    struct control {
      notch_rect box;
      int media_box;
      bool gear;
    };
    const control controls[] = {{l.button_hit[0], 0, false},
                                {l.button_hit[1], 1, false},
                                {l.button_hit[2], 2, false},
                                {l.gear_hit, -1, true}};
    const click_context context{true, true, player_controls::playing, false};
    for (const control& c : controls) {
      // The device pixels whose notch coordinates fall in the box.
      const int left = static_cast<int>(std::ceil(c.box.x * scale));
      const int top = static_cast<int>(std::ceil(c.box.y * scale));
      const int right = static_cast<int>(std::ceil((c.box.x + c.box.width) * scale)) - 1;
      const int bottom = static_cast<int>(std::ceil((c.box.y + c.box.height) * scale)) - 1;
      int inside = 0, outside = 0;
      // The search reaches 8 device pixels beyond the box, clipped to the image. The gap between
      // two buttons is 8 notch pixels, so even at scale 1 the ink of a neighbour is not counted as
      // this control's.
      for (int y = std::max(0, top - 8); y <= std::min(view.height - 1, bottom + 8); ++y) {
        for (int x = std::max(0, left - 8); x <= std::min(view.width - 1, right + 8); ++x) {
          if (!ink(x, y)) continue;
          (left <= x && x <= right && top <= y && y <= bottom ? inside : outside) += 1;
        }
      }
      // Without this check an icon that was not painted at all would pass, as it leaves no ink
      // outside either.
      EXPECT_GT(inside, 10) << scale << " control " << c.media_box;
      EXPECT_EQ(outside, 0) << scale << " control " << c.media_box;
      const int mid_x = (left + right) / 2, mid_y = (top + bottom) / 2;
      auto at = [&](int x, int y) {
        return notch_click_target(1, x / scale, y / scale, l, true, context);
      };
      for (auto [x, y] : {std::pair{left, mid_y}, std::pair{right, mid_y}, std::pair{mid_x, top},
                          std::pair{mid_x, bottom}}) {
        const click_target hit = at(x, y);
        EXPECT_EQ(hit.media_box, c.media_box) << scale << " at " << x << "," << y;
        EXPECT_EQ(hit.gear, c.gear) << scale << " at " << x << "," << y;
      }
      for (auto [x, y] : {std::pair{left - 1, mid_y}, std::pair{right + 1, mid_y},
                          std::pair{mid_x, top - 1}, std::pair{mid_x, bottom + 1}}) {
        const click_target hit = at(x, y);
        // Both fields have to be compared: the gear's media_box is -1, which is also what a press
        // on empty notch gives.
        EXPECT_FALSE(hit.media_box == c.media_box && hit.gear == c.gear)
            << scale << " at " << x << "," << y;
      }
    }
    // The handles from rsvg_handle_new_from_file belong to the caller, and each round of the scale
    // loop loads its own four.
    for (RsvgHandle* h : {view.icons.prev, view.icons.pause, view.icons.next, view.icons.settings})
      g_object_unref(h);
  }
}

// Puts a fake player on the session bus and makes it the current one in the shared state. The
// media_ globals are touched only under media_mutex, also here in the fixture.
class PlayerCommands : public testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    command_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(command_bus, nullptr) << error->message;
    player_.emplace("org.mpris.MediaPlayer2.commandtest");
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player = player_->name();
    media_status = "Playing";
  }
  // The globals outlive the test, so anything left behind would reach the next one. googletest
  // runs TearDown even after a failed assertion in SetUp, hence the null check on command_bus.
  void TearDown() override {
    if (command_bus != nullptr) g_object_unref(command_bus);
    command_bus = nullptr;
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player.clear();
    media_status.clear();
    media_track_id.clear();
    media_can_seek = false;
    media_length_us = 0;
    media_position_us = 0;
  }
  // Sets all the fields under one lock, so a reader that holds the mutex cannot see a mix of two
  // tracks. The current player stays as it was.
  void show(const char* status, const char* track_id, bool can_seek, int64_t length_us,
            int64_t position_us) {
    std::lock_guard<std::mutex> lock(media_mutex);
    media_status = status;
    media_track_id = track_id;
    media_can_seek = can_seek;
    media_length_us = length_us;
    media_position_us = position_us;
  }
  // A press on the expanded notch as it shows the shared state now.
  static void click(unsigned button, double x, double y) {
    // The view is taken anew for each press, so a show() just before it decides what the press can
    // do. The size is 510 x 90, which makes the box and bar positions of the tests above valid
    // here.
    handle_notch_click(button, x, y, take_notch_view(510, 90, true));
  }
  int64_t position() {
    std::lock_guard<std::mutex> lock(media_mutex);
    return media_position_us;
  }
  std::optional<fake_player> player_;
};

TEST_F(PlayerCommands, EachBoxSendsItsMethodToTheCurrentPlayer) {
  click(1, 210, 70);
  click(1, 250, 70);
  click(1, 300, 70);
  click(1, 232, 70);  // between two boxes
  click(3, 250, 70);  // another button
  click(1, 250, 20);  // above the boxes
  EXPECT_TRUE(wait_until([&] { return player_->calls() == "Previous\nPlayPause\nNext\n"; }));
  // The wait ends as soon as the log matches, so a surplus call could still be on its way. The
  // pause gives it time to arrive before the log is compared again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_->calls(), "Previous\nPlayPause\nNext\n");
}

// The stopped press comes first, so a call wrongly sent for it would stand at the head of the log
// and the comparison would fail.
TEST_F(PlayerCommands, PausedTheSameBoxesActAndStoppedNone) {
  show("Stopped", "", false, 0, 0);
  click(1, 250, 70);
  show("Paused", "", false, 0, 0);
  click(1, 250, 70);  // play
  click(1, 300, 70);
  EXPECT_TRUE(wait_until([&] { return player_->calls() == "PlayPause\nNext\n"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_->calls(), "PlayPause\nNext\n");
}

TEST_F(PlayerCommands, AClickOnTheBarSeeksThereAndShowsIt) {
  // With a track id: SetPosition to three quarters of 200 s.
  show("Playing", "/org/x/Track/3", true, 200000000, 10000000);
  click(1, 305, 46);
  // Read straight after the click, with no wait: the shared position has to move with the click
  // itself and not only once the player reports back.
  EXPECT_EQ(position(), 150000000);
  // Without one (or MPRIS's no-track id): Seek by the difference, paused too.
  show("Paused", "", true, 200000000, 150000000);
  // x 205 is a quarter of the bar, so 50 s of 200 s. From the 150 s shown that is a step of -100
  // s, the first Seek expected below; the press at 355 then goes from 50 s to 200 s, a step of
  // +150 s.
  click(1, 205, 46);
  EXPECT_EQ(position(), 50000000);
  show("Playing", "/org/mpris/MediaPlayer2/TrackList/NoTrack", true, 200000000, 50000000);
  click(1, 355, 46);
  EXPECT_EQ(position(), 200000000);
  // A player that cannot seek, or a track without a length: nothing.
  show("Playing", "/org/x/Track/3", false, 200000000, 7);
  click(1, 305, 46);
  show("Playing", "/org/x/Track/3", true, 0, 7);
  click(1, 305, 46);
  EXPECT_EQ(position(), 7);
  // Times are in microseconds. SetPosition carries the track id and an absolute position, Seek
  // only an offset. The comma before the closing bracket is how GVariant prints a tuple with one
  // member.
  const std::string sent =
      "SetPosition (objectpath '/org/x/Track/3', int64 150000000)\n"
      "Seek (int64 -100000000,)\n"
      "Seek (int64 150000000,)\n";
  EXPECT_TRUE(wait_until([&] { return player_->calls() == sent; })) << player_->calls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_->calls(), sent);
}

TEST_F(PlayerCommands, NothingSentWithoutAPlayerOrWithoutABus) {
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player.clear();
  }
  click(1, 250, 70);
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player = player_->name();
  }
  // Keeps the connection while the global is null. It must be put back, both for the last click
  // and because TearDown releases the reference through command_bus.
  GDBusConnection* bus = command_bus;
  command_bus = nullptr;
  click(1, 250, 70);
  // Calls the sender directly, since a click without a bus is already stopped at the hit test and
  // would not show how the sender copes with a null connection.
  send_player_command("Next");
  command_bus = bus;
  click(1, 300, 70);  // the one that goes out
  // Next is sent last, and D-Bus keeps the order of messages between two peers, so a call that
  // slipped out earlier would be in the log before it.
  EXPECT_TRUE(wait_until([&] { return !player_->calls().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_->calls(), "Next\n");
}

// Both streams are captured because a failed call must leave no message on either of them.
TEST_F(PlayerCommands, RefusedOrLateAnswersAreIgnoredQuietly) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  player_->refuse(true);
  send_player_command("PlayPause");
  player_->refuse(false);
  player_->delay_ms(1500);  // beyond the 1000 ms time-out
  send_player_command("Next");
  player_->delay_ms(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The player logs a call even if it refuses it or answers late, so both must appear.
  EXPECT_TRUE(wait_until([&] { return player_->calls() == "PlayPause\nNext\n"; }));
}

TEST_F(PlayerCommands, APlayerThatIsGoneIsIgnored) {
  // media_player still holds the name of the stopped player, so the command is really tried and
  // not dropped for want of a player.
  player_->stop();
  testing::internal::CaptureStderr();
  send_player_command("Next");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
}  // namespace
