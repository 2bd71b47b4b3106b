// Cards of our own, scanned turned on the virtual scanner through the device library's
// exports, optionally auto-cropped as the scan flow does, for the straightening tests, the
// angle sweep and the benchmark.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_test_env.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"
#include "orvel/vscan/virtual_scanner.h"
#include "virtual_pages.h"

namespace orvel::alignit_testing {

// Top-down rows of `stride` bytes (BMP rows: padded to 4 bytes), `channels` 1 or 3.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 3;
  int32_t stride = 0;
  std::vector<uint8_t> bytes;
  uint8_t* row(int32_t y) { return bytes.data() + static_cast<std::size_t>(y) * stride; }
  const uint8_t* row(int32_t y) const {
    return bytes.data() + static_cast<std::size_t>(y) * stride;
  }
};

enum class CardKind { Text, Photo, IdCard, White, Dark };
inline constexpr std::array<CardKind, 5> kAllCards = {
    CardKind::Text, CardKind::Photo, CardKind::IdCard, CardKind::White, CardKind::Dark};
inline const char* cardName(CardKind kind) {
  switch (kind) {
    case CardKind::Text:
      return "text card";
    case CardKind::Photo:
      return "photo";
    case CardKind::IdCard:
      return "ID card";
    case CardKind::White:
      return "white card";
    case CardKind::Dark:
      return "dark card";
  }
  return "?";
}

// Cards are drawn at 600 dpi unless asked otherwise (the tests draw them at the resolution they
// scan at, which costs the model a quarter of the work at 300 dpi).
inline constexpr int32_t kCardDpi = 600;

struct Painter {
  vscan::CardImage& card;
  void rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, std::array<uint8_t, 3> rgb) {
    for (int32_t y = std::max(0, y0); y < std::min(card.height, y1); ++y)
      for (int32_t x = std::max(0, x0); x < std::min(card.width, x1); ++x) {
        uint8_t* p = card.pixel(x, y);
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
      }
  }
  // Lines of "text": words of glyph-like strokes (stems, bars and a baseline run) of a given
  // height, so that a line has a top, a baseline and many short uprights, as print does.
  void text(int32_t x0, int32_t y0, int32_t x1, int32_t glyph, int lines,
            std::array<uint8_t, 3> ink, uint32_t seed) {
    for (int l = 0; l < lines; ++l) {
      const int32_t top = y0 + l * glyph * 2;
      int32_t x = x0;
      while (x < x1) {
        seed = seed * 1103515245u + 12345u;
        const int letters = 2 + static_cast<int>((seed >> 16) % 7);
        for (int k = 0; k < letters && x + glyph < x1; ++k) {
          const int32_t stroke = std::max(2, glyph / 7);
          seed = seed * 1103515245u + 12345u;
          const uint32_t shape = seed >> 20;
          rect(x, top + ((shape & 1) ? 0 : glyph / 3), x + stroke, top + glyph, ink);
          if (shape & 2) rect(x, top + glyph / 3, x + glyph * 2 / 3, top + glyph / 3 + stroke, ink);
          if (shape & 4)
            rect(x + glyph * 2 / 3 - stroke, top + glyph / 3, x + glyph * 2 / 3, top + glyph, ink);
          rect(x, top + glyph - stroke, x + glyph * 2 / 3, top + glyph, ink);
          x += glyph * 5 / 6;
        }
        x += glyph;
      }
    }
  }
};

