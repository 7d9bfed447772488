// The notch's own frames on a private X server, in this process: what each
// frame draws follows the notch's state at every text size, and an Expose
// that goes through the dispatch brings back exactly the frame on screen.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would clash with it.
#include <X11/Xutil.h>

#include <cmath>
#include <string>
#include <vector>

#include "notch/main_state.h"
#include "core/shared_state.h"
#include "app/startup.h"
#include "notch/covers.h"
#include "notch/frame.h"
#include "notch/window.h"
#include "support/support.h"

using namespace testing_support;

namespace {
class NotchFrames : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    xrdb_merge(x_, "Xft.dpi: " + std::to_string(GetParam()) + "\n");
    display = XOpenDisplay(x_.name().c_str());
    ASSERT_NE(display, nullptr);
    install_x_error_handler();
    x_error_count = 0;
    notch_icon_set = data_icons();
    ASSERT_NE(notch_icon_set.shape, nullptr);
    {
      std::lock_guard<std::mutex> lock(media_mutex);
      media_title = "Northern Lights Over the Harbour";
      media_artist = "The Quiet Tides";
      media_status = "Playing";
      media_length_us = 240000000;
      media_position_us = 90000000;
      ++media_generation;
    }
    ASSERT_EQ(create_notch_window(), claim_result::claimed);
    fs_.root_window = DefaultRootWindow(display);
    watch_covers();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(media_mutex);
      media_title.clear();
      media_artist.clear();
      media_status.clear();
      media_length_us = media_position_us = 0;
    }
    if (display != nullptr) {
      XSync(display, False);
      EXPECT_EQ(x_error_count, 0u);
    }
    release_resources();
    ui_scale = 1;
    viz_alpha = 0;
  }
  double scale() const { return GetParam() / 96.0; }
  // Frames until nothing moves any more.
  void settle() {
    for (int frame = 0; frame < 200 && run_frame_work(fs_); ++frame) {
    }
    XSync(display, False);
  }
  void grow() {
    fs_.target_width = expanded_width;
    fs_.target_height = expanded_height;
    settle();
  }
  // The notch window's pixels as the server holds them, ARGB.
  std::vector<uint32_t> pixels(int& width, int& height) {
    XSync(display, False);
    std::vector<uint32_t> out;
    auto g = window_geometry(x_.connection(), notch_window);
    if (!g) return out;
    width = g->width;
    height = g->height;
    XImage* image = XGetImage(x_.connection(), notch_window, 0, 0, width, height, AllPlanes,
                              ZPixmap);
    if (image == nullptr) return out;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)));
    XDestroyImage(image);
    return out;
  }
  // Bright pixels (red above 150) in the notch-pixel box x0..x1 x y0..y1.
  int bright(const std::vector<uint32_t>& p, int width, int height, double x0, double y0,
             double x1, double y1) {
    int n = 0;
    const double s = scale();
    for (int y = static_cast<int>(y0 * s); y < std::min(height, static_cast<int>(y1 * s)); ++y)
      for (int x = static_cast<int>(x0 * s); x < std::min(width, static_cast<int>(x1 * s)); ++x)
        n += (p[static_cast<size_t>(y) * width + x] >> 16 & 0xff) > 150;
    return n;
  }

  private_xvfb x_{1280, 800};
  frame_state fs_;
};

// At 120 dpi the collapsed notch is 213 x 38 device pixels, 30.4 notch
// pixels high: still the collapsed notch, with no text, gear or controls.
TEST_P(NotchFrames, DrawnAsItsStateAtEveryTextSize) {
  settle();
  int width = 0, height = 0;
  std::vector<uint32_t> p = pixels(width, height);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(width, device_size(collapsed_width, scale()));
  EXPECT_EQ(height, device_size(collapsed_height, scale()));
  // Between the thumbnail and the bars, and where a gear would be.
  EXPECT_EQ(bright(p, width, height, 40, 0, 130, 30), 0);
  EXPECT_EQ(bright(p, width, height, 150, 0, 170, 12), 0);

  grow();
  p = pixels(width, height);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(width, device_size(expanded_width, scale()));
  EXPECT_GT(bright(p, width, height, 120, 8, 390, 21), 20);  // the title
  EXPECT_GT(bright(p, width, height, 490, 6, 504, 20), 10);  // the gear
  EXPECT_GT(bright(p, width, height, 197, 68, 225, 82), 10);  // previous
}

INSTANTIATE_TEST_SUITE_P(Dpi, NotchFrames, testing::Range(96, 241, 12),
                         [](const auto& info) { return std::to_string(info.param) + "dpi"; });

class ExposeThroughDispatch : public NotchFrames {};

// Another client clears the notch; the Expose that follows, handled as the
// frame loop handles it, brings back every pixel of the frame shown.
TEST_P(ExposeThroughDispatch, RestoresTheKeptFrameExactly) {
  for (bool expanded : {false, true}) {
    if (expanded) grow();
    settle();
    int width = 0, height = 0;
    const std::vector<uint32_t> shown = pixels(width, height);
    ASSERT_FALSE(shown.empty());
    XClearWindow(x_.connection(), notch_window);
    int w2 = 0, h2 = 0;
    ASSERT_NE(pixels(w2, h2), shown);
    XEvent expose{};
    expose.type = Expose;
    expose.xexpose.display = display;
    expose.xexpose.window = notch_window;
    expose.xexpose.width = width;
    expose.xexpose.height = height;
    expose.xexpose.count = 0;
    dispatch_event(fs_, expose);
    const std::vector<uint32_t> restored = pixels(w2, h2);
    ASSERT_EQ(restored.size(), shown.size());
    int wrong = 0;
    for (size_t i = 0; i < shown.size(); ++i) wrong += restored[i] != shown[i];
    EXPECT_EQ(wrong, 0) << (expanded ? "expanded" : "collapsed") << " at " << width << "x"
                        << height;
  }
}

INSTANTIATE_TEST_SUITE_P(Dpi, ExposeThroughDispatch, testing::Values(120, 144, 168),
                         [](const auto& info) { return std::to_string(info.param) + "dpi"; });
}  // namespace
