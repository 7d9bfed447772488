#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/handles.h"
#include "notch/main_state.h"
#include "core/shared_state.h"
#include "media/media.h"
#include "notch/frame.h"
#include "paint/paint.h"
#include "support/support.h"

namespace fs = std::filesystem;
using testing_support::temp_dir;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {
// A w x h picture of one colour, saved in the given format.
fs::path make_picture(const fs::path& path, int w, int h, uint32_t rgb, const char* type) {
  gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h));
  // The fill colour is RGBA, so the colour moves up one byte and gets full alpha: 0x00ff00 becomes
  // 0x00ff00ff.
  gdk_pixbuf_fill(p.get(), rgb << 8 | 0xff);
  error_slot error;
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that has to return one.
  EXPECT_TRUE(gdk_pixbuf_save(p.get(), path.c_str(), type, error.out(), nullptr));
  return path;
}

// The path must be absolute: g_filename_to_uri gives null for a relative one, and no string can be
// made from that. Spaces and the like come out percent-encoded.
std::string url_of(const fs::path& path) {
  gchar_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri.get();
}

// Reads one pixel of a 32-bit surface with alpha in the top byte. The stride is in bytes: with 72
// bytes a row, pixel (2, 1) lies at 72 + 8 = 80. A surface that cairo has drawn on must be flushed
// first.
uint32_t word(cairo_surface_t* s, int x, int y) {
  uint32_t w;
  std::memcpy(&w, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + 4 * x,
              4);
  return w;
}

class Artwork : public testing::Test {
 protected:
  void SetUp() override { art_scale = 1; }
  void TearDown() override {
    clear_artwork();
    forget_cached_covers();
  }
  // The lock covers only the reading of the pointer. The next load or clear may release the
  // surface, so tests ask again after each load before they read pixels.
  static cairo_surface_t* published() {
    std::lock_guard<std::mutex> lock(art_mutex);
    return art_surface;
  }
  temp_dir dir_;
};

// The box is 18 x 18 and half pixels round down. A picture 18 x 9 leaves 9 rows free, so y is 9 /
// 2 = 4; one of 18 x 1 leaves 17, so y is 8. Larger pictures shrink, as 36 x 36 does by 0.5.
TEST(ArtworkFit, CentresInIntegerArithmetic) {
  struct fit_case {
    int w, h;
    art_fit expected;
  };
  for (const fit_case& c : {fit_case{18, 18, {1, 18, 18, 0, 0}}, fit_case{18, 9, {1, 18, 9, 0, 4}},
                            fit_case{9, 18, {1, 9, 18, 4, 0}}, fit_case{18, 1, {1, 18, 1, 0, 8}},
                            fit_case{36, 36, {0.5, 18, 18, 0, 0}}}) {
    art_fit f = fit_artwork(c.w, c.h);
    EXPECT_DOUBLE_EQ(f.scale, c.expected.scale) << c.w << "x" << c.h;
    EXPECT_EQ(f.width, c.expected.width) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.expected.height) << c.w << "x" << c.h;
    EXPECT_EQ(f.x, c.expected.x) << c.w << "x" << c.h;
    EXPECT_EQ(f.y, c.expected.y) << c.w << "x" << c.h;
  }
}

TEST(ArtworkPixels, PremultipliedNativeWords) {
  gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 1));
  guchar* px = gdk_pixbuf_get_pixels(p.get());
  const guchar bytes[12] = {255, 0, 0, 128, 255, 255, 255, 255, 0, 0, 0, 0};
  // There is a single row, so the bytes can be copied in one go without regard to the row stride.
  std::memcpy(px, bytes, sizeof bytes);
  surface_ptr s(pixbuf_to_surface(p.get()));
  ASSERT_TRUE(s);
  // Each colour is multiplied by its alpha: red 255 at alpha 128 becomes 128, or 0x80, in both the
  // alpha and the red byte. At alpha 0 nothing of the colour remains.
  EXPECT_EQ(word(s.get(), 0, 0), 0x80800000u);
  EXPECT_EQ(word(s.get(), 1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(word(s.get(), 2, 0), 0u);
  EXPECT_EQ(premultiplied_word(10, 20, 30, 255), 0xFF0A141Eu);
  EXPECT_EQ(premultiplied_word(200, 100, 50, 0), 0u);
}

TEST_F(Artwork, SquarePictureFillsTheCanvas) {
  // A picture of one colour stays exactly that colour when scaled, so all 324 pixels can be
  // compared without tolerance.
  load_artwork(url_of(make_picture(dir_.path() / "a.png", 40, 40, 0x00ff00, "png")).c_str());
  cairo_surface_t* s = published();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(art_width, 18);
  EXPECT_EQ(art_height, 18);
  EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 18; ++x) ASSERT_EQ(word(s, x, y), 0xFF00FF00u) << x << "," << y;
}

