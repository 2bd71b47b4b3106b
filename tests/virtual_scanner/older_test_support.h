// Test support for the older scanner generation: its requests by hand, the packet pairing
// rule, and a scan programmed with the literal register values this chip takes (initialisation
// list, timing set, window, motor, page sensor). The values are written out here on purpose,
// not taken from the driver, so that the model and the driver are each checked against them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vscan_test_support.h"

namespace orvel::vscan::test::older {

using RegisterList = std::vector<std::pair<uint16_t, uint8_t>>;

inline constexpr uint16_t kWrite = 0x83;
inline constexpr uint16_t kRead = 0x8E;
inline constexpr uint32_t kPairReadAddress = 0x01000000;
inline constexpr uint32_t kPairWriteAddress = 0x01100000;

// The chip's initialisation list, in order (80 entries; 0xA6 is the register below 0xA7).
inline RegisterList initialisationList() {
  RegisterList list = {{0x06, 0xD8}, {0x0B, 0x01}, {0x0B, 0x29}, {0xA7, 0x0F}, {0xA6, 0x0F},
                       {0x01, 0x80}, {0x02, 0x58}, {0x03, 0x9F}, {0x04, 0x10}, {0x05, 0x04},
                       {0x06, 0xD8}, {0x08, 0x00}, {0x09, 0x00}, {0x0A, 0x00}, {0x0B, 0x29},
                       {0x0C, 0x00}, {0x0D, 0x00}};
  for (uint16_t r = 0x10; r <= 0x15; ++r) list.emplace_back(r, 0x00);
  list.insert(list.end(),
              {{0x16, 0x3B}, {0x17, 0x0C}, {0x18, 0x10}, {0x19, 0x2A}, {0x1A, 0x30}, {0x1B, 0x20},
               {0x1C, 0x00}, {0x1D, 0x9A}, {0x1E, 0x10}, {0x1F, 0x01}, {0x20, 0x10}, {0x21, 0x04},
               {0x22, 0x50}, {0x23, 0x50}, {0x24, 0x04}, {0x25, 0x00}, {0x26, 0x00}, {0x27, 0x00},
               {0x2C, 0x02}, {0x2D, 0x58}, {0x2E, 0x80}, {0x2F, 0x80}, {0x30, 0x00}, {0x31, 0x14},
               {0x32, 0x10}, {0x33, 0x0E}, {0x34, 0x00}, {0x35, 0x00}, {0x36, 0x40}, {0x37, 0x00},
               {0x38, 0x00}, {0x39, 0x00}, {0x3D, 0x00}, {0x3E, 0x01}, {0x3F, 0x01}, {0x52, 0x01},
               {0x53, 0x04}, {0x54, 0x07}, {0x55, 0x0A}, {0x56, 0x0D}, {0x57, 0x10}, {0x58, 0x1B},
               {0x59, 0x00}, {0x5A, 0x40}, {0x5E, 0x88}, {0x5F, 0x01}, {0x67, 0x7F}, {0x68, 0x7F},
               {0x69, 0x01}, {0x6A, 0x04}, {0x6B, 0x33}, {0x6C, 0x6D}, {0x6D, 0x20}, {0x6E, 0x7E},
               {0x6F, 0x20}, {0x9D, 0x04}, {0xA2, 0x0F}});
  return list;
}

// The sensor timing set of dividers 1 and 2 (37 register writes), then its three AFE writes.
inline RegisterList timingSet() {
  return {{0x05, 0x00}, {0x0C, 0x02}, {0x16, 0x81}, {0x17, 0x01}, {0x18, 0x00}, {0x1A, 0x26},
          {0x1C, 0x00}, {0x1D, 0x0F}, {0x34, 0x1F}, {0x5A, 0x40}, {0x58, 0x31}, {0x52, 0x00},
          {0x53, 0x01}, {0x54, 0x02}, {0x55, 0x03}, {0x56, 0x04}, {0x57, 0x05}, {0x70, 0x04},
          {0x71, 0x06}, {0x72, 0x07}, {0x73, 0x08}, {0x74, 0x00}, {0x75, 0x00}, {0x76, 0x00},
          {0x77, 0x00}, {0x78, 0x07}, {0x79, 0xFC}, {0x7A, 0x03}, {0x7B, 0xFF}, {0x7C, 0xFF},
          {0x6E, 0x6E}, {0x6C, 0x6D}, {0xA8, 0x00}, {0xA9, 0x00}, {0xAD, 0x08}, {0xB8, 0x00},
          {0xBE, 0x47}};
}
inline const std::vector<std::pair<uint8_t, uint16_t>> kTimingAfe = {
    {0x01, 0x33}, {0x02, 0x20}, {0x03, 0x1F}};

// The pairing flag after a bulk transfer of n bytes with packets of p bytes.
inline bool nextPairing(bool flag, uint64_t n, uint32_t p) {
  return ((n % p == 0) ^ flag ^ (((n / p) & 1) != 0) ^ true);
}

inline bool sendHeader(Usb& usb, uint32_t address, uint32_t count, bool toChip) {
  return usb.write(0x82, toChip ? 1 : 0, Usb::header(address, count)) == usb::Status::Ok;
}

// The older chip's side of a conversation: register access with 8-bit numbers and the write
// acknowledgement, and bulk transfers that keep the packet pairing.
class OlderUsb {
 public:
  explicit OlderUsb(usb::Device& device, uint32_t packet = 512) : usb_(device), packet_(packet) {}
  Usb& raw() { return usb_; }