// A photo print: sky over a field, a sun and soft hills; smooth areas, no straight lines.
inline vscan::CardImage makePhoto(double widthInches, double heightInches, int32_t dpi = kCardDpi) {
  auto card = vscan::CardImage::filled(static_cast<int32_t>(std::lround(widthInches * dpi)),
                                       static_cast<int32_t>(std::lround(heightInches * dpi)), dpi, 0,
                                       0, 0);
  for (int32_t y = 0; y < card.height; ++y)
    for (int32_t x = 0; x < card.width; ++x) {
      const double fx = static_cast<double>(x) / card.width;
      const double fy = static_cast<double>(y) / card.height;
      uint8_t* px = card.pixel(x, y);
      const double hill = 0.55 + 0.08 * std::sin(7.0 * fx) + 0.05 * std::sin(17.0 * fx + 1.0);
      const double sun = std::hypot(fx - 0.72, fy - 0.25);
      if (fy < hill) {
        px[0] = static_cast<uint8_t>(90 + 100 * fy);
        px[1] = static_cast<uint8_t>(140 + 80 * fy);
        px[2] = static_cast<uint8_t>(230 - 40 * fy);
        if (sun < 0.09) px[0] = 250, px[1] = 220, px[2] = 120;
      } else {
        px[0] = static_cast<uint8_t>(60 + 60 * std::sin(40.0 * fx * fy));
        px[1] = static_cast<uint8_t>(120 + 50 * fy);
        px[2] = static_cast<uint8_t>(50 + 30 * fx);
      }
    }
  return card;
}

// The card set at 600 dpi: business card with text, photo print, ID card with a barcode, an
// almost blank white card and a dark card with light print.
inline vscan::CardImage makeCard(CardKind kind, int32_t dpi = kCardDpi) {
  const auto inches = [dpi](double v) { return static_cast<int32_t>(std::lround(v * dpi)); };
  // Print sizes are given in 600-dpi pixels.
  const auto px = [dpi](int32_t v) { return std::max<int32_t>(1, v * dpi / 600); };
  switch (kind) {
    case CardKind::Text: {
      auto card = vscan::CardImage::filled(inches(3.5), inches(2.0), dpi, 250, 248, 240);
      Painter p{card};
      p.text(inches(0.25), inches(0.25), inches(2.6), px(60), 1, {20, 20, 90}, 7);
      p.text(inches(0.25), inches(0.8), inches(3.2), px(30), 5, {30, 30, 30}, 11);
      return card;
    }
    case CardKind::Photo:
      return makePhoto(3.5, 2.5, dpi);
    case CardKind::IdCard: {
      auto card = vscan::CardImage::filled(inches(3.37), inches(2.125), dpi, 214, 228, 240);
      Painter p{card};
      p.rect(0, 0, card.width, inches(0.35), {40, 80, 150});
      p.rect(inches(0.15), inches(0.5), inches(1.05), inches(1.55), {150, 120, 100});
      p.text(inches(1.25), inches(0.55), inches(3.1), px(34), 4, {20, 20, 20}, 5);
      // A stacked barcode: rows of bars and spaces of one to four modules.
      uint32_t seed = 99;
      const int32_t module = px(5);
      for (int32_t row = 0; row < 6; ++row) {
        int32_t x = inches(0.2);
        const int32_t y = inches(1.65) + row * 3 * module;
        bool bar = true;
        while (x < inches(3.15)) {
          seed = seed * 1103515245u + 12345u;
          const int32_t w = module * (1 + static_cast<int32_t>((seed >> 16) % 4));
          if (bar) p.rect(x, y, x + w, y + 3 * module, {0, 0, 0});
          x += w;
          bar = !bar;
        }
      }
      return card;
    }
    case CardKind::White: {
      auto card = vscan::CardImage::filled(inches(3.5), inches(2.0), dpi, 252, 252, 252);
      Painter p{card};
      p.rect(inches(3.0), inches(1.6), inches(3.25), inches(1.75), {200, 40, 40});
      return card;
    }
    case CardKind::Dark: {
      auto card = vscan::CardImage::filled(inches(3.5), inches(2.0), dpi, 70, 72, 95);
      Painter p{card};
      p.text(inches(0.3), inches(0.4), inches(3.0), px(40), 3, {220, 200, 140}, 3);
      return card;
    }
  }
  return {};
}

