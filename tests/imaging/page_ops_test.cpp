/*
 * Tests the page operations on BMP files: margin finding (FindBMPMargin), cropping (CropImageFile)
 * and grey-to-lineart conversion (Gray2LineartFile, with PackLineartRows underneath). Each fixture
 * test draws a synthetic page with writePage from a function of (x, y) into its own TempDir. It
 * then runs the operation on that file and checks the result, either as a MarginRect or by
 * reopening the output with BmpFile. Because each page comes from such a function, every expected
 * rectangle or byte can be read off the generator's bounds. PackLineartRows is also checked on
 * random sizes against the pixel-by-pixel packing in referenceLineart.
 */
#include "orvel/imaging/page_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"

namespace orvel::imaging {
namespace {

using orvel::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  std::uint8_t r, g, b;
};

// Reads the whole file as bytes. istreambuf_iterator does not skip whitespace, so binary content
// comes back intact. A file that cannot be opened gives an empty vector.
Bytes readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes a page whose pixel (x, y) is `pixel(x, y)`; 8-bit pages take the red value.
void writePage(const std::string& name, std::uint32_t bits, std::int32_t width, std::int32_t height,
               const std::function<Rgb(int, int)>& pixel, std::int32_t dpi = 600) {
  BmpFile bmp;
  ASSERT_TRUE(bmp.Create(name, bits, dpi, width, height));
  // The buffer holds only the pixels, with no row padding, and only 8 and 24 bits are filled in
  // below. For example, width 300 at 24 bits gives 900 bytes.
  Bytes row(static_cast<std::size_t>(width) * bits / 8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb p = pixel(x, y);
      // Pixels are handed over in red, green, blue order. The right-edge crop test reads the same
      // pixels back as stored blue, green, red.
      if (bits == 24) {
        row[3 * x] = p.r;
        row[3 * x + 1] = p.g;
        row[3 * x + 2] = p.b;
      } else {
        row[x] = p.r;
      }
    }
    // Each row is written as soon as it is filled, so one buffer serves the whole page.
    bmp.WritePixelRows(y, 0, 1, width, row);
  }
}

// The scanner's background: dark, grey and slightly noisy.
Rgb background(int x, int y) {
  // Red and green lie in 25..33 and blue is 3 higher. For example, (1, 1) gives 25 + (7 + 13) % 9
  // = 27, so {27, 27, 30}.
  const auto v = static_cast<std::uint8_t>(25 + (x * 7 + y * 13) % 9);
  return {v, v, static_cast<std::uint8_t>(v + 3)};
}

// Each test gets a fresh TempDir, so names reused inside a test, such as m.bmp or d.bmp, simply
// overwrite the earlier file.
class PageOpsTest : public ::testing::Test {
 protected:
  std::string page(const char* name) const { return dir_.file(name); }
  TempDir dir_;
};

// A light card with some darker print on the background, in colour and in grey.
TEST_F(PageOpsTest, FindsACardOnTheDarkBackground) {
  const int width = 300, height = 200;
  const int left = 37, top = 40, right = 251, bottom = 170;  // card rows 40..169, columns 37..250
  auto card = [&](int x, int y) -> Rgb {
    if (x < left || x >= right || y < top || y >= bottom) return background(x, y);
    // Print bands are three rows high, at (y - top) % 20 of 10..12, which gives rows 50..52,
    // 70..72, up to 150..152. They span columns 58..210.
    if ((y - top) % 20 >= 10 && (y - top) % 20 < 13 && x > left + 20 && x < right - 40) {
      return {40, 40, 90};  // print
    }
    return {235, 230, 220};
  };
  writePage(page("c.bmp"), 24, width, height, card);
  MarginRect m;
  ASSERT_TRUE(FindBMPMargin(page("c.bmp"), m));
  // The search from the bottom and from the right stops on the card's last row and column,
  // which are the first ones cut away.
  EXPECT_EQ(m, (MarginRect{left, top, right - 1, bottom - 1}));

  // The same card as an 8-bit page keeps only the red levels: card 235, print 40, background
  // 25..33.
  writePage(page("g.bmp"), 8, width, height, card);
  ASSERT_TRUE(FindBMPMargin(page("g.bmp"), m));
  EXPECT_EQ(m, (MarginRect{0, top, width, bottom - 1})) << "grey pages keep their full width";
}

