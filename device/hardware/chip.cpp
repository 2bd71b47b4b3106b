#include "hardware/chip.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "hardware/chip_registers.h"
#include "hardware/chip_tables.h"
#include "hardware/hardware_message.h"
#include "hardware/motor_profiles.h"

namespace orvel::device {
namespace {

static_assert(Chip::kTick == 0.26666668f);

// The buffer's segment size code selects one of these word counts.
constexpr std::array<uint32_t, 6> kSegmentSizes{1024, 4096, 8192, 16384, 32768, 65536};

// The sheet page end: the card runs past the sensor for 0.71 inch after its trailing edge, and
// a page is at most 36 inches long.
constexpr double kPostFeedInches = 0.71;
constexpr uint32_t kMaximumPageInches = 36;

// The motor's step rate is set against this resolution along the feed.
constexpr uint32_t kMotorResolution = 300;
// Speed of the fast-feed table, steps per second.
constexpr float kFastFeedSpeed = 1500.0f;
// A move's distance is in 1/100 inch: 600 / 200 = 3 full motor steps (300 per inch) each, fed
// in half steps.
constexpr int64_t kMoveStepsNumerator = 600;
constexpr int64_t kMoveStepsDenominator = 200;

uint8_t bit(bool set) { return set ? 1 : 0; }

// 1 = 0, 2 = 1, 4 = 2, 8 = 3.
uint8_t stepTypeCode(unsigned stepType) {
  switch (stepType) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// The motor period's high half picks the step multiplier that keeps table entries in 16 bits.
unsigned Chip::multiplierFor(uint64_t motorPeriod) {
  const uint64_t high = motorPeriod >> 16;
  if (high == 0) return 1;
  if (high == 1) return 2;
  if (high <= 3) return 4;
  if (high <= 7) return 8;
  if (high <= 15) return 16;
  if (high <= 31) return 32;
  return static_cast<unsigned>(high + 1);
}

// 2 = 1, 4 = 2, 8 = 3, 16 = 4, 32 = 5, others 0.
uint8_t Chip::multiplierCode(unsigned multiplier) {
  switch (multiplier) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    case 16:
      return 4;
    case 32:
      return 5;
    default:
      return 0;
  }
}

// Ticks of one step at `speed` steps per second, saturated to 16 bits.
uint16_t Chip::stepTicks(float speed, unsigned multiplier, unsigned stepType) {
  const double ticks =
      1e6 / static_cast<double>(speed) / static_cast<double>(Chip::kTick) / multiplier / stepType;
  if (!(ticks < 65536.0)) return 0xFFFF;
  return static_cast<uint16_t>(ticks);
}

uint16_t Chip::shadow16(uint16_t reg) const {
  return static_cast<uint16_t>(transport_.Shadow(reg) << 8 | transport_.Shadow(reg + 1));
}

uint32_t Chip::toTicks(float milliseconds) const {
  // Double arithmetic on the float values: the truncation results depend on it.
  return static_cast<uint32_t>(static_cast<double>(milliseconds) * 1000.0 /
                               static_cast<double>(kTick));
}

bool Chip::WriteAfe(uint8_t address, uint16_t value) {
  const std::array<RegisterValue, 3> list{{
      {reg::kAfeWriteAddress, address},
      {reg::kAfeWriteHigh, static_cast<uint8_t>(value >> 8)},
      {reg::kAfeWriteLow, static_cast<uint8_t>(value & 0xFF)},
  }};
  return transport_.WriteRegisterList(list);
}

bool Chip::ReadAfe(uint8_t address, uint16_t& value) {
  uint8_t high = 0;
  uint8_t low = 0;
  if (!transport_.WriteRegister(reg::kAfeReadAddress, address) ||
      !transport_.ReadRegister(reg::kAfeReadHigh, high) ||
      !transport_.ReadRegister(reg::kAfeReadLow, low))
    return false;
  value = static_cast<uint16_t>(high << 8 | low);
  return true;
}

bool Chip::writeTimingSet(uint8_t stepDivider) {
  std::array<RegisterValue, kSensorTimingSets.size()> list{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const TimingSetEntry& e = kSensorTimingSets[i];
    const uint8_t value = stepDivider == 1   ? e.divider1
                          : stepDivider == 2 ? e.divider2
                                             : e.divider4;
    list[i] = {e.reg, value};
  }
  if (!transport_.WriteRegisterList(list)) return false;
  for (const AfeValue& a : kAfeDefaults)
    if (!WriteAfe(a.address, a.value)) return false;
  return true;
}

std::vector<uint8_t> Chip::slopeTable(std::span<const float> profile, float target,
                                      unsigned stepType, unsigned stepMultiplier, bool scan) {
  std::vector<uint16_t> entries;
  for (float v : profile) {
    if (!(v < target) || entries.size() == kMaxSlopeEntries) break;
    entries.push_back(stepTicks(v, stepMultiplier, stepType));
  }
  entries.push_back(stepTicks(target, stepMultiplier, stepType));
  while (entries.size() % 4 != 0) entries.push_back(entries.back());
  entries.resize(std::min(entries.size(), kMaxSlopeEntries));

  if (scan) {
    uint64_t sum = 0;
    for (uint16_t e : entries) sum += e;
    stepSum_ = stepMultiplier * sum;
    lastStep_ = uint64_t{stepMultiplier} * entries.back();
  }

  std::vector<uint8_t> bytes(entries.size() * 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(entries[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(entries[i] >> 8);
  }
  return bytes;
}

bool Chip::BuildSlopeTable(SlopeTable table, std::span<const float> profile, float target,
                           unsigned stepType, unsigned stepMultiplier) {
  const bool scan = table == SlopeTable::Scan;
  if (profile.empty() || stepType == 0 || stepMultiplier == 0) return false;
  if (scan && !(profile.back() >= target)) return false;

  const std::vector<uint8_t> bytes = slopeTable(profile, target, stepType, stepMultiplier, scan);
  const auto length = static_cast<uint16_t>(bytes.size() / 2);
  const std::span<const uint32_t> addresses =
      scan ? std::span<const uint32_t>(reg::kScanTableAddress) : reg::kFastTableAddress;
  const std::span<const uint16_t> lengths =
      scan ? std::span<const uint16_t>(reg::kScanTableLength) : reg::kFastTableLength;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!transport_.WriteChipMemory(addresses[i], bytes) ||
        !transport_.WriteRegister16(lengths[i], length))
      return false;
  }
  return true;
}

bool Chip::programMotor() {
  const ChipSettings& s = settings_;
  if (s.noMotor) {
    // Without motor the scan tables hold four steps of one line each.
    const uint16_t step =
        static_cast<uint16_t>(std::min<uint32_t>(lineTicks_ / stepMultiplier_, 0xFFFF));
    const std::array<uint8_t, 8> bytes{
        static_cast<uint8_t>(step & 0xFF), static_cast<uint8_t>(step >> 8),
        static_cast<uint8_t>(step & 0xFF), static_cast<uint8_t>(step >> 8),
        static_cast<uint8_t>(step & 0xFF), static_cast<uint8_t>(step >> 8),
        static_cast<uint8_t>(step & 0xFF), static_cast<uint8_t>(step >> 8)};
    for (std::size_t i = 0; i < reg::kScanTableAddress.size(); ++i) {
      if (!transport_.WriteChipMemory(reg::kScanTableAddress[i], bytes) ||
          !transport_.WriteRegister16(reg::kScanTableLength[i], 4))
        return false;
    }
    return true;
  }

  if (!transport_.WriteRegister(reg::kStepFields, 0x55) ||
      !transport_.SetRegisterBits(reg::kStepTypes, 0, 3, stepTypeCode(kStepType)) ||
      !transport_.SetRegisterBits(reg::kStepTypes, 3, 3, stepTypeCode(kStepType)))
    return false;

  motorPeriod_ = uint64_t{linesPerStep_} * lineTicks_ * s.yRes / kMotorResolution * channels();
  stepMultiplier_ = multiplierFor(motorPeriod_);
  if (!transport_.SetRegisterBits(reg::kStepMultiplier, 0, 3, multiplierCode(stepMultiplier_)))
    return false;
  const float target = motorPeriod_ == 0 ? std::numeric_limits<float>::infinity()
                                         : static_cast<float>(1e6 / static_cast<double>(kTick) /
                                                              static_cast<double>(motorPeriod_));
  return BuildSlopeTable(SlopeTable::Scan, motorProfile(scanProfileFor(target)), target, kStepType,
                         stepMultiplier_) &&
         BuildSlopeTable(SlopeTable::Fast, motorProfile(MotorProfile::Slow), kFastFeedSpeed,
                         kStepType, stepMultiplier_);
}

// Feeds `steps` motor steps before the window: in fast-table steps when the distance leaves
// room for both fast ramps and the scan ramp, else in scan steps past the scan ramp.
bool Chip::feed(uint32_t steps) {
  if (!transport_.WriteRegister16(reg::kFeedStart, kStepType)) return false;
  const int64_t scanRamp = shadow16(reg::kScanTableLength[0]) / kStepType;
  const int64_t fastRamp = shadow16(reg::kFastTableLength[0]) / kStepType;
  const int64_t start = shadow16(reg::kFeedStart) / kStepType;
  const int64_t d = steps;
  const int64_t rest = d - 2 * fastRamp - scanRamp - start;
  int64_t value = 0;
  bool fast = false;
  if (rest > 0) {
    value = rest * kStepType;
    fast = true;
  } else {
    value = std::max<int64_t>(d - scanRamp, 0) * kStepType;
  }
  return transport_.SetRegisterBits(reg::kMotorControl, reg::kFastFeedBit, 1, bit(fast)) &&
         transport_.WriteRegister24(reg::kFeedLength, static_cast<uint32_t>(value) & 0xFFFFF);
}

// The chip's position counters wrap at k lines; it needs the motor's ramps modulo that.
bool Chip::writeZModulo() {
  const int64_t k = (transport_.Shadow(reg::kChannels) & 0xF) + 1;
  const int64_t modulus = k * lineTicks_;
  const bool fast = (transport_.Shadow(reg::kMotorControl) >> reg::kFastFeedBit) & 1;
  const int64_t feedLength = fast ? shadow16(reg::kFeedStart)
                                  : int64_t{transport_.Shadow(reg::kFeedLength) & 0xF} << 16 |
                                        int64_t{transport_.Shadow(reg::kFeedLength + 1)} << 8 |
                                        transport_.Shadow(reg::kFeedLength + 2);
  const int64_t fsl = shadow16(reg::kFastStartLength);
  const auto sum = static_cast<int64_t>(stepSum_);
  const auto last = static_cast<int64_t>(lastStep_);
  auto zmod = [&](int64_t n) {
    const int64_t r = ((n - 1) * last + sum) % modulus;
    return static_cast<uint32_t>(r < 0 ? r + modulus : r);
  };
  return transport_.WriteRegister24(reg::kZModuloStart, zmod(fsl)) &&
         transport_.WriteRegister24(reg::kZModuloFeed, zmod(feedLength));
}

// Splits the image buffer into three equal segments after the base, one per colour.
bool Chip::writeSegments() {
  const int sizeIndex = (transport_.Shadow(reg::kClock) & 7) - 1;
  if (sizeIndex < 0 || sizeIndex >= static_cast<int>(kSegmentSizes.size())) return false;
  const uint8_t control = transport_.Shadow(reg::kBufferControl);
  const uint32_t m = (control & 0x02) ? 3 : (control & 0x80) ? 2 : 1;
  segmentWidth_ = (kSegmentSizes[static_cast<std::size_t>(sizeIndex)] * m - 40 - bufferBase_) / 2;

  std::array<RegisterValue, 25> list{};
  std::size_t n = 0;
  auto put16 = [&](uint32_t v) {
    const auto r = static_cast<uint16_t>(reg::kSegments + n);
    list[n++] = {r, static_cast<uint8_t>(v >> 8)};
    list[n++] = {static_cast<uint16_t>(r + 1), static_cast<uint8_t>(v & 0xFF)};
  };
  for (int group = 0; group < 3; ++group) {
    const uint32_t a = bufferBase_ + 40;
    const uint32_t b = a + segmentWidth_ - 1;
    const uint32_t c = b + 1;
    const uint32_t d = c + segmentWidth_ - 1;
    put16(a);
    put16(b);
    put16(c);
    put16(d);
  }
  list[n++] = {reg::kSegmentsEnable, 1};
  return transport_.WriteRegisterList(list);
}

bool Chip::eightBitSamples() const {
  return (transport_.Shadow(reg::kSampleFormat) >> 5) == reg::kSampleFormat8Bit;
}

bool Chip::writeBufferWords(unsigned k) {
  const double extra = eightBitSamples() ? 0.0 : 16.0 * segmentWidth_ - 4;
  const double words = (bytesPerLine_ / 2.0 / k * 2 + extra) / 4;
  return transport_.WriteRegister24(reg::kBufferWords, static_cast<uint32_t>(words) & 0xFFFFFF);
}

// The recipe's steps in the chip's order; each stops at its first failed write.
bool Chip::Api_SetScanParameter(const ChipSettings& settings) {
  settings_ = settings;
  return enterSetUp() && setFormat() && setMotorStepAndLamp() && setTimingSet() && setFilter() &&
         setPixelWindow() && setResolutionAndLineCount() && setLineTiming() && setMotorTables() &&
         setFeedAndZModulo() && setBufferSegments() && setOptions() && pulseEnables() &&
         setSheetPageEnd() && setSampleWidth() && setTransferControls() && settle();
}

// The chip takes the new set-up from a one-channel, one-tick state.
bool Chip::enterSetUp() {
  return transport_.SetRegisterBits(reg::kChannels, 0, 4, 0) &&
         transport_.WriteRegister24(reg::kLinePeriod, 1);
}

// Channels and line size. Samples travel one byte wide per 8 bits: the chip's double-width
// transfer (two bytes per sample, 2 or 6 channels) is never used.
bool Chip::setFormat() {
  const ChipSettings& s = settings_;
  channelsMinus1_ = s.oneChannel ? 0 : 2;
  if (!transport_.SetRegisterBits(reg::kChannels, 0, 4, channelsMinus1_)) return false;
  bytesPerLine_ =
      static_cast<uint32_t>(uint64_t{s.pixels} * s.bitsPerChannel * sampleChannels() / 8);
  return true;
}

unsigned Chip::sampleChannels() const { return settings_.oneChannel ? 1u : 3u; }

// Lines per motor step and the lamp mode.
bool Chip::setMotorStepAndLamp() {
  const unsigned linesPerStepMinus1 = std::min<unsigned>(settings_.motorLinesPerStep, 31);
  linesPerStep_ = linesPerStepMinus1 + 1;
  return transport_.SetRegisterBits(reg::kLinesPerStep, 0, 5, linesPerStepMinus1) &&
         transport_.SetRegisterBits(reg::kMotorControl, reg::kLampModeBit, 1,
                                    bit(settings_.lampMode == 1));
}

// The sensor timing set and front-end defaults of the step divider. A divider of 0 or 3 has
// no timing set; a zero resolution no window.
bool Chip::setTimingSet() {
  const ChipSettings& s = settings_;
  if ((s.stepDivider != 1 && s.stepDivider != 2 && s.stepDivider != 4) || s.xRes == 0) return false;
  return writeTimingSet(s.stepDivider);
}

// Colour filter and line art.
bool Chip::setFilter() {
  const ChipSettings& s = settings_;
  const unsigned totalBits = s.bitsPerChannel * sampleChannels();
  const uint8_t channelCode = static_cast<uint8_t>(s.channel + 1);
  uint8_t filter = 0;
  switch (totalBits) {
    case 8:
      filter = channelCode;
      break;
    case 1:
      filter = channelCode | 0x8;
      break;
    case 16:
      filter = channelCode | 0x4;
      break;
    case 48:
      filter = 0x4;
      break;
    default:
      filter = 0;
      break;
  }
  return transport_.SetRegisterBits(reg::kFilter, reg::kFilterFirstBit, 4, filter) &&
         transport_.SetRegisterBits(reg::kFilter, reg::kLineArtBit, 1, bit(s.lineArt)) &&
         // Bit 2 of register 0x60 stays clear for every scan.
         transport_.SetRegisterBits(0x60, 2, 1, 0);
}

// Pixel window, in sensor pixels of the timing set's divider.
bool Chip::setPixelWindow() {
  const ChipSettings& s = settings_;
  const uint32_t pixelOffset = shadow16(reg::kTimingA) + 2u * shadow16(reg::kTimingB);
  const auto pixelEnd =
      static_cast<uint16_t>(uint64_t{s.pixels} * kOpticalResolution / s.xRes + s.pixelStart);
  const uint32_t windowStart = s.pixelStart / s.stepDivider + pixelOffset;
  const uint32_t windowEnd = pixelEnd / s.stepDivider - s.pixelStart / s.stepDivider + windowStart;
  return transport_.WriteRegister16(reg::kPixelOffset, static_cast<uint16_t>(pixelOffset)) &&
         transport_.WriteRegister24(reg::kPixelStart, windowStart & 0xFFFFFF) &&
         transport_.WriteRegister24(reg::kPixelEnd, windowEnd & 0xFFFFFF);
}

// Optical resolution 1200 (code 1), resolution, line count.
bool Chip::setResolutionAndLineCount() {
  const ChipSettings& s = settings_;
  return transport_.SetRegisterBits(reg::kOpticalResolution, 6, 2, 1) &&
         transport_.WriteRegister16(reg::kResolution,
                                    static_cast<uint16_t>(s.xRes * s.stepDivider)) &&
         transport_.WriteRegister24(reg::kLineCount, (s.lines * channels()) & 0xFFFFFF);
}

// Line period and exposures.
bool Chip::setLineTiming() {
  const ChipSettings& s = settings_;
  lineTicks_ = toTicks(s.linePeriod);
  if (lineTicks_ == 0) return false;
  if (!transport_.WriteRegister24(reg::kLinePeriod, lineTicks_ & 0xFFFFFF) ||
      !transport_.WriteRegister24(reg::kExposureRed, toTicks(s.exposureRed) & 0xFFFFFF) ||
      !transport_.WriteRegister24(reg::kExposureGreen, toTicks(s.exposureGreen) & 0xFFFFFF) ||
      !transport_.WriteRegister24(reg::kExposureBlue, toTicks(s.exposureBlue) & 0xFFFFFF))
    return false;
  hardwareMessage(" TG Line period %d , %f\n", static_cast<int>(lineTicks_),
                  static_cast<double>(s.linePeriod));
  return true;
}

// Step types, multiplier and slope tables.
bool Chip::setMotorTables() {
  stepMultiplier_ = 1;
  motorPeriod_ = 0;
  stepSum_ = 0;
  lastStep_ = 0;
  return programMotor();
}

// Feed before the window and the Z modulo of the motor's ramps; without motor, none of either.
bool Chip::setFeedAndZModulo() {
  Transport& t = transport_;
  if (!settings_.noMotor)
    return feed(settings_.yStart / (kOpticalResolution / kMotorResolution)) &&
           t.SetRegisterBits(reg::kMotorControl, reg::kMotorOnBit, 1, 1) && writeZModulo();
  return t.WriteRegister24(reg::kFeedLength, 1) &&
         t.SetRegisterBits(reg::kMotorControl, reg::kFastFeedBit, 1, 0) &&
         t.SetRegisterBits(reg::kMotorControl, reg::kMotorOnBit, 1, 0) &&
         t.WriteRegister24(reg::kZModuloStart, 0) && t.WriteRegister24(reg::kZModuloFeed, 0);
}

// Buffer segments and the words per line.
bool Chip::setBufferSegments() {
  const unsigned k = eightBitSamples() ? 2u : (transport_.Shadow(reg::kChannels) & 0xFu) + 1u;
  return writeSegments() && writeBufferWords(k);
}

// Three option bits, clear for every scan the driver makes (bit 5 of register 0x02, bit 3 of
// register 0x05, bit 5 of register 0x01; the last would also want bit 3 of register 0x06), and
// the feed forward.
bool Chip::setOptions() {
  Transport& t = transport_;
  return t.SetRegisterBits(reg::kMotorControl, 5, 1, 0) &&
         t.SetRegisterBits(reg::kOpticalResolution, 3, 1, 0) &&
         t.SetRegisterBits(reg::kScanControl, 5, 1, 0) &&
         t.SetRegisterBits(reg::kMotorControl, reg::kBackwardBit, 1, 0);
}

// Three enables go low, then high again, for the chip to take the set-up.
bool Chip::pulseEnables() {
  Transport& t = transport_;
  return t.SetRegisterBits(0x19, 0, 1, 0) && t.SetRegisterBits(reg::kScanControl, 7, 1, 0) &&
         t.SetRegisterBits(reg::kBufferControl, 4, 1, 0) && t.SetRegisterBits(0x19, 0, 1, 1) &&
         t.SetRegisterBits(reg::kScanControl, 7, 1, 1) &&
         t.SetRegisterBits(reg::kBufferControl, 4, 1, 1);
}

// Sheet-fed page end: the chip ends the page itself once the card has left the sensor and run
// on for the post-feed.
bool Chip::setSheetPageEnd() {
  const ChipSettings& s = settings_;
  if (!s.sheetMode) return true;
  Transport& t = transport_;
  const auto postFeed = static_cast<uint32_t>(s.xRes * kPostFeedInches);
  return t.WriteRegister24(reg::kFeedLength, kStepType * kMotorResolution * kMaximumPageInches) &&
         t.WriteRegister24(0x40, 0) &&
         t.WriteRegister16(reg::kPostFeedLines, static_cast<uint16_t>(channels() * postFeed)) &&
         t.WriteRegister24(reg::kMaximumLines,
                           (channels() * s.xRes * kMaximumPageInches) & 0xFFFFFF) &&
         t.SetRegisterBits(reg::kMotorControl, reg::kFastFeedBit, 1, 0) &&
         t.SetRegisterBits(reg::kSheetControl, reg::kSheetModeBit, 1, 1) &&
         t.SetRegisterBits(0x9F, 3, 1, 0) && t.SetRegisterBits(0x9F, 0, 1, 0) &&
         writeBufferWords(s.oneChannel ? 2 : 6) && t.WriteRegister24(reg::kZModuloStart, 0) &&
         t.WriteRegister24(reg::kZModuloFeed, 0);
}

// Line art, and the double-width transfer off (see setFormat).
bool Chip::setSampleWidth() {
  const ChipSettings& s = settings_;
  Transport& t = transport_;
  if (s.lineArt) {
    bytesPerLine_ /= 8;
    if (!t.WriteRegister(reg::kLineArtThresholdA, 0x80) ||
        !t.WriteRegister(reg::kLineArtThresholdB, 0x75))
      return false;
  }
  return t.SetRegisterBits(0x35, 1, 1, 0) && t.SetRegisterBits(0xB8, 2, 2, 0) &&
         t.SetRegisterBits(reg::kScanControl, reg::kScanDoubleWidthBit, 1, 0);
}

// The page's byte count, buffer mode and the transfer's enables.
bool Chip::setTransferControls() {
  Transport& t = transport_;
  bytesLeft_ = uint64_t{settings_.lines} * bytesPerLine_;
  return t.SetRegisterBits(reg::kSampleFormat, 0, 3, settings_.bufferMode) &&
         t.WriteRegister(0x0D, 5) && t.SetRegisterBits(0xB8, 3, 3, 0) &&
         t.SetRegisterBits(0xBA, 7, 1, 0) && t.SetRegisterBits(0x3A, 2, 1, 1) &&
         t.SetRegisterBits(0x35, 1, 1, 1) && t.SetRegisterBits(0x5F, 0, 3, 1);
}

// Lets the new timing run for one line of every channel.
bool Chip::settle() {
  const double settle = channels() * static_cast<double>(settings_.linePeriod);
  clock_.sleep(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(settle))));
  return true;
}

