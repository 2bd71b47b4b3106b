/*
 * Draws sample card pages in memory at kSampleCardDpi. drawSampleCard starts from a 24-bit page
 * filled with the paper colour and draws either the front or the back on it. The front has a
 * gradient band, text lines, a landscape picture and a barcode with its caption; the back has
 * centred text and a gradient strip. Every drawing call goes through Canvas::set, which drops
 * pixels outside the page, so shapes may safely overhang an edge. The calibration sheet is a plain
 * white page, and writeCardFile saves any page as BMP.
 */
#include "sample_card.h"

#include <algorithm>
#include <cmath>

#include "bitmap_font.h"
#include "bmp_writer.h"
#include "code128.h"

namespace orvel::pelliton {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kPaper{252, 251, 247};
constexpr Rgb kInk{28, 30, 36};
constexpr Rgb kNavy{22, 42, 112};
constexpr Rgb kTeal{0, 128, 138};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGreyText{90, 94, 104};

// Blends linearly with t clamped to [0, 1] and rounds the result; mix(0, 200, 0.25) gives 50. A t
// past 1, as lake ripples can give, stays at b.
std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(std::lround(a + (b - a) * std::clamp(t, 0.0, 1.0)));
}

Rgb mix(Rgb a, Rgb b, double t) { return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)}; }

// Drawing on a 24-bit page; everything outside the page is clipped.
class Canvas {
 public:
  explicit Canvas(PageImage& page) : page_(page) {}

  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= static_cast<int>(page_.width) || y >= static_cast<int>(page_.height))
      return;
    // Each row holds 3 bytes per pixel in r, g, b order, so callers must pass an Rgb24 page.
    std::uint8_t* p = page_.row(static_cast<std::uint32_t>(y)).data() + 3 * x;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  void fill(const CardRect& r, Rgb c) {
    for (int y = r.top; y < r.top + r.height; ++y)
      for (int x = r.left; x < r.left + r.width; ++x) set(x, y, c);
  }

  template <typename Shade>  // Rgb shade(int x, int y), coordinates relative to the rectangle
  void paint(const CardRect& r, Shade shade) {
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) set(r.left + x, r.top + y, shade(x, y));
  }

  // Glyph rows hold one bit per column, with 0x10 as the leftmost. Each set bit becomes a
  // scale-by-scale square. A character with no glyph draws nothing but still advances the pen.
  void text(int left, int top, std::string_view s, int scale, Rgb c) {
    int x = left;
    for (char ch : s) {
      if (const auto* rows = glyphRows(ch)) {
        for (int gy = 0; gy < kGlyphHeight; ++gy) {
          for (int gx = 0; gx < kGlyphWidth; ++gx) {
            if ((*rows)[static_cast<std::size_t>(gy)] & (0x10 >> gx)) {
              fill({x + gx * scale, top + gy * scale, scale, scale}, c);
            }
          }
        }
      }
      x += kGlyphAdvance * scale;
    }
  }

 private:
  PageImage& page_;
};

// A landscape: sky, sun, two mountain ridges and a lake, all smooth gradients, so the picture
// exercises grey levels and colours the way a photo does.
void drawPicture(Canvas& canvas, const CardRect& r) {
  const double horizon = r.height * 0.62;
  const double sunX = r.width * 0.68, sunY = r.height * 0.34, sunRadius = r.width * 0.11;
  // Gives the y of a ridge's top at column x: a sine wave whose height shrinks away from 45 % of
  // the width. Larger y lies lower, so a pixel with y above this value belongs to the mountain.
  auto ridge = [&](double x, double peak, double base, double phase) {
    return base - peak * (0.55 + 0.45 * std::sin(x / r.width * 6.2 + phase)) *
                      (1.0 - std::abs(x / r.width - 0.45) * 0.9);
  };
  canvas.paint(r, [&](int x, int y) {
    const double dx = x - sunX, dy = y - sunY;
    const double sunDistance = std::sqrt(dx * dx + dy * dy);
    if (y < horizon) {
      Rgb sky = mix(Rgb{58, 110, 196}, Rgb{250, 196, 140}, y / horizon);
      // Glow around the sun fading with distance, then the sun's disc.
      sky = mix(sky, Rgb{255, 226, 150}, std::exp(-sunDistance / (sunRadius * 1.6)) * 0.8);
      if (sunDistance < sunRadius) sky = mix(Rgb{255, 246, 200}, Rgb{255, 170, 60}, sunDistance / sunRadius);
      const double far = ridge(x, r.height * 0.22, horizon, 0.3);
      const double near = ridge(x, r.height * 0.14, horizon, 2.1);
      // The near ridge is tested first, so it covers the far one wherever both apply.
      if (y > near) return mix(Rgb{46, 78, 52}, Rgb{24, 44, 30}, (y - near) / (horizon - near + 1));
      if (y > far) return mix(Rgb{104, 112, 150}, Rgb{70, 80, 120}, (y - far) / (horizon - far + 1));
      return sky;
    }
    // The lake mirrors the sky, darker towards the shore, with faint ripples.
    const double depth = (y - horizon) / (r.height - horizon);
    // Ripples shift the depth by up to 0.06 either way; mix clamps the result, so the shore and
    // the horizon stay in range.
    const double ripple = 0.06 * std::sin(y * 0.35 + std::sin(x * 0.05) * 2.0);
    return mix(Rgb{120, 150, 200}, Rgb{30, 60, 110}, depth + ripple);
  });
  // A thin dark frame, as a printed photo has.
  constexpr int kFrame = 4;
  constexpr Rgb kFrameColour{60, 60, 64};
  canvas.fill({r.left, r.top, r.width, kFrame}, kFrameColour);
  canvas.fill({r.left, r.top + r.height - kFrame, r.width, kFrame}, kFrameColour);
  canvas.fill({r.left, r.top, kFrame, r.height}, kFrameColour);
  canvas.fill({r.left + r.width - kFrame, r.top, kFrame, r.height}, kFrameColour);
}

