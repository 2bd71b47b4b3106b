#include "hardware/older/older_chip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "hardware/hardware_message.h"
#include "hardware/motor_profiles.h"
#include "hardware/older/older_chip_tables.h"
#include "hardware/sensor_geometry.h"

namespace orvel::device::older {
namespace {

// Registers of this chip that the recipe names more than once.
constexpr uint16_t kScanControl = 0x01;  // bit 0: scan, 1: shading load, 5: option, 7: enable
constexpr unsigned kScanBit = 0;
// bit 2 backward, 3 fast feed, 4 motor on, 5 option, 6 lamp mode
constexpr uint16_t kMotorControl = 0x02;
constexpr unsigned kBackwardBit = 2;
constexpr unsigned kFastFeedBit = 3;
constexpr unsigned kMotorOnBit = 4;
constexpr uint16_t kMotorGo = 0x0F;  // any write starts the scan or the move
constexpr uint8_t kGo = 0xFF;
// A move's distance is in 1/100 inch: 3 full motor steps (300 per inch) each, fed in half
// steps.
constexpr int64_t kMoveHalfStepsPerHundredth = 600 / 200 * 2;
constexpr uint16_t kFormat = 0x04;  // bits 2-3 and 6-7: sample format and colour
constexpr uint16_t kOpticalControl = 0x05;
constexpr uint16_t kSampleFormat = 0x06;
constexpr uint16_t kBufferControl = 0x08;
constexpr uint16_t kOutputs0A = 0x0A;
constexpr uint16_t kClock = 0x0B;
constexpr uint16_t kChannels = 0x0C;
constexpr uint16_t kExposures[] = {0x10, 0x12, 0x14};  // 16-bit
constexpr uint16_t kPixelTiming = 0x17;
constexpr uint16_t kStepMultiplier = 0x1C;
constexpr uint16_t kPixelTimingB = 0x1D;
constexpr uint16_t kLinesPerStep = 0x1E;
constexpr uint16_t kFeedStepType = 0x1F;
constexpr uint16_t kLineCount = 0x25;   // 24-bit
constexpr uint16_t kResolution = 0x2C;  // 16-bit
constexpr uint16_t kPixelStart = 0x30;  // 16-bit
constexpr uint16_t kPixelEnd = 0x32;    // 16-bit
constexpr uint16_t kPixelOffset = 0x34;
constexpr uint16_t kBufferWords = 0x35;  // 24-bit
constexpr uint16_t kLinePeriod = 0x38;   // 16-bit
constexpr uint16_t kFeedLength = 0x3D;   // 24-bit
constexpr uint16_t kZModuloScan = 0x60;  // 24-bit; bits 21-23 step type
constexpr uint16_t kZModuloFast = 0x63;  // 24-bit; bits 21-23 step type
constexpr uint16_t kSensorClock = 0x6C;
constexpr uint16_t kOutputs6E = 0x6E;
constexpr uint16_t kStepFields = 0x80;
constexpr uint16_t kOutputs9F = 0x9F;
constexpr uint16_t kOutputsA8 = 0xA8;
constexpr uint16_t kAfeAddress = 0x51;
constexpr uint16_t kAfeHigh = 0x3A;
constexpr uint16_t kAfeLow = 0x3B;
constexpr uint16_t kBufferPageRegister = 0xD0;
constexpr uint16_t kPaperStatus = 0x6D;  // bit 0: paper at the sensor (no page sensor)
constexpr uint16_t kPageSensor = 0x40;   // bit 6: the card has left the page sensor
constexpr unsigned kPageSensorOffBit = 6;
constexpr uint16_t kScanCount = 0x4B;  // 24-bit, lines at the page end
constexpr uint16_t kLamp = 0x03;       // bit 4: lamp on
// The sheet page of the products with the page sensor.
constexpr uint16_t kSheetStart = 0x90;  // 16-bit
constexpr uint16_t kPostFeed = 0x92;    // 16-bit, bytes after the trailing edge
constexpr uint16_t kSheetLimit = 0x95;  // 24-bit
constexpr uint32_t kPageFeedSteps = 6000;
constexpr uint16_t kSheetStartLines = 120;
constexpr uint32_t kSheetLimitLines = 12000;
// Shading memory: one block per colour at the colour's buffer page.
constexpr uint32_t kShadingBase = 0x10000000;
constexpr uint32_t kShadingPageBytes = 8192;
constexpr std::size_t kShadingLeadWords = 4;
constexpr std::size_t kShadingPageWords = 256;
constexpr std::size_t kShadingPageUsed = 252;
constexpr uint64_t kShadingUnity = 0x4000;
constexpr uint64_t kShadingFullScale = 61440;
// The white level whose gain is unity (0x4000 x 61440 / (240 x 256) = 0x4000), and the pixels of
// the shading memory's load at the open: the sensor's 600 dpi line.
constexpr uint8_t kUnityWhite = 240;
constexpr std::size_t kShadingPixels = 2464;

constexpr std::array<uint32_t, 3> kScanTableAddress{0x10000000, 0x10004000, 0x10008000};
constexpr std::array<uint16_t, 3> kScanTableLength{0x21, 0x24, 0x69};
constexpr std::array<uint32_t, 2> kFastTableAddress{0x1000C000, 0x10010000};
constexpr std::array<uint16_t, 2> kFastTableLength{0x6A, 0x5F};

// Auxiliary clock registers for the 30 MHz pixel clock; register 0x0B gets + 32.
constexpr uint8_t kAuxClockA = 0x10;
constexpr uint8_t kAuxClockB = 0x13;
constexpr uint8_t kAuxClockAValue = 11;
constexpr uint8_t kAuxClockBValue = 14;
constexpr uint8_t kClock30MHz = 32;
constexpr uint8_t kSampleFormat8Bit = 2;

// Scans and feeds micro-step as the newer chip's (Chip::kStepType, 2: code 1); the motor's own
// resolution.
constexpr uint8_t kStepTypeCode = 1;
constexpr uint32_t kMotorResolution = 300;
// Scan table lengths and the speed that picks the longer one.
constexpr std::size_t kLongCurve = 60;
constexpr std::size_t kShortCurve = 40;
constexpr float kLongCurveAbove = 600.0f;

uint8_t bit(bool set) { return set ? 1 : 0; }

uint32_t ticksOf(float milliseconds) {
  return static_cast<uint32_t>(static_cast<double>(milliseconds) * 1000.0 /
                               static_cast<double>(Chip::kTick));
}

// The format code of register 0x04 for `bits` bits per pixel read from `channel` (0 red,
// 1 green, 2 blue) or from all three.
uint8_t formatCode(unsigned bits, uint8_t channel) {
  const uint8_t colour = static_cast<uint8_t>(0x04 * (std::min<uint8_t>(channel, 2) + 1));
  switch (bits) {
    case 8:
      return colour;
    case 16:
      return static_cast<uint8_t>(0x40 | colour);
    case 48:
      return 0x40;
    case 1:
      return 0x88;
    default:
      return 0x00;
  }
}

}  // namespace

bool OlderChip::WriteAfe(uint8_t address, uint16_t value) {
  const std::array<RegisterValue, 3> list{{
      {kAfeAddress, address},
      {kAfeHigh, static_cast<uint8_t>(value >> 8)},
      {kAfeLow, static_cast<uint8_t>(value & 0xFF)},
  }};
  return transport_.WriteRegisterList(list);
}

bool OlderChip::setSensorOutputs(uint16_t productId, bool reg0ABit5) {
  Transport& t = transport_;
  if (hasPageSensor(productId))
    return t.SetRegisterBits(kClockCheckRegister, 1, 1, 1) &&
           t.SetRegisterBits(kClockCheckedRegister, 1, 1, 1) &&
           t.SetRegisterBits(kOutputs9F, 3, 2, 0) && t.SetRegisterBits(kOutputsA8, 5, 1, 0) &&
           t.SetRegisterBits(kOutputs0A, 5, 1, bit(reg0ABit5));
  return t.SetRegisterBits(kOutputs6E, 1, 1, 1) && t.SetRegisterBits(kOutputs6E, 7, 1, 1) &&
         t.SetRegisterBits(kSensorClock, 7, 1, 0);
}

bool OlderChip::Initialise(uint16_t productId) {
  Transport& t = transport_;
  productId_ = productId;
  for (const RegisterValue& entry : kChipInitialisation) {
    if (entry.reg == kClockCheckedRegister) {
      // The clock must have come up before the list goes on.
      uint8_t ready = 0;
      if (!t.ReadRegister(kClockCheckRegister, ready) || ready != kClockReady) return false;
    }
    if (!t.WriteRegister(entry.reg, entry.value)) return false;
  }
  for (const AfeValue& a : kAfeSetup)
    if (!WriteAfe(a.address, a.value)) return false;
  // Segment size, single segments, 30 MHz clock, 8-bit samples, buffer pages.
  if (!t.SetRegisterBits(kClock, 0, 3, 1) || !t.SetRegisterBits(kBufferControl, 7, 1, 0) ||
      !t.SetRegisterBits(kBufferControl, 1, 1, 0) ||
      !t.WriteRegister(kClock, static_cast<uint8_t>((t.Shadow(kClock) & 0x1F) + kClock30MHz)) ||
      !t.WriteAuxRegister(kAuxClockA, kAuxClockAValue) ||
      !t.WriteAuxRegister(kAuxClockB, kAuxClockBValue) ||
      !t.SetRegisterBits(kSampleFormat, 5, 3, kSampleFormat8Bit))
    return false;
  std::array<RegisterValue, 3> pages{};
  for (uint16_t i = 0; i < pages.size(); ++i)
    pages[i] = {static_cast<uint16_t>(kBufferPageRegister + i), kBufferPages[i]};
  if (!t.WriteRegisterList(pages) || !setSensorOutputs(productId, false)) return false;
  // Pages shade in software: the chip's shading memory holds unity gains (a white level of
  // kUnityWhite) until a single line loads its own, and again at every open after it.
  const std::vector<uint8_t> unity(3 * kShadingPixels, kUnityWhite);
  return LoadShading(unity, kShadingPixels);
}

std::vector<float> OlderChip::scanCurve(float target) {
  const std::size_t n = target > kLongCurveAbove ? kLongCurve : kShortCurve;
  std::vector<float> v(n);
  for (std::size_t i = 1; i <= n; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n);
    v[i - 1] = static_cast<float>(x * x * static_cast<double>(n));
  }
  // Rescaled so that the first speed is the start speed and the last the target.
  const float first = v.front();
  const float span = v.back() - first;
  for (float& s : v) s = kScanStartSpeed + (s - first) * (target - kScanStartSpeed) / span;
  return v;
}

