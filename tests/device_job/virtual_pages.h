// Whole pages through the device library's exports on the virtual scanner, as the data source
// scans them: the library loaded by name, a scan job per card, QDX450_ReadData in blocks until
// the page end. Shared by the page tests and the page benchmark.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orv450.h"
#include "orvel/test/device_library.h"
#include "orvel/test/scan_request.h"
#include "orvel/test/threads.h"
#include "orvel/vscan/virtual_scanner.h"

namespace orvel::device::pages {

// The exports the page scans use, bound by name.
struct Exports {
  // The loaded library, for exports a test binds itself.
  void* handle = nullptr;
  QDX450_StartScanFn startScan = nullptr;
  QDX450_SetScanParameterFn setScanParameter = nullptr;
  QDX450_StartScanPageFn startScanPage = nullptr;
  QDX450_ReadDataFn readData = nullptr;
  QDX450_StopScanPageFn stopScanPage = nullptr;
  QDX450_StopScanFn stopScan = nullptr;
  QDX450_GetLastErrorCodeFn getLastErrorCode = nullptr;
  QDX450_HasDeviceFn hasDevice = nullptr;
  QDX450_ScanBMPImageFn scanBmpImage = nullptr;
  QDX450_ScanOneLineFn scanOneLine = nullptr;
  QDX450_MotorMoveFn motorMove = nullptr;

  // The variables of the test environment must be set before: the library reads them once.
  bool load(const char* file = "liborv450.so") {
    if (!library.open(file)) return false;
    handle = library.handle();
    library.bind(startScan, "QDX450_StartScan");
    library.bind(setScanParameter, "QDX450_SetScanParameter");
    library.bind(startScanPage, "QDX450_StartScanPage");
    library.bind(readData, "QDX450_ReadData");
    library.bind(stopScanPage, "QDX450_StopScanPage");
    library.bind(stopScan, "QDX450_StopScan");
    library.bind(getLastErrorCode, "QDX450_GetLastErrorCode");
    library.bind(hasDevice, "QDX450_HasDevice");
    library.bind(scanBmpImage, "QDX450_ScanBMPImage");
    library.bind(scanOneLine, "QDX450_ScanOneLine");
    library.bind(motorMove, "QDX450_MotorMove");
    return readData != nullptr && scanOneLine != nullptr && motorMove != nullptr;
  }
  void unload() {
    library.close();
    handle = nullptr;
  }
  // Why load() failed.
  const std::string& error() const { return library.error(); }
  uint16_t lastError() const {
    uint16_t code = 0xFFFF;
    getLastErrorCode(&code);
    return code;
  }