// Bars of `moduleWidth` pixels, centred in the area with its quiet zone left white.
void drawBarcode(Canvas& canvas, const CardRect& area, std::string_view text, int moduleWidth) {
  const auto widths = code128Widths(text);
  // Text that code128Widths cannot encode leaves the area blank.
  if (!widths) return;
  int modules = 0;
  for (std::uint8_t w : *widths) modules += w;
  // The widths alternate bar and space, starting with a bar. For centring, 100 modules of 6 pixels
  // in an 800-pixel area start 100 pixels in from its left edge.
  int x = area.left + (area.width - modules * moduleWidth) / 2;
  bool bar = true;
  for (std::uint8_t w : *widths) {
    if (bar) canvas.fill({x, area.top, w * moduleWidth, area.height}, kInk);
    x += w * moduleWidth;
    bar = !bar;
  }
}

void drawFront(Canvas& canvas) {
  constexpr int kBand = 170;
  // The band fades from navy at the left edge to teal at the right, across the card's full width.
  canvas.paint({0, 0, static_cast<int>(kSampleCardWidth), kBand}, [](int x, int) {
    return mix(kNavy, kTeal, x / double(kSampleCardWidth));
  });
  canvas.text(90, 38, "ORVEL IMAGING", 14, kWhite);

  canvas.text(90, 250, "JANE Q. SAMPLE", 9, kInk);
  canvas.text(90, 345, "PRODUCT ENGINEER", 6, kGreyText);
  int y = 450;
  for (std::string_view line : {"TEL +1 555 0100", "JANE@EXAMPLE.COM", "WWW.EXAMPLE.COM",
                                "12 HARBOUR ROAD, PORT ELLIS"}) {
    canvas.text(90, y, line, 5, kInk);
    y += 62;
  }

  drawPicture(canvas, kSampleCardPhoto);
  // 0.01-inch modules (6 pixels at 600 dpi), well within what a 150-dpi scan still resolves.
  drawBarcode(canvas, kSampleCardBarcodeArea, kSampleCardBarcode, 6);
  // The caption is centred under the bars, 24 pixels below the area.
  const int captionScale = 4;
  canvas.text(kSampleCardBarcodeArea.left +
                  (kSampleCardBarcodeArea.width - textWidth(kSampleCardBarcode, captionScale)) / 2,
              kSampleCardBarcodeArea.top + kSampleCardBarcodeArea.height + 24, kSampleCardBarcode,
              captionScale, kInk);
}

void drawBack(Canvas& canvas) {
  const int width = static_cast<int>(kSampleCardWidth);
  const std::string_view name = "ORVEL IMAGING";
  canvas.text((width - textWidth(name, 16)) / 2, 420, name, 16, kNavy);
  const std::string_view motto = "BUSINESS CARDS, PHOTOS AND ID CARDS";
  canvas.text((width - textWidth(motto, 5)) / 2, 620, motto, 5, kGreyText);
  // The bottom 120 rows fade from teal to navy across the width.
  canvas.paint({0, static_cast<int>(kSampleCardHeight) - 120, width, 120}, [&](int x, int) {
    return mix(kTeal, kNavy, x / double(width));
  });
}

// Each page made here is Rgb24 at kSampleCardDpi, which is what Canvas::set needs.
PageImage blankPage(std::uint32_t width, std::uint32_t height, Rgb colour) {
  PageImage page = makePage(width, height, PixelType::Rgb24, kSampleCardDpi);
  Canvas(page).fill({0, 0, static_cast<int>(width), static_cast<int>(height)}, colour);
  return page;
}

}  // namespace

PageImage drawSampleCard(CardSide side) {
  PageImage page = blankPage(kSampleCardWidth, kSampleCardHeight, kPaper);
  Canvas canvas(page);
  if (side == CardSide::Front) {
    drawFront(canvas);
  } else {
    drawBack(canvas);
  }
  return page;
}

PageImage drawCalibrationSheet() {
  // 4.10 x 2.50 in: the sheet covers every pixel of the scan line.
  return blankPage(2460, 1500, kWhite);
}

bool writeCardFile(const std::string& path, const PageImage& card, std::string* error) {
  return writeBmp(path, card, error);
}

}  // namespace orvel::pelliton