bool OlderChip::writeSlopeTable(std::span<const uint32_t> addresses,
                                std::span<const uint16_t> lengths, std::span<const float> speeds,
                                float target, bool scan) {
  const std::vector<uint8_t> bytes = slopeTable(speeds, target, kStepType, stepMultiplier_, scan);
  const auto quarter = static_cast<uint8_t>(std::min<std::size_t>(bytes.size() / 8, 0xFF));
  for (std::size_t i = 0; i < addresses.size(); ++i)
    if (!transport_.WriteChipMemory(addresses[i], bytes)) return false;
  for (uint16_t reg : lengths)
    if (!transport_.WriteRegister(reg, quarter)) return false;
  return true;
}

// The chip's position counters wrap at (channels x line ticks); it needs the motor's ramp
// modulo that, below the step-type bits of the register.
bool OlderChip::writeZModulo(uint16_t reg, int64_t steps) {
  const int64_t modulus = int64_t{channels()} * lineTicks_;
  if (modulus <= 0) return false;
  int64_t r =
      ((steps - 1) * static_cast<int64_t>(lastStep_) + static_cast<int64_t>(stepSum_)) % modulus;
  if (r < 0) r += modulus;
  const uint32_t stepTypeBits = static_cast<uint32_t>(transport_.Shadow(reg) >> 5) << 21;
  return transport_.WriteRegister24(reg, stepTypeBits | (static_cast<uint32_t>(r) & 0x1FFFFF));
}

