// Reading codes from rows: which symbologies each kind switches on, the three pixel depths and
// their layouts, and the second look at skewed PDF417 on turned copies.
#include <gtest/gtest.h>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader.h"
#include "sample_cards.h"
#include "straighten.h"

namespace orvel::barcode {
namespace {

using testing::CardImage;

// A white grey image with the symbol drawn at `module` pixels a module (1D rows 60 tall).
GreyImage SymbolImage(ZXing::BarcodeFormat format, const std::string& text, int module = 3) {
  // With margin 0 and no size asked for, each cell of the matrix is taken as one module and scaled
  // up by hand below.
  const ZXing::BitMatrix m = ZXing::MultiFormatWriter(format).setMargin(0).encode(text, 0, 0);
  // A 1D symbol comes back as a matrix one row high, so its single row is stretched to 60 pixels
  // of bar height. A 2D symbol keeps square modules of `module` pixels.
  const int rowPx = m.height() == 1 ? 60 : module;
  // Quiet zone of 12 modules on every side, 36 pixels at the default module of 3.
  const int quiet = 12 * module;
  // Example: a 1D matrix 100 cells wide at module 3 gives an image of 300 + 72 = 372 by 60 + 72 =
  // 132 pixels.
  GreyImage image{{}, m.width() * module + 2 * quiet, m.height() * rowPx + 2 * quiet};
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 255);
  for (int y = 0; y < m.height() * rowPx; ++y) {
    for (int x = 0; x < m.width() * module; ++x) {
      // Integer division maps each drawn pixel back to the matrix cell it belongs to. The quiet
      // offset is added only when writing.
      if (m.get(x / module, y / rowPx)) {
        image.pixels[static_cast<std::size_t>(y + quiet) * image.width + x + quiet] = 0;
      }
    }
  }
  return image;
}

std::vector<FoundCode> Read(const GreyImage& image, CodeKinds kinds) {
  // Grey images go in as 8-bit rows whose row length equals the width, with no padding.
  return ReadCodes({image.pixels, image.width, image.height, 8, image.width}, kinds);
}

TEST(Reader, EachKindReadsItsSymbologiesOnly) {
  struct Case {
    ZXing::BarcodeFormat format;
    std::string text;
    std::string expected;
    bool linear;
  };
  using F = ZXing::BarcodeFormat;
  // Expected texts follow the reader's output. EAN-13, EAN-8, UPC-A and UPC-E gain a check digit,
  // and Codabar loses its A and B start and stop characters.
  const Case cases[] = {
      {F::Code39, "CARD-39", "CARD-39", true},
      {F::Code93, "CARD93", "CARD93", true},
      {F::Code128, "Card 128", "Card 128", true},
      {F::EAN13, "590123412345", "5901234123457", true},
      {F::EAN8, "9638507", "96385074", true},
      {F::UPCA, "03600029145", "036000291452", true},
      {F::UPCE, "0123456", "01234565", true},
      {F::ITF, "00012345678905", "00012345678905", true},
      {F::Codabar, "A40156B", "40156", true},
      {F::PDF417, "PDF417 card text", "PDF417 card text", false},
      {F::QRCode, "https://example.org/card", "https://example.org/card", false},
      {F::DataMatrix, "DataMatrix card", "DataMatrix card", false},
      {F::Aztec, "Aztec card", "Aztec card", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ZXing::ToString(c.format));
    const GreyImage image = SymbolImage(c.format, c.text);
    // Every image is read twice, once with only linear kinds on and once with only matrix kinds
    // on. The one matching the case must find exactly the symbol.
    const std::vector<FoundCode> linear = Read(image, {.linear = true});
    const std::vector<FoundCode> matrix = Read(image, {.matrix = true});
    const std::vector<FoundCode>& wanted = c.linear ? linear : matrix;
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0].symbology, ZXing::ToString(c.format));
    EXPECT_EQ(wanted[0].text, c.expected);
    // The other kind must find nothing, so no symbology is switched on by both.
    EXPECT_TRUE((c.linear ? matrix : linear).empty());
    // Licence reading looks for PDF417 alone.
    EXPECT_EQ(Read(image, {.licence = true}).size(), c.format == F::PDF417 ? 1u : 0u);
  }
  // With no kind switched on, nothing is read even from a plain QR code.
  EXPECT_TRUE(Read(SymbolImage(F::QRCode, "x"), {}).empty());
}

