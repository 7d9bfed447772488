#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "core/handles.h"
#include "paint/paint.h"
#include "support/support.h"

namespace {
struct rgba {
  int r, g, b, a;
};

rgba pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* row =
      cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t word;
  std::memcpy(&word, row + 4 * x, 4);
  return {int(word >> 16 & 0xff), int(word >> 8 & 0xff), int(word & 0xff), int(word >> 24)};
}

// Counts pixels brighter than a level (premultiplied red channel) in a box.
int bright_pixels(cairo_surface_t* s, int x0, int y0, int x1, int y1, int level = 150) {
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) n += pixel(s, x, y).r > level;
  return n;
}

// Leftmost and rightmost columns with bright ink in the title band
// (rows 8..19) between x0 and x1; {510, -1} when there is none.
std::pair<int, int> title_ink(cairo_surface_t* s, int x0, int x1) {
  int left = 510, right = -1;
  for (int y = 8; y <= 19; ++y)
    for (int x = x0; x < x1; ++x)
      if (pixel(s, x, y).r > 150) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  return {left, right};
}

// Views painted onto image surfaces: no X server, no shared state.
class Painter : public testing::Test {
 protected:
  void SetUp() override {
    view_.icons = testing_support::data_icons();
    ASSERT_NE(view_.icons.shape, nullptr);
    ASSERT_NE(view_.icons.settings, nullptr);
    // A pure red thumbnail.
    surface_ptr red(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 18, 18));
    cairo_t* cr = cairo_create(red.get());
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    view_.cover = cover_ref(red.get(), 18, 18);
    view_.bars_alpha = 1.0;
    view_.bars_ms = 1000000;
    set_media("A title", "An artist", "Playing", 200, 100);
  }
  void TearDown() override {
    testing_support::release_icons(view_.icons);
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  void set_media(const char* title, const char* artist, const char* status, int64_t length,
                 int64_t position) {
    view_.title = title;
    view_.artist = artist;
    view_.controls = controls_for(status);
    view_.length_us = length;
    view_.position_us = position;
  }
  // Paints at w x h, expanded when taller than the collapsed 30, with the
  // bars frozen at a time where each is tallest or shortest (only their
  // size depends on it).
  cairo_surface_t* paint(int w, int h) {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    set_view_size(view_, w, h, 1);
    view_.expanded = h > 30;
    cairo_ptr cr = notch_context(surface_, view_);
    paint_notch(cr.get(), view_, memo_);
    return surface_;
  }
  notch_view view_;
  paint_memo memo_;
  cairo_surface_t* surface_ = nullptr;
};

TEST(Layout, RestSizesAsSpecifiedByTheDesign) {
  notch_layout c = compute_notch_layout(170, 30);
  EXPECT_DOUBLE_EQ(c.thumb_x, 17);
  EXPECT_DOUBLE_EQ(c.thumb_y, 6);
  EXPECT_DOUBLE_EQ(c.thumb_size, 18);
  EXPECT_DOUBLE_EQ(c.thumb_radius, 4);
  const double collapsed_bars[4] = {136.5, 142.5, 148.5, 154.5};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(c.bar_x[i], collapsed_bars[i]);
  EXPECT_DOUBLE_EQ(c.bar_cy, 15);
  EXPECT_NEAR(c.bar_swing + 3, 12.35, 1e-9);

  notch_layout e = compute_notch_layout(510, 90);
  EXPECT_DOUBLE_EQ(e.thumb_x, 29);
  EXPECT_NEAR(e.thumb_y, 13.95, 1e-9);
  EXPECT_NEAR(e.thumb_size, 62.1, 1e-9);
  EXPECT_DOUBLE_EQ(e.thumb_radius, 12);
  const double expanded_bars[4] = {454.5, 460.5, 466.5, 472.5};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(e.bar_x[i], expanded_bars[i]);
  EXPECT_NEAR(e.bar_swing + 3, 37.85, 1e-9);
  EXPECT_NEAR(e.title_y, 19.8, 1e-9);
  EXPECT_NEAR(e.artist_y, 34.2, 1e-9);
  EXPECT_NEAR(e.backdrop_top, 30.2, 1e-9);
  EXPECT_NEAR(e.backdrop_top + e.backdrop_height, 90, 1e-9);
  EXPECT_DOUBLE_EQ(e.progress_x, 155);
  EXPECT_NEAR(e.progress_y, 44.3, 1e-9);
  EXPECT_DOUBLE_EQ(e.button_x[0], 197);
  EXPECT_DOUBLE_EQ(e.button_x[1], 241);
  EXPECT_DOUBLE_EQ(e.button_x[2], 285);
  EXPECT_NEAR(e.button_y, 67.8, 1e-9);
  EXPECT_DOUBLE_EQ(e.gear_x, 490);
  EXPECT_DOUBLE_EQ(e.gear_y, 6);
}