 private:
  orvel::test::DeviceLibrary library;
};

// A card into the scanner's feeder under a name of its own, after those already waiting.
inline bool insertCard(const vscan::VirtualScanner& scanner, const vscan::CardImage& card) {
  static int serial = 0;
  char name[32];
  std::snprintf(name, sizeof name, "card%05d", serial++);
  return scanner.insertCard(name, card);
}

// QDX450_DoCalibration with a white sheet as wide as the bed.
inline bool calibrate(const Exports& lib, const vscan::VirtualScanner& scanner) {
  const auto doCalibration =
      reinterpret_cast<QDX450_DoCalibrationFn>(dlsym(lib.handle, "QDX450_DoCalibration"));
  return doCalibration != nullptr &&
         insertCard(scanner, vscan::CardImage::filled(1230, 1200, 300, 255, 255, 255)) &&
         doCalibration() == 1;
}

// Threads of this process: a scan thread left behind shows as one more.
using orvel::test::threadCount;
using orvel::test::threadCountSettledAt;

inline ScanParameter pageRequest(int16_t mode, int16_t dpi, int16_t left, int16_t width,
                                 int16_t top = 0) {
  return orvel::test::scanRequest(mode, dpi, left, width, top);
}

// Bytes of one delivered line.
inline uint32_t lineBytes(const ScanParameter& p) {
  const uint32_t pixels = static_cast<uint32_t>(p.width * p.xDpi / 100);
  switch (p.mode) {
    case QDX450_MODE_COLOR:
      return 3 * pixels;
    case QDX450_MODE_LINEART:
      return (pixels + 7) / 8;
    default:
      return pixels;
  }
}

struct Page {
  bool started = false;     // StartScan, SetScanParameter, StartScanPage all succeeded
  uint16_t startCode = 0;   // the code of the one of them that failed
  bool jobStarted = false;  // StartScan succeeded
  bool readFailed = false;  // a QDX450_ReadData returned 0
  uint16_t readCode = 0;    // its code
  bool stopped = false;     // QDX450_StopScanPage succeeded
  uint16_t stopCode = 0;
  bool jobEnded = false;  // QDX450_StopScan succeeded
  uint32_t lineBytes = 0;
  std::vector<uint8_t> bytes;  // every delivered line, in order
  uint32_t lines() const {
    return lineBytes == 0 ? 0 : static_cast<uint32_t>(bytes.size() / lineBytes);
  }
  const uint8_t* line(uint32_t i) const { return bytes.data() + std::size_t{i} * lineBytes; }
};

// One card through a whole scan job, reading blocks of `blockBytes` until the page ends; a slow
// host pauses `pause` after each block.
inline Page scanPage(const Exports& lib, const ScanParameter& p, uint32_t blockBytes = 2u << 20,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  Page page;
  page.lineBytes = lineBytes(p);
  if (lib.startScan() != 1) {
    page.startCode = lib.lastError();
    return page;
  }
  page.jobStarted = true;
  if (lib.setScanParameter(&p) != 1 || lib.startScanPage() != 1) {
    page.startCode = lib.lastError();
  } else {
    page.started = true;
    std::vector<uint8_t> block(blockBytes);
    for (;;) {
      uint32_t received = 0;
      if (lib.readData(block.data(), blockBytes, &received) != 1) {
        page.readFailed = true;
        page.readCode = lib.lastError();
        break;
      }
      if (received == 0) break;
      page.bytes.insert(page.bytes.end(), block.begin(), block.begin() + received);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    page.stopped = lib.stopScanPage() == 1;
    page.stopCode = lib.lastError();
  }
  page.jobEnded = lib.stopScan() == 1;
  return page;
}

// A card at 600 dpi, white, with a dark bar across it from row kBarRow (a multiple of 24, so
// that it falls on a whole line at every resolution) and below it a smooth colour field.
inline constexpr int32_t kCardDpi = 600;
inline constexpr int32_t kBarRow = 120;
inline constexpr int32_t kBarRows = 48;
inline constexpr int32_t kFieldRow = kBarRow + kBarRows + 48;

inline vscan::CardImage testCard(int32_t widthHundredths, int32_t heightHundredths) {
  const int32_t w = widthHundredths * kCardDpi / 100;
  const int32_t h = heightHundredths * kCardDpi / 100;
  vscan::CardImage card = vscan::CardImage::filled(w, h, kCardDpi, 255, 255, 255);
  for (int32_t y = kBarRow; y < kBarRow + kBarRows && y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* px = card.pixel(x, y);
      px[0] = px[1] = px[2] = 20;
    }
  for (int32_t y = kFieldRow; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* px = card.pixel(x, y);
      const double fx = static_cast<double>(x) / w;
      const double fy = static_cast<double>(y - kFieldRow) / std::max(1, h - kFieldRow);
      px[0] = static_cast<uint8_t>(30 + 200 * fx);
      px[1] = static_cast<uint8_t>(30 + 200 * fy);
      px[2] = static_cast<uint8_t>(128 + 100 * std::sin(6.0 * fx + 4.0 * fy));
    }
  return card;
}

// Brightness (0 dark .. 1 white) of line `i` over the card's columns, whatever the mode: the
// window holds `margin` (1/100 inch) of empty path, then the card up to `windowWidth`; two
// hundredths at each side are left out.
inline double brightness(const Page& page, uint32_t i, const ScanParameter& p, int32_t margin,
                         int32_t windowWidth) {
  const int32_t first = (margin + 2) * p.xDpi / 100;
  const int32_t end = (windowWidth - 2) * p.xDpi / 100;
  const uint8_t* line = page.line(i);
  double sum = 0;
  for (int32_t x = first; x < end; ++x) {
    switch (p.mode) {
      case QDX450_MODE_COLOR:
        sum += (line[3 * x] + line[3 * x + 1] + line[3 * x + 2]) / 765.0;
        break;
      case QDX450_MODE_GRAY:
        sum += line[x] / 255.0;
        break;
      case QDX450_MODE_LINEART:
        sum += (line[x / 8] >> (7 - x % 8)) & 1;
        break;
      case QDX450_MODE_HALFTONE:
        sum += 1 - ((line[x / 8] >> (7 - x % 8)) & 1);
        break;
    }
  }
  return sum / (end - first);
}

// The first line of the card's dark bar (testCard), or -1.
inline int32_t barLine(const Page& page, const ScanParameter& p, int32_t margin,
                       int32_t windowWidth) {
  for (uint32_t i = 0; i < page.lines(); ++i)
    if (brightness(page, i, p, margin, windowWidth) < 0.5) return static_cast<int32_t>(i);
  return -1;
}

// Peak signal-to-noise ratio of `page` against `reference` over the bytes both hold: two scans
// of one card differ by their noise only, unless rows are missing or out of order.
inline double pagePsnr(const Page& page, const Page& reference) {
  double squares = 0;
  const std::size_t samples = std::min(page.bytes.size(), reference.bytes.size());
  for (std::size_t i = 0; i < samples; ++i) {
    const double d = page.bytes[i] - reference.bytes[i];
    squares += d * d;
  }
  if (samples == 0) return 0;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / squares);
}

// Peak signal-to-noise ratio of the scanned card against the card averaged down to the scan
// resolution, over the card's inside, at the best alignment within a few pixels. The card
// starts at column `column0` of the page.
inline double cardPsnr(const Page& page, const vscan::CardImage& card, const ScanParameter& p,
                       int32_t column0) {
  const int32_t step = pages::kCardDpi / p.xDpi;
  const int32_t w = card.width / step, h = card.height / step;
  std::vector<double> reference(static_cast<std::size_t>(w) * h * 3);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int32_t dy = 0; dy < step; ++dy)
          for (int32_t dx = 0; dx < step; ++dx)
            sum += const_cast<vscan::CardImage&>(card).pixel(x * step + dx, y * step + dy)[c];
        reference[(static_cast<std::size_t>(y) * w + x) * 3 + c] = sum / (step * step);
      }
  const int32_t border = 8;
  double best = 0;
  for (int32_t oy = -3; oy <= 3; ++oy)
    for (int32_t ox = -3; ox <= 3; ++ox) {
      double squares = 0;
      std::size_t n = 0;
      for (int32_t y = border; y < h - border; ++y) {
        const int32_t line = y + oy;
        if (line < 0 || line >= static_cast<int32_t>(page.lines())) continue;
        for (int32_t x = border; x < w - border; ++x)
          for (int c = 0; c < 3; ++c) {
            const double d = page.line(line)[3 * (column0 + x + ox) + c] -
                             reference[(static_cast<std::size_t>(y) * w + x) * 3 + c];
            squares += d * d;
            ++n;
          }
      }
      if (n > 0) best = std::max(best, 10 * std::log10(255.0 * 255.0 / (squares / n)));
    }
  return best;
}