uint16_t Chip::dumpLast() const { return reg::kDumpLast; }

bool Chip::ChipStartScan() {
  // The dump is part of the start sequence whether anyone reads it or not.
  for (uint16_t r = reg::kDumpFirst; r <= dumpLast(); ++r) {
    uint8_t value = 0;
    if (!transport_.ReadRegister(r, value)) return false;
    hardwareMessage("reg0x%04x = 0x%02x \n", r, value);
  }
  if (settings_.sheetMode) {
    linesRead_ = 0;
    pageEndSeen_ = false;
    pageEndLine_ = kPageEndUnknown;
    scanCount_ = 0;
  }
  return transport_.SetRegisterBits(reg::kScanControl, reg::kScanBit, 1, 1) &&
         transport_.WriteRegister(reg::kMotorGo, reg::kGo) && WaitScanData();
}

bool Chip::WaitScanData() {
  const Deadline deadline(clock_, kWaitLimit);
  // First the status: data ready, or the chip no longer filling its buffer.
  for (;;) {
    uint8_t status = 0;
    if (!transport_.ReadRegister(reg::kStatus, status)) return false;
    if ((status >> reg::kDataReadyBit) & 1) return true;
    if (((status >> reg::kFillingBit) & 1) == 0) break;
    if (deadline.passed()) return false;
  }
  for (;;) {
    uint32_t available = 0;
    if (!transport_.ReadRegister32(reg::kDataAvailable, available)) return false;
    if (available != 0) return true;
    if (deadline.passed()) return false;
  }
}

