#include "core/calibration/calibrate_scanner.h"

#include "core/calibration/calibration_writer.h"
#include "core/job/device_tuning.h"
#include "hardware/chip_registers.h"
#include "orvel/device/device_settings.h"

namespace orvel::device {
namespace {

// Feed distances in 1/100 inch: the sheet is drawn this far in before the passes, and run out
// this far afterwards.
constexpr int32_t kSheetIn = 189;
constexpr int32_t kSheetOut = 900;

}  // namespace

bool runScannerPass(Scanner& scanner, const CalibrationPass& pass, std::vector<uint8_t>& lines) {
  Chip& chip = scanner.chip();
  if (!chip.Api_SetScanParameter(pass.chip)) return false;
  // The set-up switches the feed motor on; passes over a still sheet switch it off again.
  bool ok = (pass.motor ||
             scanner.transport().SetRegisterBits(reg::kMotorControl, reg::kMotorOnBit, 1, 0)) &&
            scanner.SetLamp(pass.lamp) &&
            scanner.SetAfeGains(pass.gains[0], pass.gains[1], pass.gains[2]) &&
            scanner.SetAfeOffsets(pass.offsets[0], pass.offsets[1], pass.offsets[2]) &&
            chip.PrepareReadout() && chip.ChipStartScan();
  if (ok) {
    lines.assign(std::size_t{chip.bytesPerLine()} * pass.chip.lines, 0);
    bool pageOpen = false;
    ok = chip.ChipReadLines(lines, pass.chip.lines, pageOpen) == Chip::ReadResult::Read;
  }
  const bool stopped = chip.ChipStopScan();
  const bool idle = chip.WaitMotorIdle();
  return ok && stopped && idle;
}

bool calibrateScanner(Scanner& scanner, const Tracer& trace, const std::filesystem::path& file) {
  if (!prepareCalibrationFile(file)) {
    ORV_DEVICE_TRACE(trace, 1, "DoCalibration::calibration file not writable");
    return false;
  }
  CalibrationRecord record = defaultCalibrationRecord();
  if (!scanner.Dev_OpenDevice()) return false;
  const Generation generation = scanner.transport().generation();
  if (generation == Generation::Older) record = olderCalibrationRecord(scanner.productId());

  // The passes light the sheet with the lamp current the pages use (the older chip takes it with
  // its set-up), so that the levels they measure are those of a page.
  const std::filesystem::path settingsFile = deviceSettingsFile();
  const PassRunner scan = [&scanner, &settingsFile](const CalibrationPass& pass,
                                                    std::vector<uint8_t>& lines) {
    CalibrationPass lit = pass;
    lit.chip.current = static_cast<uint8_t>(readCurrentSetting(settingsFile, pass.chip.xRes));
    return runScannerPass(scanner, lit, lines);
  };
  // A page that ended by itself would make the eject below skip its feed.
  scanner.setPageEndedByThread(false);
  uint8_t paper = 0;
  scanner.Dev_IsPaperOn(paper, 0.0f);
  bool ok = paper != 0;
  if (!ok) ORV_DEVICE_TRACE(trace, 1, "DoCalibration::no paper");
  ok = ok && scanner.Dev_MotorMove(true, kSheetIn, true);
  ok = ok && calibrationSequence(scan, scanner.productId(), record, generation);
  if (ok && !(ok = scanner.Dev_FeedOutPaper(true, kSheetOut)))
    ORV_DEVICE_TRACE(trace, 1, "DoCalibration::feed out fail");
  ok = ok && measureBackground(scan, record, scanner.productId(), generation);
  ok = ok && writeCalibrationFile(file, record);
  if (!ok) {
    ORV_DEVICE_TRACE(trace, 1, "DoCalibration::calibration fail");
    scanner.Dev_FeedOutPaper(true, kSheetOut);
  }
  scanner.Dev_CloseDevice();
  return ok;
}

}  // namespace orvel::device