  bool writeRegisters(const RegisterList& list) {
    std::vector<uint8_t> pairs;
    for (const auto& [reg, value] : list) {
      pairs.push_back(static_cast<uint8_t>(reg));
      pairs.push_back(value);
      if (pairs.size() == 64) {
        if (!sendWrite(pairs)) return false;
        pairs.clear();
      }
    }
    return pairs.empty() || sendWrite(pairs);
  }
  bool writeRegister(uint16_t reg, uint8_t value) { return writeRegisters({{reg, value}}); }
  bool write16(uint16_t reg, uint32_t v) {
    return writeRegisters({{reg, static_cast<uint8_t>(v >> 8)},
                           {static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(v)}});
  }
  bool write24(uint16_t reg, uint32_t v) {
    return writeRegisters({{reg, static_cast<uint8_t>(v >> 16)},
                           {static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(v >> 8)},
                           {static_cast<uint16_t>(reg + 2), static_cast<uint8_t>(v)}});
  }
  bool setBits(uint16_t reg, uint8_t set, uint8_t clear) {
    const auto v = read(reg);
    return v && writeRegister(reg, static_cast<uint8_t>((*v & ~clear) | set));
  }
  std::optional<uint32_t> read(uint16_t reg, std::size_t n = 1) {
    std::vector<uint8_t> reply;
    if (usb_.read(kRead, static_cast<uint16_t>(reg << 8 | 0x22), n + 1, reply) != usb::Status::Ok ||
        reply[n] != 0x55)
      return std::nullopt;
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | reply[i];
    return v;
  }
  std::optional<uint8_t> writeAck() {
    std::vector<uint8_t> reply;
    if (usb_.read(kRead, 0x20, 1, reply) != usb::Status::Ok) return std::nullopt;
    return reply[0];
  }
  bool writeAux(uint8_t sub, uint8_t value) {
    return usb_.write(0x8C, sub, {value}) == usb::Status::Ok && writeAck() == 0x55;
  }
  bool writeAfe(uint8_t address, uint16_t value) {
    return writeRegisters({{0x51, address},
                           {0x3A, static_cast<uint8_t>(value >> 8)},
                           {0x3B, static_cast<uint8_t>(value & 0xFF)}});
  }

  // Chip memory with the pairing write when it is due.
  bool writeMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (!usb_.writeMemory(address, bytes)) return false;
    writeFlag_ = nextPairing(writeFlag_, bytes.size(), packet_);
    if (!writeFlag_) return true;
    writeFlag_ = false;
    return usb_.writeMemory(kPairWriteAddress, {0, 0, 0, 0});
  }
  // Image bytes with the pairing read when it is due.
  bool readImage(std::size_t count, std::vector<uint8_t>& out) {
    if (usb_.readImage(count, out) != usb::Status::Ok) return false;
    readFlag_ = nextPairing(readFlag_, count, packet_);
    if (!readFlag_) return true;
    readFlag_ = false;
    std::vector<uint8_t> pad(4);
    std::size_t transferred = 0;
    return sendHeader(usb_, kPairReadAddress, 4, false) &&
           usb_.device().bulkRead(pad, 1000ms, transferred) == usb::Status::Ok;
  }

 private:
  bool sendWrite(const std::vector<uint8_t>& pairs) {
    return usb_.write(kWrite, 0, pairs) == usb::Status::Ok && writeAck() == 0x55;
  }
  Usb usb_;
  uint32_t packet_;
  bool readFlag_ = false;
  bool writeFlag_ = false;
};