bool Chip::StartMotorMove(bool forward, int32_t distance) {
  Transport& t = transport_;
  const std::span<const float> profile =
      motorProfile(MotorProfile::Fast).first(kMoveProfileEntries);
  if (!(t.SetRegisterBits(reg::kStepMultiplier, 0, 3, 0) &&
        BuildSlopeTable(SlopeTable::Fast, profile, kMoveSpeed, kStepType, 1) &&
        BuildSlopeTable(SlopeTable::Scan, profile, kMoveSpeed, kStepType, 1) &&
        t.SetRegisterBits(reg::kMotorControl, reg::kBackwardBit, 1, forward ? 0 : 1) &&
        t.SetRegisterBits(reg::kMotorControl, reg::kFastFeedBit, 1, 1)))
    return false;
  // The feed length counts half steps and leaves out the two ramps. A distance shorter than
  // the ramps moves no further than they do; masked to the register's 20 bits it would
  // become a run of a million steps.
  const int64_t ramp = shadow16(reg::kScanTableLength[0]);
  const int64_t length =
      int64_t{distance} * kMoveStepsNumerator / kMoveStepsDenominator * 2 - 2 * ramp;
  return t.WriteRegister24(reg::kFeedLength,
                           static_cast<uint32_t>(std::max<int64_t>(length, 0)) & 0xFFFFF) &&
         t.SetRegisterBits(reg::kMotorControl, reg::kMotorOnBit, 1, 1) &&
         t.WriteRegister(reg::kMotorGo, reg::kGo);
}