TEST(Layout, LargeLayoutSwitchesBetween45And46) {
  notch_layout small = compute_notch_layout(400, 45);
  notch_layout large = compute_notch_layout(400, 46);
  EXPECT_FALSE(small.large);
  EXPECT_TRUE(large.large);
  EXPECT_DOUBLE_EQ(small.thumb_size, 27);
  EXPECT_DOUBLE_EQ(small.thumb_x, 17);
  EXPECT_NEAR(large.thumb_size, 18 * 46 / 30.0 * 1.15, 1e-9);
  EXPECT_DOUBLE_EQ(large.thumb_x, 29);
  EXPECT_DOUBLE_EQ(small.bar_x[3] - large.bar_x[3], 22);
}

TEST(Layout, ProgressRatioIsClamped) {
  EXPECT_DOUBLE_EQ(progress_ratio(50, 200), 0.25);
  EXPECT_DOUBLE_EQ(progress_ratio(-5, 200), 0);
  EXPECT_DOUBLE_EQ(progress_ratio(500, 200), 1);
}

TEST(Layout, BarsSwingBetweenThreePixelsAndTheFullSwing) {
  EXPECT_DOUBLE_EQ(2 * bar_half_height(-M_PI / 2, 0, 9.35), 3);
  EXPECT_DOUBLE_EQ(2 * bar_half_height(M_PI / 2, 0, 9.35), 12.35);
}

TEST_F(Painter, CollapsedShowsShapeThumbnailAndBarsOnly) {
  cairo_surface_t* s = paint(170, 30);
  // The notch shape: straight top edge, rounded lower corners.
  EXPECT_EQ(pixel(s, 0, 0).a, 255);
  EXPECT_EQ(pixel(s, 169, 0).a, 255);
  EXPECT_EQ(pixel(s, 85, 29).a, 255);
  EXPECT_EQ(pixel(s, 0, 29).a, 0);
  EXPECT_EQ(pixel(s, 169, 29).a, 0);
  // The thumbnail square 17..35 x 6..24 with rounded corners.
  EXPECT_EQ(pixel(s, 26, 15).r, 255);
  EXPECT_EQ(pixel(s, 18, 15).r, 255);
  EXPECT_EQ(pixel(s, 16, 15).r, 0);
  EXPECT_EQ(pixel(s, 36, 15).r, 0);
  EXPECT_EQ(pixel(s, 17, 6).r, 0);  // cut by the corner
  EXPECT_EQ(pixel(s, 26, 5).r, 0);
  // Bars: solid grey on their centre line, black between them.
  const int greys[4] = {191, 217, 179, 204};
  const int xs[4] = {136, 142, 148, 154};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(pixel(s, xs[i], 15).r, greys[i], 1) << i;
  EXPECT_EQ(pixel(s, 139, 15).r, 0);
  // Nothing of the expanded content.
  EXPECT_EQ(bright_pixels(s, 40, 0, 130, 29, 40), 0);
}

