/*
 * Checks how the paint code shortens text to a pixel width and how it turns SVG icons into masks
 * and white drawings. Text is measured and cut through a line_bed, which ties one Pango layout to
 * a small throwaway surface and font. Expected cuts come from two slow reference searches, one
 * dropping grapheme clusters measured by Pango, the other dropping characters measured by cairo's
 * toy text. The script tests look at glyph coverage, reading direction and cluster boundaries. The
 * icon tests parse inline SVGs and read the resulting pixels after a flush.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "core/handles.h"
#include "paint/paint.h"

namespace {
// A context on a small image surface, as the painter's lines use one.
struct line_bed {
  // The surface can stay at 10 x 10 because the tests only measure and lay out text on it; nothing
  // is drawn through this context.
  explicit line_bed(const char* font = title_font, double pixels = title_pixels)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10)),
        cr(cairo_create(surface.get())),
        layout(make_line_layout(cr.get(), font, pixels)) {}
  double width(const std::string& s) { return logical_width(layout.get(), s); }
  std::string fit(const std::string& s, int w) { return ellipsize_to_width(layout.get(), s, w); }
  // The order of these three fields matters: members are initialised in declaration order, and cr
  // is built from surface, then layout from cr. Destruction runs the other way round.
  surface_ptr surface;
  cairo_ptr cr;
  gobject_ptr<PangoLayout> layout;
};

class TextFitting : public testing::Test {
 protected:
  double width(const std::string& s) { return bed_.width(s); }
  std::string fit(const std::string& s, int w) { return bed_.fit(s, w); }
  line_bed bed_;
};

TEST_F(TextFitting, EmptyStaysEmpty) { EXPECT_EQ(fit("", 100), ""); }

TEST_F(TextFitting, FitsWithTheEllipsisComesBackUnchanged) {
  const std::string text = "Hello";
  // Limits are whole pixels while widths are fractional, so the width is rounded up. Rounding 31.4
  // down to 31 would make the text too wide for its own limit and force a cut.
  int exact = static_cast<int>(std::ceil(width(text + "...")));
  EXPECT_EQ(fit(text, exact), text);
  EXPECT_EQ(fit(text, 1000), text);
}

// The limit lies between the width of the text alone and its width with "...". Room for the dots
// is demanded even when the bare text would fit, so the text must still be cut.
TEST_F(TextFitting, FitsAloneButNotWithTheEllipsisIsShortened) {
  const std::string text = "Hello world";
  int alone = static_cast<int>(std::ceil(width(text)));
  ASSERT_GT(width(text + "..."), alone);
  std::string got = fit(text, alone);
  // Being shorter than the text plus three dots proves that at least one character was dropped
  // before the dots were added.
  EXPECT_LT(got.size(), text.size() + 3);
  EXPECT_EQ(got.substr(got.size() - 3), "...");
  EXPECT_LE(width(got), alone);
  // The longest prefix that fits: one more character would not.
  std::string prefix = got.substr(0, got.size() - 3);
  // The text is ASCII, so one more byte is one more character. If the result were "Hello wo...",
  // the prefix would have 8 bytes and "Hello wor..." would have to be too wide.
  EXPECT_GT(width(text.substr(0, prefix.size() + 1) + "..."), alone);
}

TEST_F(TextFitting, TooNarrowForTheEllipsisGivesTheEllipsis) {
  // The dots are the smallest answer for a non-empty text, so here the result may be wider than
  // the limit, even for a zero or negative one.
  for (int w : {5, 0, -3}) EXPECT_EQ(fit("Anything at all", w), "...") << w;
}

TEST_F(TextFitting, CutsWholeMultiByteCharacters) {
  const std::string text = "Ééééééééééééééééééé — ça marche ✓ 音楽";
  for (int w = 10; w < 200; w += 7) {
    std::string got = fit(text, w);
    ASSERT_TRUE(g_utf8_validate(got.c_str(), -1, nullptr)) << w;
    if (got != "...") {
      // Should the whole text come back without dots, removing its last three bytes still leaves a
      // prefix of it, so the comparison holds in that case too.
      std::string prefix = got.substr(0, got.size() - 3);
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << w;
    }
  }
  // A cut right after a 3-byte character keeps it whole.
  const std::string music = "音楽音楽音楽音楽音楽音楽";
  std::string got = fit(music, static_cast<int>(width("音楽音...")));
  EXPECT_EQ(got, "音楽音...");
}

// Byte offsets of the grapheme-cluster boundaries of a whole text, the end
// included, as Pango finds them.
std::vector<size_t> cluster_boundaries(const std::string& text) {
  const long characters = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  // Pango describes the positions between characters, including the one after the last, so it
  // needs one entry more than there are characters.
  std::vector<PangoLogAttr> attrs(characters + 1);
  pango_get_log_attrs(text.c_str(), static_cast<int>(text.size()), -1, pango_language_get_default(),
                      attrs.data(), static_cast<int>(attrs.size()));
  std::vector<size_t> out;
  const char* p = text.c_str();
  for (long i = 1; i <= characters; ++i) {
    p = g_utf8_next_char(p);
    if (attrs[i].is_cursor_position) out.push_back(static_cast<size_t>(p - text.c_str()));
  }
  return out;
}

// The rule read plainly: drop one cluster at a time from the end until the
// rest fits with "...". Slow, but obviously right.
std::string linear_cluster_ellipsize(line_bed& bed, const std::string& text, int max_width) {
  if (text.empty()) return {};
  if (bed.width(text + "...") <= max_width) return text;
  std::vector<size_t> ends = cluster_boundaries(text);
  // The last entry of ends is the whole text, which was already found too wide with the dots, so
  // the search starts one cluster shorter. With three clusters it tries ends[1], then ends[0], and
  // then falls through to the bare dots.
  for (size_t n = ends.size() - 1; n > 0; --n) {
    std::string prefix = text.substr(0, ends[n - 1]);
    if (bed.width(prefix + "...") <= max_width) return prefix + "...";
  }
  return "...";
}

// The search as it first stood, with cairo's toy text: drop one character
// at a time. Latin titles must come out of the new search the same.
std::string toy_linear_ellipsize(cairo_t* cr, const std::string& text, int max_width) {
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
    // Steps back over UTF-8 continuation bytes to the lead byte, so that a whole character goes.
    // For a final "é", stored as C3 A9, cut moves from A9 to C3 and both bytes are removed.
    size_t cut = copy.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(copy[cut]) & 0xC0) == 0x80) --cut;
    copy.resize(cut);
    if (w(copy + "...") <= max_width) return copy + "...";
  }
}

// Cycles through unit until the given number of code points, not bytes, is reached, stopping
// partway through if need be: "abc" with 5 gives "abcab". The unit must not be empty, or the count
// would never grow. The end may fall inside a cluster.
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
  const char* font;
  double pixels;
  // Used only to select the matching face for the toy-text reference; Pango gets its font from the
  // font field.
  cairo_font_weight_t toy_weight;
};

class SearchMatchesLinear : public testing::TestWithParam<font_case> {};

TEST_P(SearchMatchesLinear, OverScriptsLengthsAndWidths) {
  line_bed bed(GetParam().font, GetParam().pixels);
  // The toy font is set on the same context the layout was made from, so both measurements work
  // against the same surface.
  cairo_t* toy = bed.cr.get();
  cairo_select_font_face(toy, "Sans", CAIRO_FONT_SLANT_NORMAL, GetParam().toy_weight);
  cairo_set_font_size(toy, GetParam().pixels);
  struct text_case {
    const char* name;
    std::string text;
    bool latin;      // also against the old per-character toy search
    bool long_text;  // the linear searches are slow here: the two widths only
  };
  const text_case texts[] = {
      {"ascii", "An Unreasonably Long Title For A Song That Has To Be Shortened To Fit", true,
       false},
      {"short", "Hi", true, false},
      {"accented", "Ça déjà été l'été à Besançon — Œuvres complètes, volume deux ñ ø å ß", true,
       false},
      {"ligature_pairs", "Office affairs of the fjord: fluffy waffles, AVAT WAVE Type Tokyo", true,
       false},
      {"cjk", "夜に駆ける 群青 アイドル 怪物 ハルジオン 三原色 もう少しだけ たぶん 祝福", false,
       false},
      {"emoji_zwj",
       "👩‍👩‍👧‍👦 Family 🏳️‍🌈 Pride 👨🏽‍💻 Coder 🧑‍🚀 Space ❤️‍🔥 "
       "Fire "
       "🇫🇷🇯🇵 "
       "Flags",
       false, false},
      {"combining",
       repeated("e\u0301a\u0308o\u0308 Z\u0335\u0321a\u0336l\u0337g\u0334o\u0338 ", 90), false,
       false},
      {"rtl", "أغنية طويلة جداً عن الحب والحياة والبحر — שיר ארוך מאוד על אהבה וים", false, false},
      {"long_10000", repeated("Ünïcödé title, part of a very long list ", 10000), true, true},
      {"cjk_3000", repeated("音楽の時間です夜明けの歌", 3000), false, true},
  };
  for (const text_case& t : texts) {
    std::vector<int> widths = {240, 220};
    if (!t.long_text) {
      // Limits at or near zero exercise the path where little or nothing besides the dots can be
      // kept.
      widths.insert(widths.end(), {0, -5, 1, 15});
      // One pixel either side of the width of every cut the texts allow.
      for (int w : {240, 220}) {
        std::string cut = linear_cluster_ellipsize(bed, t.text, w);
        // If the cut is 237.3 wide, exact is 238 and the limits tried are 237, 238 and 239, so the
        // cut fails at the first and fits from the second. A text that fits whole, such as "Hi",
        // is probed at its own width, where the dots no longer fit.
        int exact = static_cast<int>(std::ceil(bed.width(cut)));
        widths.insert(widths.end(), {exact - 1, exact, exact + 1});
      }
    }
    for (int w : widths) {
      std::string got = bed.fit(t.text, w);
      EXPECT_TRUE(g_utf8_validate(got.c_str(), -1, nullptr)) << t.name << " at " << w;
      // Cutting by character and by cluster agree only where each character is its own cluster, so
      // the toy search is consulted just for the entries marked latin.
      if (t.latin) {
        EXPECT_EQ(got, toy_linear_ellipsize(toy, t.text, w)) << t.name << " at " << w;
      }
      // The long Latin text is still compared with the toy search above, while the long CJK one is
      // checked only for valid UTF-8.
      if (!t.long_text) {
        EXPECT_EQ(got, linear_cluster_ellipsize(bed, t.text, w)) << t.name << " at " << w;
      }
    }
  }
  // A cairo context keeps its first error and ignores later calls, so one check at the end covers
  // all the toy measurements; after an error they would prove nothing.
  EXPECT_EQ(cairo_status(toy), CAIRO_STATUS_SUCCESS);
}

// The last argument supplies the test name suffix, "title" or "artist", in place of a bare index.
// GoogleTest needs these to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    PainterFonts, SearchMatchesLinear,
    testing::Values(font_case{"title", title_font, title_pixels, CAIRO_FONT_WEIGHT_BOLD},
                    font_case{"artist", artist_font, artist_pixels, CAIRO_FONT_WEIGHT_NORMAL}),
    [](const auto& info) { return std::string(info.param.name); });

// Titles in the world's scripts: every glyph found in some installed font,
// and each line read in its own direction.
TEST(Scripts, EveryCaseDrawsWithoutUnknownGlyphsInItsDirection) {
  struct script_case {
    const char* name;
    const char* text;
    bool right_to_left;
  };
  const script_case cases[] = {
      {"japanese", "夜に駆ける", false},
      {"korean", "봄날 방탄소년단", false},
      {"arabic", "أغنية عن الحب", true},
      {"hebrew", "שיר על אהבה", true},
      {"hindi", "तुम ही हो क्षत्रिय", false},
      {"thai", "เพลงรักของฉัน", false},
      {"emoji_zwj_family", "👩‍👩‍👧‍👦 Family", false},
      {"flags", "🇫🇷🇯🇵🇧🇷 Flags", false},
      {"skin_tones", "👋🏻👋🏿 Hello 👍🏽", false},
      {"vietnamese_decomposed", "Ba\u0300i ha\u0301t cu\u0309a tô\u0302i", false},
      {"arabic_with_latin", "حبيبي (Remix) 2024", true},
  };
  for (const script_case& c : cases) {
    // The empty braces zero the toy weight, which is not read here because this test uses Pango
    // alone.
    for (const font_case& f : {font_case{"title", title_font, title_pixels, {}},
                               font_case{"artist", artist_font, artist_pixels, {}}}) {
      line_bed bed(f.font, f.pixels);
      pango_layout_set_text(bed.layout.get(), c.text, -1);
      // The result depends on the fonts installed on the machine: a script that none of them
      // covers makes this count non-zero.
      EXPECT_EQ(pango_layout_get_unknown_glyphs_count(bed.layout.get()), 0)
          << c.name << " " << f.name;
      PangoRectangle logical{};
      pango_layout_get_extents(bed.layout.get(), nullptr, &logical);
      PangoRectangle first{};
      // For a right-to-left character Pango gives x as the right edge and a negative width, so
      // adding half the width finds the middle either way: 900 and -100 give 850. Both rectangles
      // are in Pango units and can be compared without scaling.
      pango_layout_index_to_pos(bed.layout.get(), 0, &first);
      // index_to_pos gives the first character's box; its middle tells the side.
      const int middle = first.x + first.width / 2;
      // The mixed Arabic and Latin case belongs to the right-to-left side because the first
      // strongly directional character sets the direction of the line.
      if (c.right_to_left) {
        EXPECT_GT(middle, logical.width / 2) << c.name << " " << f.name;
      } else {
        EXPECT_LT(middle, logical.width / 2) << c.name << " " << f.name;
      }
    }
  }
}

// Long titles in scripts whose clusters span several code points are cut
// between clusters only, and the cut fits.
TEST(Scripts, LongTitlesAreCutBetweenClusters) {
  struct long_case {
    const char* name;
    std::string text;
  };
  const long_case cases[] = {
      {"japanese", repeated("夜に駆ける群青アイドル怪物", 200)},
      {"emoji",
       repeated(
           "👩‍👩‍👧‍👦🏳️‍🌈👨🏽‍💻🇫🇷🇯🇵❤️‍🔥",
           400)},
      {"hindi", repeated("क्षत्रिय स्त्री द्वार श्री ", 300)},
  };
  for (const long_case& c : cases) {
    for (int w : {240, 220, 101, 37}) {
      line_bed bed;
      std::string got = bed.fit(c.text, w);
      ASSERT_TRUE(g_utf8_validate(got.c_str(), -1, nullptr)) << c.name << " at " << w;
      // Stops the test here because the substr and the subtraction below need at least three
      // bytes. Asking for more than three also demands that some text survives before the dots,
      // even at 37 pixels.
      ASSERT_GT(got.size(), 3u) << c.name << " at " << w;
      EXPECT_EQ(got.substr(got.size() - 3), "...") << c.name << " at " << w;
      EXPECT_LE(bed.width(got), w) << c.name << " at " << w;
      const size_t cut = got.size() - 3;
      EXPECT_EQ(c.text.compare(0, cut, got, 0, cut), 0) << c.name << " at " << w;
      std::vector<size_t> ends = cluster_boundaries(c.text);
      // The binary search relies on cluster_boundaries returning its offsets in ascending order.
      EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), cut))
          << c.name << " at " << w << ": cut inside a cluster at byte " << cut;
    }
  }
}

// Returns a new reference that the caller must release, hence the gobject_ptr around each call, or
// null if the text does not parse, which the callers assert against.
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
  // The width is the size with its fraction dropped, so 10.7 gives 10 and not 11, while the height
  // stays at 14 whatever the size.
  for (const mask_case& c : {mask_case{28, 28}, mask_case{14, 14}, mask_case{10.7, 10}}) {
    surface_ptr mask(make_icon_mask(square.get(), c.size));
    ASSERT_TRUE(mask) << c.size;
    EXPECT_EQ(cairo_image_surface_get_width(mask.get()), c.width);
    EXPECT_EQ(cairo_image_surface_get_height(mask.get()), 14);
    EXPECT_EQ(cairo_image_surface_get_format(mask.get()), CAIRO_FORMAT_A8);
    // A full square stretched over the mask covers it all.
    cairo_surface_flush(mask.get());
    const unsigned char* data = cairo_image_surface_get_data(mask.get());
    // Rows can be padded, so stepping down a row must use the stride and not the width. The two
    // pixels read are opposite corners, which shows that the square was stretched separately in
    // each direction.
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
  // A 24 x 24 box stretched to 28 x 14 turns the 12 x 12 rectangle into 14 x 7, which is what the
  // three pixels below probe.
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
  // Covers columns 5 to 18 and rows 3 to 16, so the checks below take its first and last pixels
  // and then one just to the left and one just beneath.
  paint_icon(cr.get(), red.get(), 5, 3, 14);
  // Pixel (30, 8), checked below, would lie inside this icon if a size of 0 were drawn at 14
  // pixels.
  paint_icon(cr.get(), red.get(), 25, 3, 0);  // nothing
  cairo_surface_flush(target.get());
  // Reads a pixel as one native-endian ARGB word with alpha in the top byte: opaque white is all
  // ones, and untouched pixels are 0 because a new image surface starts cleared.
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