bool Chip::ReadPaper(bool& present) {
  uint8_t status = 0;
  if (!transport_.ReadRegister(reg::kStatus, status)) return false;
  present = ((status >> reg::kPaperBit) & 1) != 0;
  return true;
}

bool Chip::WaitMotorIdle() {
  const Deadline deadline(clock_, kWaitLimit);
  for (;;) {
    uint8_t status = 0;
    if (!transport_.ReadRegister(reg::kStatus, status)) return false;
    if (((status >> reg::kMotorBusyBit) & 1) == 0) return true;
    if (deadline.passed()) return false;
  }
}

bool Chip::readPageEnd(bool& pageOpen) {
  uint8_t pages = 0;
  if (!transport_.ReadRegister(reg::kPageCount, pages)) return false;
  pages &= 0x3F;
  if (pages == 0) return true;
  uint32_t count = 0;
  uint16_t postFeed = 0;
  if (!transport_.WriteGpio32(reg::kGpioLatchSelector, reg::kLatchScanCount) ||
      !transport_.ReadGpio32(reg::kGpioCountSelector, count) ||
      !transport_.ReadRegister16(reg::kPostFeedLines, postFeed))
    return false;
  scanCount_ = count;
  pageEndSeen_ = true;
  // The chip counts colour lines per channel.
  const uint64_t chipLines = uint64_t{count} + postFeed;
  const unsigned c = channels();
  pageEndLine_ = static_cast<uint32_t>(std::min<uint64_t>((chipLines + c - 1) / c, UINT32_MAX));
  hardwareMessage("scan page num=%d CalADFLine=%d, PostFeed=%d, ScanCnt=%d, NowReadLine=%d \n",
                  pages, static_cast<int>(pageEndLine_), postFeed, static_cast<int>(count),
                  static_cast<int>(linesRead_));
  pageOpen = false;
  return true;
}