// Nothing of the expanded, playing notch lies outside its shape: every
// pixel the shape leaves transparent stays so, at every size of growth.
TEST_F(Painter, NothingIsDrawnOutsideTheShape) {
  for (auto [w, h] : {std::pair{510, 90}, std::pair{349, 62}, std::pair{245, 43}}) {
    surface_ptr shape(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h));
    {
      cairo_ptr cr(cairo_create(shape.get()));
      double bw = 0, bh = 0;
      rsvg_handle_get_intrinsic_size_in_pixels(view_.icons.shape, &bw, &bh);
      cairo_scale(cr.get(), w / bw, h / bh);
      RsvgRectangle viewport{0, 0, bw, bh};
      ASSERT_TRUE(rsvg_handle_render_document(view_.icons.shape, cr.get(), &viewport, nullptr));
    }
    cairo_surface_flush(shape.get());
    cairo_surface_t* s = paint(w, h);
    int outside = 0, leaks = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned char coverage = cairo_image_surface_get_data(
            shape.get())[y * cairo_image_surface_get_stride(shape.get()) + x];
        if (coverage != 0) continue;
        ++outside;
        leaks += pixel(s, x, y).a != 0;
      }
    }
    EXPECT_GT(outside, 20) << w << "x" << h;  // the corners are there to test
    EXPECT_EQ(leaks, 0) << w << "x" << h;
  }
}

TEST_F(Painter, ThirtyOnePixelsHighAddsTextAndGear) {
  cairo_surface_t* s = paint(170, 31);
  EXPECT_GT(bright_pixels(s, 40, 0, 130, 8), 0);    // title around 0.22 * 31
  EXPECT_GT(bright_pixels(s, 150, 6, 164, 20), 0);  // gear at (150, 6)
}

TEST_F(Painter, ExpandedPlayingDrawsEveryLayerInPlace) {
  cairo_surface_t* s = paint(510, 90);
  // Thumbnail 62.1 px square at (29, 13.95).
  // (above the backdrop, which starts at 30.2)
  EXPECT_EQ(pixel(s, 60, 20).r, 255);
  EXPECT_EQ(pixel(s, 31, 20).r, 255);
  EXPECT_EQ(pixel(s, 27, 20).r, 0);
  EXPECT_EQ(pixel(s, 92, 20).r, 0);
  EXPECT_EQ(pixel(s, 60, 12).r, 0);
  // The backdrop sits behind the cover: its lower part shows at its own
  // level too.
  EXPECT_EQ(pixel(s, 60, 60).r, 255);
  // Bars moved in by 22 pixels, at their own grey over the backdrop.
  EXPECT_NEAR(pixel(s, 472, 45).r, 204, 1);
  EXPECT_EQ(pixel(s, 476, 45).r, 0);

  // Title: bright ink above its baseline 19.8, centred on x 255.
  auto [left, right] = title_ink(s, 100, 410);
  ASSERT_LT(left, right);
  EXPECT_NEAR((left + right) / 2.0, 255, 3);
  EXPECT_EQ(bright_pixels(s, 100, 21, 410, 25), 0);  // nothing just below it
  // Artist in its grey above 34.2.
  EXPECT_GT(bright_pixels(s, 200, 26, 310, 33, 120), 0);

  // The backdrop stays inside the shape: the corners outside its rounded
  // bottom stay transparent, along the edge no pixel gains alpha (the bar
  // above shows it still darkens inside).
  EXPECT_EQ(pixel(s, 0, 89).a, 0);
  EXPECT_EQ(pixel(s, 509, 89).a, 0);
  EXPECT_EQ(pixel(s, 3, 84).a, 0);
  EXPECT_EQ(pixel(s, 255, 85).a, 255);
  // Progress 50 %: fill 155..255, track 255..355, rows 44.3..49.3.
  EXPECT_NEAR(pixel(s, 200, 46).r, 217, 1);
  EXPECT_NEAR(pixel(s, 300, 46).r, 80, 1);
  EXPECT_EQ(pixel(s, 300, 51).r, 0);
  EXPECT_EQ(pixel(s, 150, 46).r, 0);
  // Three buttons in their 28 x 14 slots from y 67.8, and the gear.
  EXPECT_GT(bright_pixels(s, 197, 68, 224, 81), 10);
  EXPECT_GT(bright_pixels(s, 241, 68, 268, 81), 10);
  EXPECT_GT(bright_pixels(s, 285, 68, 312, 81), 10);
  EXPECT_EQ(bright_pixels(s, 226, 60, 239, 89), 0);
  EXPECT_GT(bright_pixels(s, 490, 6, 503, 19), 10);
  EXPECT_EQ(bright_pixels(s, 480, 0, 509, 5), 0);
}

