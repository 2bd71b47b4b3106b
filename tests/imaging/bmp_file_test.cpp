/*
 * Exercises BmpFile, an uncompressed BMP reader and writer, together with the free row-size and
 * resolution helpers. Each fixture test works in its own TempDir: it builds a file with Create or
 * from raw bytes, drives the row operations, then closes the object and inspects the file bytes
 * directly through readFile and le32. That way header layout, bottom-up row order, channel order
 * and padding are checked apart from the class itself. Row operations take a start row and a
 * signed count, and the RowAddressing fixture pins down the addressing and clipping this implies.
 * Open is fed single-field corruptions of one known-good file.
 */
#include "orvel/imaging/bmp_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "orvel/test/temp_dir.h"

namespace orvel::imaging {
namespace {

using orvel::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes; binary mode keeps line-ending translation away from header
// and pixel bytes.
Bytes readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters where a test first leaves a longer file under the same name and then expects
// to find only what is written now.
void writeFile(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Assembles a little-endian 32-bit value; the top byte is widened to unsigned first, because a
// byte of 0x80 or more shifted left by 24 as a plain int would overflow into the sign bit.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Stores the least significant byte first, so 0xFFFFFFFC becomes FC FF FF FF, the two's-complement
// form of -4 that the corruption cases use for negative sizes.
void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A fixed seed makes every failing case reproducible, and callers vary the seed per depth or width
// so the cases differ.
Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Stride is the stored row length padded to a multiple of four bytes, while PixelRowBytes is the
// unpadded packed length; for 4 bits and width 10, 40 bits make 5 pixel bytes and a stride of 8.
// Depths 0, 16 and 32 give 0, as does any row whose padded stride would pass 65535: 24 bits ×
// 21844 is exactly 65532, but 21845 pixels need 65535 bytes and so a stride of 65536.
TEST(RowBytes, PadsToFourBytesPerDepth) {
  struct Case {
    std::uint32_t bits, width;
    std::uint16_t stride, pixelBytes;
  };
  // 8 bits × 65533 likewise pads to 65536, and width 0xFFFFFFFF at one bit is far beyond the
  // limit.
  const Case cases[] = {
      {1, 10, 4, 2},     {4, 10, 8, 5},    {8, 10, 12, 10},        {24, 10, 32, 30},
      {1, 8, 4, 1},      {1, 33, 8, 5},    {4, 9, 8, 5},           {24, 1, 4, 3},
      {16, 10, 0, 0},    {32, 10, 0, 0},   {0, 10, 0, 0},          {24, 21844, 65532, 65532},
      {24, 21845, 0, 0}, {8, 65533, 0, 0}, {1, 0xFFFFFFFFu, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RowBytes(c.bits, c.width), c.stride) << c.bits << " bits, width " << c.width;
    EXPECT_EQ(PixelRowBytes(c.bits, c.width), c.pixelBytes) << c.bits << " bits, width " << c.width;
  }
}

// 300 dpi is 300 / 0.0254 = 11811.02 pixels per metre, kept as 11811; going back, 11811 × 0.0254 =
// 299.9994, which the upward rounding returns to 300.
TEST(Resolution, ConvertsBothWays) {
  EXPECT_EQ(DpiToPixelsPerMetre(300), 11811);
  EXPECT_EQ(DpiToPixelsPerMetre(600), 23622);
  EXPECT_EQ(PixelsPerMetreToDpi(11811), 300);
  EXPECT_EQ(PixelsPerMetreToDpi(23622), 600);
  // 0.99 rounds almost every fraction up; the rounded form goes to the nearest.
  EXPECT_EQ(PixelsPerMetreToDpi(3000), 77);  // 76.2
  EXPECT_EQ(PixelsPerMetreToDpiRounded(3000), 76);
  EXPECT_EQ(PixelsPerMetreToDpiRounded(11811), 300);
  // For each of these resolutions, the small loss from storing whole pixels per metre is less than
  // what the upward rounding adds back, so the round trip is exact.
  for (int dpi : {75, 100, 150, 200, 300, 400, 600}) {
    EXPECT_EQ(PixelsPerMetreToDpi(DpiToPixelsPerMetre(dpi)), dpi);
  }
}

// Each test gets a fresh temporary folder, and dir_.file builds names inside it.
class BmpFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// For 24 bits and 100 × 50 pixels, each row needs 300 bytes, already a multiple of four, so there
// is no padding. Pixel data starts at 54, the 14-byte file header plus the 40-byte info header
// with no palette, and the file is 54 + 50 × 300 = 15054 bytes.
TEST_F(BmpFileTest, CreateWritesHeadersOfTheLayout) {
  const std::string name = dir_.file("c.bmp");
  BmpFile bmp;
  ASSERT_TRUE(bmp.Create(name, 24, 300, 100, 50));
  EXPECT_EQ(bmp.GetStride(), 300);
  EXPECT_EQ(bmp.dataOffset(), 54u);
  EXPECT_EQ(bmp.paletteCount(), 0);
  bmp.Close();
  Bytes file = readFile(name);
  ASSERT_EQ(file.size(), 15054u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  struct Field {
    std::size_t at, size;
    std::uint32_t value;
  };
  // Header fields by offset: file size, reserved, data offset, info header size, width, height,
  // planes, bits, compression, image size (50 × 300 = 15000), horizontal and vertical pixels per
  // metre for 300 dpi, colours used and colours important.
  const Field fields[] = {
      {2, 4, 15054},  {6, 4, 0},      {10, 4, 54}, {14, 4, 40}, {18, 4, 100},
      {22, 4, 50},    {26, 2, 1},     {28, 2, 24}, {30, 4, 0},  {34, 4, 15000},
      {38, 4, 11811}, {42, 4, 11811}, {46, 4, 0},  {50, 4, 0},
  };
  for (const Field& f : fields) {
    // Planes and bits are the only 16-bit fields in the table.
    const std::uint32_t value = f.size == 2 ? (file[f.at] | file[f.at + 1] << 8) : le32(file, f.at);
    EXPECT_EQ(value, f.value) << "field at " << f.at;
  }

  // The same object is reused after Close. An 8-bit file adds a 256-entry palette of 4 bytes each,
  // so data starts at 54 + 1024 = 1078, and rows of 100 bytes need no padding.
  ASSERT_TRUE(bmp.Create(name, 8, 300, 100, 50));
  EXPECT_EQ(bmp.dataOffset(), 1078u);
  bmp.Close();
  file = readFile(name);
  EXPECT_EQ(file.size(), 1078u + 50 * 100);
  EXPECT_EQ(le32(file, 10), 1078u);
  // Colours used and colours important both record the full 256-entry palette.
  EXPECT_EQ(le32(file, 46), 256u);
  EXPECT_EQ(le32(file, 50), 256u);
}

// Palettes as stored (blue, green, red, 0) for each depth and flavour.
TEST_F(BmpFileTest, PalettesFollowDepthAndFlavour) {
  // Checks that one 4-byte palette entry is grey (blue, green and red equal, fourth byte 0) and
  // returns its level.
  auto greyEntry = [](std::span<const std::uint8_t> pal, unsigned i) {
    EXPECT_EQ(pal[4 * i], pal[4 * i + 1]);
    EXPECT_EQ(pal[4 * i], pal[4 * i + 2]);
    EXPECT_EQ(pal[4 * i + 3], 0);
    return pal[4 * i];
  };
  const std::string name = dir_.file("p.bmp");
  BmpFile source(BmpFlavour::DataSource);
  BmpFile device(BmpFlavour::Device);

  // In the DataSource flavour, index 0 of a 1-bit palette is white and index 1 black; the Device
  // flavour reverses this.
  ASSERT_TRUE(source.Create(name, 1, 300, 10, 2));
  ASSERT_EQ(source.paletteCount(), 2);
  EXPECT_EQ(greyEntry(source.palette(), 0), 255);
  EXPECT_EQ(greyEntry(source.palette(), 1), 0);
  ASSERT_TRUE(device.Create(name, 1, 300, 10, 2));
  EXPECT_EQ(greyEntry(device.palette(), 0), 0);
  EXPECT_EQ(greyEntry(device.palette(), 1), 255);

  ASSERT_TRUE(source.Create(name, 4, 300, 10, 2));
  ASSERT_EQ(source.paletteCount(), 16);
  // The 4-bit ramp runs in steps of 16 up to 224 at index 14, and the last entry is 255 rather
  // than the 240 the step would give.
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(greyEntry(source.palette(), i), 16 * i);
  EXPECT_EQ(greyEntry(source.palette(), 15), 255);

  ASSERT_TRUE(device.Create(name, 8, 300, 10, 2));
  ASSERT_EQ(device.paletteCount(), 256);
  // The 8-bit Device palette is the identity ramp, with entry i holding level i.
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(greyEntry(device.palette(), i), i);

  // What Open reads back is what Create wrote.
  BmpFile reopened;
  // The file on disk was last created by device, so the palette Open reads back must equal
  // device's.
  ASSERT_TRUE(reopened.Open(name));
  EXPECT_TRUE(std::equal(reopened.palette().begin(), reopened.palette().end(),
                         device.palette().begin(), device.palette().end()));
}

// In the DataSource flavour, white is index 0 of the 1-bit palette (byte 0x00) but 0xFF at 4, 8
// and 24 bits. Without fill, or in the Device flavour, the pixel area stays zero.
TEST_F(BmpFileTest, FillWritesWhiteOnlyInTheDataSourceFlavour) {
  struct Case {
    BmpFlavour flavour;
    std::uint32_t bits;
    bool fill;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {BmpFlavour::DataSource, 1, true, 0x00},  {BmpFlavour::DataSource, 8, true, 0xFF},
      {BmpFlavour::DataSource, 24, true, 0xFF}, {BmpFlavour::DataSource, 4, true, 0xFF},
      {BmpFlavour::DataSource, 8, false, 0x00}, {BmpFlavour::Device, 8, true, 0x00},
  };
  const std::string name = dir_.file("f.bmp");
  for (const Case& c : cases) {
    // A bigger file of the same name must be replaced, not partly overwritten.
    writeFile(name, Bytes(100000, 0x5A));
    BmpFile bmp(c.flavour);
    // The sixth argument asks Create to fill the pixel area.
    ASSERT_TRUE(bmp.Create(name, c.bits, 200, 13, 7, c.fill));
    const std::uint32_t offset = bmp.dataOffset();
    const std::size_t size = offset + 7u * bmp.GetStride();
    bmp.Close();
    const Bytes file = readFile(name);
    ASSERT_EQ(file.size(), size);
    // The check covers every byte after the data offset, padding included: width 13 at 8 bits
    // stores 16-byte rows, so 3 padding bytes per row must hold the fill value too.
    for (std::size_t i = offset; i < file.size(); ++i) {
      ASSERT_EQ(file[i], c.expected) << "bits " << c.bits << " byte " << i;
    }
  }
}

// Every depth through WritePixelRows and ReadPixelRows, in blocks of several sizes and with both
// addressing forms; the file must hold the rows bottom-up with padding untouched.
TEST_F(BmpFileTest, PixelRowsRoundTripEveryDepth) {
  // For width 37, pixel rows are 5, 19, 37 and 111 bytes at 1, 4, 8 and 24 bits, stored in strides
  // of 8, 20, 40 and 112.
  const std::int32_t width = 37;
  const std::int32_t height = 23;
  for (std::uint32_t bits : {1u, 4u, 8u, 24u}) {
    SCOPED_TRACE(bits);
    const std::string name = dir_.file("r.bmp");
    BmpFile bmp;
    ASSERT_TRUE(bmp.Create(name, bits, 600, width, height));
    const std::size_t rowBytes = PixelRowBytes(bits, width);
    ASSERT_EQ(bmp.pixelRowBytes(), rowBytes);
    Bytes image = randomBytes(rowBytes * height, bits);
    // Bits past the last pixel are cleared so the comparison never depends on what happens to bits
    // that hold no pixel.
    if (bits == 1) {
      for (std::int32_t y = 0; y < height; ++y)
        image[y * rowBytes + rowBytes - 1] &= 0xE0;  // 37 = 4*8+5
    }
    if (bits == 4) {
      for (std::int32_t y = 0; y < height; ++y) image[y * rowBytes + rowBytes - 1] &= 0xF0;
    }
    // Written in blocks of 5 rows; WritePixelRows swaps 24-bit rows in place, so write a copy.
    for (std::int32_t y = 0; y < height; y += 5) {
      // Blocks of 5, 5, 5, 5 and 3 rows cover the 23 rows.
      const std::int32_t n = std::min(5, height - y);
      Bytes block(image.begin() + y * rowBytes, image.begin() + (y + n) * rowBytes);
      // WritePixelRows takes first row, first column, row count, pixel width and buffer, and
      // returns the number of rows written.
      EXPECT_EQ(bmp.WritePixelRows(y, 0, n, width, block), static_cast<std::uint32_t>(n));
      if (bits == 24) {
        EXPECT_EQ(block[0], image[y * rowBytes + 2]) << "caller's buffer left blue, green, red";
      }
    }
    Bytes all(rowBytes * height, 0xEE);
    // ReadPixelRows gives back unpadded rows top to bottom, with 24-bit pixels returned to red,
    // green, blue order.
    EXPECT_EQ(bmp.ReadPixelRows(0, height, all), static_cast<std::uint32_t>(height));
    EXPECT_EQ(all, image);
    Bytes walked(rowBytes * height, 0xEE);
    // A negative count starts at height − row and reads downward. Row 23 gives image rows 0–3 and
    // row 19 gives rows 4–7; the last pass, row 3, starts at 20 with only a 3-row buffer, so just
    // rows 20–22 arrive.
    for (std::int32_t row = height; row > 0; row -= 4) {
      const std::int32_t n = std::min(4, row);
      bmp.ReadPixelRows(row, -4,
                        std::span(walked).subspan((height - row) * rowBytes, n * rowBytes));
    }
    EXPECT_EQ(walked, image);
    bmp.Close();

    // Pixel data is located from the end of the file so this check does not rely on the header's
    // offset field.
    const Bytes file = readFile(name);
    const std::size_t stride = RowBytes(bits, width);
    const std::size_t offset = file.size() - stride * height;
    for (std::int32_t y = 0; y < height; ++y) {
      // Image row y is stored y rows up from the bottom, which is file row height − 1 − y.
      const std::uint8_t* stored = &file[offset + (height - 1 - y) * stride];
      const std::uint8_t* pixels = &image[y * rowBytes];
      if (bits == 24) {
        EXPECT_EQ(stored[0], pixels[2]);
        EXPECT_EQ(stored[2], pixels[0]);
      } else {
        EXPECT_EQ(std::memcmp(stored, pixels, rowBytes), 0) << "row " << y;
      }
      // The padding after each stored row's pixel bytes must stay zero.
      for (std::size_t pad = rowBytes; pad < stride; ++pad) EXPECT_EQ(stored[pad], 0);
    }
  }
}

// Colour rows of every width class the red/blue exchange handles (whole groups of 16 pixels
// and every tail length) come back as written and are stored blue, green, red.
TEST_F(BmpFileTest, ColourRowsOfEveryWidthSwapChannelsExactly) {
  const std::string name = dir_.file("w.bmp");
  for (std::int32_t width = 1; width <= 50; ++width) {
    BmpFile bmp;
    ASSERT_TRUE(bmp.Create(name, 24, 300, width, 2));
    // Two rows of width pixels, 3 bytes each.
    const Bytes rgb = randomBytes(6 * width, static_cast<unsigned>(width));
    Bytes buffer = rgb;
    bmp.WritePixelRows(0, 0, 2, width, buffer);
    // ReadRows returns rows exactly as stored, stride bytes each with padding, so the on-disk
    // channel order can be checked.
    Bytes stored(2 * bmp.GetStride());
    bmp.ReadRows(0, 2, stored);
    Bytes back(6 * width);
    bmp.ReadPixelRows(0, 2, back);
    ASSERT_EQ(back, rgb) << width;
    for (std::int32_t y = 0; y < 2; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        const std::uint8_t* px = &rgb[3 * (y * width + x)];
        const std::uint8_t* st = &stored[y * bmp.GetStride() + 3 * x];
        ASSERT_EQ(st[0], px[2]) << width;
        ASSERT_EQ(st[1], px[1]) << width;
        ASSERT_EQ(st[2], px[0]) << width;
      }
    }
  }
}

// In the Device flavour, the caller's buffer is stored as given and left unchanged, yet
// ReadPixelRows still reverses each pixel's three bytes on the way out. The 2-pixel row is stored
// as 6 bytes plus 2 padding bytes.
TEST_F(BmpFileTest, DeviceFlavourStoresColourBytesAsGiven) {
  const std::string name = dir_.file("d.bmp");
  BmpFile device(BmpFlavour::Device);
  ASSERT_TRUE(device.Create(name, 24, 300, 2, 1));
  Bytes bgr = {1, 2, 3, 4, 5, 6};
  const Bytes original = bgr;
  device.WritePixelRows(0, 0, 1, 2, bgr);
  EXPECT_EQ(bgr, original);
  Bytes rgb(6);
  device.ReadPixelRows(0, 1, rgb);
  EXPECT_EQ(rgb, (Bytes{3, 2, 1, 6, 5, 4}));
  Bytes stored(8);
  device.ReadRows(0, 1, stored);
  EXPECT_EQ(stored, (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
}

// Rows 0..9 of an 8-bit image hold their own index, so every buffer row names the image row it got.
class RowAddressing : public BmpFileTest {
 protected:
  // A 4 × 10 image at 8 bits has 4-byte rows with no padding, so each one-row WriteRows fills row
  // y with the value y.
  void SetUp() override {
    ASSERT_TRUE(bmp_.Create(dir_.file("a.bmp"), 8, 300, 4, kHeight));
    for (std::int32_t y = 0; y < kHeight; ++y) {
      Bytes row(4, static_cast<std::uint8_t>(y));
      bmp_.WriteRows(y, 1, row);
    }
  }
  // Image row held by each 4-byte buffer row; 0xEE where nothing was read.
  Bytes read(std::int32_t row, std::int32_t count, std::size_t bufferRows) {
    // 0xEE marks buffer rows that no read reached.
    Bytes buffer(bufferRows * 4, 0xEE);
    bmp_.ReadRows(row, count, buffer);
    Bytes rows;
    for (std::size_t k = 0; k < bufferRows; ++k) rows.push_back(buffer[k * 4]);
    return rows;
  }
  static constexpr std::int32_t kHeight = 10;
  BmpFile bmp_;
};

TEST_F(RowAddressing, PositiveAndNegativeCountsSelectTheDocumentedRows) {
  struct Case {
    std::int32_t row, count;
    std::size_t bufferRows;
    Bytes expected;
  };
  // A positive count reads downward from row, while a negative count starts at height − row, so
  // {5, -2} reads rows 5 and 6. Rows outside the image are skipped but keep their buffer
  // positions, and only whole buffer rows are filled: {3, -10} starts at 7, finds only 7, 8 and 9,
  // and leaves the other seven buffer rows untouched.
  const Case cases[] = {
      {0, 3, 3, {0, 1, 2}},
      {kHeight, -3, 3, {0, 1, 2}},  // row == height is the top
      {3, -10, 10, {7, 8, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},  // only the bottom 3
      {8, 5, 5, {8, 9, 0xEE, 0xEE, 0xEE}},                                // clipped at the bottom
      {5, -2, 2, {5, 6}},
      {4, 0, 2, {0xEE, 0xEE}},
      {kHeight, 0, 1, {0xEE}},
      {-2, 4, 4, {0xEE, 0xEE, 0, 1}},   // rows above the image are left out in place
      {12, -4, 4, {0xEE, 0xEE, 0, 1}},  // likewise, counting from the bottom
      {kHeight, 4, 4, {0xEE, 0xEE, 0xEE, 0xEE}},
      {0, -4, 4, {0xEE, 0xEE, 0xEE, 0xEE}},
      {2, 6, 3, {2, 3, 4}},  // only the whole rows the buffer holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.row, c.count, c.bufferRows), c.expected)
        << "row " << c.row << " count " << c.count;
  }
}

TEST_F(RowAddressing, PartialBufferRowIsNeverWritten) {
  // Two whole 4-byte rows plus 3 stray bytes: the third row does not fit, so only 2 rows are read
  // and the stray bytes keep 0xEE.
  Bytes buffer(4 * 2 + 3, 0xEE);
  EXPECT_EQ(bmp_.ReadRows(0, 3, buffer), 2u);
  EXPECT_EQ(buffer[8], 0xEE);
  EXPECT_EQ(buffer[10], 0xEE);
}

TEST_F(RowAddressing, WriteRowsClipsLikeReads) {
  Bytes rows(3 * 4, 0x77);
  EXPECT_EQ(bmp_.WriteRows(2, -3, rows), 2u);  // rows 8 and 9 from buffer rows 0 and 1
  EXPECT_EQ(read(0, kHeight, kHeight), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0x77, 0x77}));
  bmp_.Close();
  // Clipped writes must not grow the file beyond the 1078 bytes of headers and palette plus ten
  // 4-byte rows.
  EXPECT_EQ(readFile(dir_.file("a.bmp")).size(), 1078u + 4 * kHeight);
}

// Width 40 at one bit stores 5 bytes in an 8-byte stride. Column 8 is byte 1, and 10 pixels take 2
// whole bytes per buffer row, copied as given into bytes 1 and 2 of each stored row.
TEST_F(BmpFileTest, OneBitWritePixelRowsWritesWholeBytesOfTheGivenWidth) {
  const std::string name = dir_.file("b.bmp");
  BmpFile bmp;
  ASSERT_TRUE(bmp.Create(name, 1, 300, 40, 2, true));
  Bytes rows = {0xAB, 0xC0, 0x12, 0x40};  // two rows of 10 pixels: 2 bytes each
  EXPECT_EQ(bmp.WritePixelRows(0, 8, 2, 10, rows), 2u);
  Bytes stored(8 * 2);
  bmp.ReadRows(0, 2, stored);
  EXPECT_EQ(stored, (Bytes{0, 0xAB, 0xC0, 0, 0, 0, 0, 0, 0, 0x12, 0x40, 0, 0, 0, 0, 0}));
}

// With 8-byte rows, 6 pixels from column 5 are cut to columns 5–7 and the row still counts as
// written; a start at column 8 lies outside the row, so nothing is written.
TEST_F(BmpFileTest, WritePixelRowsNeverSpillsIntoTheNextRow) {
  const std::string name = dir_.file("s.bmp");
  BmpFile bmp;
  ASSERT_TRUE(bmp.Create(name, 8, 300, 8, 2, true));
  Bytes row(6, 0x11);
  EXPECT_EQ(bmp.WritePixelRows(1, 5, 1, 6, row), 1u);  // 6 pixels from column 5 of an 8-wide row
  EXPECT_EQ(bmp.WritePixelRows(0, 8, 1, 6, row), 0u);  // column beyond the stored row
  Bytes stored(16);
  bmp.ReadRows(0, 2, stored);
  // The filled background reads 0xFF, and only the last three bytes of image row 1 change.
  EXPECT_EQ(stored, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0x11}));
}

TEST_F(BmpFileTest, FailedWritesAreReportedAsNothingWritten) {
  // A file-size limit makes every write past its first kilobyte fail, as a full disk would.
  const std::string name = dir_.file("full.bmp");
  // Runs in a child process so the file-size limit and the ignored signal stay out of the test
  // process; each exit code names the step that failed.
  const pid_t child = ::fork();
  if (child == 0) {
    BmpFile bmp;
    // 100 × 100 at 24 bits gives 300-byte rows, so the pixel area reaches far beyond the 1024
    // bytes the limit allows.
    if (!bmp.Create(name, 24, 300, 100, 100)) ::_exit(10);
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
    // child.
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(11);
    Bytes rows(100 * 300, 0x40);
    // Both whole-image writes reach past the limit and must report 0 rows.
    if (bmp.WritePixelRows(0, 0, 100, 100, rows) != 0) ::_exit(12);
    if (bmp.WriteRows(0, 100, rows) != 0) ::_exit(13);
    // Rows inside the limit still go through: the bottom row is stored first.
    if (bmp.WriteRows(99, 1, std::span<const std::uint8_t>(rows).first(300)) != 1) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  // Exit status 0 means every step in the child held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A default-constructed object has no file: every row operation returns 0 without touching the
// buffer, and Close reports success even when called twice.
TEST_F(BmpFileTest, RowOperationsOnAClosedObjectDoNothing) {
  BmpFile bmp;
  Bytes buffer(16, 0xEE);
  EXPECT_EQ(bmp.ReadRows(0, 1, buffer), 0u);
  EXPECT_EQ(bmp.ReadPixelRows(0, 1, buffer), 0u);
  EXPECT_EQ(bmp.WriteRows(0, 1, buffer), 0u);
  EXPECT_EQ(bmp.WritePixelRows(0, 0, 1, 4, buffer), 0u);
  EXPECT_EQ(buffer, Bytes(16, 0xEE));
  EXPECT_TRUE(bmp.Close());
  EXPECT_TRUE(bmp.Close());
}

// A valid 8-bit 4 x 2 file, then single-field corruptions of it.
Bytes validGreyFile() {
  // 1078 bytes of headers and a zeroed 256-entry palette, then 8 bytes for two rows of four
  // pixels. Only magic, info header size, width, height, planes and depth are set, and the file
  // still opens with the file-size and data-offset fields left at zero.
  Bytes file(1078 + 8, 0);
  file[0] = 'B';
  file[1] = 'M';
  putLe32(file, 14, 40);
  putLe32(file, 18, 4);
  putLe32(file, 22, 2);
  file[26] = 1;
  file[28] = 8;
  return file;
}

TEST_F(BmpFileTest, OpenRejectsMalformedFiles) {
  struct Case {
    const char* what;
    void (*corrupt)(Bytes&);
  };
  // 10 bytes end inside the 14-byte file header, 40 inside the info header and 600 inside the
  // palette, and one byte short cuts the last row. 0xFFFFFFFC and 0xFFFFFFFE read as -4 and -2.
  // Setting byte 29 makes the 16-bit depth 0x0108 = 264.
  const Case cases[] = {
      {"wrong magic", [](Bytes& f) { f[1] = 'A'; }},
      {"empty", [](Bytes& f) { f.clear(); }},
      {"truncated file header", [](Bytes& f) { f.resize(10); }},
      {"truncated info header", [](Bytes& f) { f.resize(40); }},
      {"truncated palette", [](Bytes& f) { f.resize(600); }},
      {"pixel data past the end", [](Bytes& f) { f.resize(f.size() - 1); }},
      {"zero width", [](Bytes& f) { putLe32(f, 18, 0); }},
      {"negative width", [](Bytes& f) { putLe32(f, 18, 0xFFFFFFFCu); }},
      {"zero height", [](Bytes& f) { putLe32(f, 22, 0); }},
      {"negative height", [](Bytes& f) { putLe32(f, 22, 0xFFFFFFFEu); }},
      {"absurd height", [](Bytes& f) { putLe32(f, 22, 0x7FFFFFFF); }},
      {"row over 64 KiB", [](Bytes& f) { putLe32(f, 18, 70000); }},
      {"width overflowing a 24-bit row",
       [](Bytes& f) {
         // 0x55555556 × 3 = 0x100000002, which wraps to 2 in 32-bit arithmetic; the file must
         // still be refused.
         f[28] = 24;
         putLe32(f, 18, 0x55555556);
       }},
      {"16 bits", [](Bytes& f) { f[28] = 16; }},
      {"32 bits", [](Bytes& f) { f[28] = 32; }},
      {"0 bits", [](Bytes& f) { f[28] = 0; }},
      {"depth in the high byte", [](Bytes& f) { f[29] = 1; }},
  };
  const std::string name = dir_.file("bad.bmp");
  {
    // The unmodified file must open, so each failure below comes from its own corruption alone.
    writeFile(name, validGreyFile());
    BmpFile bmp;
    ASSERT_TRUE(bmp.Open(name)) << "the unmodified file must open";
  }
  for (const Case& c : cases) {
    Bytes file = validGreyFile();
    c.corrupt(file);
    writeFile(name, file);
    BmpFile bmp;
    EXPECT_FALSE(bmp.Open(name)) << c.what;
    // A refused file leaves the object closed, and reads on it return 0.
    EXPECT_FALSE(bmp.isOpen()) << c.what;
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(bmp.ReadRows(0, 2, buffer), 0u) << c.what;
  }
}

TEST_F(BmpFileTest, OpenOfAMissingFileRetriesOnlyInTheDataSourceFlavour) {
  const std::string name = dir_.file("missing.bmp");
  BmpFile device(BmpFlavour::Device);
  // The Device flavour gives up at once on a missing file, while DataSource keeps retrying until
  // the limit set with setOpenRetryLimit has passed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(device.Open(name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  BmpFile source(BmpFlavour::DataSource);
  source.setOpenRetryLimit(std::chrono::milliseconds(250));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(source.Open(name));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // dir_.file("") names the temporary folder itself.
  EXPECT_FALSE(device.Open(dir_.file("")));  // a folder is not an image
}

TEST_F(BmpFileTest, CreateRefusesBadArgumentsWithoutTouchingTheFile) {
  struct Case {
    std::uint32_t bits;
    std::int32_t width, height;
  };
  // 16 and 32 bits are refused, as are zero or negative sizes. 30000 pixels at 24 bits need
  // 90000-byte rows, above 65535, and 65532 × 70000 = 4587240000 bytes of image do not fit the
  // 4-byte size fields.
  const Case cases[] = {{16, 10, 10}, {32, 10, 10}, {8, 0, 10},      {8, -5, 10},
                        {8, 10, 0},   {8, 10, -1},  {24, 30000, 10}, {8, 65532, 70000}};
  const std::string name = dir_.file("keep.bmp");
  const Bytes keep = validGreyFile();
  for (const Case& c : cases) {
    writeFile(name, keep);
    BmpFile bmp;
    EXPECT_FALSE(bmp.Create(name, c.bits, 300, c.width, c.height))
        << c.bits << " " << c.width << "x" << c.height;
    // A refused Create must leave the existing file byte for byte as it was.
    EXPECT_EQ(readFile(name), keep);
  }
}

TEST_F(BmpFileTest, CreateInAMissingFolderFails) {
  BmpFile bmp(BmpFlavour::Device);
  // The name points into folders that do not exist, so Create cannot make the file.
  EXPECT_FALSE(bmp.Create(dir_.file("no/such/folder.bmp"), 8, 300, 4, 4));
}

// A move transfers the open file and the image size, and the moved-from object reports itself
// closed.
TEST_F(BmpFileTest, MovedObjectOwnsTheFile) {
  BmpFile a;
  ASSERT_TRUE(a.Create(dir_.file("m.bmp"), 8, 300, 4, 3));
  BmpFile b(std::move(a));
  EXPECT_FALSE(a.isOpen());
  EXPECT_TRUE(b.isOpen());
  EXPECT_EQ(b.height(), 3);
  BmpFile c;
  c = std::move(b);
  EXPECT_TRUE(c.isOpen());
  EXPECT_EQ(c.width(), 4);
}

}  // namespace
}  // namespace orvel::imaging