void Chip::interleave(std::span<uint8_t> lines, uint32_t count) {
  const std::size_t sample = settings_.bitsPerChannel / 8;
  const std::size_t pixels = settings_.pixels;
  const std::size_t lineBytes = bytesPerLine_;
  if (sample == 0 || pixels * 3 * sample != lineBytes) return;
  planarLine_.resize(lineBytes);
  for (uint32_t l = 0; l < count; ++l) {
    const std::span<uint8_t> line = lines.subspan(l * lineBytes, lineBytes);
    std::copy(line.begin(), line.end(), planarLine_.begin());
    for (std::size_t p = 0; p < pixels; ++p)
      for (std::size_t c = 0; c < 3; ++c)
        std::copy_n(planarLine_.begin() + static_cast<std::ptrdiff_t>((c * pixels + p) * sample),
                    sample, line.begin() + static_cast<std::ptrdiff_t>((p * 3 + c) * sample));
  }
}

Chip::ReadResult Chip::ChipReadLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen) {
  pageOpen = true;
  const bool sheet = settings_.sheetMode;
  if (sheet && linesRead_ >= pageEndLine_) return ReadResult::PageComplete;
  if (sheet && !pageEndSeen_) {
    if (!readPageEnd(pageOpen)) return ReadResult::Failed;
  } else {
    pageOpen = false;
  }
  return transferLines(buffer, lines);
}

