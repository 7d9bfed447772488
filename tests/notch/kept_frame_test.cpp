// The notch painted as the frame loop paints it on a real X server: a whole
// frame, then many frames painted only in the bars' and the progress bar's
// boxes. Whatever ran in between, the window must then hold what one whole
// paint of the same state draws.
#include <gtest/gtest.h>

#include <X11/Xutil.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/handles.h"
#include "media/media.h"
#include "notch/kept_frame.h"
#include "support/support.h"

using namespace testing_support;

namespace {
// One row of the table at the end: the state a notch is painted in. SetUp turns it into view_ and
// a window of the matching size.
struct kept_case {
  const char* name;
  double scale;
  bool expanded;
  // Picks the controls, and exactly "Playing" also lets the progress bar advance in an expanded
  // case.
  const char* status;
  bool fading;  // the bars fade out over the run instead of standing at 1
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const kept_case& c, std::ostream* os) { *os << c.name; }

// A cover with detail: stripes of red, green and blue a few pixels wide.
cairo_surface_t* striped_cover(int size) {
  // The caller owns the surface; SetUp hands it to a surface_ptr.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  for (int x = 0; x < size; x += 3) {
    // The colour repeats every 9 pixels: x = 0 gives red, 3 green, 6 blue, 9 red again.
    const int k = x / 3 % 3;
    cairo_set_source_rgb(cr, k == 0, k == 1, k == 2);
    cairo_rectangle(cr, x, 0, 3, size);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  return s;
}

class KeptFrame : public testing::TestWithParam<kept_case> {
 protected:
  // A failed assertion in here skips the test body, but TearDown still runs.
  void SetUp() override {
    view_.icons = data_icons();
    ASSERT_NE(view_.icons.shape, nullptr);
    const double scale = GetParam().scale;
    const int small = small_cover_size(scale), large = large_cover_size(scale);
    surface_ptr small_cover(striped_cover(small)), large_cover(striped_cover(large));
    view_.cover = cover_ref(small_cover.get(), small, small);
    view_.cover_large = cover_ref(large_cover.get(), large, large);
    view_.title = "Northern Lights Over the Harbour";
    view_.artist = "The Quiet Tides";
    view_.controls = controls_for(GetParam().status);
    view_.length_us = 240000000;
    view_.position_us = 90000000;
    view_.expanded = GetParam().expanded;
    view_.bars_alpha = 1;
    // Rounded to whole pixels: expanded at 1.25 is 637.5 x 112.5, which becomes 638 x 113.
    width_ = static_cast<int>(std::lround((GetParam().expanded ? 510 : 170) * scale));
    height_ = static_cast<int>(std::lround((GetParam().expanded ? 90 : 30) * scale));
    set_view_size(view_, width_, height_, scale);

    XVisualInfo wanted{};
    wanted.screen = DefaultScreen(dpy_);
    wanted.depth = 32;
    wanted.c_class = TrueColor;
    int count = 0;
    XVisualInfo* found =
        XGetVisualInfo(dpy_, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &count);
    ASSERT_TRUE(found != nullptr && count > 0);
    const Window root = DefaultRootWindow(dpy_);
    // A 32-bit window under a root of another depth needs its own colormap and border pixel, or
    // the server answers BadMatch. Zeroed attributes make border and background pixel 0.
    XSetWindowAttributes a{};
    a.colormap = XCreateColormap(dpy_, root, found[0].visual, AllocNone);
    a.override_redirect = True;
    window_ = XCreateWindow(dpy_, root, 0, 0, width_, height_, 0, 32, InputOutput, found[0].visual,
                            CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect, &a);
    XFree(found);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);
  }
  void TearDown() override {
    // The kept frame lives outside the fixture and would outlast the case. The connection is still
    // open here, because x_ is destroyed only after TearDown.
    release_notch_frame();
    release_icons(view_.icons);
  }

