#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/handles.h"
#include "paint/paint.h"

namespace {
class TextFitting : public testing::Test {
 protected:
  void SetUp() override {
    surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10));
    cr_.reset(cairo_create(surface_.get()));
    cairo_select_font_face(cr_.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr_.get(), 11);
  }
  double width(const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr_.get(), s.c_str(), &e);
    return e.x_advance;
  }
  std::string fit(const std::string& s, int w) { return ellipsize_to_width(cr_.get(), s, w); }
  surface_ptr surface_;
  cairo_ptr cr_;
};

TEST_F(TextFitting, EmptyStaysEmpty) { EXPECT_EQ(fit("", 100), ""); }

TEST_F(TextFitting, FitsWithTheEllipsisComesBackUnchanged) {
  const std::string text = "Hello";
  int exact = static_cast<int>(std::ceil(width(text + "...")));
  EXPECT_EQ(fit(text, exact), text);
  EXPECT_EQ(fit(text, 1000), text);
}

TEST_F(TextFitting, FitsAloneButNotWithTheEllipsisIsShortened) {
  const std::string text = "Hello world";
  int alone = static_cast<int>(std::ceil(width(text)));
  ASSERT_GT(width(text + "..."), alone);
  std::string got = fit(text, alone);
  EXPECT_LT(got.size(), text.size() + 3);
  EXPECT_EQ(got.substr(got.size() - 3), "...");
  EXPECT_LE(width(got), alone);
  // The longest prefix that fits: one more character would not.
  std::string prefix = got.substr(0, got.size() - 3);
  EXPECT_GT(width(text.substr(0, prefix.size() + 1) + "..."), alone);
}

TEST_F(TextFitting, TooNarrowForTheEllipsisGivesTheEllipsis) {
  for (int w : {5, 0, -3}) EXPECT_EQ(fit("Anything at all", w), "...") << w;
}

TEST_F(TextFitting, CutsWholeMultiByteCharacters) {
  const std::string text = "Ééééééééééééééééééé — ça marche ✓ 音楽";
  for (int w = 10; w < 200; w += 7) {
    std::string got = fit(text, w);
    ASSERT_TRUE(g_utf8_validate(got.c_str(), -1, nullptr)) << w;
    if (got != "...") {
      std::string prefix = got.substr(0, got.size() - 3);
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << w;
    }
  }
  // A cut right after a 3-byte character keeps it whole.
  const std::string music = "音楽音楽音楽音楽音楽音楽";
  std::string got = fit(music, static_cast<int>(width("音楽音...")));
  EXPECT_EQ(got, "音楽音...");
}

// The search as it first stood: drop one character at a time from the end
// until the rest fits with "...". Slow, but the plain reading of the rule.
std::string linear_ellipsize(cairo_t* cr, const std::string& text, int max_width) {
  auto w = [cr](const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
  };
  if (text.empty()) return {};
  if (w(text + "...") <= max_width) return text;
  std::string copy = text;
  for (;;) {
    if (copy.empty()) return "...";
    size_t cut = copy.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(copy[cut]) & 0xC0) == 0x80) --cut;
    copy.resize(cut);
    if (w(copy + "...") <= max_width) return copy + "...";
  }
}

std::string repeated(const std::string& unit, size_t characters) {
  std::string out;
  size_t n = 0;
  while (n < characters) {
    for (const char* p = unit.c_str(); *p != '\0' && n < characters; p = g_utf8_next_char(p), ++n)
      out.append(p, g_utf8_next_char(p) - p);
  }
  return out;
}

struct font_case {
  const char* name;
  cairo_font_weight_t weight;
  double size;
};

class SearchMatchesLinear : public testing::TestWithParam<font_case> {};