TEST_F(Painter, MissingIconLeavesItsSlotEmpty) {
  g_object_unref(view_.icons.prev);
  view_.icons.prev = nullptr;
  cairo_surface_t* s = paint(510, 90);
  EXPECT_EQ(bright_pixels(s, 197, 68, 224, 81), 0);
  EXPECT_GT(bright_pixels(s, 241, 68, 268, 81), 10);
  EXPECT_GT(bright_pixels(s, 285, 68, 312, 81), 10);
}

TEST_F(Painter, ControlsWhilePlayingOrPausedWithWhatTheMiddleOneDoes) {
  // Pause's two bars leave column 254 dark at row 75; play's triangle fills it.
  struct controls_case {
    const char* status;
    bool controls;
    bool play;  // play rather than pause in the middle
  };
  for (const controls_case& c :
       {controls_case{"Playing", true, false}, controls_case{"Paused", true, true},
        controls_case{"Stopped", false, false}, controls_case{"playing", false, false},
        controls_case{"Playing ", false, false}, controls_case{"", false, false}}) {
    set_media("A title", "An artist", c.status, 200, 100);
    cairo_surface_t* s = paint(510, 90);
    EXPECT_EQ(pixel(s, 200, 46).r > 200, c.controls) << c.status;  // the progress
    EXPECT_EQ(bright_pixels(s, 197, 68, 224, 81) > 10, c.controls) << c.status;
    EXPECT_EQ(bright_pixels(s, 241, 68, 268, 81) > 10, c.controls) << c.status;
    EXPECT_EQ(bright_pixels(s, 285, 68, 312, 81) > 10, c.controls) << c.status;
    EXPECT_EQ(pixel(s, 254, 75).r > 200, c.play) << c.status;
    EXPECT_GT(bright_pixels(s, 100, 8, 410, 19), 0) << c.status;   // title
    EXPECT_GT(bright_pixels(s, 490, 6, 503, 19), 10) << c.status;  // gear
  }
}

TEST_F(Painter, ProgressFillFollowsPositionAndLength) {
  struct fill_case {
    int64_t length, position;
    int filled_x, unfilled_x;  // a pixel that is fill, one that is track
  };
  for (const fill_case& c : {fill_case{200, -50, -1, 156},
                             fill_case{200, 900, 354, -1}, fill_case{200, 50, 200, 206}}) {
    set_media("t", "a", "Playing", c.length, c.position);
    cairo_surface_t* s = paint(510, 90);
    if (c.filled_x >= 0) {
      EXPECT_NEAR(pixel(s, c.filled_x, 46).r, 217, 1) << c.position;
    }
    if (c.unfilled_x >= 0) {
      EXPECT_NEAR(pixel(s, c.unfilled_x, 46).r, 80, 1) << c.position;
    }
  }
}

// A live stream has no length: no progress bar at all, the buttons stay.
TEST_F(Painter, NoLengthNoProgressBar) {
  set_media("Radio", "Live", "Playing", 0, 123456);
  cairo_surface_t* s = paint(510, 90);
  EXPECT_EQ(bright_pixels(s, 150, 42, 360, 51, 20), 0);
  EXPECT_GT(bright_pixels(s, 241, 68, 268, 81), 10);
}