TEST_F(PageOpsTest, MarginCasesOfRowsAndColumns) {
  struct Case {
    const char* what;
    std::uint32_t bits;
    std::function<Rgb(int, int)> pixel;
    MarginRect expected;
  };
  const int w = 120, h = 100;
  // Turns a function of the row into a pixel function that ignores x, so every row is uniform.
  auto rows = [](std::function<Rgb(int)> f) { return [f](int, int y) { return f(y); }; };
  const Case cases[] = {
      {"dark grey background only gives the whole page", 24, background, {0, 0, w, h}},
      {"white card below 40 background rows, 30 below it",
       24,
       [](int x, int y) {
         // A white band over rows 40..69 across the full width. Top and bottom come out as its
         // first and last rows.
         return y >= 40 && y < 70 ? Rgb{240, 240, 240} : background(x, y);
       },
       {0, 40, w - 1, 69}},  // the card spans the full width: the last column is cut
      {"a colourful dark row counts as a differing row",
       24,
       rows([](int y) {
         // Row 10 differs only in blue, raised by 40, so it is a colour change at unchanged grey
         // level. Only the top moves.
         return y == 10 ? Rgb{100, 100, 140} : Rgb{100, 100, 100};
       }),
       {0, 10, w, h}},
      {"gradual shading of the background is followed",
       24,
       rows([](int y) {
         // Levels rise by one per row, from 20 up to 119, and the expected result is the whole
         // page.
         return Rgb{static_cast<std::uint8_t>(20 + y), static_cast<std::uint8_t>(20 + y),
                    static_cast<std::uint8_t>(20 + y)};
       }),
       {0, 0, w, h}},
      {"a step in the background is stepped over on the way to the card",
       24,
       rows([](int y) {
         // The level steps from 20 to 70 at row 20 and to the 230 card at row 60. The top lands on
         // 60, not 20.
         return y < 20 ? Rgb{20, 20, 20} : y < 60 ? Rgb{70, 70, 70} : Rgb{230, 230, 230};
       }),
       {0, 60, w - 1, h - 1}},
      {"no more than ten rounds per edge",
       24,
       rows([](int y) {
         // Bands of five rows alternate between 20 and 60. The expected top of 50 is ten bands
         // down, one per round.
         return (y / 5) % 2 == 0 ? Rgb{20, 20, 20} : Rgb{60, 60, 60};
       }),
       {0, 50, w, h}},  // from the bottom the tenth round runs out of rows
      {"a card filling the page is found at its first row",
       24,
       [](int, int) {
         // A uniform level of 200 everywhere. The result is the card case with its last row and
         // column cut.
         return Rgb{200, 200, 200};
       },
       {0, 0, w - 1, h - 1}},
  };
  // Every case rewrites the same m.bmp before it is analysed.
  for (const Case& c : cases) {
    writePage(page("m.bmp"), c.bits, w, h, c.pixel);
    MarginRect m;
    ASSERT_TRUE(FindBMPMargin(page("m.bmp"), m)) << c.what;
    EXPECT_EQ(m, c.expected) << c.what << ": got " << m.left << "," << m.top << "," << m.right
                             << "," << m.bottom;
  }
}

TEST_F(PageOpsTest, GreyRowHistogramCatchesAThinBrightLine) {
  // Rows 30..59 carry five bright pixels: their mean moves by less than the grey step
  // tolerance, but their most frequent level from the mean up is far above it.
  writePage(page("h.bmp"), 8, 200, 90, [](int x, int y) {
    // The five pixels at 250 against 20 add 5 × 230 / 200 = 5.75 to a row's mean, out of 200
    // pixels.
    return Rgb{static_cast<std::uint8_t>(y >= 30 && y < 60 && x >= 100 && x < 105 ? 250 : 20), 0,
               0};
  });
  MarginRect m;
  ASSERT_TRUE(FindBMPMargin(page("h.bmp"), m));
  EXPECT_EQ(m, (MarginRect{0, 30, 200, 59}));
}

TEST_F(PageOpsTest, PagesThatAreNotAnalysed) {
  writePage(page("b.bmp"), 8, 16, 8, [](int, int) { return Rgb{}; });
  {
    BmpFile bmp;
    ASSERT_TRUE(bmp.Create(page("one.bmp"), 1, 300, 50, 20, true));
  }
  // m starts as {1, 2, 3, 4}, so the check shows that a one-bit page overwrites it with the whole
  // page rather than leaving it as it was.
  MarginRect m{1, 2, 3, 4};
  ASSERT_TRUE(FindBMPMargin(page("one.bmp"), m));
  EXPECT_EQ(m, (MarginRect{0, 0, 50, 20}));

  // Plain text written to a .bmp name must make FindBMPMargin return false.
  std::ofstream(page("text.bmp")) << "not an image at all, but long enough for the headers of one";
  EXPECT_FALSE(FindBMPMargin(page("text.bmp"), m));
}