Chip::ReadResult OlderChip::ChipReadLines(std::span<uint8_t> buffer, uint32_t lines,
                                          bool& pageOpen) {
  Transport& t = transport_;
  pageOpen = true;
  const bool sensor = hasPageSensor(productId_);
  if (productId_ == 0x0603 &&
      !(t.SetRegisterBits(kOutputs6E, 1, 1, 1) && t.SetRegisterBits(kOutputs6E, 7, 1, 1)))
    return ReadResult::Failed;
  if (sensor && !(t.SetRegisterBits(kClockCheckRegister, 1, 1, 1) &&
                  t.SetRegisterBits(kClockCheckedRegister, 1, 1, 1)))
    return ReadResult::Failed;
  const ReadResult read = transferLines(buffer, lines);
  if (read != ReadResult::Read || !settings_.sheetMode) {
    pageOpen = false;
    return read;
  }
  uint8_t status = 0;
  if (!t.ReadRegister(sensor ? kPageSensor : kPaperStatus, status)) return ReadResult::Failed;
  if (!sensor) {
    pageOpen = (status & 1) != 0;
    return read;
  }
  pageOpen = ((status >> kPageSensorOffBit) & 1) == 0;
  if (!pageOpen) {
    uint32_t count = 0;
    if (!t.ReadRegister24(kScanCount, count)) return ReadResult::Failed;
    scanCount_ = count;
    pageEndSeen_ = true;
    hardwareMessage("Sensor off, SCANCNT = %d\n", static_cast<int>(count));
  }
  return read;
}