TEST_F(Painter, EmptyTitleOrArtistLeavesThatLineOut) {
  set_media("", "An artist", "Paused", 0, 0);
  cairo_surface_t* s = paint(510, 90);
  EXPECT_EQ(bright_pixels(s, 100, 8, 410, 19), 0);
  EXPECT_GT(bright_pixels(s, 200, 26, 310, 33, 120), 0);
  set_media("A title", "", "Paused", 0, 0);
  s = paint(510, 90);
  EXPECT_GT(bright_pixels(s, 100, 8, 410, 19), 0);
  EXPECT_EQ(bright_pixels(s, 200, 26, 310, 33, 120), 0);
}

// What the moving bars change from one frame to the next lies inside
// bars_box, through a whole swing, collapsed and grown, at 1 and at
// fractional and whole scales: the box is all a frame of them repaints.
TEST_F(Painter, WhatTheBarsChangeLiesInTheirBox) {
  const struct {
    int width, height;
    double scale;
  } cases[] = {{170, 30, 1}, {510, 90, 1}, {255, 45, 1.5}, {1020, 180, 2}};
  for (const auto& c : cases) {
    auto frame = [&](int64_t ms) {
      surface_ptr s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.width, c.height));
      set_view_size(view_, c.width, c.height, c.scale);
      view_.expanded = c.height / c.scale > 30;
      view_.bars_ms = ms;
      cairo_ptr cr = notch_context(s.get(), view_);
      paint_notch(cr.get(), view_, memo_);
      cr.reset();
      cairo_surface_flush(s.get());
      return s;
    };
    surface_ptr before = frame(0);
    const paint_box b = bars_box(view_);
    int outside = 0, changed = 0;
    for (int64_t ms = 16; ms <= 2000; ms += 16) {  // more than a swing: 2 pi / 3.5 s
      surface_ptr after = frame(ms);
      const auto* p = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(before.get()));
      const auto* q = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(after.get()));
      const int stride = cairo_image_surface_get_stride(before.get()) / 4;
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          if (p[y * stride + x] == q[y * stride + x]) continue;
          ++changed;
          outside += x < b.x || x >= b.x + b.width || y < b.y || y >= b.y + b.height;
        }
      before = std::move(after);
    }
    EXPECT_GT(changed, 0) << c.width << "x" << c.height;
    EXPECT_EQ(outside, 0) << c.width << "x" << c.height << " at " << c.scale;
    // And it is no taller than the bars reach, and their edge.
    EXPECT_LT(b.height, c.height) << c.width << "x" << c.height;
  }
}

TEST_F(Painter, BarsHiddenAtOneThousandthOpacity) {
  view_.bars_alpha = 0.001;
  EXPECT_EQ(pixel(paint(170, 30), 154, 15).r, 0);
  view_.bars_alpha = 0.5;
  EXPECT_NEAR(pixel(paint(170, 30), 154, 15).r, 102, 1);  // 0.8 * 0.5
}

// With two players or more, one mark each under the expanded cover, the
// shown one bright; up to eight, the shown one always among them.
TEST_F(Painter, PlayerMarksUnderTheCover) {
  const struct {
    int count, index;
    int marks;   // drawn
    int bright;  // which one of them is bright; -1 none
  } cases[] = {{0, -1, 0, -1}, {1, 0, 0, -1}, {2, 0, 2, 0}, {3, 1, 3, 1},
               {3, 2, 3, 2},   {12, 0, 8, 0}, {12, 11, 8, 7}, {3, -1, 3, -1}};
  for (const auto& c : cases) {
    view_.player_count = c.count;
    view_.player_index = c.index;
    cairo_surface_t* s = paint(510, 90);
    const notch_layout& l = view_.layout;
    // Each possible mark's centre; what is there: bright, dim or nothing.
    std::vector<int> levels;
    for (int n = 0; n < max_marks; ++n) {
      const double left = l.marks_cx - 0.5 * mark_pitch * (c.marks - 1);
      const int x = static_cast<int>(std::floor(left + mark_pitch * n));
      const int y = static_cast<int>(std::floor(l.marks_y));
      levels.push_back(n < c.marks ? pixel(s, x, y).r : -1);
    }
    for (int n = 0; n < c.marks; ++n) {
      if (n == c.bright) {
        EXPECT_GT(levels[n], 180) << c.count << "/" << c.index << " mark " << n;
      } else {
        EXPECT_GT(levels[n], 40) << c.count << "/" << c.index << " mark " << n;
        EXPECT_LT(levels[n], 140) << c.count << "/" << c.index << " mark " << n;
      }
    }
    if (c.marks == 0) {
      // Nothing under the cover but the black notch.
      for (int x = 20; x < 110; ++x) {
        EXPECT_LT(pixel(s, x, static_cast<int>(l.marks_y)).r, 10) << c.count << " at " << x;
      }
    }
  }
  // Collapsed: never.
  view_.player_count = 3;
  view_.player_index = 0;
  cairo_surface_t* small = paint(170, 30);
  int lit = 0;
  for (int y = 26; y < 30; ++y)
    for (int x = 0; x < 60; ++x) lit += pixel(small, x, y).r > 40;
  EXPECT_EQ(lit, 0);
}