// One page scan of the older chip, programmed as the chip wants it.
struct OlderScan {
  uint16_t product = 0x0601;
  int resolution = 600;
  bool colour = true;
  int channelCode = 2;  // one channel: 1 red, 2 green, 3 blue
  int left = 0;         // window in 1/100 in on the 4.10 in bed
  int width = 410;
  // AFE codes red, green, blue: the typical calibrated codes of a 0x0601.
  std::array<uint8_t, 3> gain{230, 230, 230};
  std::array<uint8_t, 3> offset{130, 130, 130};
  int current = -1;    // lamp current 0-3; -1: 3 at 600 dpi, 2 at 300 dpi
  RegisterList patch;  // written last, before the go: a wrong value under test
};

inline int olderChannels(const OlderScan& s) { return s.colour ? 3 : 1; }
inline bool hasPageSensor(uint16_t product) { return product == 0x0605 || product == 0x0607; }

// The window's first sensor pixel and pixel count at the scan resolution.
inline int32_t olderPixelStart(const OlderScan& s) {
  const int32_t beyond = (410 - s.left - s.width) * 600 / 100;
  if (s.resolution == 600) return beyond + (s.product == 0x0607 ? 152 : 148);
  return beyond + (s.product == 0x0607 ? 244 : 216);
}
inline int32_t olderPixels(const OlderScan& s) { return s.width * s.resolution / 100; }

// Sensor outputs of the page sensor (0x0605, 0x0607) or of the paper sensor (the others).
inline bool sensorOutputs(OlderUsb& usb, uint16_t product, bool pageEnd) {
  if (hasPageSensor(product)) {
    return usb.setBits(0xA7, 0x02, 0) && usb.setBits(0xA6, 0x02, 0) && usb.setBits(0x9F, 0, 0x18) &&
           usb.setBits(0xA8, 0, 0x20) && usb.setBits(0x0A, pageEnd ? 0x20 : 0, pageEnd ? 0 : 0x20);
  }
  return usb.setBits(0x6E, 0x82, 0) && usb.setBits(0x6C, 0, 0x80);
}

// Initialisation and device open: the list (0xA7 checked before 0xA6), the AFE set-up, the
// pixel clock, 8-bit samples, the buffer pages and the sensor outputs.
inline bool olderOpen(OlderUsb& usb, uint16_t product) {
  for (const auto& entry : initialisationList()) {
    if (entry.first == 0xA6 && usb.read(0xA7) != 0x0F) return false;
    if (!usb.writeRegisters({entry})) return false;
  }
  for (const auto& [address, value] : std::vector<std::pair<uint8_t, uint16_t>>{{0x01, 0x35},
                                                                                {0x02, 0x88},
                                                                                {0x03, 0x02},
                                                                                {0x20, 0xA5},
                                                                                {0x21, 0xA5},
                                                                                {0x22, 0xA5},
                                                                                {0x28, 0xA8},
                                                                                {0x29, 0xA5},
                                                                                {0x2A, 0xA5}}) {
    if (!usb.writeAfe(address, value)) return false;
  }
  return usb.writeAux(0x10, 11) && usb.writeAux(0x13, 14) && usb.setBits(0x06, 0x40, 0xE0) &&
         usb.writeRegisters({{0xD0, 10}, {0xD1, 12}, {0xD2, 14}}) &&
         sensorOutputs(usb, product, false);
}