bool OlderChip::ChipStopScan() { return transport_.SetRegisterBits(kScanControl, kScanBit, 1, 0); }

bool OlderChip::WaitScanData() {
  const Deadline deadline(clock_, kWaitLimit);
  for (;;) {
    uint8_t status = 0;
    if (!transport_.ReadStatus(status)) return false;
    if ((status >> kDataReadyBit) & 1) return true;
    if (deadline.passed()) return false;
  }
}

bool OlderChip::WaitMotorIdle() {
  const Deadline deadline(clock_, kWaitLimit);
  for (;;) {
    uint8_t status = 0;
    if (!transport_.ReadStatus(status)) return false;
    if (((status >> kMotorBusyBit) & 1) == 0) return true;
    if (deadline.passed()) return false;
  }
}

bool OlderChip::StartMotorMove(bool forward, int32_t distance) {
  Transport& t = transport_;
  const std::span<const float> profile =
      motorProfile(MotorProfile::Fast).first(kMoveProfileEntries);
  stepMultiplier_ = 1;
  if (!(t.SetRegisterBits(kStepMultiplier, 0, 3, 0) &&
        writeSlopeTable(kFastTableAddress, kFastTableLength, profile, kMoveSpeed, false) &&
        writeSlopeTable(kScanTableAddress, kScanTableLength, profile, kMoveSpeed, true) &&
        t.SetRegisterBits(kZModuloScan, 5, 3, kStepTypeCode) &&
        t.SetRegisterBits(kZModuloFast, 5, 3, kStepTypeCode) &&
        t.SetRegisterBits(kMotorControl, kBackwardBit, 1, forward ? 0 : 1) &&
        t.SetRegisterBits(kMotorControl, kFastFeedBit, 1, 1)))
    return false;
  // Half steps less the two ramps; the length registers hold a quarter of a table's entries.
  const int64_t ramp = int64_t{t.Shadow(kScanTableLength[0])} * 4;
  const int64_t length = int64_t{distance} * kMoveHalfStepsPerHundredth - 2 * ramp;
  return t.WriteRegister24(kFeedLength,
                           static_cast<uint32_t>(std::max<int64_t>(length, 0)) & 0xFFFFF) &&
         t.SetRegisterBits(kMotorControl, kMotorOnBit, 1, 1) && t.WriteRegister(kMotorGo, kGo);
}