TEST_F(Artwork, WidePictureSitsInTheMiddleRows) {
  load_artwork(url_of(make_picture(dir_.path() / "w.png", 36, 18, 0x0000ff, "png")).c_str());
  cairo_surface_t* s = published();
  ASSERT_NE(s, nullptr);
  for (int y = 0; y < 18; ++y) {
    // 36 x 18 shrinks to 18 x 9 and starts at row 4, so it fills rows 4 to 12; the rows around it
    // stay transparent.
    bool inside = y >= 4 && y <= 12;
    for (int x = 0; x < 18; ++x)
      ASSERT_EQ(word(s, x, y), inside ? 0xFF0000FFu : 0u) << x << "," << y;
  }
}

TEST_F(Artwork, TallPictureSitsInTheMiddleColumns) {
  load_artwork(url_of(make_picture(dir_.path() / "t.png", 18, 36, 0xff0000, "png")).c_str());
  cairo_surface_t* s = published();
  ASSERT_NE(s, nullptr);
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x < 18; ++x) {
      // The same case turned on its side: 18 x 36 becomes 9 x 18 and fills columns 4 to 12.
      bool inside = x >= 4 && x <= 12;
      ASSERT_EQ(word(s, x, y), inside ? 0xFFFF0000u : 0u) << x << "," << y;
    }
  }
}

TEST_F(Artwork, OpaqueJpegKeepsItsColours) {
  load_artwork(url_of(make_picture(dir_.path() / "c.jpg", 30, 30, 0xc86432, "jpeg")).c_str());
  cairo_surface_t* s = published();
  ASSERT_NE(s, nullptr);
  uint32_t w = word(s, 9, 9);
  EXPECT_EQ(w >> 24, 0xFFu);
  // JPEG changes colours slightly, so each channel may be off by 3, while the alpha has to be
  // exact.
  EXPECT_NEAR(int(w >> 16 & 0xff), 0xc8, 3);
  EXPECT_NEAR(int(w >> 8 & 0xff), 0x64, 3);
  EXPECT_NEAR(int(w & 0xff), 0x32, 3);
}

TEST_F(Artwork, PercentEncodedPathWithSpacesLoads) {
  fs::create_directories(dir_.path() / "my music");
  fs::path picture =
      make_picture(dir_.path() / "my music" / "cover art.png", 18, 18, 0xffffff, "png");
  std::string url = url_of(picture);
  // Makes sure the URL really contains an escape; otherwise the load would prove nothing about
  // decoding.
  ASSERT_NE(url.find("%20"), std::string::npos);
  load_artwork(url.c_str());
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(word(published(), 0, 0), 0xFFFFFFFFu);
}

// The cover of the last track belongs to it, not to one whose own cover
// cannot be had.
TEST_F(Artwork, UnusableUrlsShowNoCover) {
  fs::path good = make_picture(dir_.path() / "g.png", 18, 18, 0x123456, "png");
  std::string upper = url_of(good);
  // Only the scheme changes, to capitals, while the file stays a good one. The scheme of a local
  // file is thus matched with regard to case, unlike the web schemes tested further down.
  upper.replace(0, 4, "FILE");
  for (const std::string& url :
       {upper, std::string("http://example.invalid/cover.png"), url_of(dir_.path() / "missing.png"),
        url_of(fs::path(TEST_DATA_DIR) / "not-a-picture.png"), std::string("file://"),
        std::string("file:/relative"), std::string("data:image/png;base64,AAAA"),
        std::string("ftp://example.invalid/cover.png")}) {
    load_artwork(url_of(good).c_str());
    ASSERT_NE(published(), nullptr);
    load_artwork(url.c_str());
    EXPECT_EQ(published(), nullptr) << url;
    EXPECT_EQ(art_width, 0) << url;
  }
}