// The ID card as each depth of row gives it, with rows padded beyond their pixels.
struct Rows {
  // All rows back to back, each `rowBytes` long including its padding.
  std::vector<std::uint8_t> bytes;
  int rowBytes;
};

// Copies `height` rows of `rowBytes` each into rows `padding` bytes longer. `rows` must hold rows
// of exactly `rowBytes`, since it is read at y * rowBytes.
Rows Padded(const std::vector<std::uint8_t>& rows, int height, int rowBytes, int padding) {
  Rows out{{}, rowBytes + padding};
  // Padding is filled with 0x5A rather than zero, so a reader that ignores the row length would
  // pick up non-blank bytes.
  out.bytes.assign(static_cast<std::size_t>(out.rowBytes) * height, 0x5A);
  for (int y = 0; y < height; ++y) {
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(y) * rowBytes, rowBytes,
                out.bytes.begin() + static_cast<std::ptrdiff_t>(y) * out.rowBytes);
  }
  return out;
}

TEST(Reader, EveryDepthReadsTheIdCard) {
  const CardImage card = testing::IdCard(300);
  const std::string licence = testing::IdCardLicenceData();
  struct Depth {
    int bits;
    std::vector<std::uint8_t> rows;
  };
  // The same card as 24-bit blue-green-red, 8-bit grey and 1-bit rows.
  const Depth depths[] = {{24, card.bgr}, {8, testing::Grey(card)}, {1, testing::OneBit(card)}};
  for (const Depth& depth : depths) {
    SCOPED_TRACE(depth.bits);
    // This must equal the row length each depth's vector was built with, or Padded would copy from
    // the wrong offsets.
    const int rowBytes = MinRowBytes(card.width, depth.bits);
    const Rows rows = Padded(depth.rows, card.height, rowBytes, 7);
    std::vector<FoundCode> codes = ReadCodes(
        {rows.bytes, card.width, card.height, depth.bits, rows.rowBytes}, {true, true, true});
    // Sorted by name so the order of finding does not matter: "Code128" sorts before "PDF417".
    std::sort(codes.begin(), codes.end(),
              [](const FoundCode& a, const FoundCode& b) { return a.symbology < b.symbology; });
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0].symbology, "Code128");
    EXPECT_EQ(codes[0].text, testing::kIdCardCode128);
    EXPECT_EQ(codes[1].symbology, "PDF417");
    // The licence is compared as raw bytes rather than as decoded text.
    EXPECT_EQ(std::string(codes[1].bytes.begin(), codes[1].bytes.end()), licence);
  }
}

TEST(Reader, TwentyFourBitRowsAreBlueGreenRed) {
  // Blue modules on red: darker than their ground only when the first byte is blue. Read as
  // red, green, blue the symbol comes out light on dark, which the reader does not take.
  const GreyImage symbol = SymbolImage(ZXing::BarcodeFormat::QRCode, "blue on red", 6);
  std::vector<std::uint8_t> bgr;
  for (const std::uint8_t level : symbol.pixels) {
    const bool module = level == 0;
    // The first byte is 255 (blue) on modules and the third, red, is 255 on the ground. Green
    // stays 0 throughout.
    bgr.insert(bgr.end(), {std::uint8_t(module ? 255 : 0), 0, std::uint8_t(module ? 0 : 255)});
  }
  const std::vector<FoundCode> codes =
      ReadCodes({bgr, symbol.width, symbol.height, 24, symbol.width * 3}, {.matrix = true});
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].text, "blue on red");
  // The same buffer handed straight to ZXing as red, green, blue must yield nothing, showing the
  // reader's byte order matters.
  const ZXing::Results asRgb = ZXing::ReadBarcodes(
      ZXing::ImageView(bgr.data(), symbol.width, symbol.height, ZXing::ImageFormat::RGB));
  EXPECT_TRUE(asRgb.empty());
}

TEST(Reader, OneBitRowsAreSetBitBlackMostSignificantFirst) {
  const CardImage card = testing::IdCard(300);
  const int rowBytes = MinRowBytes(card.width, 1);
  std::vector<std::uint8_t> inverted = testing::OneBit(card);
  // Complementing every byte makes set bits white, including the unused low bits at the end of
  // each row.
  for (std::uint8_t& byte : inverted) byte = static_cast<std::uint8_t>(~byte);
  EXPECT_TRUE(
      ReadCodes({inverted, card.width, card.height, 1, rowBytes}, {.licence = true}).empty());
  // Bits taken least significant first mirror every group of 8 pixels: nothing reads either.
  std::vector<std::uint8_t> mirrored = testing::OneBit(card);
  // Reverses the bit order within each byte, so the pixel for the most significant bit moves to
  // the least.
  for (std::uint8_t& byte : mirrored) {
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
      reversed |= static_cast<std::uint8_t>(((byte >> bit) & 1) << (7 - bit));
    byte = reversed;
  }
  EXPECT_TRUE(
      ReadCodes({mirrored, card.width, card.height, 1, rowBytes}, {.licence = true}).empty());
}

