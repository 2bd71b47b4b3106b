/*
 * Draws synthetic cards as 24-bit blue-green-red images for the reader tests. A Canvas owns one
 * CardImage, turns inches into pixels at its dpi, clips every fill to the card, and lays out
 * word-like blocks and ZXing symbols on white quiet zones; take() then moves the image out. IdCard
 * and BusinessCard compose fixed layouts on it. Turned rotates a finished card about its centre
 * with bilinear sampling onto a dark background. Grey and OneBit derive the 8-bit and 1-bit depths
 * from the colour bytes.
 */
#include "sample_cards.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "aamva_builder.h"

namespace orvel::barcode::testing {

const char kIdCardCode128[] = "DL-T64235789";
const char kBusinessCardQr[] =
    "BEGIN:VCARD\nVERSION:3.0\nN:Roë;Zoë\nFN:Zoë Roë\nORG:Orvel Test Cards\n"
    "TEL:+1-555-0100\nEMAIL:zoe.roe@example.org\nEND:VCARD";

// The same string is drawn into the ID card's PDF417 and expected back by the tests.
std::string IdCardLicenceData() { return BuildAamva(10, SampleLicence(), "636000", 2); }

namespace {

struct Colour {
  // Fields in the card's byte order, so a fill writes b, g, r in turn.
  std::uint8_t b, g, r;
};

constexpr Colour kWhite{255, 255, 255};
constexpr Colour kInk{30, 30, 30};

class Canvas {
 public:
  Canvas(double widthInches, double heightInches, int dpi, Colour paper) {
    card_.dpi = dpi;
    card_.width = px(widthInches);
    card_.height = px(heightInches);
    card_.bgr.resize(static_cast<std::size_t>(card_.width) * card_.height * 3);
    fill(0, 0, card_.width, card_.height, paper);
  }
  // Rounds to the nearest pixel, halves away from zero. The ID card at 300 dpi is 1012.5 rounded
  // to 1013 wide and 637.5 rounded to 638 tall.
  int px(double inches) const { return static_cast<int>(std::lround(inches * card_.dpi)); }

  // Clips the rectangle to the card, so negative or overhanging coordinates are allowed. symbol()
  // relies on this when its quiet zone starts left of or above the card.
  void fill(int x, int y, int w, int h, Colour c) {
    for (int row = std::max(0, y); row < std::min(card_.height, y + h); ++row) {
      for (int col = std::max(0, x); col < std::min(card_.width, x + w); ++col) {
        std::uint8_t* p = &card_.bgr[(static_cast<std::size_t>(row) * card_.width + col) * 3];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      }
    }
  }
  void box(double x, double y, double w, double h, Colour c) {
    // Each of the four values is rounded on its own, so a box's far edge can land a pixel off x +
    // w.
    fill(px(x), px(y), px(w), px(h), c);
  }

  // Word-like blocks standing in for printed text, so the readers see clutter beside the codes.
  void textLine(double x, double y, double width, double size, Colour c, int seed) {
    double at = x;
    for (int word = 0; at < x + width; ++word) {
      // Word lengths run from 2 to 7 times the size, chosen by seed and word index. Seed 1 gives 3
      // sizes for word 0 ((7 + 0) % 6 = 1), then 2 sizes for word 1 ((7 + 5) % 6 = 0).
      const double length = size * (2.0 + (seed * 7 + word * 5) % 6);
      // The last word is cut to end exactly at x + width. Each word is followed by a gap one size
      // wide.
      box(at, y, std::min(length, x + width - at), size, c);
      at += length + size;
    }
  }

  // A symbol of module `modulePx` pixels (rows of a 1D code stretched to `barHeight`), centred
  // on a white field that keeps its quiet zone.
  void symbol(const ZXing::BitMatrix& m, int left, int top, int modulePx, int barHeightPx = 0) {
    const int rowPx = barHeightPx > 0 ? barHeightPx : modulePx;
    const int quiet = 10 * modulePx;
    // The white field is painted first so the ink modules drawn after it sit on a clean ground.
    fill(left - quiet, top - quiet, m.width() * modulePx + 2 * quiet,
         m.height() * rowPx + 2 * quiet, kWhite);
    for (int y = 0; y < m.height(); ++y) {
      for (int x = 0; x < m.width(); ++x) {
        if (m.get(x, y)) fill(left + x * modulePx, top + y * rowPx, modulePx, rowPx, kInk);
      }
    }
  }

  // Moves the image out, leaving the canvas empty, so it is meant to be called once at the end.
  CardImage take() { return std::move(card_); }

