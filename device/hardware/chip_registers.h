// Names of the scanner ASIC's registers, bits, chip memory addresses and analogue-front-end
// (AFE) addresses whose meaning the driver relies on. Registers 0x000-0x0FF form the low bank,
// 0x100-0x1FF the high bank. Multi-byte registers are written most significant byte first to
// consecutive registers; the name is that of the first one.
//
// Registers that the recipe only fills with fixed values keep their numbers where they are used.
#pragma once

#include <array>
#include <cstdint>

namespace orvel::device::reg {

// Bit 0: scan running. Bit 4: two bytes per sample in the transfer. Bit 7 is an enable that
// the scan set-up pulses.
inline constexpr uint16_t kScanControl = 0x01;
inline constexpr unsigned kScanBit = 0;
inline constexpr unsigned kScanDoubleWidthBit = 4;

// Motor and feed.
inline constexpr uint16_t kMotorControl = 0x02;
inline constexpr unsigned kBackwardBit = 2;  // feed direction: 1 backward
inline constexpr unsigned kFastFeedBit = 3;  // feed length counted in fast-table steps
inline constexpr unsigned kMotorOnBit = 4;
inline constexpr unsigned kLampModeBit = 6;

inline constexpr uint16_t kLamp = 0x03;
inline constexpr unsigned kLampOnBit = 4;

// Bits 4-7: colour filter (channel code 1 red, 2 green, 3 blue; 0 colour). Bit 7 alone: the
// chip produces 1-bit data.
inline constexpr uint16_t kFilter = 0x04;
inline constexpr unsigned kFilterFirstBit = 4;
inline constexpr unsigned kLineArtBit = 7;

// Bits 6-7: optical resolution code (1 = 1200 dpi).
inline constexpr uint16_t kOpticalResolution = 0x05;

// Bits 0-2: buffer mode. Bits 5-7: sample format (2 = 8-bit samples).
inline constexpr uint16_t kSampleFormat = 0x06;
inline constexpr uint8_t kSampleFormat8Bit = 2;

// Bits 1 and 7 choose the segment multiplier of the image buffer (3 and 2; neither: 1).
inline constexpr uint16_t kBufferControl = 0x08;

// Bit 5: sheet mode, the page ending by the paper sensor with the post-feed (set with the sheet
// mode's feed and line limits).
inline constexpr uint16_t kSheetControl = 0x0A;
inline constexpr unsigned kSheetModeBit = 5;

// Bits 0-2: image buffer segment size code; bits 5-7: pixel clock.
inline constexpr uint16_t kClock = 0x0B;

// Bits 0-3: channels per line minus 1.
inline constexpr uint16_t kChannels = 0x0C;

// Any write starts the motor.
inline constexpr uint16_t kMotorGo = 0x0F;
inline constexpr uint8_t kGo = 0xFF;

// Bits 0-2: step multiplier code (1 = 0, 2 = 1, 4 = 2, 8 = 3, 16 = 4, 32 = 5).
inline constexpr uint16_t kStepMultiplier = 0x1C;
// Bits 0-4: lines per motor step minus 1.
inline constexpr uint16_t kLinesPerStep = 0x1D;

// Sensor timing: the pixel offset is (0x1F:0x20) + 2 x (0x21:0x22).
inline constexpr uint16_t kTimingA = 0x1F;
inline constexpr uint16_t kTimingB = 0x21;

inline constexpr uint16_t kLineCount = 0x25;        // 24-bit, lines x channels
inline constexpr uint16_t kBufferWords = 0x28;      // 24-bit
inline constexpr uint16_t kResolution = 0x2C;       // 16-bit, xRes x step divider
inline constexpr uint16_t kStepFields = 0x3B;       // four 2-bit fields
inline constexpr uint16_t kFeedLength = 0x3D;       // 24-bit, 20 bits used
inline constexpr uint16_t kPostFeedLines = 0x43;    // 16-bit, lines x channels
inline constexpr uint16_t kMaximumLines = 0x45;     // 24-bit, lines x channels

// AFE access: a write is the list {address, value high, value low}; a read writes the address
// and reads the two value registers of the high bank.
inline constexpr uint16_t kAfeReadAddress = 0x50;
inline constexpr uint16_t kAfeWriteAddress = 0x51;
inline constexpr uint16_t kAfeWriteHigh = 0x5D;
inline constexpr uint16_t kAfeWriteLow = 0x5E;
inline constexpr uint16_t kAfeReadHigh = 0x106;
inline constexpr uint16_t kAfeReadLow = 0x107;

// Bit 1 clear while the front button is pressed.
inline constexpr uint16_t kButton = 0x6D;
inline constexpr unsigned kButtonReleasedBit = 1;

// Timing, in pixel-clock ticks (24-bit).
inline constexpr uint16_t kLinePeriod = 0x7D;
inline constexpr uint16_t kExposureRed = 0x8A;
inline constexpr uint16_t kExposureGreen = 0x8D;
inline constexpr uint16_t kExposureBlue = 0x90;

// Pixel window.
inline constexpr uint16_t kPixelOffset = 0x80;  // 16-bit
inline constexpr uint16_t kPixelStart = 0x82;   // 24-bit
inline constexpr uint16_t kPixelEnd = 0x85;     // 24-bit

// Bits 0-2: scan step type code, bits 3-5: fast step type code (1 = 0, 2 = 1, 4 = 2, 8 = 3).
inline constexpr uint16_t kStepTypes = 0xA0;
// 16-bit; holds the scan step type and, in fast feed, the length the Z modulo works with.
inline constexpr uint16_t kFeedStart = 0xA2;
// 16-bit lengths (entries) of the slope tables in chip memory.
inline constexpr std::array<uint16_t, 3> kScanTableLength{0xA4, 0xAA, 0xAC};
inline constexpr std::array<uint16_t, 2> kFastTableLength{0xAE, 0xB0};
// 16-bit; the fast-start length of the Z modulo ("fsl"), 80 after initialisation.
inline constexpr uint16_t kFastStartLength = 0xA6;
inline constexpr uint16_t kZModuloStart = 0xB2;  // 24-bit
inline constexpr uint16_t kZModuloFeed = 0xB5;   // 24-bit
// Low 6 bits: pages the sheet sensor has seen end since the scan started.
inline constexpr uint16_t kPageCount = 0xBF;
// Three buffer page registers, one per colour.
inline constexpr uint16_t kBufferPages = 0xD0;
// The chip's buffer memory: 1024 pages of 8 KiB (8 MiB). The image buffer is what the shading
// blocks leave of it, from page max(0xD0-0xD2) + (0xD1 - 0xD0) on.
inline constexpr uint32_t kBufferMemoryPages = 1024;
inline constexpr uint32_t kBufferPageBytes = 8192;
// Twelve 16-bit segment bounds, then a 1 that enables them.
inline constexpr uint16_t kSegments = 0xE0;
inline constexpr uint16_t kSegmentsEnable = 0xF8;

// Status: bit 0 motor running, bit 3 paper at the sensor, bit 4 scan data ready, bit 6 the chip
// is still filling its buffer.
inline constexpr uint16_t kStatus = 0x101;
inline constexpr unsigned kMotorBusyBit = 0;
inline constexpr unsigned kPaperBit = 3;
inline constexpr unsigned kDataReadyBit = 4;
inline constexpr unsigned kFillingBit = 6;
// 32-bit count of image data waiting in the chip.
inline constexpr uint16_t kDataAvailable = 0x102;

// Line-art thresholds.
inline constexpr uint16_t kLineArtThresholdA = 0x114;
inline constexpr uint16_t kLineArtThresholdB = 0x115;

// The register dump at scan start covers these.
inline constexpr uint16_t kDumpFirst = 0x001;
inline constexpr uint16_t kDumpLast = 0x11F;

// Chip memory.
inline constexpr std::array<uint32_t, 3> kScanTableAddress{0x10000000, 0x10004000, 0x10008000};
inline constexpr std::array<uint32_t, 2> kFastTableAddress{0x1000C000, 0x10010000};
inline constexpr uint32_t kGammaAddress = 0x01000000;  // one table per colour, 0x200 apart
inline constexpr uint32_t kGammaStride = 0x200;
inline constexpr uint32_t kShadingBase = 0x10000000;  // + 8192 x buffer page of the colour
inline constexpr uint32_t kShadingPageBytes = 8192;

// GPIO: selector 6 latches the scan count, selector 5 reads it.
inline constexpr uint16_t kGpioLatchSelector = 6;
inline constexpr uint16_t kGpioCountSelector = 5;
inline constexpr uint32_t kLatchScanCount = 0x01100000;

}  // namespace orvel::device::reg

namespace orvel::device::afe {

inline constexpr uint8_t kSetup1 = 0x01;
inline constexpr uint8_t kSetup2 = 0x02;
inline constexpr uint8_t kSetup3 = 0x03;
// Red, green, blue.
inline constexpr std::array<uint8_t, 3> kOffset{0x20, 0x21, 0x22};
inline constexpr std::array<uint8_t, 3> kGain{0x28, 0x29, 0x2A};

}  // namespace orvel::device::afe
