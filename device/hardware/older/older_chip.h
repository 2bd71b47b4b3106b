// The ASIC of the older scanner generation (products 0x0601, 0x0603, 0x0605, 0x0607): 8-bit
// register numbers, its own initialisation list and sensor timing sets, a 600 dpi sensor, the
// front end behind registers 0x51/0x3A/0x3B, and the scan recipe of this chip. What the two
// chips share (waits, start, stop, line reads, segments) stays in Chip.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hardware/chip.h"
#include "hardware/sensor_geometry.h"

namespace orvel::device::older {

// Buffer pages of the three colours and the image buffer's start in words.
inline constexpr uint8_t kBufferPages[] = {10, 12, 14};
inline constexpr uint32_t kBufferBase = 24;

// Products that read grey from one colour on the chip and report the page end through the
// sensor register 0x40 and the scan count; the others scan colour and see the paper through
// bit 0 of register 0x6D.
constexpr bool hasPageSensor(uint16_t productId) {
  return productId == 0x0605 || productId == 0x0607;
}

// Rounded up to an even number, as the chip's window takes pixel counts.
constexpr uint32_t evenUp(uint32_t v) { return v + (v & 1); }

// Sensor pixels (600 dpi) of the bed's edge at the slot's border: the readout starts later at
// 300 dpi, and 0x0607's sensor sits further in.
constexpr int32_t bedEdgePixel(uint16_t productId, int32_t resolution) {
  const bool wider = productId == 0x0607;
  return resolution == 600 ? (wider ? 152 : 148) : (wider ? 244 : 216);
}

// The first sensor pixel of a window `left` .. `left + width` (1/100 inch from the bed's left
// edge, bed 4.10 inch wide), rounded up to even, at 600 or 300 dpi.
constexpr uint32_t pixelStartFor(uint16_t productId, int32_t resolution, int32_t left,
                                 int32_t width) {
  const int32_t start =
      (kBedWidth - left - width) * 600 / 100 + bedEdgePixel(productId, resolution);
  return evenUp(static_cast<uint32_t>(start < 0 ? 0 : start));
}

class OlderChip final : public Chip {
 public:
  // Sensor grid of this generation, dots per inch (in place of the newer chip's 1200).
  static constexpr uint16_t kOpticalResolution = 600;
  // The fast feed runs up to this speed, steps per second.
  static constexpr float kFastFeedSpeed = 3000.0f;
  // The scan table's first speed, steps per second.
  static constexpr float kScanStartSpeed = 15.0f;

  OlderChip(Transport& transport, DeviceClock& clock) : Chip(transport, clock, kBufferBase) {}

  // The list (register 0xA7 must read 0x0F before register 0xA6 is written), the front end, the
  // 30 MHz clock, 8-bit samples, the buffer pages, the sensor outputs of the product, and unity
  // gains in the shading memory (a single line's shading must not stay for the pages, which
  // shade in software).
  bool Initialise(uint16_t productId) override;
  // This generation's recipe; stops at the first failed write. Fails on a step divider other
  // than 1, 2 or 4 and on a zero resolution or line period.
  bool Api_SetScanParameter(const ChipSettings& settings) override;
  bool WriteAfe(uint8_t address, uint16_t value) override;
  // 0x0607's sensor reads with its own pixel timing (bit 4 of 0x16, 0x17 bits 0-5 = 6 at 600
  // dpi, 4 at 300 dpi): pages, calibration passes and single lines alike, after the front end.
  bool PrepareReadout() override;
  // After the front end: PrepareReadout, the lamp and its outputs, and on the products
  // with the page sensor the sensor switched on and the sheet page armed (feed 6000 steps,
  // post-feed `postFeedBytes`, at most 12000 lines).
  bool PrepareStart(uint32_t postFeedBytes) override;
  // Sets the sensor outputs the product needs before the transfer, reads the lines, then asks
  // the paper sensor: with the page sensor (0x0605, 0x0607) bit 6 of register 0x40 set ends the
  // page and its scan count (24-bit register 0x4B) is kept for the scan thread; the others
  // report the paper through bit 0 of register 0x6D.
  ReadResult ChipReadLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen) override;

  // Clears the scan bit, which stops the chip. This chip has no clean-up before it and no
  // front-end read-back.
  bool ChipStopScan() override;
  // Polls of the chip's status byte (the transport's status read), each limited to kWaitLimit.
  bool WaitMotorIdle() override;
  bool WaitScanData() override;
  // The plain move on this chip's tables (length registers in quarters) and feed register.
  bool StartMotorMove(bool forward, int32_t distance) override;
  // The card at the sensor: with the page sensor (0x0605, 0x0607) bit 6 of register 0x40 clear,
  // on the others bit 0 of register 0x6D set.
  bool ReadPaper(bool& present) override;

  // Bits of this chip's status byte.
  static constexpr unsigned kMotorBusyBit = 0;
  static constexpr unsigned kDataReadyBit = 4;

  // Loads the chip's shading memory from a calibration's 600 dpi white line (one byte per
  // pixel per colour, `pixels` long each): dark 0 and gain
  // min(0x4000 x 61440 / (max(white, 1) x 256), 0xFFFF) per pixel after four leading words,
  // into each colour's buffer page; then clears bit 1 of register 0x01.
  bool LoadShading(std::span<const uint8_t> white, std::size_t pixels) override;
  // One colour's shading block as LoadShading writes it: the pairs skip four words whenever the
  // word index reaches 252 within a 256-word page, unless the sample format keeps pages whole
  // (register 0x06 from 0x40 to 0x5F).
  static std::vector<uint8_t> shadingBlock(std::span<const uint8_t> white, bool wholePages);

  // The sensor outputs of 0x0605 and 0x0607 (bit 1 of 0xA7 and 0xA6 set; bits 3-4 of 0x9F,
  // bit 5 of 0xA8 cleared; bit 5 of 0x0A as `reg0ABit5`), or of the others (bits 1 and 7 of
  // 0x6E set, bit 7 of 0x6C cleared).
  bool setSensorOutputs(uint16_t productId, bool reg0ABit5);

  // The scan table of this chip: n speeds on a power curve from kScanStartSpeed to `target`,
  // n = 60 above 600 steps per second, else 40.
  static std::vector<float> scanCurve(float target);

 protected:
  // The start dumps this chip's registers up to the last of the 8-bit register numbers.
  uint16_t dumpLast() const override { return 0xFF; }

 private:
  bool writeSlopeTable(std::span<const uint32_t> addresses, std::span<const uint16_t> lengths,
                       std::span<const float> speeds, float target, bool scan);
  bool writeZModulo(uint16_t reg, int64_t steps);

  uint16_t productId_ = 0;
};

}  // namespace orvel::device::older