TEST_P(SearchMatchesLinear, OverScriptsLengthsAndWidths) {
  surface_ptr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10));
  cairo_ptr cr(cairo_create(surface.get()));
  cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, GetParam().weight);
  cairo_set_font_size(cr.get(), GetParam().size);
  auto width = [&](const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr.get(), s.c_str(), &e);
    return e.x_advance;
  };
  struct text_case {
    const char* name;
    std::string text;
    bool long_text;  // the linear search is slow here: the two widths only
  };
  const text_case texts[] = {
      {"ascii", "An Unreasonably Long Title For A Song That Has To Be Shortened To Fit", false},
      {"short", "Hi", false},
      {"accented", "Ça déjà été l'été à Besançon — Œuvres complètes, volume deux ñ ø å ß", false},
      {"cjk", "夜に駆ける 群青 アイドル 怪物 ハルジオン 三原色 もう少しだけ たぶん 祝福", false},
      {"emoji_zwj",
       "👩‍👩‍👧‍👦 Family 🏳️‍🌈 Pride 👨🏽‍💻 Coder 🧑‍🚀 Space ❤️‍🔥 Fire "
       "🇫🇷🇯🇵 "
       "Flags",
       false},
      {"combining",
       repeated("e\u0301a\u0308o\u0308 Z\u0335\u0321a\u0336l\u0337g\u0334o\u0338 ", 90), false},
      {"rtl", "أغنية طويلة جداً عن الحب والحياة والبحر — שיר ארוך מאוד על אהבה וים", false},
      {"long_10000", repeated("Ünïcödé title, part of a very long list ", 10000), true},
      {"cjk_3000", repeated("音楽の時間です夜明けの歌", 3000), true},
  };
  for (const text_case& t : texts) {
    std::vector<int> widths = {240, 220};
    if (!t.long_text) {
      widths.insert(widths.end(), {0, -5, 1, 15});
      // One pixel either side of the width of every cut the texts allow.
      for (int w : {240, 220}) {
        std::string cut = linear_ellipsize(cr.get(), t.text, w);
        int exact = static_cast<int>(std::ceil(width(cut)));
        widths.insert(widths.end(), {exact - 1, exact, exact + 1});
      }
    }
    for (int w : widths) {
      std::string got = ellipsize_to_width(cr.get(), t.text, w);
      EXPECT_EQ(got, linear_ellipsize(cr.get(), t.text, w)) << t.name << " at " << w;
      EXPECT_TRUE(g_utf8_validate(got.c_str(), -1, nullptr)) << t.name << " at " << w;
    }
  }
  EXPECT_EQ(cairo_status(cr.get()), CAIRO_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(PainterFonts, SearchMatchesLinear,
                         testing::Values(font_case{"title", CAIRO_FONT_WEIGHT_BOLD, 11},
                                         font_case{"artist", CAIRO_FONT_WEIGHT_NORMAL, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

RsvgHandle* svg(const std::string& text) {
  error_slot error;
  return rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(text.data()), text.size(),
                                   error.out());
}

TEST(IconMask, SizeByFourteenWhateverTheIconsBox) {
  gobject_ptr<RsvgHandle> square(
      svg("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
          "<rect width='10' height='10'/></svg>"));
  ASSERT_TRUE(square);
  struct mask_case {
    double size;
    int width;
  };
  for (const mask_case& c : {mask_case{28, 28}, mask_case{14, 14}, mask_case{10.7, 10}}) {
    surface_ptr mask(make_icon_mask(square.get(), c.size));
    ASSERT_TRUE(mask) << c.size;
    EXPECT_EQ(cairo_image_surface_get_width(mask.get()), c.width);
    EXPECT_EQ(cairo_image_surface_get_height(mask.get()), 14);
    EXPECT_EQ(cairo_image_surface_get_format(mask.get()), CAIRO_FORMAT_A8);
    // A full square stretched over the mask covers it all.
    cairo_surface_flush(mask.get());
    const unsigned char* data = cairo_image_surface_get_data(mask.get());
    int stride = cairo_image_surface_get_stride(mask.get());
    EXPECT_EQ(data[0], 255);
    EXPECT_EQ(data[13 * stride + c.width - 1], 255);
  }
  EXPECT_EQ(make_icon_mask(square.get(), 0), nullptr);
  EXPECT_EQ(make_icon_mask(square.get(), -4), nullptr);
}

TEST(IconMask, NoIntrinsicSizeUsesTwentyFourSquare) {
  // Only the top left 12 x 12 of a 24 x 24 box is covered.
  gobject_ptr<RsvgHandle> unsized(
      svg("<svg xmlns='http://www.w3.org/2000/svg'><rect width='12' height='12'/></svg>"));
  ASSERT_TRUE(unsized);
  surface_ptr mask(make_icon_mask(unsized.get(), 28));
  ASSERT_TRUE(mask);
  cairo_surface_flush(mask.get());
  const unsigned char* data = cairo_image_surface_get_data(mask.get());
  int stride = cairo_image_surface_get_stride(mask.get());
  EXPECT_EQ(data[3 * stride + 5], 255);  // inside 14 x 7
  EXPECT_EQ(data[10 * stride + 5], 0);   // below it
  EXPECT_EQ(data[3 * stride + 20], 0);   // right of it
}

TEST(PaintIcon, DrawsOpaqueWhiteAndKeepsTheSource) {
  gobject_ptr<RsvgHandle> red(
      svg("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'>"
          "<rect width='4' height='4' fill='red'/></svg>"));
  surface_ptr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20));
  cairo_ptr cr(cairo_create(target.get()));
  cairo_set_source_rgb(cr.get(), 0, 0, 1);
  paint_icon(cr.get(), red.get(), 5, 3, 14);
  paint_icon(cr.get(), red.get(), 25, 3, 0);  // nothing
  cairo_surface_flush(target.get());
  auto word = [&](int x, int y) {
    uint32_t w;
    std::memcpy(&w,
                cairo_image_surface_get_data(target.get()) +
                    y * cairo_image_surface_get_stride(target.get()) + 4 * x,
                4);
    return w;
  };
  EXPECT_EQ(word(5, 3), 0xFFFFFFFFu);
  EXPECT_EQ(word(18, 16), 0xFFFFFFFFu);
  EXPECT_EQ(word(4, 3), 0u);
  EXPECT_EQ(word(5, 17), 0u);
  EXPECT_EQ(word(30, 8), 0u);
  double r, g, b, a;
  cairo_pattern_get_rgba(cairo_get_source(cr.get()), &r, &g, &b, &a);
  EXPECT_EQ(b, 1.0);  // the caller's source is back
}
}  // namespace