TEST_F(Artwork, ClearRemovesItAndIsHarmlessWhenEmpty) {
  clear_artwork();
  EXPECT_EQ(published(), nullptr);
  load_artwork(url_of(make_picture(dir_.path() / "x.png", 18, 18, 0, "png")).c_str());
  ASSERT_NE(published(), nullptr);
  clear_artwork();
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(art_width, 0);
  EXPECT_EQ(art_height, 0);
}

TEST(ArtworkSize, FortyMillionPixelsAtMost) {
  struct size_case {
    int w, h;
    bool ok;
  };
  // The limit is on the product: 6324 x 6324 is 39,992,976 and passes, and 40,000,000 x 1 is
  // exactly at the limit. 46341 x 46341 is 2,147,488,281, just over the largest 32-bit int, so a
  // product taken in int could wrap to a negative number and pass. Zero and negative sides are
  // refused.
  for (const size_case& c :
       {size_case{18, 18, true}, size_case{6324, 6324, true}, size_case{40000000, 1, true},
        size_case{40000001, 1, false}, size_case{1, 40000001, false},
        size_case{30000, 30000, false}, size_case{46341, 46341, false}, size_case{0, 18, false},
        size_case{18, -1, false}}) {
    EXPECT_EQ(artwork_size_acceptable(c.w, c.h), c.ok) << c.w << "x" << c.h;
  }
}

uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // Works bit by bit: 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise,
    // so the polynomial is mixed in only in the first case.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// PNG stores its numbers with the highest byte first: 40 becomes the bytes 00 00 00 28.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

void put_chunk(std::ofstream& out, const std::string& type, const std::string& data) {
  // The length counts the data alone, while the checksum covers the type and the data. A decoder
  // rejects the chunk if either is wrong.
  out << be32(static_cast<uint32_t>(data.size())) << type << data << be32(crc32_of(type + data));
}

// A complete, valid one-bit grey PNG of side x side pixels, all black:
// small on disk (the zeros deflate well), huge once decoded.
void write_blank_png(const fs::path& path, uint32_t side) {
  std::ofstream out(path, std::ios::binary);
  out << "\x89PNG\r\n\x1a\n";
  // The explicit length of 5 keeps the zero bytes; without it the string would end after the first
  // byte and the header would be too short.
  put_chunk(out, "IHDR", be32(side) + be32(side) + std::string("\x01\x00\x00\x00\x00", 5));
  gobject_ptr<GZlibCompressor> zlib(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9));
  // Eight pixels share a byte, rounded up: a side of 30000 gives 3750 bytes and the filter byte,
  // 3751 in all; a side of 40 gives 6.
  const std::string row((side + 7) / 8 + 1, '\0');  // filter byte, then the bits
  std::string idat;
  std::vector<char> buffer(1 << 16);
  // Runs once more than there are rows. The extra pass has no input and only tells the compressor
  // that the data has ended, so that it writes out what it still holds.
  for (uint32_t y = 0; y <= side; ++y) {
    const bool last = y == side;
    const char* in = row.data();
    size_t left = last ? 0 : row.size();
    GConverterResult r;
    // One call may take only part of the input or fill the buffer, so it is repeated until the row
    // is used up, or in the last pass until the compressor reports that it has finished.
    do {
      gsize read = 0, written = 0;
      r = g_converter_convert(G_CONVERTER(zlib.get()), in, left, buffer.data(), buffer.size(),
                              last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read,
                              &written, nullptr);
      ASSERT_NE(r, G_CONVERTER_ERROR);
      in += read;
      left -= read;
      idat.append(buffer.data(), written);
    } while (left > 0 || (last && r != G_CONVERTER_FINISHED));
  }
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", "");
}

// Streams a file through gzip, so that no copy of it is held in memory.
void gzip_file(const fs::path& from, const fs::path& to) {
  gobject_ptr<GFile> target(g_file_new_for_path(to.c_str()));
  gobject_ptr<GFileOutputStream> file(
      g_file_replace(target.get(), nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr));
  ASSERT_TRUE(file);
  gobject_ptr<GZlibCompressor> gzip(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1));
  gobject_ptr<GOutputStream> out(
      g_converter_output_stream_new(G_OUTPUT_STREAM(file.get()), G_CONVERTER(gzip.get())));
  std::ifstream in(from, std::ios::binary);
  std::vector<char> chunk(1 << 16);
  // The last read usually falls short and fails, yet gcount still tells how many bytes it got, so
  // the final part is written too.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    ASSERT_TRUE(g_output_stream_write_all(out.get(), chunk.data(), static_cast<gsize>(in.gcount()),
                                          nullptr, nullptr, nullptr));
  }
  // Closing writes the rest of the compressed data and the gzip trailer; without it the file would
  // be cut short.
  ASSERT_TRUE(g_output_stream_close(out.get(), nullptr, nullptr));
}