// Spread of the per-column means of a colour page over its middle rows, the worse channel.
struct Spread {
  double range = 0;   // maximum minus minimum
  double stddev = 0;  // standard deviation
  double trend = 0;   // range of the means of 50 neighbouring columns
};

inline Spread columnSpread(const Page& page, uint32_t pixels) {
  Spread worst;
  const uint32_t first = page.lines() / 10;
  const uint32_t end = page.lines() * 7 / 10;
  // A few columns at each side lie on the card's edges.
  constexpr uint32_t kEdge = 4;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> means;
    for (uint32_t x = kEdge; x < pixels - kEdge; ++x) {
      double sum = 0;
      for (uint32_t l = first; l < end; ++l) sum += page.line(l)[3 * x + c];
      means.push_back(sum / (end - first));
    }
    const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
    double mean = 0;
    for (double m : means) mean += m;
    mean /= static_cast<double>(means.size());
    double squares = 0;
    for (double m : means) squares += (m - mean) * (m - mean);
    constexpr std::size_t kRun = 50;
    double lowRun = 1e9, highRun = -1e9;
    for (std::size_t x = 0; x + kRun <= means.size(); ++x) {
      double run = 0;
      for (std::size_t k = x; k < x + kRun; ++k) run += means[k];
      lowRun = std::min(lowRun, run / kRun);
      highRun = std::max(highRun, run / kRun);
    }
    worst.trend = std::max(worst.trend, highRun - lowRun);
    worst.range = std::max(worst.range, *hi - *lo);
    worst.stddev = std::max(worst.stddev, std::sqrt(squares / static_cast<double>(means.size())));
  }
  return worst;
}

}  // namespace orvel::device::pages