 private:
  CardImage card_;
};

ZXing::BitMatrix Encode(ZXing::BarcodeFormat format, const std::string& text) {
  return ZXing::MultiFormatWriter(format)
      .setMargin(0)
      .setEncoding(ZXing::CharacterSet::UTF8)
      .encode(text, 0, 0);
}

}  // namespace

CardImage IdCard(int dpi) {
  // Colours here are blue, green, red, like every Colour.
  Canvas card(3.375, 2.125, dpi, {228, 232, 240});
  card.box(0, 0, 3.375, 0.32, {120, 70, 20});
  card.textLine(0.15, 0.1, 1.6, 0.1, {250, 240, 230}, 1);
  card.box(0.15, 0.45, 0.75, 0.9, {150, 160, 175});  // photo
  card.box(0.35, 0.6, 0.35, 0.4, {90, 100, 120});
  for (int line = 0; line < 5; ++line) {
    card.textLine(1.05, 0.45 + line * 0.15, 1.0 + 0.2 * (line % 3), 0.06, kInk, line);
  }
  // Code 128 under the photo, modules of about 0.0067 in, 0.3 in tall.
  const ZXing::BitMatrix code128 = Encode(ZXing::BarcodeFormat::Code128, kIdCardCode128);
  // 0.0067 in comes to 2 pixels at 300 dpi (2.01) and 4 at 600 (4.02). The floor of 2 applies to
  // lower dpi.
  const int barModule = std::max(2, card.px(0.0067));
  card.symbol(code128, card.px(0.2), card.px(1.5), barModule, card.px(0.3));
  // PDF417 across the lower right, as large as its field allows, at least 2 pixels a module.
  const ZXing::BitMatrix pdf417 = Encode(ZXing::BarcodeFormat::PDF417, IdCardLicenceData());
  // Licence symbols have modules of about 0.0066 in: 2 pixels at 300 dpi, 4 at 600.
  const int fieldLeft = card.px(1.5);
  const int fieldWidth = card.px(3.375 - 1.5 - 0.12);
  const int fieldHeight = card.px(2.125 - 1.28 - 0.1);
  const int module =
      std::max(2, std::min(fieldWidth / pdf417.width(), fieldHeight / pdf417.height()));
  card.symbol(pdf417, fieldLeft, card.px(1.28), module);
  return card.take();
}

CardImage BusinessCard(int dpi) {
  Canvas card(3.5, 2.0, dpi, {250, 250, 250});
  card.box(0.2, 0.2, 0.5, 0.5, {40, 140, 220});  // logo
  card.textLine(0.85, 0.25, 1.4, 0.12, kInk, 3);
  card.textLine(0.85, 0.45, 1.0, 0.07, {90, 90, 90}, 4);
  for (int line = 0; line < 4; ++line) {
    card.textLine(0.2, 1.1 + line * 0.17, 1.6 - 0.2 * (line % 2), 0.06, kInk, line + 5);
  }
  const ZXing::BitMatrix qr = Encode(ZXing::BarcodeFormat::QRCode, kBusinessCardQr);
  // Fits the QR code into about 0.95 in of width, at least 2 pixels a module.
  const int module = std::max(2, card.px(0.95) / qr.width());
  card.symbol(qr, card.px(2.3), card.px(0.8), module);
  return card.take();
}

CardImage Turned(const CardImage& card, double degrees) {
  constexpr std::uint8_t kBackground = 24;  // the feeder's dark path
  const double a = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  CardImage out;
  out.dpi = card.dpi;
  // The canvas is the bounding box of the turned card: ceil(|w cos| + |h sin|) wide and ceil(|w
  // sin| + |h cos|) tall.
  out.width = static_cast<int>(std::ceil(std::abs(card.width * c) + std::abs(card.height * s)));
  out.height = static_cast<int>(std::ceil(std::abs(card.width * s) + std::abs(card.height * c)));
  out.bgr.assign(static_cast<std::size_t>(out.width) * out.height * 3, kBackground);
  const double inCx = (card.width - 1) / 2.0;
  const double inCy = (card.height - 1) / 2.0;
  const double outCx = (out.width - 1) / 2.0;
  const double outCy = (out.height - 1) / 2.0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const double dx = x - outCx;
      const double dy = y - outCy;
      // Maps each output pixel back into the source, so every output pixel is written once. An
      // output point below centre samples a source point right of centre, which makes positive
      // degrees clockwise with y down.
      const double sx = c * dx + s * dy + inCx;
      const double sy = -s * dx + c * dy + inCy;
      // Points outside the source keep the background level in all three channels.
      if (sx < 0 || sy < 0 || sx > card.width - 1 || sy > card.height - 1) continue;
      const int x0 = static_cast<int>(sx);
      const int y0 = static_cast<int>(sy);
      // At the last row or column the neighbour is clamped to the edge itself, so sampling never
      // reads past the card.
      const int x1 = std::min(x0 + 1, card.width - 1);
      const int y1 = std::min(y0 + 1, card.height - 1);
      const double fx = sx - x0;
      const double fy = sy - y0;
      for (int ch = 0; ch < 3; ++ch) {
        const auto at = [&](int px, int py) {
          return card.bgr[(static_cast<std::size_t>(py) * card.width + px) * 3 + ch];
        };
        // Bilinear blend of the four neighbours, weighted by the fractional position.
        const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        out.bgr[(static_cast<std::size_t>(y) * out.width + x) * 3 + ch] =
            static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> Grey(const CardImage& card) {
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(card.width) * card.height);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = &card.bgr[i * 3];
    // Integer weights 11, 59 and 30 per hundred for blue, green and red. The ID card's paper {228,
    // 232, 240} gives 23396 / 100 = 233.
    grey[i] = static_cast<std::uint8_t>((p[0] * 11 + p[1] * 59 + p[2] * 30) / 100);
  }
  return grey;
}

std::vector<std::uint8_t> OneBit(const CardImage& card) {
  const std::vector<std::uint8_t> grey = Grey(card);
  const int rowBytes = (card.width + 7) / 8;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(rowBytes) * card.height, 0);
  for (int y = 0; y < card.height; ++y) {
    for (int x = 0; x < card.width; ++x) {
      // Grey below 128 counts as black and sets a bit. Pixels past the width in the last byte stay
      // 0.
      if (grey[static_cast<std::size_t>(y) * card.width + x] < 128) {
        // Most significant bit first: x = 9 sets 0x40 in byte 1 of the row.
        bits[static_cast<std::size_t>(y) * rowBytes + x / 8] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return bits;
}

}  // namespace orvel::barcode::testing
