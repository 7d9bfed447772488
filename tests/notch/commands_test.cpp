#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "notch/notch.h"
#include "support/support.h"

using namespace std::chrono_literals;
using testing_support::fake_player;
using testing_support::wait_until;

namespace {
struct hit_case {
  double w, h;
  int x, y;
  int media_box;
  bool gear;
};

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
      // truncated 300 x 50 while growing
      {300.9, 50.7, 88, 36, 0, false},
      {300.9, 50.7, 87, 36, -1, false},
      {300.9, 50.7, 88, 35, -1, false},
      {300.9, 50.7, 132, 55, 1, false},
      {300.9, 50.7, 176, 36, 2, false},
      {300.9, 50.7, 211, 55, 2, false},
      {300.9, 50.7, 280, 6, -1, true},
      {300.9, 50.7, 294, 20, -1, true},
      {300.9, 50.7, 295, 6, -1, false},
      // an odd width drops the half pixel
      {508, 90, 192, 64, 0, false},
      {509, 90, 192, 64, 0, false},
      {508, 90, 191, 64, -1, false},
      {509, 90, 191, 64, -1, false},
      {509, 90, 280, 64, 2, false},
      {509, 90, 315, 64, 2, false},
      {509, 90, 316, 64, -1, false},
      {508, 90, 316, 64, -1, false},
      // collapsed, or not yet 31 pixels high after truncation
      {170, 30, 52, 21, -1, false},
      {170, 30, 150, 6, -1, false},
      {200, 30.99, 90, 22, -1, false},
      {200, 31.0, 90, 22, 1, false},
  };
  for (const hit_case& c : cases) {
    click_target hit = notch_click_target(1, c.x, c.y, c.w, c.h, true, true);
    EXPECT_EQ(hit.media_box, c.media_box) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
    EXPECT_EQ(hit.gear, c.gear) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
  }
}

TEST(NotchHitBoxes, OnlyButtonOneAndOnlyWhatIsAvailable) {
  for (unsigned button : {2u, 3u, 4u, 5u}) {
    EXPECT_EQ(notch_click_target(button, 250, 70, 510, 90, true, true).media_box, -1);
    EXPECT_FALSE(notch_click_target(button, 495, 10, 510, 90, true, true).gear);
  }
  EXPECT_EQ(notch_click_target(1, 250, 70, 510, 90, false, true).media_box, -1);
  EXPECT_TRUE(notch_click_target(1, 495, 10, 510, 90, false, true).gear);
  EXPECT_FALSE(notch_click_target(1, 495, 10, 510, 90, true, false).gear);
}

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

class PlayerCommands : public testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    command_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(command_bus, nullptr) << error->message;
    player_.emplace("org.mpris.MediaPlayer2.commandtest");
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player = player_->name();
  }
  void TearDown() override {
    if (command_bus != nullptr) g_object_unref(command_bus);
    command_bus = nullptr;
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player.clear();
  }
  std::optional<fake_player> player_;
};

TEST_F(PlayerCommands, EachBoxSendsItsMethodToTheCurrentPlayer) {
  handle_notch_click(1, 210, 70, 510, 90);
  handle_notch_click(1, 250, 70, 510, 90);
  handle_notch_click(1, 300, 70, 510, 90);
  handle_notch_click(1, 232, 70, 510, 90);  // between two boxes
  handle_notch_click(3, 250, 70, 510, 90);  // another button
  handle_notch_click(1, 250, 20, 510, 90);  // above the boxes
  EXPECT_TRUE(wait_until([&] { return player_->calls() == "Previous\nPlayPause\nNext\n"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_->calls(), "Previous\nPlayPause\nNext\n");
}

TEST_F(PlayerCommands, NothingSentWithoutAPlayerOrWithoutABus) {
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player.clear();
  }
  handle_notch_click(1, 250, 70, 510, 90);
  {
    std::lock_guard<std::mutex> lock(media_mutex);
    media_player = player_->name();
  }
  GDBusConnection* bus = command_bus;
  command_bus = nullptr;
  handle_notch_click(1, 250, 70, 510, 90);
  send_player_command("Next");
  command_bus = bus;
  handle_notch_click(1, 300, 70, 510, 90);  // the one that goes out
  EXPECT_TRUE(wait_until([&] { return !player_->calls().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player_->calls(), "Next\n");
}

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
  EXPECT_TRUE(wait_until([&] { return player_->calls() == "PlayPause\nNext\n"; }));
}

TEST_F(PlayerCommands, APlayerThatIsGoneIsIgnored) {
  player_->stop();
  testing::internal::CaptureStderr();
  send_player_command("Next");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
}  // namespace