  // The window's pixels, as the server holds them.
  std::vector<uint32_t> window_pixels() {
    XSync(dpy_, False);
    XImage* image = XGetImage(dpy_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    // Empty means the read failed. Both tests notice: one asserts on its first read, and in the
    // other two empty reads compare equal and fail the ASSERT_NE.
    if (image == nullptr) return pixels;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
  }

  // Declared before dpy_, whose initialiser uses it.
  private_xvfb x_;
  Display* dpy_ = x_.connection();
  Window window_ = 0;
  int width_ = 0, height_ = 0;
  notch_view view_;
};

TEST_P(KeptFrame, ManyPartialPaintsLeaveWhatOneWholePaintDraws) {
  const bool playing = std::string(GetParam().status) == "Playing";
  // Animation time is a plain field of the view, so the test sets it by hand and no clock can make
  // two paints of one state differ.
  view_.bars_ms = 1000;
  present_notch(dpy_, window_, view_);
  const std::vector<uint32_t> first = window_pixels();
  ASSERT_FALSE(first.empty());

  for (int frame = 1; frame <= 90; ++frame) {
    view_.bars_ms += 16;
    // Reaches 0 at frame 84 (83 steps leave 0.004), so the last seven frames paint fully faded
    // bars.
    if (GetParam().fading) view_.bars_alpha = std::max(0.0, view_.bars_alpha - 0.012);
    std::vector<paint_box> boxes{bars_box(view_)};
    // Six times in the run, half a second each: from 90 s to 93 s of 240.
    if (playing && GetParam().expanded && frame % 15 == 0) {
      view_.position_us += 500000;
      boxes.push_back(progress_box(view_));
    }
    present_notch_boxes(dpy_, window_, view_, boxes.data(), static_cast<int>(boxes.size()));
  }
  const std::vector<uint32_t> after_parts = window_pixels();

  // view_ has not changed since the last partial paint, so a differing pixel comes from how it was
  // painted, not from what.
  present_notch(dpy_, window_, view_);
  const std::vector<uint32_t> whole = window_pixels();
  ASSERT_EQ(after_parts.size(), whole.size());
  int differing = 0, first_x = -1, first_y = -1;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (after_parts[i] == whole[i]) continue;
    if (differing++ == 0) {
      // Pixels are stored row by row: at width 170, index 345 is x 5, y 2.
      first_x = static_cast<int>(i) % width_;
      first_y = static_cast<int>(i) / width_;
    }
  }
  EXPECT_EQ(differing, 0) << "first at (" << first_x << ", " << first_y << ")";
  // And the run moved something: the bars (and the progress) changed.
  EXPECT_NE(first, whole);
}

TEST_P(KeptFrame, ExposeShowsTheKeptFrameAgain) {
  view_.bars_ms = 1000;
  present_notch(dpy_, window_, view_);
  const std::vector<uint32_t> painted = window_pixels();
  // Another client clears the window; the Expose answer copies the frame.
  XClearWindow(dpy_, window_);
  // Without a visible change here, the comparison below would pass even if nothing were restored.
  ASSERT_NE(window_pixels(), painted);
  restore_notch_frame(dpy_, window_);
  EXPECT_EQ(window_pixels(), painted);
}

// Test names may hold only letters, digits and underscores, hence 1_25x for 1.25.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptFrame,
    testing::Values(kept_case{"expanded_playing_1x", 1, true, "Playing", false},
                    kept_case{"expanded_playing_2x", 2, true, "Playing", false},
                    kept_case{"expanded_paused_1x", 1, true, "Paused", false},
                    kept_case{"collapsed_playing_1x", 1, false, "Playing", false},
                    kept_case{"collapsed_playing_2x", 2, false, "Playing", false},
                    kept_case{"expanded_fading_2x", 2, true, "Playing", true},
                    // Fractional scales, from a desktop's text scaling.
                    kept_case{"expanded_playing_1_25x", 1.25, true, "Playing", false},
                    kept_case{"collapsed_playing_1_5x", 1.5, false, "Playing", false},
                    kept_case{"expanded_fading_2_5x", 2.5, true, "Playing", true}),
    [](const testing::TestParamInfo<kept_case>& info) { return std::string(info.param.name); });
}  // namespace
