// The scanner ASIC as the virtual scanner sees it: USB request codes, register numbers, bits
// and units. Register numbers are 9 bits (0x000-0x1FF); multi-byte registers hold their most
// significant byte at the lowest number.
#pragma once

#include <array>
#include <cstdint>

namespace orvel::vscan::chip {

// ---- USB control requests (wValue) -------------------------------------------------------
inline constexpr uint16_t kValueWriteLowBank = 0x83;  // pairs (register low byte, value)
inline constexpr uint16_t kValueWriteHighBank = 0x183;
inline constexpr uint16_t kValueReadLowBank = 0x8E;  // index = register * 256 + 0x22
inline constexpr uint16_t kValueReadHighBank = 0x18E;
inline constexpr uint16_t kValueStatus = 0x8E;      // with index 0: one status byte
inline constexpr uint16_t kValueBulkHeader = 0x82;  // 8 bytes: address, count (LE32 each)
inline constexpr uint16_t kValueAuxWrite = 0x8C;    // index = sub-register, 1 byte
inline constexpr uint16_t kValueGpioWrite = 0x8B;
inline constexpr uint16_t kValueGpioRead = 0x8A;

inline constexpr uint16_t kReadIndexSuffix = 0x22;  // low byte of a register read's index
inline constexpr uint8_t kAcknowledge = 0x55;       // follows the value bytes of a read
inline constexpr uint8_t kBadAcknowledge = 0x54;    // sent instead under the bad-ack fault
inline constexpr std::size_t kMaxWriteBytes = 64;   // 32 register pairs per write request

inline constexpr uint32_t kImageBufferAddress = 0x10000000;

// GPIO selectors. 0x26FE is a one-byte port whose bit 0 is set at power-up and cleared by the
// driver's open; selector 6 takes 32-bit commands, selector 5 answers the latched value.
inline constexpr uint16_t kGpioWakePort = 0x26FE;
inline constexpr uint8_t kGpioWakeBit = 0x01;
inline constexpr uint16_t kGpioCommand = 6;
inline constexpr uint16_t kGpioValue = 5;
inline constexpr uint32_t kGpioLatchScanCount = 0x01100000;

// ---- Registers ----------------------------------------------------------------------------
inline constexpr uint16_t kRegisterCount = 0x200;

inline constexpr uint16_t kRegScan = 0x01;  // bit 0: scan enable
inline constexpr uint8_t kScanEnable = 0x01;
inline constexpr uint16_t kRegMotor = 0x02;
inline constexpr uint8_t kMotorBackward = 0x04;  // bit 2: feed direction backward
inline constexpr uint8_t kMotorFastFeed = 0x08;  // bit 3: a move runs on the fast table
inline constexpr uint8_t kMotorOn = 0x10;        // bit 4
inline constexpr uint16_t kRegLamp = 0x03;
inline constexpr uint8_t kLampOn = 0x10;      // bit 4
inline constexpr uint16_t kRegFilter = 0x04;  // bits 4-5: one-channel colour code
inline constexpr uint16_t kRegSheet = 0x0A;
inline constexpr uint8_t kSheetAutoPageEnd = 0x20;    // bit 5: sheet page with automatic end
inline constexpr uint16_t kRegChannels = 0x0C;        // bits 0-3: channels per line minus 1
inline constexpr uint16_t kRegMotorGo = 0x0F;         // any write starts the scan or the move
inline constexpr uint16_t kRegStepMultiplier = 0x1C;  // bits 0-2: code, multiplier 1 << code
inline constexpr uint16_t kRegLineCount = 0x25;       // 24-bit, in channel lines
inline constexpr uint16_t kRegFeedLength = 0x3D;      // 20-bit (low nibble of 0x3D, 0x3E, 0x3F)
inline constexpr uint16_t kRegPostFeed = 0x43;        // 16-bit, channel lines after the page end
inline constexpr uint16_t kRegMaxLines = 0x45;        // 24-bit, channel lines of a sheet page
inline constexpr uint16_t kRegAfeReadAddress = 0x50;  // write: latch an AFE register into 0x106
inline constexpr uint16_t kRegAfeWriteAddress = 0x51;
inline constexpr uint16_t kRegAfeDataHigh = 0x5D;
inline constexpr uint16_t kRegAfeDataLow = 0x5E;  // writing it stores 0x5D:0x5E in the AFE
inline constexpr uint16_t kRegButton = 0x6D;
inline constexpr uint8_t kButtonReleased = 0x02;   // bit 1 clear while the button is held
inline constexpr uint16_t kRegLinePeriod = 0x7D;   // 24-bit, ticks per channel line
inline constexpr uint16_t kRegPixelOffset = 0x80;  // 16-bit
inline constexpr uint16_t kRegPixelStart = 0x82;   // 24-bit, divided sensor pixels
inline constexpr uint16_t kRegPixelEnd = 0x85;     // 24-bit
inline constexpr uint16_t kRegExposure[3] = {0x8A, 0x8D, 0x90};  // 24-bit ticks, R G B
inline constexpr uint16_t kRegStepType = 0xA0;  // bits 0-2 scan, 3-5 fast: code, 1 << code
// Half steps for both tables at power-up: the driver's plain motor moves count half steps
// without programming the step type.
inline constexpr uint8_t kStepTypePowerOn = 0x09;
inline constexpr uint16_t kRegScanTableLength = 0xA4;  // 16-bit, entries
inline constexpr uint16_t kRegFastTableLength = 0xAE;  // 16-bit, entries
inline constexpr uint16_t kRegPageCount = 0xBF;        // read: bits 0-5 pages ended in this scan
inline constexpr uint16_t kRegStatus = 0x101;
inline constexpr uint8_t kStatusMotorBusy = 0x01;     // bit 0
inline constexpr uint8_t kStatusPaper = 0x08;         // bit 3: paper at the sensor
inline constexpr uint8_t kStatusDataReady = 0x10;     // bit 4: image data waiting
inline constexpr uint8_t kStatusScanning = 0x40;      // bit 6: the scan still produces lines
inline constexpr uint16_t kRegBufferedBytes = 0x102;  // 32-bit, image bytes waiting
inline constexpr uint16_t kRegAfeReadHigh = 0x106;
inline constexpr uint16_t kRegAfeReadLow = 0x107;

// Slope tables in chip memory (16-bit little-endian entries, one per micro-step, in ticks
// divided by the step multiplier).
inline constexpr uint32_t kScanTableAddress = 0x10000000;
inline constexpr uint32_t kFastTableAddress = 0x1000C000;
inline constexpr uint32_t kMaxTableEntries = 8192;

// ---- Analogue front end -------------------------------------------------------------------
inline constexpr uint8_t kAfeOffset[3] = {0x20, 0x21, 0x22};
inline constexpr uint8_t kAfeGain[3] = {0x28, 0x29, 0x2A};
inline constexpr int kAfeRegisterCount = 0x40;

// ---- Timing -------------------------------------------------------------------------------
// Pixel clock 30 MHz divided by 8: one tick is 8/30 microsecond.
inline constexpr int64_t kTickNumeratorNs = 800;  // 8/30 us = 800/3 ns
inline constexpr int64_t kTickDenominator = 3;
inline constexpr int64_t ticksToNanoseconds(int64_t ticks) {
  return ticks * kTickNumeratorNs / kTickDenominator;
}

// Sensor timing sets. The chip clocks the sensor only with one of the three sets it was built
// for: every register of the set must hold the set's value (bits the set leaves to other uses
// masked off); anything else mistimes the sensor and the samples are garbage. The divider is the
// number of 1200-dpi grid units per delivered pixel; the pixel offset, (0x1F:0x20) +
// 2 x (0x21:0x22), is where the set puts divided pixel 0 after the line sync.
struct TimingRegister {
  uint16_t reg;
  uint8_t mask;                   // bits that belong to the timing set
  std::array<uint8_t, 3> values;  // divider 1, 2, 4
};
inline constexpr TimingRegister kTimingSetRegisters[] = {
    {0x16, 0xFF, {0x91, 0x91, 0x91}},
    {0x18, 0xFF, {0x00, 0x00, 0x00}},
    {0x1A, 0xFF, {0x26, 0x26, 0x26}},
    {0x1C, 0xF8, {0x00, 0x00, 0x00}},  // bits 0-2: the step multiplier
    {0x1F, 0xFF, {0x00, 0x00, 0x00}},
    {0x20, 0xFF, {0x08, 0x06, 0x04}},
    {0x21, 0xFF, {0x00, 0x00, 0x00}},
    {0x22, 0xFF, {0x0F, 0x0F, 0x0F}},
    {0x52, 0xFF, {0x01, 0x01, 0x01}},
    {0x53, 0xFF, {0x02, 0x02, 0x02}},
    {0x54, 0xFF, {0x03, 0x03, 0x03}},
    {0x55, 0xFF, {0x04, 0x04, 0x04}},
    {0x56, 0xFF, {0x05, 0x05, 0x05}},
    {0x57, 0xFF, {0x06, 0x06, 0x06}},
    {0x5A, 0xFF, {0x31, 0x31, 0x31}},
    {0x5B, 0xFF, {0x00, 0x00, 0x00}},
    {0x5C, 0xFF, {0x40, 0x40, 0x40}},
    {0x60, 0xFB, {0x00, 0x00, 0x00}},  // bit 2: a scan option
    {0x61, 0xFF, {0x00, 0x00, 0x00}},
    {0x70, 0xFF, {0x04, 0x04, 0x04}},
    {0x71, 0xFF, {0x06, 0x06, 0x06}},
    {0x72, 0xFF, {0x07, 0x07, 0x07}},
    {0x73, 0xFF, {0x08, 0x08, 0x08}},
    {0x74, 0xFF, {0x00, 0x00, 0x00}},
    {0x75, 0xFF, {0x00, 0x00, 0x00}},
    {0x76, 0xFF, {0x00, 0x00, 0x00}},
    {0x77, 0xFF, {0x00, 0x00, 0x00}},
    {0x78, 0xFF, {0x07, 0x07, 0x07}},
    {0x79, 0xFF, {0xFC, 0xFC, 0xFC}},
    {0x7A, 0xFF, {0x03, 0x03, 0x03}},
    {0x7B, 0xFF, {0xFF, 0xFF, 0xFF}},
    {0x7C, 0xFF, {0xFF, 0xFF, 0xFF}},
};
inline constexpr int kTimingSetDividers[3] = {1, 2, 4};

// What else the readout needs to deliver 8-bit samples of the sensor at its optical resolution.
inline constexpr uint16_t kRegOpticalResolution = 0x05;  // bits 6-7: 1 = 1200 dpi
inline constexpr uint8_t kOpticalResolution1200 = 1;
inline constexpr uint16_t kRegSampleFormat = 0x06;  // bits 5-7: 2 = 8-bit samples
inline constexpr uint8_t kSampleFormat8Bit = 2;
inline constexpr uint16_t kRegClock = 0x0B;  // bits 5-7: 1 = the 30 MHz pixel clock
inline constexpr uint8_t kClock30MHz = 1;
inline constexpr uint16_t kRegResolution = 0x2C;  // 16-bit: x resolution x divider
inline constexpr uint32_t kSensorResolution = 1200;
inline constexpr uint8_t kFilterSampleBits = 0xC0;  // 0x04 bits 6-7: 16-bit samples, line art

// ---- Image buffer -------------------------------------------------------------------------
// The buffer memory (0x10000000, 8 MiB) is counted in pages of 8 KiB. The three buffer page
// registers place each colour's shading block (one page register apart); the image buffer takes
// the pages from the end of the last block to the end of the memory.
inline constexpr uint16_t kRegBufferPages[3] = {0xD0, 0xD1, 0xD2};
inline constexpr uint32_t kBufferPageBytes = 8192;
inline constexpr uint32_t kBufferPages = 1024;

// Hardware shading: per colour, at 0x10000000 + 8192 x (its buffer page register), four words
// then (dark, gain) word pairs, little-endian, one pair per 1200-dpi photosite position from the
// line sync: out = (sample x 256 - dark) x gain / 0x4000 / 256, clipped to 0-255.
inline constexpr uint32_t kShadingBase = 0x10000000;
inline constexpr uint32_t kShadingLeadBytes = 8;
// Gamma: per colour 256 words at 0x01000000 + 0x200 x colour; word k is the output (x 256) for
// the input k + 1, so the input 0 maps to 0 and the input v to word v - 1 >> 8. Register 0xBE
// bit c turns colour c's table on.
inline constexpr uint32_t kGammaBase = 0x01000000;
inline constexpr uint32_t kGammaStride = 0x200;
inline constexpr uint16_t kRegGammaEnable = 0xBE;

}  // namespace orvel::vscan::chip