bool OlderChip::ReadPaper(bool& present) {
  uint8_t status = 0;
  if (hasPageSensor(productId_)) {
    if (!transport_.ReadRegister(kPageSensor, status)) return false;
    present = ((status >> kPageSensorOffBit) & 1) == 0;
    return true;
  }
  if (!transport_.ReadRegister(kPaperStatus, status)) return false;
  present = (status & 1) != 0;
  return true;
}

bool OlderChip::PrepareReadout() {
  Transport& t = transport_;
  return productId_ != 0x0607 ||
         (t.SetRegisterBits(0x16, 4, 1, 1) &&
          t.WriteRegister(kPixelTiming, static_cast<uint8_t>((t.Shadow(kPixelTiming) & 0xC0) |
                                                             (settings_.xRes == 600 ? 6 : 4))));
}

bool OlderChip::PrepareStart(uint32_t postFeedBytes) {
  Transport& t = transport_;
  if (!PrepareReadout()) return false;
  if (!t.SetRegisterBits(kLamp, 4, 1, 1) || !t.SetRegisterBits(0x6F, 7, 1, 1) ||
      !t.SetRegisterBits(0x7F, 0, 3, 1) || !t.SetRegisterBits(0x7E, 0, 1, 1))
    return false;
  if (!hasPageSensor(productId_)) return true;
  if (!setSensorOutputs(productId_, true)) return false;
  for (uint16_t reg : {kPaperStatus, kPageSensor, uint16_t{0x41}}) {
    uint8_t value = 0;
    if (!t.ReadRegister(reg, value)) return false;
  }
  return t.WriteRegister24(kFeedLength, kPageFeedSteps) &&
         t.WriteRegister16(kSheetStart, kSheetStartLines) &&
         t.WriteRegister16(kPostFeed,
                           static_cast<uint16_t>(std::min<uint32_t>(postFeedBytes, 0xFFFF))) &&
         t.WriteRegister24(kSheetLimit, kSheetLimitLines);
}

std::vector<uint8_t> OlderChip::shadingBlock(std::span<const uint8_t> white, bool wholePages) {
  std::vector<uint16_t> words(kShadingLeadWords, 0);
  auto put = [&](uint16_t value) {
    if (!wholePages && words.size() % kShadingPageWords == kShadingPageUsed)
      words.resize(words.size() + (kShadingPageWords - kShadingPageUsed), 0);
    words.push_back(value);
  };
  for (uint8_t w : white) {
    const uint64_t gain =
        kShadingUnity * kShadingFullScale / (uint64_t{std::max<uint8_t>(w, 1)} * 256);
    put(0);  // dark
    put(static_cast<uint16_t>(std::min<uint64_t>(gain, 0xFFFF)));
  }
  std::vector<uint8_t> bytes(words.size() * 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return bytes;
}

bool OlderChip::LoadShading(std::span<const uint8_t> white, std::size_t pixels) {
  if (white.size() < 3 * pixels) return false;
  const uint8_t format = transport_.Shadow(kSampleFormat);
  const bool wholePages = format >= 0x40 && format <= 0x5F;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::vector<uint8_t> block = shadingBlock(white.subspan(c * pixels, pixels), wholePages);
    if (!transport_.WriteChipMemory(kShadingBase + kShadingPageBytes * kBufferPages[c], block))
      return false;
  }
  return transport_.SetRegisterBits(kScanControl, 1, 1, 0);
}