// On Linux this is in kilobytes. It is the highest value the whole process has reached and never
// falls, so earlier tests in the same run count towards it.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool loads_without_blocking(const std::string& url) {
  // The lambda holds its own copy of the URL, so it does not depend on the caller's string staying
  // alive.
  return testing_support::finishes_within([url] { load_artwork(url.c_str()); }, 10s);
}

TEST_F(Artwork, OnlyRegularFilesOfSensibleSizeAreDecoded) {
  fs::path good = make_picture(dir_.path() / "g.png", 18, 18, 0x123456, "png");
  load_artwork(url_of(good).c_str());
  cairo_surface_t* before = published();
  ASSERT_NE(before, nullptr);

  fs::path fifo = dir_.path() / "cover.png";
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait forever.
  // Its name ends in .png like a real cover's.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "folder.png");
  fs::path huge = dir_.path() / "huge.png";
  write_blank_png(huge, 30000);
  ASSERT_LT(fs::file_size(huge), 1000000u);
  // The peak cannot fall again, so it has to be below the limit before the loads for the check
  // after them to mean anything.
  ASSERT_LT(peak_rss_kb(), 200 * 1024);

  // Four ways to go wrong: a file that blocks, one that never ends, one that is no file, and a
  // valid picture too large to decode.
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir_.path() / "folder.png", huge}) {
    load_artwork(url_of(good).c_str());
    ASSERT_NE(published(), nullptr);
    ASSERT_TRUE(loads_without_blocking(url_of(path))) << path;
    EXPECT_EQ(published(), nullptr) << path;
  }
  // Decoding 900 million pixels would have taken gigabytes.
  EXPECT_LT(peak_rss_kb(), 200 * 1024);

  // A link to a picture is still a picture.
  fs::path link = dir_.path() / "link.png";
  fs::create_symlink(make_picture(dir_.path() / "r.png", 18, 18, 0xff0000, "png"), link);
  load_artwork(url_of(link).c_str());
  ASSERT_NE(published(), before);
  EXPECT_EQ(word(published(), 0, 0), 0xFFFF0000u);
}

// Pictures that are cheap on disk and costly to decode are refused without
// decoding; a valid picture after each still loads.
TEST_F(Artwork, CostlyToDecodeIsRefusedAndTheNextPictureLoads) {
  // The picture at the front is small and valid, so it is the length of the file that gets it
  // refused.
  fs::path sparse = make_picture(dir_.path() / "sparse.png", 64, 64, 0x336699, "png");
  // Followed by 4 GB of zeros that take no room on disk.
  ASSERT_EQ(truncate(sparse.c_str(), off_t{4} << 30), 0);
  // 27 MB of plain rectangles: parsing alone took a gigabyte.
  fs::path rectangles = dir_.path() / "rectangles.svg";
  {
    std::ofstream out(rectangles);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"1000\">\n";
    // Writes until the file has reached 27 million bytes. Adding 1 keeps each width and height
    // above zero, and std::dec undoes std::hex, which would otherwise turn the next rectangle's
    // coordinates into hexadecimal.
    for (int i = 0; out.tellp() < 27000000; ++i) {
      out << "<rect x=\"" << i % 997 << "\" y=\"" << i % 991 << "\" width=\"" << i % 199 + 1
          << "\" height=\"" << i % 197 + 1 << "\" fill=\"#" << std::hex
          << (i * 2654435761u) % 0xffffff << std::dec << "\"/>\n";
    }
    out << "</svg>\n";
  }
  // The same drawing gzip-compressed, under both names that players give it.
  fs::path svgz = dir_.path() / "rectangles.svgz";
  gzip_file(rectangles, svgz);
  fs::path gzipped_svg = dir_.path() / "rectangles-gzipped.svg";
  fs::copy_file(svgz, gzipped_svg);
  struct refused_case {
    const char* name;
    fs::path file;
  };
  const refused_case cases[] = {
      {"nested uses of a blur", fs::path(TEST_DATA_DIR) / "nested-use.svg"},
      {"plain drawing", fs::path(TEST_DATA_DIR) / "plain-drawing.svg"},
      {"27 MB of rectangles", rectangles},
      {"rectangles as .svgz", svgz},
      {"rectangles gzipped as .svg", gzipped_svg},
      {"picture followed by 4 GB", sparse},
  };
  // Each round uses a new colour and a new file name, so the check of the centre pixel fails if
  // the cover of an earlier round is still showing.
  uint32_t colour = 0x102030;
  for (const refused_case& c : cases) {
    fs::path good =
        make_picture(dir_.path() / (std::string(c.name) + ".png"), 18, 18, colour, "png");
    load_artwork(url_of(good).c_str());
    cairo_surface_t* before = published();
    ASSERT_NE(before, nullptr) << c.name;
    ASSERT_EQ(word(before, 9, 9), 0xFF000000u | colour) << c.name;
    ASSERT_TRUE(loads_without_blocking(url_of(c.file))) << c.name;
    EXPECT_EQ(published(), nullptr) << c.name;
    colour += 0x101010;
  }
  EXPECT_LT(peak_rss_kb(), 200 * 1024);
}