// The scan recipe and the start, with the literal values of each step.
inline bool olderStart(OlderUsb& usb, const OlderScan& s, uint32_t lines = 0xFFFF) {
  const int divider = 600 / s.resolution;
  const int c = olderChannels(s);
  const uint32_t lineTicks = s.resolution == 600 ? 3749 : 1874;
  const uint32_t exposureRG = s.resolution == 600 ? 2624 : 1312;
  const uint32_t exposureB = s.resolution == 600 ? 1499 : 749;
  const int32_t pixelStart = olderPixelStart(s);
  const int32_t pixels = olderPixels(s);
  const int current = s.current >= 0 ? s.current : (s.resolution == 600 ? 3 : 2);
  const uint8_t reg6C = static_cast<uint8_t>((s.resolution == 600 ? 0x61 : 0x51) | (current << 2));
  uint8_t format = 0;
  if (!s.colour) format = static_cast<uint8_t>(s.channelCode << 2);
  bool ok = usb.writeAfe(0x04, 0) && usb.setBits(0x1E, 0, 0x0F) && usb.setBits(0x02, 0x40, 0) &&
            usb.writeRegisters(timingSet());
  for (const auto& [address, value] : kTimingAfe) ok = ok && usb.writeAfe(address, value);
  const auto reg04 = usb.read(0x04);
  ok = ok && reg04 && usb.writeRegister(0x04, static_cast<uint8_t>((*reg04 & 0x33) + format)) &&
       usb.writeRegister(0x34, 31) && usb.write16(0x30, pixelStart / divider + 31) &&
       usb.write16(0x32, (pixels * divider + pixelStart) / divider + 31) &&
       usb.setBits(0x05, 0, 0xC0) && usb.write16(0x2C, 600) && usb.write24(0x25, lines * c) &&
       usb.write16(0x38, lineTicks) && usb.write16(0x10, exposureRG) &&
       usb.write16(0x12, exposureRG) && usb.write16(0x14, exposureB);
  // Motor: half steps on both tables, one constant-speed table whose last entry gives
  // the resolution's line pitch: trunc(lineTicks / ry) x c ticks per full step.
  const uint32_t perStep = lineTicks / (600 / s.resolution) * c;
  const uint16_t entry = static_cast<uint16_t>(perStep / 2);
  std::vector<uint8_t> table;
  for (int i = 0; i < 4; ++i)
    table.insert(table.end(), {static_cast<uint8_t>(entry), static_cast<uint8_t>(entry >> 8)});
  ok = ok && usb.writeRegister(0x80, 0x55) && usb.setBits(0x60, 0x20, 0xE0) &&
       usb.setBits(0x63, 0x20, 0xE0) && usb.setBits(0x1C, 0, 0x07) &&
       usb.writeMemory(0x10000000, table) && usb.writeMemory(0x10004000, table) &&
       usb.writeMemory(0x10008000, table) &&
       usb.writeRegisters({{0x21, 1}, {0x24, 1}, {0x69, 1}}) &&
       usb.writeMemory(0x1000C000, table) && usb.writeMemory(0x10010000, table) &&
       usb.writeRegisters({{0x6A, 1}, {0x5F, 1}}) && usb.writeRegister(0x1F, 2) &&
       usb.write24(0x3D, 0) && usb.setBits(0x02, 0x10, 0) && usb.setBits(0x02, 0, 0x24) &&
       usb.setBits(0x05, 0, 0x08) && usb.setBits(0x01, 0x80, 0x20) &&
       usb.setBits(0x0C, static_cast<uint8_t>(c - 1), 0x0F) && usb.setBits(0x08, 0x10, 0) &&
       usb.setBits(0x06, 0, 0x07) && usb.writeRegister(0x0D, 5) && usb.writeRegister(0x6C, reg6C);
  if (hasPageSensor(s.product)) ok = ok && sensorOutputs(usb, s.product, false);
  // Page start: lamp current, front end, the 0x0607 sensor's timing, lamp, page sensor.
  ok = ok && usb.writeRegister(0x6C, reg6C);
  for (uint8_t i = 0; i < 3; ++i)
    ok = ok && usb.writeAfe(0x28 + i, s.gain[i]) && usb.writeAfe(0x20 + i, s.offset[i]);
  if (s.product == 0x0607) {
    const auto reg17 = usb.read(0x17);
    ok = ok && reg17 && usb.setBits(0x16, 0x10, 0) &&
         usb.writeRegister(0x17,
                           static_cast<uint8_t>((*reg17 & 0xC0) | (s.resolution == 300 ? 4 : 6)));
  }
  ok = ok && usb.setBits(0x03, 0x10, 0) && usb.setBits(0x6F, 0x80, 0) &&
       usb.setBits(0x7F, 0x01, 0x07) && usb.setBits(0x7E, 0x01, 0);
  if (hasPageSensor(s.product)) {
    const uint32_t postFeed = static_cast<uint32_t>(0.74 * s.resolution * c);
    ok = ok && sensorOutputs(usb, s.product, true) && usb.write24(0x3D, 6000) &&
         usb.write16(0x90, 120) && usb.write16(0x92, postFeed) && usb.write24(0x95, 12000);
  }
  ok = ok && usb.writeRegisters(s.patch);
  return ok && usb.setBits(0x01, 0x01, 0) && usb.writeRegister(0x0F, 0xFF);
}

// `n` lines of a running scan, planar per line (c x pixels bytes each).
inline std::vector<std::vector<uint8_t>> olderLines(OlderUsb& usb, const OlderScan& s, int n) {
  const std::size_t lineBytes = static_cast<std::size_t>(olderPixels(s)) * olderChannels(s);
  std::vector<std::vector<uint8_t>> lines;
  std::vector<uint8_t> block;
  for (int done = 0; done < n; done += 20) {
    if (!usb.readImage(20 * lineBytes, block)) break;
    for (std::size_t l = 0; l < 20; ++l)
      lines.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(l * lineBytes),
                         block.begin() + static_cast<std::ptrdiff_t>((l + 1) * lineBytes));
  }
  return lines;
}

}  // namespace orvel::vscan::test::older