TEST(Reader, SkewedPdf417IsReadOnATurnedCopy) {
  const std::string licence = testing::IdCardLicenceData();
  for (const int dpi : {300, 600}) {
    for (const double tilt : {-3.0, 4.0, 8.0, -11.0, 14.0, -16.0}) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi, " + std::to_string(tilt) + " degrees");
      const CardImage card = testing::Turned(testing::IdCard(dpi), tilt);
      const std::vector<FoundCode> codes = ReadCodes(
          {card.bgr, card.width, card.height, 24, card.rowBytes(), dpi}, {.licence = true});
      ASSERT_EQ(codes.size(), 1u);
      EXPECT_EQ(std::string(codes[0].bytes.begin(), codes[0].bytes.end()), licence);
    }
  }
}

TEST(Straighten, EstimatesTheSkewOfATurnedCard) {
  for (const int dpi : {300, 600}) {
    for (const double tilt : {-16.0, -12.0, -5.0, 0.0, 3.0, 9.0, 16.0}) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi, " + std::to_string(tilt) + " degrees");
      const CardImage card = testing::Turned(testing::IdCard(dpi), tilt);
      const GreyImage grey{testing::Grey(card), card.width, card.height};
      // The estimate must come within half a degree of the tilt actually applied, for both signs
      // and for zero.
      EXPECT_NEAR(EstimateSkew(grey, 17), tilt, 0.5);
    }
  }
  // A business card has no barcode bars, only text and its edges.
  const CardImage card = testing::Turned(testing::BusinessCard(300), -7);
  // Same tolerance on a card whose only symbol is a QR code.
  EXPECT_NEAR(EstimateSkew({testing::Grey(card), card.width, card.height}, 17), -7, 0.5);
}

TEST(Reader, ZxingAloneMissesThePdf417AtElevenDegrees) {
  // Why the turned copies exist: the same card, one plain pass.
  const CardImage card = testing::Turned(testing::IdCard(300), -11.0);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::PDF417);
  // Downscaling is turned off so the pass is a single plain read at full size.
  hints.setTryDownscale(false);
  const ZXing::Results results = ZXing::ReadBarcodes(
      ZXing::ImageView(card.bgr.data(), card.width, card.height, ZXing::ImageFormat::BGR), hints);
  EXPECT_TRUE(results.empty());
}

TEST(Straighten, TurnsClockwiseAboutTheCentreOnALargerCanvas) {
  GreyImage image{std::vector<std::uint8_t>(41 * 21, 255), 41, 21};
  image.pixels[10 * 41 + 30] = 0;  // 10 pixels right of the centre (20, 10)
  const GreyImage quarter = Rotated(image, 90);
  ASSERT_EQ(quarter.width, 21);
  ASSERT_EQ(quarter.height, 41);
  // Clockwise with y down: right of the centre goes below it.
  const auto dark = std::min_element(quarter.pixels.begin(), quarter.pixels.end());
  const auto at = static_cast<int>(dark - quarter.pixels.begin());
  EXPECT_EQ(*dark, 0);
  // The rotated image is 21 by 41 with centre (10, 20). Ten pixels right of centre lands ten below
  // it: column 10, row 30.
  EXPECT_EQ(at % quarter.width, 10);
  EXPECT_EQ(at / quarter.width, 30);

  const GreyImage same = Rotated(image, 0);
  // A turn of 0 degrees gives back the pixels unchanged.
  EXPECT_EQ(same.pixels, image.pixels);
  const GreyImage tilted = Rotated(image, 30);
  EXPECT_EQ(tilted.width, 47);            // ceil(41 cos 30 + 21 sin 30 = 46.01)
  EXPECT_EQ(tilted.height, 39);           // ceil(41 sin 30 + 21 cos 30 = 38.69)
  EXPECT_EQ(tilted.pixels.front(), 255);  // a corner outside the image
}

}  // namespace
}  // namespace orvel::barcode