TEST(ArtworkType, RasterFormatsByTheirFirstBytesOnly) {
  struct type_case {
    std::string bytes;
    const char* type;  // null: refused
  };
  // The s suffix keeps the bytes after an embedded zero. As plain literals these would end at the
  // first one, so "II*\0" would be left with three bytes.
  const type_case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "jpeg"},
      {"GIF89a\x01\0"s, "gif"},
      {"GIF87a\x01\0"s, "gif"},
      {"BM6\0\0\0"s, "bmp"},
      {"II*\0\x08\0\0\0"s, "tiff"},
      {"MM\0*\0\0\0\x08"s, "tiff"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, nullptr},  // sound, not a picture
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr},
      {"<svg width=\"10\" height=\"10\"/>", nullptr},
      {"\x1f\x8b\x08\0\0\0\0\0"s, nullptr},  // gzip, whatever it holds
      {"\x89PNG\r\n", nullptr},              // cut short
      {"GIF8", nullptr},
      {"", nullptr},
  };
  for (const type_case& c : cases) {
    // The length goes along with the bytes, so the samples that are cut short can be recognised as
    // too short for their signature.
    const char* got =
        artwork_type(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    // EXPECT_STREQ takes two nulls as equal and a null as different from any text, so refused rows
    // need no branch of their own.
    EXPECT_STREQ(got, c.type) << testing::PrintToString(c.bytes);
  }
}

// A picture is loaded by what it holds, whatever its name says.
TEST_F(Artwork, EveryAcceptedFormatLoadsByContent) {
  struct format_case {
    const char* saved_as;
    const char* file_name;
  };
  uint32_t colour = 0x204060;
  for (const format_case& c : {format_case{"png", "cover.jpg"}, format_case{"jpeg", "cover.png"},
                               format_case{"bmp", "cover"}, format_case{"tiff", "cover.tif"}}) {
    fs::path path = make_picture(dir_.path() / c.file_name, 36, 36, colour, c.saved_as);
    load_artwork(url_of(path).c_str());
    ASSERT_NE(published(), nullptr) << c.saved_as;
    EXPECT_EQ(art_width, 18);
    // JPEG is lossy: each channel within a few steps.
    const uint32_t got = word(published(), 9, 9);
    // The shifts 0, 8 and 16 pick blue, green and red in turn.
    for (int shift : {0, 8, 16}) {
      EXPECT_NEAR(static_cast<int>(got >> shift & 0xff), static_cast<int>(colour >> shift & 0xff),
                  4)
          << c.saved_as;
    }
    EXPECT_EQ(got >> 24, 0xffu) << c.saved_as;
    // Takes the cover away, so that the check for a surface in the next round proves that round's
    // own load.
    clear_artwork();
    colour += 0x102030;
  }
}

