// The calibration record: the content of the calibration file "ORV450.CLB", 22220 bytes,
// little-endian, shared by every user of the scanner. Written by a calibration, read at every
// page start.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvel::device {

static_assert(std::endian::native == std::endian::little,
              "the calibration record is stored in the host's byte order");

inline constexpr std::size_t kCalibrationPixels600 = 2464;  // sensor pixels at 600 dpi
inline constexpr std::size_t kCalibrationPixels300 = 1232;

// Colour index of the per-colour fields.
enum CalibrationColour : std::size_t { kRed = 0, kGreen = 1, kBlue = 2 };

#pragma pack(push, 1)
struct CalibrationRecord {
  uint16_t recordWord;           // written 30, not read
  float linePeriodFactor;
  float exposureFactor[3];       // red, green, blue
  uint8_t afeGain[3];            // AFE gain codes
  uint8_t afeOffset[3];          // AFE offset codes
  uint16_t formatMark;           // kFormatMark in a file of this layout
  uint16_t backgroundMean[3];    // empty paper path; the low bytes are the top-edge references
  uint8_t zero[12];
  uint8_t white600[3][kCalibrationPixels600];  // one byte per sensor pixel
  uint8_t black600[3][kCalibrationPixels600];
  uint8_t white300[3][kCalibrationPixels300];
  uint8_t black300[3][kCalibrationPixels300];

  static constexpr uint16_t kFormatMark = 101;
  static constexpr uint16_t kRecordWord = 30;
};
#pragma pack(pop)

static_assert(sizeof(CalibrationRecord) == 22220);
static_assert(offsetof(CalibrationRecord, linePeriodFactor) == 2);
static_assert(offsetof(CalibrationRecord, exposureFactor) == 6);
static_assert(offsetof(CalibrationRecord, afeGain) == 18);
static_assert(offsetof(CalibrationRecord, afeOffset) == 21);
static_assert(offsetof(CalibrationRecord, formatMark) == 24);
static_assert(offsetof(CalibrationRecord, backgroundMean) == 26);
static_assert(offsetof(CalibrationRecord, zero) == 32);
static_assert(offsetof(CalibrationRecord, white600) == 44);
static_assert(offsetof(CalibrationRecord, black600) == 7436);
static_assert(offsetof(CalibrationRecord, white300) == 14828);
static_assert(offsetof(CalibrationRecord, black300) == 18524);

// The record of a scanner that has not been calibrated: factors 1.0, 0.7, 0.7, 0.4, gains 170,
// offsets 130, white levels 200, black levels 4, background means 0.
CalibrationRecord defaultCalibrationRecord();
// The older generation's uncalibrated record: as above with gains 230 and offsets 130, and for
// product 0x0607 a red gain of 90 and a red offset of 30.
CalibrationRecord olderCalibrationRecord(uint16_t productId);

}  // namespace orvel::device
