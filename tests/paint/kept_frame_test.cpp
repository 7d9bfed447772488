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
#include "core/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "paint/paint.h"
#include "support/support.h"

using namespace testing_support;

namespace {
// One state of the notch to paint. `expanded` picks the 510 x 90 or 170 x 30 base size before
// scaling, and `status` does double duty: it goes into media_status and also decides whether the
// run moves the progress bar.
struct kept_case {
  const char* name;
  double scale;
  bool expanded;
  const char* status;
  bool fading;  // the bars fade out over the run instead of standing at 1
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const kept_case& c, std::ostream* os) { *os << c.name; }

// The caller owns the returned handle, which TearDown unrefs. Null when the file cannot be loaded.
RsvgHandle* svg(const char* name) {
  error_slot error;
  return rsvg_handle_new_from_file((std::string(DATA_DIR "/") + name).c_str(), error.out());
}

// A cover with detail: stripes of red, green and blue a few pixels wide.
cairo_surface_t* striped_cover(int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  for (int x = 0; x < size; x += 3) {
    // Stripe number modulo three: x = 0 gives 0 (red), 3 gives 1 (green), 6 gives 2 (blue), 9 is
    // red again. The last stripe may run past the edge, where cairo clips it.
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
  void SetUp() override {
    notch_svg = svg("notch.svg");
    icon_prev = svg("prev.svg");
    icon_next = svg("next.svg");
    icon_pause = svg("pause.svg");
    icon_play = svg("play.svg");
    icon_settings = svg("settings.svg");
    ASSERT_NE(notch_svg, nullptr);
    // Set before the covers and the window, whose sizes below are all worked out from it.
    ui_scale = GetParam().scale;
    {
      // Each mutex is held in a block of its own, so the two are never held together here.
      std::lock_guard<std::mutex> lock(art_mutex);
      art_width = art_height = small_cover_size(ui_scale);
      art_surface = striped_cover(art_width);
      art_large_width = art_large_height = large_cover_size(ui_scale);
      art_large_surface = striped_cover(art_large_width);
    }
    {
      std::lock_guard<std::mutex> lock(media_mutex);
      media_title = "Northern Lights Over the Harbour";
      media_artist = "The Quiet Tides";
      media_status = GetParam().status;
      media_length_us = 240000000;
      media_position_us = 90000000;
    }
    // Rounded to whole pixels, halves away from zero: at 1.25 the expanded notch is 637.5 x 112.5,
    // so 638 x 113.
    width_ = static_cast<int>(std::lround((GetParam().expanded ? 510 : 170) * ui_scale));
    height_ = static_cast<int>(std::lround((GetParam().expanded ? 90 : 30) * ui_scale));

    XVisualInfo wanted{};
    wanted.screen = DefaultScreen(dpy_);
    wanted.depth = 32;
    wanted.c_class = TrueColor;
    int count = 0;
    XVisualInfo* found =
        XGetVisualInfo(dpy_, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &count);
    ASSERT_TRUE(found != nullptr && count > 0);
    const Window root = DefaultRootWindow(dpy_);
    // A 32-bit window under a root of another depth needs its own colormap and an explicit border
    // pixel, or XCreateWindow fails with BadMatch. Zeroed here, border and background are both
    // pixel 0.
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
    release_notch_frame();
    for (RsvgHandle** h :
         {&notch_svg, &icon_prev, &icon_next, &icon_pause, &icon_play, &icon_settings}) {
      if (*h != nullptr) g_object_unref(*h);
      *h = nullptr;
    }
    // These globals outlive the fixture, so they are put back for the next case. This also runs
    // after a failed assertion in SetUp, when the surfaces may still be null;
    // cairo_surface_destroy accepts that.
    std::lock_guard<std::mutex> lock(art_mutex);
    cairo_surface_destroy(art_surface);
    cairo_surface_destroy(art_large_surface);
    art_surface = art_large_surface = nullptr;
    art_width = art_height = art_large_width = art_large_height = 0;
    ui_scale = 1;
    viz_alpha = 0;
  }

  // The window's pixels, as the server holds them.
  std::vector<uint32_t> window_pixels() {
    XSync(dpy_, False);
    XImage* image = XGetImage(dpy_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    if (image == nullptr) return pixels;
    // Row by row, so index i is the pixel at x = i % width_, y = i / width_; the comparison below
    // relies on this order.
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
  }

  // Must stay declared before dpy_, whose initializer uses it.
  private_xvfb x_;
  Display* dpy_ = x_.connection();
  Window window_ = 0;
  int width_ = 0, height_ = 0;
};

TEST_P(KeptFrame, ManyPartialPaintsLeaveWhatOneWholePaintDraws) {
  const bool playing = std::string(GetParam().status) == "Playing";
  viz_alpha = 1;
  int64_t now_ms = 1000;
  paint_notch(dpy_, window_, width_, height_, width_, height_, now_ms);
  const std::vector<uint32_t> first = window_pixels();
  ASSERT_FALSE(first.empty());

  for (int frame = 1; frame <= 90; ++frame) {
    now_ms += 16;
    // Reaches 0 at frame 84 (83 steps leave 0.004), so the last frames also test painting the
    // bars' box with the bars fully faded.
    if (GetParam().fading) viz_alpha = std::max(0.0, viz_alpha - 0.012);
    std::vector<paint_box> boxes{bars_box(width_, height_, ui_scale)};
    // Six times in 90 frames, taking the position from 90 s to 93 s. The progress box joins the
    // list in the same frame as the change, since the bars' box alone would leave the old progress
    // standing. The lock ends with this block, before the painting.
    if (playing && GetParam().expanded && frame % 15 == 0) {
      std::lock_guard<std::mutex> lock(media_mutex);
      media_position_us += 500000;
      boxes.push_back(progress_box(width_, height_, ui_scale));
    }
    paint_notch_boxes(dpy_, window_, width_, height_, boxes.data(), static_cast<int>(boxes.size()),
                      now_ms);
  }
  const std::vector<uint32_t> after_parts = window_pixels();

  // Same clock, alpha and position as the last partial paint, so a differing pixel can only come
  // from how the frame was painted.
  paint_notch(dpy_, window_, width_, height_, width_, height_, now_ms);
  const std::vector<uint32_t> whole = window_pixels();
  ASSERT_EQ(after_parts.size(), whole.size());
  int differing = 0, first_x = -1, first_y = -1;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (after_parts[i] == whole[i]) continue;
    // Counts every differing pixel but keeps the place of the first one only, for the failure
    // message.
    if (differing++ == 0) {
      first_x = static_cast<int>(i) % width_;
      first_y = static_cast<int>(i) / width_;
    }
  }
  EXPECT_EQ(differing, 0) << "first at (" << first_x << ", " << first_y << ")";
  // And the run moved something: the bars (and the progress) changed.
  EXPECT_NE(first, whole);
}

TEST_P(KeptFrame, ExposeShowsTheKeptFrameAgain) {
  viz_alpha = 1;
  paint_notch(dpy_, window_, width_, height_, width_, height_, 1000);
  const std::vector<uint32_t> painted = window_pixels();
  // Another client clears the window; the Expose answer copies the frame.
  XClearWindow(dpy_, window_);
  // Proves that the clearing took effect; without it the last check would pass even if
  // show_notch_frame did nothing.
  ASSERT_NE(window_pixels(), painted);
  show_notch_frame(dpy_, window_, width_, height_);
  EXPECT_EQ(window_pixels(), painted);
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores, hence 1_25x for 1.25.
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