// The cover's name swapped between a picture and a FIFO as fast as can be,
// while covers keep being loaded: the FIFO never holds up the tracker, and
// whatever is published is the picture.
TEST_F(Artwork, CoverSwappedForAFifoNeverBlocks) {
  const fs::path cover = dir_.path() / "cover.png";
  const fs::path picture = make_picture(dir_.path() / "picture.png", 18, 18, 0x00ff00, "png");
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    const fs::path staged_picture = dir_.path() / "staged.png";
    const fs::path staged_fifo = dir_.path() / "staged-fifo";
    for (bool use_fifo = false; swapping.load(); use_fifo = !use_fifo) {
      // Hard links renamed into place: the name flips in one step.
      const fs::path& staged = use_fifo ? staged_fifo : staged_picture;
      std::error_code ignored;
      fs::create_hard_link(use_fifo ? fifo : picture, staged, ignored);
      fs::rename(staged, cover, ignored);
    }
  });
  const std::string url = url_of(cover);
  bool all_finished = true;
  int pictures = 0;  // loads that found the picture and showed it
  for (int i = 0; i < 300 && all_finished; ++i) {
    all_finished = testing_support::finishes_within([&] { load_artwork(url.c_str()); }, 5s);
    if (all_finished && published() != nullptr) {
      EXPECT_EQ(word(published(), 9, 9), 0xFF00FF00u);
      ++pictures;
    }
  }
  swapping = false;
  swapper.join();
  ASSERT_TRUE(all_finished);
  EXPECT_GT(pictures, 0);
}

// The fixture itself shows that the picture is a real one: gdk-pixbuf reads
// its size, and a smaller picture of the same kind decodes.
TEST(BlankPng, IsAValidPicture) {
  // 40 pixels take five bytes a row, so this exercises the same writer as the huge picture at a
  // size that is cheap to decode.
  temp_dir dir;
  fs::path small = dir.path() / "small.png";
  write_blank_png(small, 40);
  int w = 0, h = 0;
  ASSERT_NE(gdk_pixbuf_get_file_info(small.c_str(), &w, &h), nullptr);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 40);
  error_slot error;
  gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new_from_file(small.c_str(), error.out()));
  EXPECT_TRUE(p) << (*error.out() ? (*error.out())->message : "");
}
}  // namespace

namespace {
// Black and white stripes, period pixels apart, on a size x size picture.
fs::path make_stripes(const fs::path& path, int size, int period) {
  gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size));
  // Rows of three-byte pixels may be padded at the end, so each row is found by its stride. Within
  // a period the first half is black: with a period of 60, columns 0 to 29 are black and 30 to 59
  // white.
  guchar* pixels = gdk_pixbuf_get_pixels(p.get());
  const int stride = gdk_pixbuf_get_rowstride(p.get());
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      std::memset(pixels + y * stride + 3 * x, x % period < period / 2 ? 0 : 255, 3);
  error_slot error;
  EXPECT_TRUE(gdk_pixbuf_save(p.get(), path.c_str(), "png", error.out(), nullptr));
  return path;
}

// The share of a drawn row's pixels that are near black or near white.
double crisp_share(cairo_surface_t* s, int x0, int x1, int y) {
  // The stripes are grey tones, so the red channel speaks for all three. Column x1 is not counted,
  // and x1 must be greater than x0, as their difference is the divisor.
  int crisp = 0;
  for (int x = x0; x < x1; ++x) {
    const int red = static_cast<int>(word(s, x, y) >> 16 & 0xff);
    crisp += red < 48 || red > 207;
  }
  return static_cast<double>(crisp) / (x1 - x0);
}

// The parameter is the display scale. Artwork already derives from testing::Test, so only the
// parameter interface is added; TestWithParam would bring in that base a second time.
class CoverDetail : public Artwork, public testing::WithParamInterface<double> {};
}  // namespace

