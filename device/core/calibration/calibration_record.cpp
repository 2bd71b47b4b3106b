/*
 * Builds the records a page start falls back on when no calibration file is read: the newer
 * generation's fixed factors, AFE codes and shading levels, and the older generation's variant of
 * them with its own gains.
 */
#include "core/calibration/calibration_record.h"

#include <cstring>

namespace orvel::device {

CalibrationRecord defaultCalibrationRecord() {
  CalibrationRecord record;
  // The packed record is zeroed first, so the background means and the zero bytes stay 0; only the
  // fields set below differ.
  std::memset(&record, 0, sizeof record);
  record.recordWord = CalibrationRecord::kRecordWord;
  record.linePeriodFactor = 1.0f;
  record.exposureFactor[kRed] = 0.7f;
  record.exposureFactor[kGreen] = 0.7f;
  record.exposureFactor[kBlue] = 0.4f;
  std::memset(record.afeGain, 170, sizeof record.afeGain);
  std::memset(record.afeOffset, 130, sizeof record.afeOffset);
  record.formatMark = CalibrationRecord::kFormatMark;
  std::memset(record.white600, 200, sizeof record.white600);
  std::memset(record.black600, 4, sizeof record.black600);
  std::memset(record.white300, 200, sizeof record.white300);
  std::memset(record.black300, 4, sizeof record.black300);
  return record;
}

CalibrationRecord olderCalibrationRecord(uint16_t productId) {
  CalibrationRecord record = defaultCalibrationRecord();
  std::memset(record.afeGain, 230, sizeof record.afeGain);
  if (productId == 0x0607) {
    record.afeGain[kRed] = 90;
    record.afeOffset[kRed] = 30;
  }
  return record;
}

}  // namespace orvel::device