bool OlderChip::Api_SetScanParameter(const ChipSettings& s) {
  Transport& t = transport_;
  settings_ = s;
  // 1. Front end, channels and line size.
  if (!WriteAfe(0x04, 0)) return false;
  channelsMinus1_ = s.oneChannel ? 0 : 2;
  const uint64_t channelCount = s.oneChannel ? 1 : 3;
  bytesPerLine_ = static_cast<uint32_t>(uint64_t{s.pixels} * s.bitsPerChannel * channelCount / 8);
  // 2. Lines per step and lamp mode.
  const unsigned linesPerStepMinus1 = std::min<unsigned>(s.motorLinesPerStep, 15);
  linesPerStep_ = linesPerStepMinus1 + 1;
  if (!t.SetRegisterBits(kLinesPerStep, 0, 4, linesPerStepMinus1) ||
      !t.SetRegisterBits(kMotorControl, 6, 1, 1))
    return false;
  // 3. Sensor timing set of the divider.
  if ((s.stepDivider != 1 && s.stepDivider != 2 && s.stepDivider != 4) || s.xRes == 0 ||
      s.yRes == 0)
    return false;
  const bool four = s.stepDivider == 4;
  if (!t.WriteRegisterList(four ? std::span<const RegisterValue>(kTimingSetDivider4)
                                : std::span<const RegisterValue>(kTimingSetDivider1And2)))
    return false;
  for (const AfeValue& a : four ? kTimingAfeDivider4 : kTimingAfeDivider1And2)
    if (!WriteAfe(a.address, a.value)) return false;
  // 4. Sample format and colour.
  const unsigned totalBits = s.bitsPerChannel * static_cast<unsigned>(channelCount);
  if (!t.WriteRegister(kFormat, static_cast<uint8_t>((t.Shadow(kFormat) & 0x33) |
                                                     formatCode(totalBits, s.channel))))
    return false;
  // 5. Pixel offset.
  const uint32_t offset = (t.Shadow(kPixelTiming) & 0x3Fu) + 2u * (t.Shadow(kPixelTimingB) & 0x1Fu);
  if (!t.WriteRegister(kPixelOffset, static_cast<uint8_t>(offset))) return false;
  // 6. Pixel window in sensor pixels of the divider.
  const double r = static_cast<double>(kOpticalResolution) / s.xRes;
  const auto end = static_cast<uint16_t>(static_cast<uint64_t>(s.pixels * r + s.pixelStart));
  if (!t.WriteRegister16(kPixelStart,
                         static_cast<uint16_t>(s.pixelStart / s.stepDivider + offset)) ||
      !t.WriteRegister16(kPixelEnd, static_cast<uint16_t>(end / s.stepDivider + offset)))
    return false;
  // 7. Optical resolution 600 and the resolution register.
  if (!t.SetRegisterBits(kOpticalControl, 6, 2, 0) ||
      !t.WriteRegister16(kResolution,
                         static_cast<uint16_t>(kOpticalResolution / r * s.stepDivider)))
    return false;
  // 8. Lines.
  if (!t.WriteRegister24(kLineCount, static_cast<uint32_t>(s.lines * channelCount) & 0xFFFFFF))
    return false;
  // 9. Line period, motor period, step multiplier, exposures.
  lineTicks_ = ticksOf(s.linePeriod);
  if (lineTicks_ == 0) return false;
  const double ry = static_cast<double>(kOpticalResolution) / s.yRes;
  const auto e = static_cast<uint64_t>(lineTicks_ / ry / 2 * linesPerStep_);
  motorPeriod_ = std::max<uint64_t>(e, lineTicks_);
  stepMultiplier_ = multiplierFor(motorPeriod_);
  if (!t.SetRegisterBits(kStepMultiplier, 0, 3, multiplierCode(stepMultiplier_)) ||
      !t.WriteRegister16(kLinePeriod, static_cast<uint16_t>(lineTicks_ / stepMultiplier_)))
    return false;
  const float exposures[] = {s.exposureRed, s.exposureGreen, s.exposureBlue};
  for (std::size_t c = 0; c < 3; ++c)
    if (!t.WriteRegister16(kExposures[c],
                           static_cast<uint16_t>(ticksOf(exposures[c]) / stepMultiplier_)))
      return false;
  hardwareMessage(" TG Line period %d , %f\n", static_cast<int>(lineTicks_),
                  static_cast<double>(s.linePeriod));
  // 10. Motor: step fields, step types, fast and scan tables.
  if (!t.WriteRegister(kStepFields, 0x55) ||
      !t.SetRegisterBits(kZModuloScan, 5, 3, kStepTypeCode) ||
      !t.SetRegisterBits(kZModuloFast, 5, 3, kStepTypeCode))
    return false;
  if (!writeSlopeTable(kFastTableAddress, kFastTableLength, motorProfile(MotorProfile::Fast),
                       kFastFeedSpeed, false))
    return false;
  const auto stepLineTicks = static_cast<uint64_t>(linesPerStep_ * lineTicks_ / ry);
  const float target = stepLineTicks == 0
                           ? 0.0f
                           : static_cast<float>(1e6 / static_cast<double>(kTick) /
                                                static_cast<double>(stepLineTicks * channelCount));
  if (!(target > kScanStartSpeed)) return false;
  const std::vector<float> curve = scanCurve(target);
  // The curve ends on the target itself; its last entry is written by the table writer.
  if (!writeSlopeTable(kScanTableAddress, kScanTableLength,
                       std::span(curve).first(curve.size() - 1), target, true))
    return false;
  // 11. Feed to the window start, motor on.
  const uint32_t feedSteps = s.yStart * kMotorResolution / kOpticalResolution;
  if (!t.WriteRegister(kFeedStepType, kStepTypeCode) ||
      !t.WriteRegister24(kFeedLength, (s.noMotor ? 1 : feedSteps * kStepType) & 0xFFFFF) ||
      !t.SetRegisterBits(kMotorControl, 4, 1, bit(!s.noMotor)))
    return false;
  // 12. Buffer segments and words.
  if (!writeSegments()) return false;
  const bool eightBit = (t.Shadow(kSampleFormat) >> 5) == kSampleFormat8Bit;
  const double extra = eightBit ? 0.0 : 16.0 * segmentWidth_ - 4;
  if (!t.WriteRegister24(kBufferWords,
                         static_cast<uint32_t>((bytesPerLine_ / 2.0 + extra) / 4) & 0xFFFFFF))
    return false;
  // 13. Options, channels, enables.
  // The three option bits are clear for every scan.
  if (!t.SetRegisterBits(kMotorControl, 5, 1, 0) || !t.SetRegisterBits(kOpticalControl, 3, 1, 0) ||
      !t.SetRegisterBits(kScanControl, 5, 1, 0) || !t.SetRegisterBits(kMotorControl, 2, 1, 0) ||
      !t.SetRegisterBits(kChannels, 0, 4, channelsMinus1_) ||
      !t.SetRegisterBits(kScanControl, 7, 1, 1) || !t.SetRegisterBits(kBufferControl, 4, 1, 1))
    return false;
  // 14. Z modulo of the scan ramp and of the feed.
  const int64_t fastLength = int64_t{t.Shadow(kFastTableLength[0])} * 4;
  if (!writeZModulo(kZModuloScan, fastLength) ||
      !writeZModulo(kZModuloFast, int64_t{feedSteps} * kStepType))
    return false;
  // 15. Bytes of the scan, buffer mode, sensor clock with the lamp current.
  bytesLeft_ = uint64_t{s.lines} * bytesPerLine_;
  const uint8_t clock =
      static_cast<uint8_t>((s.xRes == 600 ? 0x61 : 0x51) | (std::min<uint8_t>(s.current, 3) << 2));
  if (!t.SetRegisterBits(kSampleFormat, 0, 3, 0) || !t.WriteRegister(0x0D, 5) ||
      !t.WriteRegister(kSensorClock, clock))
    return false;
  // 16. Sensor outputs of the products with the page sensor.
  return !hasPageSensor(productId_) || setSensorOutputs(productId_, false);
}

}  // namespace orvel::device::older
