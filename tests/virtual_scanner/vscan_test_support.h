// Test support for the virtual scanner: a private scanner folder, hand-built transfers as the
// still-image driver sends them, and a scan programmed register by register with the chip's
// register meanings.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvel/usb/usb_device.h"
#include "orvel/vscan/virtual_scanner.h"

namespace orvel::vscan::test {

using namespace std::chrono_literals;

// A scanner in a fresh temporary folder, removed with everything in it.
class ScannerFolder {
 public:
  explicit ScannerFolder(const ScannerSettings& settings = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vscan-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    scanner_ = VirtualScanner::create(root_ / "scanner", settings);
    if (!scanner_) throw std::runtime_error("VirtualScanner::create");
  }
  ~ScannerFolder() {
    scanner_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  VirtualScanner& operator*() const { return *scanner_; }
  VirtualScanner* operator->() const { return scanner_.get(); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<VirtualScanner> scanner_;
};

// Register requests exactly as the still-image driver's control codes map onto USB.
class Usb {
 public:
  explicit Usb(usb::Device& device, usb::Milliseconds limit = 1000ms)
      : device_(device), limit_(limit) {}

  static usb::ControlSetup setup(bool in, uint16_t value, uint16_t index, uint16_t length) {
    return {in ? usb::kRequestTypeVendorIn : usb::kRequestTypeVendorOut,
            static_cast<uint8_t>(length > 1 ? 0x04 : 0x0C), value, index, length};
  }

  usb::Status write(uint16_t value, uint16_t index, std::vector<uint8_t> data) {
    std::size_t transferred = 0;
    return device_.control(setup(false, value, index, static_cast<uint16_t>(data.size())), data,
                           limit_, transferred);
  }
  usb::Status read(uint16_t value, uint16_t index, std::size_t length,
                   std::vector<uint8_t>& reply) {
    reply.assign(length, 0);
    std::size_t transferred = 0;
    return device_.control(setup(true, value, index, static_cast<uint16_t>(length)), reply, limit_,
                           transferred);
  }

  // Register list: low bank then high bank, at most 32 registers per request.
  bool writeRegisters(const std::vector<std::pair<uint16_t, uint8_t>>& list) {
    for (uint16_t bank : {0, 0x100}) {
      std::vector<uint8_t> pairs;
      for (const auto& [reg, value] : list) {
        if ((reg & 0x100) != bank) continue;
        pairs.push_back(static_cast<uint8_t>(reg & 0xFF));
        pairs.push_back(value);
        if (pairs.size() == 64) {
          if (write(bank ? 0x183 : 0x83, 0, pairs) != usb::Status::Ok) return false;
          pairs.clear();
        }
      }
      if (!pairs.empty() && write(bank ? 0x183 : 0x83, 0, pairs) != usb::Status::Ok) return false;
    }
    return true;
  }
  bool writeRegister(uint16_t reg, uint8_t value) { return writeRegisters({{reg, value}}); }
  bool write16(uint16_t reg, uint32_t v) {
    return writeRegisters(
        {{reg, static_cast<uint8_t>(v >> 8)}, {reg + 1, static_cast<uint8_t>(v)}});
  }
  bool write24(uint16_t reg, uint32_t v) {
    return writeRegisters({{reg, static_cast<uint8_t>(v >> 16)},
                           {reg + 1, static_cast<uint8_t>(v >> 8)},
                           {reg + 2, static_cast<uint8_t>(v)}});
  }

  // n value bytes of consecutive registers, most significant first, checked acknowledgement.
  std::optional<uint32_t> readRegister(uint16_t reg, std::size_t n = 1) {
    std::vector<uint8_t> reply;
    const uint16_t value = reg >= 0x100 ? 0x18E : 0x8E;
    if (read(value, static_cast<uint16_t>((reg & 0xFF) << 8 | 0x22), n + 1, reply) !=
            usb::Status::Ok ||
        reply[n] != 0x55) {
      return std::nullopt;
    }
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | reply[i];
    return v;
  }
  uint8_t status() { return static_cast<uint8_t>(readRegister(0x101).value_or(0xFF)); }

  bool writeAfe(uint8_t address, uint16_t value) {
    return writeRegisters({{0x51, address},
                           {0x5D, static_cast<uint8_t>(value >> 8)},
                           {0x5E, static_cast<uint8_t>(value & 0xFF)}});
  }
  std::optional<uint16_t> readAfe(uint8_t address) {
    if (!writeRegister(0x50, address)) return std::nullopt;
    auto high = readRegister(0x106);
    auto low = readRegister(0x107);
    if (!high || !low) return std::nullopt;
    return static_cast<uint16_t>(*high << 8 | *low);
  }

  static std::vector<uint8_t> header(uint32_t address, uint32_t count) {
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 4; ++i) {
      h[i] = static_cast<uint8_t>(address >> (8 * i));
      h[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    return h;
  }
  bool writeMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (write(0x82, 1, header(address, static_cast<uint32_t>(bytes.size()))) != usb::Status::Ok)
      return false;
    std::size_t transferred = 0;
    return device_.bulkWrite(bytes, limit_, transferred) == usb::Status::Ok &&
           transferred == bytes.size();
  }
  // Header for `count` image bytes, then bulk reads of at most `chunk` bytes until all arrived.
  usb::Status readImage(std::size_t count, std::vector<uint8_t>& out,
                        std::size_t chunk = SIZE_MAX) {
    out.assign(count, 0);
    if (auto s = write(0x82, 0, header(0x10000000, static_cast<uint32_t>(count)));
        s != usb::Status::Ok)
      return s;
    std::size_t done = 0;
    while (done < count) {
      std::size_t transferred = 0;
      const std::size_t n = std::min(chunk, count - done);
      const auto s =
          device_.bulkRead(std::span<uint8_t>(out).subspan(done, n), limit_, transferred);
      done += transferred;
      if (s != usb::Status::Ok) {
        out.resize(done);
        return s;
      }
    }
    return usb::Status::Ok;
  }

  bool writeGpio(uint16_t selector, uint32_t value) {
    return write(0x8B, selector,
                 {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}) ==
           usb::Status::Ok;
  }
  std::optional<uint32_t> readGpio(uint16_t selector) {
    std::vector<uint8_t> r;
    if (read(0x8A, selector, 4, r) != usb::Status::Ok) return std::nullopt;
    return uint32_t{r[0]} | uint32_t{r[1]} << 8 | uint32_t{r[2]} << 16 | uint32_t{r[3]} << 24;
  }

  usb::Device& device() { return device_; }

 private:
  usb::Device& device_;
  usb::Milliseconds limit_;
};

// A scan set up by hand with the registers the chip takes: window, channels, timing, motor,
// sheet page end, lamp and front end.
struct ScanProgram {
  int resolution = 300;  // across and along the feed
  bool colour = true;
  int channelCode = 2;       // one-channel scans: 1 red, 2 green, 3 blue
  int32_t pixelStart = 480;  // 1200-dpi grid, as the driver counts it
  int32_t pixels = 1230;
  uint32_t lines = 0xFFFF;
  bool sheet = true;
  bool motor = true;
  bool lamp = true;
  uint8_t gain = 200;
  uint8_t offset = 110;
};

inline int channelsOf(const ScanProgram& p) { return p.colour ? 3 : 1; }

// A plain (not sheet-fed) 300-dpi colour scan of `lines` lines.
inline ScanProgram plainScan(uint32_t lines) {
  ScanProgram p;
  p.sheet = false;
  p.lines = lines;
  return p;
}

// The sensor timing set of a divider (1, 2 or 4) with the pixel clock, sample format and
// optical resolution the readout needs: the chip delivers garbage without them.
inline std::vector<std::pair<uint16_t, uint8_t>> timingSet(int divider) {
  const uint8_t reg20 = divider == 1 ? 0x08 : divider == 2 ? 0x06 : 0x04;
  return {{0x16, 0x91}, {0x18, 0x00}, {0x1A, 0x26}, {0x1C, 0x00}, {0x1F, 0x00}, {0x20, reg20},
          {0x21, 0x00}, {0x22, 0x0F}, {0x52, 0x01}, {0x53, 0x02}, {0x54, 0x03}, {0x55, 0x04},
          {0x56, 0x05}, {0x57, 0x06}, {0x5A, 0x31}, {0x5B, 0x00}, {0x5C, 0x40}, {0x60, 0x00},
          {0x61, 0x00}, {0x70, 0x04}, {0x71, 0x06}, {0x72, 0x07}, {0x73, 0x08}, {0x74, 0x00},
          {0x75, 0x00}, {0x76, 0x00}, {0x77, 0x00}, {0x78, 0x07}, {0x79, 0xFC}, {0x7A, 0x03},
          {0x7B, 0xFF}, {0x7C, 0xFF}, {0x0B, 0x29}, {0x06, 0x40}, {0x05, 0x40}};
}

// The buffer pages 10, 16, 22 with unity hardware shading in each colour's block (dark 0, gain
// 0x4000 for 10500 photosite positions after four lead words): the chip shades every sample.
inline bool loadUnityShading(Usb& usb) {
  std::vector<uint8_t> block(8, 0);
  for (int i = 0; i < 10500; ++i) block.insert(block.end(), {0x00, 0x00, 0x00, 0x40});
  const uint8_t pages[3] = {10, 16, 22};
  bool ok = usb.writeRegisters({{0xD0, pages[0]}, {0xD1, pages[1]}, {0xD2, pages[2]}});
  for (const uint8_t page : pages) ok = ok && usb.writeMemory(0x10000000 + 8192u * page, block);
  return ok;
}

// Writes the set-up; start() then begins the scan.
inline bool programScan(Usb& usb, const ScanProgram& p) {
  const int divider = 1200 / p.resolution;
  const int c = channelsOf(p);
  const uint32_t lineTicks = p.resolution == 600 ? 3749 : 1874;
  const uint32_t exposureRG = p.resolution == 600 ? 2624 : 1312;
  const uint32_t exposureB = p.resolution == 600 ? 1499 : 749;
  const uint32_t pixelOffset = (divider == 2 ? 6 : 4) + 2 * 0x0F;
  const uint32_t start = p.pixelStart / divider + pixelOffset;
  const uint32_t pixelEnd = p.pixels * divider + p.pixelStart;
  const uint32_t end = pixelEnd / divider - p.pixelStart / divider + start;
  bool ok = loadUnityShading(usb) && usb.writeRegisters(timingSet(divider)) &&
            usb.write16(0x2C, 1200) &&
            usb.writeRegisters({{0x0C, static_cast<uint8_t>(c - 1)},
                                {0x04, static_cast<uint8_t>(p.colour ? 0 : p.channelCode << 4)},
                                {0x03, static_cast<uint8_t>(p.lamp ? 0x10 : 0)},
                                {0x02, static_cast<uint8_t>(p.motor ? 0x10 : 0)},
                                {0x0A, static_cast<uint8_t>(p.sheet ? 0x20 : 0)},
                                {0x1C, 0},
                                {0xA0, 0x09}}) &&
            usb.write16(0x80, pixelOffset) && usb.write24(0x82, start) && usb.write24(0x85, end) &&
            usb.write24(0x25, p.lines * c) && usb.write24(0x7D, lineTicks) &&
            usb.write24(0x8A, exposureRG) && usb.write24(0x8D, exposureRG) &&
            usb.write24(0x90, exposureB);
  // One constant-speed slope table: a full step (1/300 in) per resolution / 300 lines.
  const uint32_t motorPeriod = lineTicks * p.resolution / 300 * c;
  const uint16_t entry = static_cast<uint16_t>(motorPeriod / 2);
  std::vector<uint8_t> table;
  for (int i = 0; i < 4; ++i) {
    table.push_back(static_cast<uint8_t>(entry));
    table.push_back(static_cast<uint8_t>(entry >> 8));
  }
  ok = ok && usb.writeMemory(0x10000000, table) && usb.write16(0xA4, 4);
  if (p.sheet) {
    ok = ok && usb.write16(0x43, c * (p.resolution * 71 / 100)) &&
         usb.write24(0x45, c * p.resolution * 36) && usb.write24(0x3D, 21600);
  }
  for (uint8_t i = 0; i < 3; ++i)
    ok = ok && usb.writeAfe(0x28 + i, p.gain) && usb.writeAfe(0x20 + i, p.offset);
  return ok;
}

inline bool startScan(Usb& usb) {
  return usb.writeRegister(0x01, 0x01) && usb.writeRegister(0x0F, 0xFF);
}
inline bool stopScan(Usb& usb) { return usb.writeRegister(0x01, 0x00); }

// A plain motor move as the driver makes it: a 4-entry fast table at 600 half steps per
// second, feed length `halfSteps` minus the two ramps.
inline bool motorMove(Usb& usb, bool forward, uint32_t halfSteps) {
  const uint16_t entry = 3125;  // 10^6 / 600 / (8/30) / 2
  std::vector<uint8_t> table;
  for (int i = 0; i < 4; ++i) {
    table.push_back(static_cast<uint8_t>(entry));
    table.push_back(static_cast<uint8_t>(entry >> 8));
  }
  return usb.writeRegister(0x1C, 0) && usb.writeMemory(0x1000C000, table) && usb.write16(0xAE, 4) &&
         usb.writeRegisters(
             {{0x01, 0}, {0x02, static_cast<uint8_t>(0x18 | (forward ? 0 : 0x04))}}) &&
         usb.write24(0x3D, halfSteps - 8) && usb.writeRegister(0x0F, 0xFF);
}

// Planar lines of one scan as the driver's page reader collects them: blocks of 20 lines, the
// page count checked before each block, the page end from the latched scan count plus the
// post-feed. `pageEndLine` is that line count (0 when no page end was seen).
struct PageRead {
  std::vector<std::vector<uint8_t>> lines;  // each c x pixels bytes, planar
  uint32_t pageEndLine = 0;
  usb::Status last = usb::Status::Ok;
};

inline PageRead readPage(Usb& usb, const ScanProgram& p, uint32_t maxLines = 100000) {
  PageRead page;
  const std::size_t lineBytes = static_cast<std::size_t>(p.pixels) * channelsOf(p);
  uint32_t end = UINT32_MAX;
  while (page.lines.size() < end && page.lines.size() < maxLines) {
    if (p.sheet && page.pageEndLine == 0 && usb.readRegister(0xBF).value_or(0) != 0) {
      usb.writeGpio(6, 0x01100000);
      const uint32_t count = usb.readGpio(5).value_or(0);
      const uint32_t postFeed = usb.readRegister(0x43, 2).value_or(0);
      const uint32_t c = channelsOf(p);
      page.pageEndLine = (count + postFeed + c - 1) / c;
      end = page.pageEndLine;
    }
    std::vector<uint8_t> block;
    page.last = usb.readImage(20 * lineBytes, block);
    if (page.last != usb::Status::Ok) break;
    for (std::size_t l = 0; l < 20; ++l) {
      page.lines.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(l * lineBytes),
                              block.begin() + static_cast<std::ptrdiff_t>((l + 1) * lineBytes));
    }
  }
  return page;
}

}  // namespace orvel::vscan::test

namespace orvel::vscan::test {

// A card whose every row carries its own number. Column block 0 is white on every row (the
// card is there); blocks 1..kRowBits hold bits of the row number, white for 1 and black for 0:
// the row itself in red, (height - 1 - row) in green and row ^ kBlueMask in blue, so a plane
// read from the wrong channel or line decodes to another number.
inline constexpr int kRowBits = 12;
inline constexpr int kBlueMask = 0xA5A;
inline constexpr int kRowCodeBlocks = kRowBits + 1;

inline int planeCode(int channel, int row, int height) {
  return channel == 0 ? row : channel == 1 ? height - 1 - row : row ^ kBlueMask;
}

inline CardImage rowCodedCard(int32_t width, int32_t height, int32_t dpi, int blockPixels = 16) {
  CardImage card = CardImage::filled(width, height, dpi, 0, 0, 0);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int block = x / blockPixels;
      if (block >= kRowCodeBlocks) continue;
      for (int c = 0; c < 3; ++c) {
        const bool white = block == 0 || ((planeCode(c, y, height) >> (block - 1)) & 1);
        card.pixel(x, y)[c] = white ? 255 : 0;
      }
    }
  }
  return card;
}

// Decodes one plane (pixels of a channel, `stride` bytes apart) whose code blocks start at
// readout pixel `first`, `blockPixels` wide; -1 when block 0 is dark (no card).
inline int decodePlane(const uint8_t* plane, std::size_t stride, int32_t first, int blockPixels,
                       int threshold = 80) {
  auto white = [&](int block) {
    int sum = 0;
    const int from = first + block * blockPixels + blockPixels / 4;
    const int to = first + (block + 1) * blockPixels - blockPixels / 4;
    for (int i = from; i < to; ++i) sum += plane[static_cast<std::size_t>(i) * stride];
    return sum / (to - from) > threshold;
  };
  if (!white(0)) return -1;
  int code = 0;
  for (int b = 1; b < kRowCodeBlocks; ++b) code |= (white(b) ? 1 : 0) << (b - 1);
  return code;
}

}  // namespace orvel::vscan::test