// Only the host's reads free room in the image buffer, so a buffer that filled up since the last
// read is still full now. With no room for a whole line, the line being scanned, or one already
// scanned, is gone.
Chip::ReadResult Chip::checkBufferRoom() {
  if (imageBufferBytes_ == 0 || bytesPerLine_ == 0) return ReadResult::Read;
  uint32_t waiting = 0;
  if (!transport_.ReadRegister32(reg::kDataAvailable, waiting)) return ReadResult::Failed;
  if (uint64_t{waiting} + bytesPerLine_ <= imageBufferBytes_) return ReadResult::Read;
  hardwareMessage("image buffer full: %u bytes waiting of %llu, lines lost\n", waiting,
                  static_cast<unsigned long long>(imageBufferBytes_));
  return ReadResult::LinesLost;
}

Chip::ReadResult Chip::transferLines(std::span<uint8_t> buffer, uint32_t lines) {
  const uint64_t bytes = uint64_t{lines} * bytesPerLine_;
  if (bytes > buffer.size()) return ReadResult::Failed;
  const ReadResult room = checkBufferRoom();
  if (room != ReadResult::Read) return room;
  const std::span<uint8_t> data = buffer.first(static_cast<std::size_t>(bytes));
  if (!transport_.ReadImageData(data)) return ReadResult::Failed;
  bytesLeft_ -= std::min(bytesLeft_, bytes);
  if (channelsMinus1_ > 0 && !settings_.lineArt) interleave(data, lines);
  if (settings_.sheetMode) linesRead_ += lines;
  return ReadResult::Read;
}

bool Chip::ChipStopScan() {
  Transport& t = transport_;
  // Only the scan bit stops the chip. The clean-up before it and the front-end read-back are
  // best effort: the first of them that fails leaves the rest out (a scanner that no longer
  // answers would otherwise cost a transfer time limit each), never the scan bit.
  bool answering = t.SetRegisterBits(0xB8, 3, 3, 0) && t.SetRegisterBits(0xBA, 7, 1, 0) &&
                   t.SetRegisterBits(0x3A, 2, 1, 0) && t.SetRegisterBits(0x35, 1, 1, 0) &&
                   t.SetRegisterBits(0x5F, 0, 3, 0);
  for (std::size_t i = 0; answering && i < kAfeDefaults.size(); ++i) {
    uint16_t value = 0;
    answering = ReadAfe(kAfeDefaults[i].address, value);
    if (answering) hardwareMessage("AFE read 0x%02x ..\n", value);
  }
  return t.SetRegisterBits(reg::kScanControl, reg::kScanBit, 1, 0);
}

}  // namespace orvel::device