TEST_F(Painter, WithoutArtworkOrShapeTheRestIsDrawn) {
  view_.cover = cover_ref();
  g_object_unref(view_.icons.shape);
  view_.icons.shape = nullptr;
  cairo_surface_t* s = paint(170, 30);
  EXPECT_EQ(pixel(s, 26, 15).a, 0);
  EXPECT_EQ(pixel(s, 85, 2).a, 0);
  EXPECT_NEAR(pixel(s, 154, 15).r, 204, 1);
}

TEST_F(Painter, LongTitleIsShortenedAndCentredByItsShortenedWidth) {
  set_media(std::string(200, 'W').c_str(), "a", "Paused", 0, 0);
  cairo_surface_t* s = paint(510, 90);
  auto [left, right] = title_ink(s, 100, 480);  // clear of the thumbnail and the gear
  EXPECT_LE(right - left, 240);
  EXPECT_GE(right - left, 200);
  EXPECT_NEAR((left + right) / 2.0, 255, 3);
}
// At a fractional scale the text is set in device pixels, as GTK sets it:
// the title's ink is as wide as the same line laid out at the font's size
// times the scale on an unscaled surface, not the notch-pixel layout's
// advances rounded to whole notch pixels and stretched. Under a whole
// window scale, in that scale's pixels (at the rest of the scale), drawn
// scaled.
TEST_F(Painter, TextIsSetInDevicePixelsAtFractionalScales) {
  struct {
    double scale;
    int window_scale;
  } scales[] = {{1.25, 1}, {1.5, 1}, {2.5, 1}, {2, 2}, {2.5, 2}};
  for (const char* title : {"Typewriter", "Te st", "Northern Lights Over the Harbour"}) {
    for (const auto [scale, window_scale] : scales) {
      set_media(title, "", "Stopped", 0, 0);
      view_.text.window_scale = window_scale;
      const int w = static_cast<int>(std::lround(510 * scale));
      const int h = static_cast<int>(std::lround(90 * scale));
      surface_ptr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
      set_view_size(view_, w, h, scale);
      view_.expanded = true;
      view_.bars_alpha = 0;
      view_.cover = cover_ref();
      {
        cairo_ptr cr = notch_context(image.get(), view_);
        paint_notch(cr.get(), view_, memo_);
      }
      cairo_surface_flush(image.get());
      // The title's ink: bright pixels in its rows, right of the cover.
      int left = w, right = -1;
      const int x0 = static_cast<int>(100 * scale), y0 = static_cast<int>(8 * scale);
      const int y1 = static_cast<int>(21 * scale);
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x < w - static_cast<int>(40 * scale); ++x)
          if (pixel(image.get(), x, y).r > 100) {
            left = std::min(left, x);
            right = std::max(right, x);
          }
      ASSERT_LT(left, right) << title << " at " << scale;
      // The same line on its own, in device pixels.
      surface_ptr plain(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
      cairo_ptr cr(cairo_create(plain.get()));
      const double unit = window_scale;  // every scale here reaches its window scale
      gobject_ptr<PangoLayout> layout(
          make_line_layout(cr.get(), title_font, title_pixels * scale / unit));
      pango_layout_set_text(layout.get(), title, -1);
      PangoRectangle ink{}, logical{};
      pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
      EXPECT_NEAR(right - left + 1, ink.width * unit, unit)
          << title << " at " << scale << " in windows of " << window_scale;
    }
  }
}