// Scan window from the slot's border, by default the whole bed, long enough for any card; the
// page ends where the card does.
inline ScanParameter cardRequest(int dpi, int16_t widthHundredths = 410) {
  return device::pages::pageRequest(QDX450_MODE_COLOR, static_cast<int16_t>(dpi), 0,
                                    widthHundredths);
}

// Feeds `card` turned by `degrees` and scans it in colour; an empty image when the scan fails.
inline Image scanTurned(const device::pages::Exports& lib, const vscan::VirtualScanner& scanner,
                        const vscan::CardImage& card, double degrees, int dpi,
                        double offsetInches = 0.0, int16_t windowHundredths = 410) {
  Image image;
  if (!scanner.insertCard("card", card, vscan::CardPlacement{degrees, offsetInches})) return image;
  const ScanParameter request = cardRequest(dpi, windowHundredths);
  const device::pages::Page page = device::pages::scanPage(lib, request);
  if (!page.started || page.readFailed || page.lines() == 0) return image;
  image.width = static_cast<int32_t>(page.lineBytes / 3);
  image.height = static_cast<int32_t>(page.lines());
  image.channels = 3;
  image.stride = imaging::RowBytes(24, static_cast<uint32_t>(image.width));
  image.bytes.assign(static_cast<std::size_t>(image.stride) * image.height, 0);
  for (int32_t y = 0; y < image.height; ++y)
    std::copy_n(page.line(static_cast<uint32_t>(y)), page.lineBytes, image.row(y));
  return image;
}

// Auto-crop as the scan flow does it: through files, FindBMPMargin then CropImageFile. The
// rows come back as the file stores them (blue, green, red), which straightening does not mind.
inline Image autoCrop(const Image& page, int dpi, const std::filesystem::path& folder) {
  Image cropped;
  const std::string source = (folder / "page.bmp").string();
  const std::string target = (folder / "cropped.bmp").string();
  {
    imaging::BmpFile bmp(imaging::BmpFlavour::DataSource);
    if (!bmp.Create(source, 24, dpi, page.width, page.height)) return cropped;
    if (bmp.WriteRows(0, page.height, page.bytes) != static_cast<uint32_t>(page.height))
      return cropped;
  }
  imaging::MarginRect margin;
  if (!imaging::FindBMPMargin(source, margin) ||
      !imaging::CropImageFile(source, target, margin.left, margin.top, margin.right,
                              margin.bottom)) {
    return cropped;
  }
  imaging::BmpFile bmp(imaging::BmpFlavour::DataSource);
  if (!bmp.Open(target)) return cropped;
  cropped.width = bmp.width();
  cropped.height = bmp.height();
  cropped.channels = 3;
  cropped.stride = bmp.GetStride();
  cropped.bytes.assign(static_cast<std::size_t>(cropped.stride) * cropped.height, 0);
  bmp.ReadRows(0, cropped.height, cropped.bytes);
  return cropped;
}

// A private virtual scanner and the device library loaded by name, for a program of its own
// (the sweep, the benchmark): the library reads its environment once, at load.
class ScannerSession {
 public:
  explicit ScannerSession(const std::string& tag) : env_(tag) {
    std::filesystem::create_directories(work());
    ::setenv("TMPDIR", work().c_str(), 1);
    scanner_ = vscan::VirtualScanner::create(env_.scannerDir());
    ready_ = scanner_ != nullptr && lib_.load();
  }
  ~ScannerSession() { lib_.unload(); }
  ScannerSession(const ScannerSession&) = delete;
  ScannerSession& operator=(const ScannerSession&) = delete;

  bool ready() const { return ready_; }
  const device::pages::Exports& lib() const { return lib_; }
  const vscan::VirtualScanner& scanner() const { return *scanner_; }
  std::filesystem::path work() const { return env_.root() / "tmp"; }

 private:
  device::TestEnvironment env_;
  std::unique_ptr<vscan::VirtualScanner> scanner_;
  device::pages::Exports lib_;
  bool ready_ = false;
};

}  // namespace orvel::alignit_testing