TEST_F(PageOpsTest, CropOfTheWholePageIsACopy) {
  // 33 pixels at 24 bits take 99 bytes, padded to a 100-byte stride. The copy must match byte for
  // byte, headers and 300 dpi included.
  writePage(page("s.bmp"), 24, 33, 21, background, 300);
  ASSERT_TRUE(CropImageFile(page("s.bmp"), page("d.bmp"), 0, 0, 33, 21));
  EXPECT_EQ(readFile(page("d.bmp")), readFile(page("s.bmp")));
}

TEST_F(PageOpsTest, CropCopiesTheRectangleAcrossBlocks) {
  // 8-bit rows of 4096 bytes: 256 rows per 1 MiB block, so 600 rows take three blocks.
  const int width = 4096, height = 600;
  auto level = [](int x, int y) { return static_cast<std::uint8_t>((x * 3 + y * 5) % 251); };
  writePage(
      page("s.bmp"), 8, width, height,
      [&](int x, int y) {
        return Rgb{level(x, y), 0, 0};
      },
      200);
  // The rectangle is 3899 × 594. The 8-bit stride is padded to 3900, so each row's one padding
  // byte holds the source pixel at column 4000. Rows 3 and 597 cut into the first and last blocks.
  const int left = 101, top = 3, right = 4000, bottom = 597;
  ASSERT_TRUE(CropImageFile(page("s.bmp"), page("d.bmp"), left, top, right, bottom));
  BmpFile out;
  ASSERT_TRUE(out.Open(page("d.bmp")));
  EXPECT_EQ(out.width(), right - left);
  EXPECT_EQ(out.height(), bottom - top);
  EXPECT_EQ(out.bitsPerPixel(), 8);
  // The source resolution of 200 dpi is carried into the crop.
  EXPECT_EQ(out.xPixelsPerMetre(), DpiToPixelsPerMetre(200));
  Bytes row(out.GetStride());
  for (int y = 0; y < out.height(); ++y) {
    out.ReadRows(y, 1, row);
    for (int x = 0; x < out.GetStride(); ++x) {
      // Padding carries the source pixels right of the rectangle.
      ASSERT_EQ(row[x], level(left + x, top + y)) << x << "," << y;
    }
  }
}

TEST_F(PageOpsTest, CropAtTheRightEdgeNeverReadsPastTheSourceRow) {
  // 24-bit width 4: stride 12. Columns 1..3 need a 12-byte destination row of which only 9
  // bytes remain in the source row; the rest is written as zeros.
  writePage(page("s.bmp"), 24, 4, 3, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 1), 9};
  });
  ASSERT_TRUE(CropImageFile(page("s.bmp"), page("d.bmp"), 1, 0, 4, 3));
  BmpFile out;
  ASSERT_TRUE(out.Open(page("d.bmp")));
  Bytes rows(3 * 12);
  out.ReadRows(0, 3, rows);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(Bytes(rows.begin() + 12 * y, rows.begin() + 12 * y + 12),
              (Bytes{9, static_cast<std::uint8_t>(y + 1), 2, 9, static_cast<std::uint8_t>(y + 1), 3,
                     9, static_cast<std::uint8_t>(y + 1), 4, 0, 0, 0}))
        << "row " << y << " (stored blue, green, red)";
  }
}

TEST_F(PageOpsTest, CropRefusesWhatItCannotDo) {
  writePage(page("s.bmp"), 8, 20, 10, background);
  {
    BmpFile bmp;
    ASSERT_TRUE(bmp.Create(page("one.bmp"), 1, 300, 20, 10));
    ASSERT_TRUE(bmp.Create(page("four.bmp"), 4, 300, 20, 10));
  }
  struct Case {
    const char* source;
    int left, top, right, bottom;
  };
  // The cases, in order: 1-bit and 4-bit sources, right past the width of 20, bottom past the
  // height of 10, negative left, negative top, zero width (5..5) and inverted rows (6 > 5).
  const Case cases[] = {
      {"one.bmp", 0, 0, 20, 10}, {"four.bmp", 0, 0, 20, 10}, {"s.bmp", 0, 0, 21, 10},
      {"s.bmp", 0, 0, 20, 11},   {"s.bmp", -1, 0, 20, 10},   {"s.bmp", 0, -1, 20, 10},
      {"s.bmp", 5, 0, 5, 10},    {"s.bmp", 0, 6, 20, 5},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CropImageFile(page(c.source), page("d.bmp"), c.left, c.top, c.right, c.bottom))
        << c.source << " " << c.left << "," << c.top << "," << c.right << "," << c.bottom;
  }
}