// The cover drawn in the grown notch keeps the picture's detail: its
// stripes stay black and white as in the picture resized straight to that
// size, where a thumbnail stretched threefold turned them grey.
TEST_P(CoverDetail, SurvivesTheNotchGrowing) {
  const double scale = GetParam();
  const auto px = [scale](double notch_pixels) {
    return static_cast<int>(std::lround(notch_pixels * scale));
  };
  art_scale = scale;
  load_artwork(url_of(make_stripes(dir_.path() / "stripes.png", 600, 60)).c_str());
  {
    std::lock_guard<std::mutex> lock(art_mutex);
    ASSERT_NE(art_surface, nullptr);
    EXPECT_EQ(art_width, px(18));
    ASSERT_NE(art_large_surface, nullptr);
    EXPECT_EQ(art_large_width, large_cover_size(scale));
    EXPECT_EQ(large_cover_size(1), 62);
  }
  // The same stripes resized straight to the drawn size, as a reference.
  gobject_ptr<GdkPixbuf> picture(
      gdk_pixbuf_new_from_file((dir_.path() / "stripes.png").c_str(), nullptr));
  ASSERT_TRUE(picture);
  const int drawn = large_cover_size(scale);
  gobject_ptr<GdkPixbuf> straight(
      gdk_pixbuf_scale_simple(picture.get(), drawn, drawn, GDK_INTERP_BILINEAR));
  surface_ptr reference(pixbuf_to_surface(straight.get()));
  // Where the notch draws it: from (29, 13.95), rounded to device pixels.
  const int left = px(29), top = px(13.95);
  const double wanted = crisp_share(reference.get(), px(35) - left, px(85) - left, px(45) - top);

  surface_ptr notch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px(510), px(90)));
  paint_memo memo;
  {
    notch_view view = take_notch_view(px(510), px(90), true);
    cairo_ptr cr = notch_context(notch.get(), view);
    paint_notch(cr.get(), view, memo);
  }
  cairo_surface_flush(notch.get());
  // Inside the rounded corners: x 29..91, y 14..76 in notch pixels.
  const double got = crisp_share(notch.get(), px(35), px(85), px(45));
  EXPECT_GT(wanted, 0.7);
  EXPECT_GE(got, wanted - 0.03) << "reference " << wanted;

  // Collapsed at scale 1 the thumbnail is the 18 x 18 one, drawn 1:1.
  if (scale == 1) {
    surface_ptr small(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 170, 30));
    {
      notch_view view = take_notch_view(170, 30, false);
      cairo_ptr cr = notch_context(small.get(), view);
      paint_notch(cr.get(), view, memo);
    }
    cairo_surface_flush(small.get());
    std::lock_guard<std::mutex> lock(art_mutex);
    for (int x = 4; x < 14; ++x)
      EXPECT_EQ(word(small.get(), 17 + x, 15), word(art_surface, x, 9)) << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, CoverDetail, testing::Values(1.0, 2.0, 1.25, 1.5));

TEST_F(Artwork, ShownAgainFromMemoryNotLoadedTwice) {
  const fs::path red = make_picture(dir_.path() / "red.png", 40, 40, 0xff0000, "png");
  const fs::path blue = make_picture(dir_.path() / "blue.png", 40, 40, 0x0000ff, "png");
  load_artwork(url_of(red).c_str());
  ASSERT_NE(published(), nullptr);
  load_artwork(url_of(blue).c_str());
  fs::remove(red);  // a second load would find nothing
  load_artwork(url_of(red).c_str());
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(word(published(), 9, 9), 0xFFFF0000u);
  // At another scale it is decoded anew: then the file is needed.
  art_scale = 2;
  load_artwork(url_of(red).c_str());
  // The copy kept for scale 1 does not serve as a substitute: with the file gone, no cover is
  // shown.
  EXPECT_EQ(published(), nullptr);
}

namespace {
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream buffer is read unformatted, so bytes that happen to be white space are kept. A file
  // that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string percent_escaped(const std::string& bytes) {
  std::string out;
  // Room for the percent sign, two digits and the final zero: byte 0x89 becomes "%89". The loop
  // takes unsigned char, as a negative char would be widened to eight digits and cut off.
  char hex[4];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}
}  // namespace

// The picture with bytes after it, to one more than a data: URI may hold.
std::string padded_png(const std::string& png) {
  std::string out = png;
  out.resize(max_data_uri_bytes + 1, '\0');
  return out;
}

TEST_F(Artwork, DataUrisAreCoversWhenTheirBytesArePictures) {
  const std::string png = file_bytes(make_picture(dir_.path() / "g.png", 30, 30, 0x00ff00, "png"));
  gchar_ptr base64(g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size()));
  struct data_case {
    const char* name;
    std::string url;
    bool shown;
  };
  const data_case cases[] = {
      {"base64", "data:image/png;base64,"s + base64.get(), true},
      {"base64 with parameters", "data:image/png;charset=binary;BASE64,"s + base64.get(), true},
      {"percent-escaped", "data:image/png," + percent_escaped(png), true},
      {"no type given", "data:;base64,"s + base64.get(), true},
      {"text", "data:text/plain,hello", false},
      {"a drawing", "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E", false},
      {"no comma", "data:image/png;base64", false},
      {"broken escape", "data:image/png,%ZZ", false},
      {"over the size cap",
       "data:image/png;base64," + std::string(max_data_uri_bytes / 3 * 4 + 8, 'A'), false},
      {"a picture one byte over the cap", "data:image/png," + percent_escaped(padded_png(png)),
       false},
  };
  for (const data_case& c : cases) {
    clear_artwork();
    load_artwork(c.url.c_str());
    cairo_surface_t* s = published();
    EXPECT_EQ(s != nullptr, c.shown) << c.name;
    if (s != nullptr) {
      EXPECT_EQ(word(s, 9, 9), 0xFF00FF00u) << c.name;
    }
  }
}

