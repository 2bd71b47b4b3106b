// The older scanner ASIC (products 0x0601, 0x0603, 0x0605, 0x0607) as the virtual scanner sees
// it: 8-bit register numbers, its own requests and register meanings, a 600-dpi sensor. Written
// from this chip's own programming; nothing here is shared with the newer chip's tables, so a
// driver that programs the older chip with the newer chip's values gets the wrong image.
// Multi-byte registers hold their most significant byte at the lowest number.
#pragma once

#include <array>
#include <cstdint>

namespace orvel::vscan::older {

inline constexpr uint16_t kProducts[] = {0x0601, 0x0603, 0x0605, 0x0607};
// Products whose sensor reads one colour channel and whose chip latches the page end itself.
constexpr bool hasPageSensorLatch(uint16_t product) {
  return product == 0x0605 || product == 0x0607;
}

// ---- USB control requests (wValue, wIndex) ------------------------------------------------
inline constexpr uint16_t kValueWrite = 0x83;       // index 0: pairs (register, value)
inline constexpr uint16_t kValueRead = 0x8E;        // index reg x 256 + 0x22: values, then 0x55
inline constexpr uint16_t kReadIndexSuffix = 0x22;  // low byte of a register read's index
inline constexpr uint16_t kStatusIndex = 0;         // value 0x8E, 1 byte: the status byte
inline constexpr uint16_t kWriteAckIndex = 0x20;    // value 0x8E, 1 byte: 0x55 = write taken
inline constexpr uint16_t kValueBulkHeader = 0x82;  // index 1 to chip, 0 from chip; 8 bytes
inline constexpr uint16_t kValueAuxWrite = 0x8C;    // index sub-register, 1 byte
inline constexpr uint16_t kValueGpioWrite = 0x8B;   // only the wake port 0x26FE, 1 byte
inline constexpr uint16_t kValueGpioRead = 0x8A;
inline constexpr uint16_t kGpioWakePort = 0x26FE;
inline constexpr uint8_t kAcknowledge = 0x55;
inline constexpr uint8_t kBadAcknowledge = 0x54;
inline constexpr uint8_t kWriteTaken = 0x55;
inline constexpr std::size_t kMaxWriteBytes = 64;
inline constexpr std::size_t kMaxReadBytes = 5;  // 32-bit reads: four values and the ack

// Status byte: the chip's state, and the bus speed (bit 3 clear on a high-speed bus).
inline constexpr uint8_t kStatusMotorBusy = 0x01;
inline constexpr uint8_t kStatusFullSpeed = 0x08;
inline constexpr uint8_t kStatusDataReady = 0x10;
inline constexpr uint8_t kStatusScanning = 0x40;

// Bulk transfers move in pairs of bus packets: after a transfer that leaves the count odd the
// chip waits for a 4-byte transfer in the same direction at these addresses.
inline constexpr uint32_t kParityReadAddress = 0x01000000;
inline constexpr uint32_t kParityWriteAddress = 0x01100000;
inline constexpr uint32_t kParityBytes = 4;
inline constexpr uint32_t kHighSpeedPacket = 512;
inline constexpr uint32_t kFullSpeedPacket = 64;
inline constexpr uint32_t kImageBufferAddress = 0x10000000;
// Chip memory the host may write: slope tables and shading blocks in the first 32 pages of the
// buffer (the image buffer follows them).
inline constexpr uint32_t kMemoryStart = 0x10000000;
inline constexpr uint32_t kMemorySize = 0x40000;

// ---- Registers ----------------------------------------------------------------------------
inline constexpr uint16_t kRegisterCount = 0x100;

inline constexpr uint16_t kRegControl = 0x01;
inline constexpr uint8_t kScanEnable = 0x01;         // bit 0
inline constexpr uint8_t kShadingHostAccess = 0x02;  // bit 1: set, the host owns shading memory
inline constexpr uint16_t kRegMotor = 0x02;
inline constexpr uint8_t kMotorBackward = 0x04;  // bit 2
inline constexpr uint8_t kMotorFastFeed = 0x08;  // bit 3: a move runs on the fast table
inline constexpr uint8_t kMotorOn = 0x10;        // bit 4
inline constexpr uint16_t kRegLamp = 0x03;
inline constexpr uint8_t kLampOn = 0x10;  // bit 4
// Format: bits 2-3 the one-channel colour (1 red, 2 green, 3 blue), bit 6 16-bit samples,
// bit 7 1-bit samples.
inline constexpr uint16_t kRegFormat = 0x04;
inline constexpr uint8_t kFormatWideSamples = 0xC0;
inline constexpr uint16_t kRegOpticalResolution = 0x05;  // bits 6-7: 0 = 600 dpi
inline constexpr uint16_t kRegSampleFormat = 0x06;       // bits 5-7: 2 = 8-bit samples
inline constexpr uint8_t kSampleFormat8Bit = 2;
inline constexpr uint16_t kRegSheet = 0x0A;
inline constexpr uint8_t kSheetPageSensor = 0x20;  // bit 5: the page sensor latches the page end
inline constexpr uint16_t kRegClock = 0x0B;        // bits 5-7: 1 = the 30 MHz pixel clock
inline constexpr uint8_t kClock30MHz = 1;
inline constexpr uint16_t kRegChannels = 0x0C;  // bits 0-3: channels per line minus 1 (0 or 2)
inline constexpr uint16_t kRegMotorGo = 0x0F;   // any write starts the scan or the move
inline constexpr uint16_t kRegExposure[3] = {0x10, 0x12, 0x14};  // 16-bit, ticks / multiplier
inline constexpr uint16_t kRegStepMultiplier = 0x1C;             // bits 0-2: 1 << code
inline constexpr uint16_t kRegScanTableLength = 0x21;            // entries / 4 (also 0x24, 0x69)
inline constexpr uint16_t kRegLineCount = 0x25;                  // 24-bit, channel lines
inline constexpr uint16_t kRegResolution = 0x2C;                 // 16-bit: x resolution x divider
inline constexpr uint32_t kSensorResolution = 600;
inline constexpr uint16_t kRegPixelStart = 0x30;   // 16-bit, divided pixels from the line sync
inline constexpr uint16_t kRegPixelEnd = 0x32;     // 16-bit
inline constexpr uint16_t kRegPixelOffset = 0x34;  // the timing set's offset of the line sync
inline constexpr uint16_t kRegLinePeriod = 0x38;   // 16-bit, ticks / multiplier
inline constexpr uint16_t kRegAfeData = 0x3A;      // 0x3A high, 0x3B low: writing 0x3B stores
inline constexpr uint16_t kRegAfeDataLow = 0x3B;
inline constexpr uint16_t kRegFeedLength = 0x3D;  // 24-bit, full steps of a move
inline constexpr uint16_t kRegPageStatus = 0x40;  // 0x0605/0x0607, read: bit 6 = no paper
inline constexpr uint8_t kPageGone = 0x40;
inline constexpr uint16_t kRegScanCount = 0x4B;        // 24-bit, channel lines at the page end
inline constexpr uint16_t kRegAfeAddress = 0x51;       // the AFE register the next store goes to
inline constexpr uint16_t kRegFastTableLength = 0x6A;  // entries / 4 (also 0x5F)
inline constexpr uint16_t kRegScanStepType = 0x60;     // bits 5-7: code, micro-steps 1 << code
inline constexpr uint16_t kRegFastStepType = 0x63;
// 0x6C: bit 0 set, bits 2-3 the lamp current (0-3), bits 4-6 the sensor mode: 6 reads every
// photosite (600 dpi), 5 bins pairs (300 dpi).
inline constexpr uint16_t kRegSensorMode = 0x6C;
inline constexpr uint8_t kSensorMode600 = 6;
inline constexpr uint8_t kSensorMode300 = 5;
// 0x6D, read: bit 0 the paper sensor (1 = paper on 0x0601/0x0603, 0 = paper on 0x0605/0x0607),
// bit 1 clear while the button is held.
inline constexpr uint16_t kRegSensors = 0x6D;
inline constexpr uint8_t kSensorPaper = 0x01;
inline constexpr uint8_t kButtonReleased = 0x02;
inline constexpr uint16_t kRegSensorOutputs = 0x6E;  // 0x0603: bits 1 and 7 power the sensor
inline constexpr uint8_t kSensorOutputsOn = 0x82;
// 0x0605/0x0607 page end: 16-bit 0x90 paper-sensor debounce (how long the sensor must stay clear
// before the page end is reported; the scan count is that of the line where it cleared) and
// 16-bit 0x92 post-feed (the motor's run after the report), both in channel lines; 24-bit 0x95
// the most channel lines of a sheet page.
inline constexpr uint16_t kRegDebounce = 0x90;
inline constexpr uint16_t kRegPostFeed = 0x92;
inline constexpr uint16_t kRegMaxLines = 0x95;
inline constexpr uint16_t kRegPageSensorOutputs = 0x9F;  // 0x0605/0x0607: bits 3-4 clear
inline constexpr uint8_t kPageSensorOutputsOff = 0x18;
inline constexpr uint16_t kRegPageSensorPower[2] = {0xA6, 0xA7};  // 0x0605/0x0607: bit 1 set
inline constexpr uint8_t kPageSensorPowerBit = 0x02;
inline constexpr uint16_t kRegPageSensorSelect = 0xA8;  // 0x0605/0x0607: bit 5 clear
inline constexpr uint8_t kPageSensorSelectBit = 0x20;
// Register 0xA7 comes up as 0x0F once written so: the chip's ready mark the driver checks.
inline constexpr uint16_t kRegReady = 0xA7;
inline constexpr uint16_t kRegBufferPages[3] = {0xD0, 0xD1, 0xD2};
inline constexpr uint32_t kBufferPageBytes = 8192;
// The buffer memory: 512 pages of 8 KiB (4 MiB). The image buffer is what the shading blocks
// leave: from page max(0xD0-0xD2) + (0xD1 - 0xD0) to the end (the driver's 10, 12, 14: pages
// 16-511, 4 063 232 bytes).
inline constexpr uint32_t kBufferPages = 512;

// The 30 MHz pixel clock divided by 8: one tick of the line period, the exposures and the slope
// tables is 8/30 microsecond.
inline constexpr int64_t kTickNumeratorNs = 800;
inline constexpr int64_t kTickDenominator = 3;

// ---- Analogue front end -------------------------------------------------------------------
inline constexpr uint8_t kAfeOffset[3] = {0x20, 0x21, 0x22};
inline constexpr uint8_t kAfeGain[3] = {0x28, 0x29, 0x2A};
inline constexpr int kAfeRegisterCount = 0x40;
// The sensor's front-end set-up that goes with its timing: 0x01, 0x02, 0x03.
inline constexpr uint16_t kAfeSetup[3] = {0x33, 0x20, 0x1F};

// ---- Auxiliary clock registers ------------------------------------------------------------
inline constexpr uint8_t kAuxClock[2] = {0x10, 0x13};
inline constexpr uint8_t kAuxClockValue[2] = {11, 14};

// ---- Sensor timing --------------------------------------------------------------------------
// The sensor runs only with its timing set: every register below must hold the set's value
// (bits the set leaves to other uses masked off), else the samples are garbage. The 0x0607
// sensor wants bit 4 of 0x16 and its own sample timing in 0x17 bits 0-5 (6 at 600 dpi, 4 at
// 300 dpi) on top of the set.
struct TimingRegister {
  uint16_t reg;
  uint8_t mask;
  uint8_t value;
};
inline constexpr TimingRegister kTimingSet[] = {
    {0x16, 0xFF, 0x81}, {0x17, 0xFF, 0x01}, {0x18, 0xFF, 0x00}, {0x1A, 0xFF, 0x26},
    {0x1C, 0xF8, 0x00}, {0x1D, 0xFF, 0x0F}, {0x5A, 0xFF, 0x40}, {0x58, 0xFF, 0x31},
    {0x52, 0xFF, 0x00}, {0x53, 0xFF, 0x01}, {0x54, 0xFF, 0x02}, {0x55, 0xFF, 0x03},
    {0x56, 0xFF, 0x04}, {0x57, 0xFF, 0x05}, {0x70, 0xFF, 0x04}, {0x71, 0xFF, 0x06},
    {0x72, 0xFF, 0x07}, {0x73, 0xFF, 0x08}, {0x74, 0xFF, 0x00}, {0x75, 0xFF, 0x00},
    {0x76, 0xFF, 0x00}, {0x77, 0xFF, 0x00}, {0x78, 0xFF, 0x07}, {0x79, 0xFF, 0xFC},
    {0x7A, 0xFF, 0x03}, {0x7B, 0xFF, 0xFF}, {0x7C, 0xFF, 0xFF}, {0xA8, 0xDF, 0x00},
    {0xA9, 0xFF, 0x00}, {0xAD, 0xFF, 0x08}, {0xB8, 0xFF, 0x00}, {0xBE, 0xFF, 0x47},
};
inline constexpr uint16_t kRegTiming16 = 0x16;
inline constexpr uint16_t kRegTiming17 = 0x17;
inline constexpr uint8_t kTiming0607Bit16 = 0x10;
inline constexpr uint8_t kTiming0607Sample600 = 6;
inline constexpr uint8_t kTiming0607Sample300 = 4;
// Where the set puts divided pixel 0 after the line sync: (0x17 & 0x3F) + 2 x (0x1D & 0x1F) of
// the set, 0x01 + 2 x 0x0F.
inline constexpr int32_t kTimingPixelOffset = 31;

// Readout geometry in 600-dpi sensor pixels v from the bed's left edge (device x = 410):
// readout pixel i sits at v = (0x30 - offset + i) x divider - base, so the window the driver
// computes with these pixel starts puts device x = 0 at the end of the bed (v = 2460).
constexpr int32_t readoutBase(uint16_t product, int divider) {
  const bool late = product == 0x0607;
  return divider == 1 ? (late ? 152 : 148) : (late ? 244 : 216);
}

// ---- Hardware shading ---------------------------------------------------------------------
// Per colour at 0x10000000 + 8192 x (its buffer page register): four lead words, then one
// (dark, gain) pair of little-endian words per readout pixel of the window. Unless the sample
// format field of 0x06 (bits 5-7) is 2, every 256-word page keeps its last four words unused.
inline constexpr uint32_t kShadingBase = 0x10000000;
inline constexpr uint32_t kShadingLeadWords = 4;
inline constexpr uint32_t kShadingPageWords = 256;
inline constexpr uint32_t kShadingPageUsedWords = 252;

// ---- Photometry ---------------------------------------------------------------------------
// The older sensor, lamp and front end over the shared sensor model (its photosites' spread,
// fall-off, lamp profile, colour balance and noise). The codes these scanners keep before they
// are calibrated (gains 230 and offsets 130) are their typical calibrated codes: with them the
// white sheet comes out near 217 above the dark level at its brightest, the dark level just
// above 0 and the empty paper path well below the card, and the calibration's searches find
// them again. The 0x0607's front end has a finer offset step and its red input an offset
// reference of its own, so that the record's red offset 30 sets red's dark level just above 0
// as 130 does for green and blue. (Its red gain 90 leaves red at a quarter of the others
// until the calibration: the calibration writes one gain code for all three colours, so a red
// that needed 90 where the others need 230 would leave them a quarter of their range after it.)
struct Photometry {
  uint16_t product;
  std::array<double, 3> whiteSignal;  // pre-gain signal of the white sheet per colour, lamp at 3
  std::array<int, 3> offsetZeroCode;  // the offset code that moves the output by nothing
  double offsetStep;                  // output levels per offset code
};
inline constexpr Photometry kPhotometry[] = {
    {0x0601, {53.5, 53.5, 53.5}, {128, 128, 128}, 0.25},
    {0x0603, {53.5, 53.5, 53.5}, {128, 128, 128}, 0.25},
    {0x0605, {53.5, 53.5, 53.5}, {128, 128, 128}, 0.25},
    {0x0607, {53.5, 53.5, 53.5}, {30, 128, 128}, 0.05},
};
constexpr const Photometry& photometryOf(uint16_t product) {
  for (const Photometry& p : kPhotometry)
    if (p.product == product) return p;
  return kPhotometry[0];
}
// The dark signal and dark current of the shared sensor model, scaled: the older sensor is
// darker.
inline constexpr double kDarkScale = 0.25;
// Front end: gain code g is an analogue gain of 206 / (284 - g), a little off the nominal
// 208 / (283 - g) the calibration assumes.
inline constexpr double kAfeGainNumerator = 206.0;
inline constexpr double kAfeGainPole = 284.0;
// The lamp current of 0x6C bits 2-3 sets the lamp's brightness; 3 is full.
inline constexpr double kLampCurrentLevel[4] = {0.60, 0.75, 0.90, 1.00};

// ---- Paper path ---------------------------------------------------------------------------
// The paper sensor sits 0.74 in (888 grid units of 1/1200 in) upstream of the image line, the
// post-feed the driver runs after the sensor has cleared, and the mechanism moves 1/600 in per
// full motor step: a scan's slope table takes one full step per 600-dpi line. A move's feed
// length counts full steps (its ramps micro-steps, one per table entry), so the host's moves
// and run-outs, reckoned in the newer chip's half steps of 1/600 in, carry the paper as far
// there as on the newer scanners: a 408-step run-out takes a card's tail past the image line.
inline constexpr int64_t kImageLine = 888;
inline constexpr int64_t kFullStepsPerInch = 600;

}  // namespace orvel::vscan::older