// With the desktop's antialiasing off, the text has no grey edges.
TEST_F(Painter, AntialiasingOffDrawsHardEdges) {
  set_media("Northern Lights", "", "Stopped", 0, 0);
  view_.bars_alpha = 0;
  auto greys = [&] {
    cairo_surface_t* s = paint(510, 90);
    int n = 0;
    for (int y = 8; y <= 21; ++y)
      for (int x = 150; x < 360; ++x) {
        const int r = pixel(s, x, y).r;
        n += r > 10 && r < 230;
      }
    return n;
  };
  const int smooth = greys();
  view_.text.antialias = CAIRO_ANTIALIAS_NONE;
  const int hard = greys();
  EXPECT_GT(smooth, 20);
  // 0.95 white over black leaves 242 at most; nothing between.
  EXPECT_EQ(hard, 0);
}

// The toy-API drawing that Latin lines had before Pango, as reference: the
// old per-character fitting, centred on the advance width.
void toy_line(cairo_t* cr, cairo_font_weight_t weight, double size, const std::string& text,
              int max_width, double cx, double baseline) {
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, weight);
  cairo_set_font_size(cr, size);
  auto advance = [cr](const std::string& t) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, t.c_str(), &e);
    return e.x_advance;
  };
  std::string shown = text;
  if (advance(text + "...") > max_width) {
    do {
      size_t cut = shown.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown.resize(cut);
    } while (!shown.empty() && advance(shown + "...") > max_width);
    shown += "...";
  }
  cairo_move_to(cr, cx - 0.5 * advance(shown), baseline);
  cairo_show_text(cr, shown.c_str());
}

// Latin titles and artists come out of Pango pixel for pixel as they did
// out of the toy API.
TEST_F(Painter, LatinLinesKeepTheirPixels) {
  const std::pair<const char*, const char*> lines[] = {
      {"A title", "An artist"},
      {"Northern Lights Over the Harbour", "The Quiet Tides"},
      {"An Unreasonably Long Title For A Song That Has To Be Shortened To Fit",
       "A Band Whose Name Is Also Far Too Long For The Line It Is Given"},
      {"Office affairs: fluffy waffles in the fjord", "AVAT WAVE Type Tokyo Yellow"},
      {"Ça déjà été l'été à Besançon — Œuvres, vol. 2", "Ñandú & Øresund (Remastered 2011)"},
      {"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW",
       "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"},
      {"x", "y"},
  };
  for (const auto& [title, artist] : lines) {
    for (int h : {90, 60, 31}) {
      const int w = 3 * h + 240;
      set_media(title, artist, "Stopped", 0, 0);
      surface_ptr got(cairo_surface_reference(paint(w, h)));
      set_media("", "", "Stopped", 0, 0);
      surface_ptr want(cairo_surface_reference(paint(w, h)));
      {
        cairo_ptr cr(cairo_create(want.get()));
        const notch_layout l = compute_notch_layout(w, h);
        cairo_set_source_rgba(cr.get(), 0.95, 0.95, 0.95, 1);
        toy_line(cr.get(), CAIRO_FONT_WEIGHT_BOLD, 11, title, 240, l.cx, l.title_y);
        cairo_set_source_rgba(cr.get(), 0.75, 0.75, 0.75, 1);
        toy_line(cr.get(), CAIRO_FONT_WEIGHT_NORMAL, 9, artist, 220, l.cx, l.artist_y);
      }
      int differing = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          rgba a = pixel(got.get(), x, y), b = pixel(want.get(), x, y);
          differing += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
        }
      }
      EXPECT_EQ(differing, 0) << title << " at " << w << "x" << h;
    }
  }
}
}  // namespace