// A picture that ends early is no cover, however the decoder would fill
// the rest: a file cut at 30 %, a data: URI cut short.
TEST_F(Artwork, PicturesCutShortAreNoCover) {
  for (const char* type : {"png", "jpeg"}) {
    // Noise, so that 30 % of the file is well inside the picture.
    gobject_ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 120, 120));
    guchar* px = gdk_pixbuf_get_pixels(p.get());
    for (int i = 0; i < gdk_pixbuf_get_rowstride(p.get()) * 120; ++i) px[i] = (i * 7919) % 251;
    const fs::path whole = dir_.path() / (std::string("whole.") + type);
    ASSERT_TRUE(gdk_pixbuf_save(p.get(), whole.c_str(), type, nullptr, nullptr));
    const std::string bytes = file_bytes(whole);
    const fs::path cut = dir_.path() / (std::string("cut.") + type);
    testing_support::write_file(cut, bytes.substr(0, bytes.size() * 3 / 10));
    gchar_ptr base64(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()),
                                     bytes.size() * 3 / 10));
    const std::string cut_uri = std::string("data:image/") + type + ";base64," + base64.get();
    for (const std::string& url : {url_of(cut), cut_uri}) {
      clear_artwork();
      load_artwork(url.c_str());
      EXPECT_EQ(published(), nullptr) << type << " " << url.substr(0, 40);
    }
    clear_artwork();
    load_artwork(url_of(whole).c_str());  // the same picture whole is one
    EXPECT_NE(published(), nullptr) << type;
  }
}

// The covers kept for showing again are bounded by their bytes, not by
// their number: many small ones stay, large ones only within the budget,
// and a long data: URL is kept by its digest, not whole.
TEST_F(Artwork, KeptCoversAreBoundedByTheirBytes) {
  std::vector<std::string> urls;
  for (int i = 0; i < 40; ++i) {
    urls.push_back(url_of(make_picture(dir_.path() / (std::to_string(i) + ".png"), 64, 64,
                                       0x010101 * static_cast<uint32_t>(i + 1), "png")));
  }
  for (const std::string& url : urls) load_artwork(url.c_str());
  EXPECT_EQ(cached_cover_count(), urls.size());
  // Kept: shown again with its file gone.
  fs::remove(dir_.path() / "0.png");
  load_artwork(urls[0].c_str());
  EXPECT_NE(published(), nullptr);

  forget_cached_covers();
  art_scale = 8;  // covers of 144 and 497 device pixels, about 1 MiB a pair
  for (const std::string& url : urls) load_artwork(url.c_str());
  EXPECT_LE(cached_cover_bytes(), cover_cache_bytes);
  EXPECT_GT(cached_cover_count(), 10u);
  EXPECT_LT(cached_cover_count(), urls.size());
  EXPECT_NE(published(), nullptr);  // the one shown stays

  forget_cached_covers();
  art_scale = 1;
  std::string png = file_bytes(make_picture(dir_.path() / "d.png", 30, 30, 0xff0000, "png"));
  png.resize(600000, '\0');  // trailing bytes the loader leaves alone
  gchar_ptr base64(g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size()));
  const std::string url = "data:image/png;base64,"s + base64.get();
  load_artwork(url.c_str());
  ASSERT_NE(published(), nullptr);
  EXPECT_LT(cached_cover_bytes(), 100000u) << "of a URL of " << url.size() << " bytes";
}

TEST(FetchedScheme, OnlyTheWeb) {
  for (const char* url : {"http://a/b.png", "https://a/b.png", "HTTPS://a/b.png"}) {
    EXPECT_TRUE(fetched_scheme(url)) << url;
  }
  for (const char* url :
       {"file:///a.png", "data:,x", "ftp://a/b", "httpx://a", "http:/a", "http"}) {
    EXPECT_FALSE(fetched_scheme(url)) << url;
  }
}