// Packed rows built pixel by pixel: a set bit for every level below the threshold.
Bytes referenceLineart(const Bytes& grey, std::uint32_t width, std::uint32_t rows, int threshold) {
  // Source rows use the 8-bit stride and packed rows the 1-bit stride. Bits go most significant
  // first, so x = 9 sets 0x40 in byte 1. Padding bits stay zero.
  const std::size_t in = RowBytes(8, width), out = RowBytes(1, width);
  Bytes packed(rows * out, 0);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (grey[y * in + x] < threshold)
        packed[y * out + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return packed;
}

TEST(PackLineartRows, MatchesPixelByPixelPacking) {
  // The fixed seed makes every run the same. Widths are 1..400, rows 1..5, and the threshold is
  // 0..255, where 0 sets no bits.
  std::mt19937 gen(11);
  for (int run = 0; run < 300; ++run) {
    const std::uint32_t width = 1 + gen() % 400;
    const std::uint32_t rows = 1 + gen() % 5;
    const auto threshold = static_cast<std::uint8_t>(gen());
    Bytes grey(rows * RowBytes(8, width));
    for (auto& b : grey) b = static_cast<std::uint8_t>(gen());
    // Prefilling with 0xEE makes any byte that PackLineartRows leaves unwritten, padding included,
    // differ from the reference's zeros.
    Bytes packed(rows * RowBytes(1, width), 0xEE);
    PackLineartRows(grey, packed, width, rows, threshold);
    ASSERT_EQ(packed, referenceLineart(grey, width, rows, threshold)) << width;
  }
}

TEST_F(PageOpsTest, LineartPageIsThresholdedAt128) {
  // 10 pixels per row: one-bit rows of 4 bytes whose bits after the tenth and padding are 0.
  const std::uint8_t levels[10] = {0, 127, 128, 255, 126, 129, 127, 128, 50, 200};
  writePage(
      page("g.bmp"), 8, 10, 2,
      [&](int x, int) {
        return Rgb{levels[x], 0, 0};
      },
      300);
  ASSERT_TRUE(Gray2LineartFile(page("g.bmp"), page("b.bmp")));
  BmpFile out;
  ASSERT_TRUE(out.Open(page("b.bmp")));
  EXPECT_EQ(out.bitsPerPixel(), 1);
  EXPECT_EQ(out.width(), 10);
  EXPECT_EQ(out.height(), 2);
  // 11811 pixels per metre is 300 dpi (300 / 0.0254), taken over from the grey page.
  EXPECT_EQ(out.xPixelsPerMetre(), 11811);
  EXPECT_EQ(out.palette()[0], 255) << "entry 0 white, so set bits are black";
  Bytes rows(8);
  out.ReadRows(0, 2, rows);
  EXPECT_EQ(rows, (Bytes{0b11001010, 0b10000000, 0, 0, 0b11001010, 0b10000000, 0, 0}));
}

TEST_F(PageOpsTest, LineartPageTallerThanOneBlockHasNoSeam) {
  // 8192-byte grey rows: 256 rows per 2 MiB block.
  const int width = 8192, height = 700;
  auto level = [](int x, int y) { return static_cast<std::uint8_t>((x * 31 + y * 17) % 256); };
  writePage(page("g.bmp"), 8, width, height, [&](int x, int y) { return Rgb{level(x, y), 0, 0}; });
  ASSERT_TRUE(Gray2LineartFile(page("g.bmp"), page("b.bmp")));
  BmpFile grey, out;
  ASSERT_TRUE(grey.Open(page("g.bmp")));
  ASSERT_TRUE(out.Open(page("b.bmp")));
  // Both files are read whole, so the packed bytes, padding included, are compared against the
  // reference built from the grey rows as stored.
  Bytes greyRows(static_cast<std::size_t>(height) * grey.GetStride());
  Bytes packed(static_cast<std::size_t>(height) * out.GetStride());
  grey.ReadRows(0, height, greyRows);
  out.ReadRows(0, height, packed);
  EXPECT_EQ(packed, referenceLineart(greyRows, width, height, 128));
}

TEST_F(PageOpsTest, LineartRefusesPagesThatAreNotGrey) {
  // A 24-bit colour page is refused, and so is a one-bit page below.
  writePage(page("c.bmp"), 24, 10, 2, background);
  EXPECT_FALSE(Gray2LineartFile(page("c.bmp"), page("b.bmp")));
  {
    BmpFile bmp;
    ASSERT_TRUE(bmp.Create(page("one.bmp"), 1, 300, 20, 10));
  }
  EXPECT_FALSE(Gray2LineartFile(page("one.bmp"), page("b.bmp")));
}

}  // namespace
}  // namespace orvel::imaging
