#include "core/job/one_line.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/calibration/calibration_file.h"
#include "core/calibration/calibration_record.h"
#include "core/job/device_tuning.h"
#include "hardware/older/older_chip.h"
#include "orvel/device/device_settings.h"
#include "orvel/platform/clock.h"

namespace orvel::device {
namespace {

ToneTable identityTone() {
  ToneTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i);
  return table;
}

}  // namespace

bool OneLineSeries::setUp(PageDevice& device, const CalibrationRecord& input, const uint8_t* out,
                          const Request& request) {
  ChipSettings s{};
  s.pixelStart = 0;
  s.yStart = 0;
  s.pixels = uint32_t{request.resolution} * kCalibrationPixels600 / 600;
  s.lines = 0xFFFF;
  s.xRes = s.yRes = request.resolution;
  s.oneChannel = request.mode != 3;
  // The caller numbers channels green 0, red 1, blue 2; the chip red 0, green 1, blue 2.
  s.channel = request.channel == 1 ? 0 : request.channel == 0 ? 1 : 2;
  s.bitsPerChannel = 8;
  s.bitsPerPixel = s.oneChannel ? 8 : 24;
  s.linePeriod = static_cast<float>(request.resolution / 600.0);
  s.exposureRed = s.exposureGreen = static_cast<float>(request.resolution * 0.7 / 600);
  s.exposureBlue = static_cast<float>(request.resolution * 0.4 / 600);
  s.stepDivider =
      stepDividerFor(device.generation() == Generation::Older ? older::OlderChip::kOpticalResolution
                                                              : Chip::kOpticalResolution,
                     request.resolution);
  s.sheetMode = false;
  // The lamp current of the pages (the older chip takes it with its set-up).
  s.current = static_cast<uint8_t>(readCurrentSetting(deviceSettingsFile(), request.resolution));
  settings_ = s;
  lineBytes_ = s.pixels * s.bitsPerPixel / 8;
  line_.assign(lineBytes_, 0);

  CalibrationRecord codes;
  std::memcpy(&codes, out, sizeof codes);
  // A chip with its own shading takes the input record's 600 dpi white line before the scan
  // (its dark levels count as 0).
  const bool hardwareShading = request.shading && device.hasHardwareShading();
  return device.open() && device.setScanParameter(settings_) &&
         (!hardwareShading ||
          device.loadShading(std::span(&input.white600[0][0], 3 * kCalibrationPixels600),
                             kCalibrationPixels600)) &&
         device.setMotor(request.motor) && device.setLamp(request.lamp) &&
         device.setAfe(codes.afeGain, codes.afeOffset) && device.prepareReadout() &&
         device.startScan();
}

void OneLineSeries::close(PageDevice& device) {
  device.stopScan();
  device.waitMotorIdle();
  device.close();
}

bool OneLineSeries::scanOneLine(PageDevice& device, const uint8_t* in, uint8_t* out,
                                const Request& request) {
  if (in == nullptr) {
    close(device);
    shading_.release();
    counter_ = 0;
    return true;
  }
  // Beyond 600 dpi a line would not fit the record's arrays.
  if (out == nullptr || request.resolution == 0 || request.resolution > 600) return false;

  // The whole record is read before anything is written: the caller may pass one record as
  // both.
  std::unique_ptr<CalibrationRecord> input(new (std::nothrow) CalibrationRecord);
  if (!input) return false;
  std::memcpy(input.get(), in, sizeof *input);

  if (counter_ != 0) {
    --counter_;
  } else {
    counter_ = kSeriesLines;
    if (!setUp(device, *input, out, request)) {
      device.close();
      counter_ = 0;
      return false;
    }
  }

  // The series reads with the settings of its set-up, whatever this call asks for.
  const ChipSettings& s = settings_;
  bool pageOpen = true;
  bool stored = device.readLines(line_, 1, pageOpen) == PageDevice::ReadResult::Read;
  if (stored && request.shading && !device.hasHardwareShading()) {
    std::unique_ptr<ShadingArrays> levels(new (std::nothrow) ShadingArrays);
    stored = levels != nullptr;
    if (stored) {
      if (s.xRes > 300)
        deriveWindowLevels(input->white600, input->black600, 0, *levels);
      else
        deriveWindowLevels(input->white300, input->black300, 0, *levels);
      // A diagnostic line shows the sensor as the shading leaves it: no tone curve.
      const ToneTables identity{identityTone(), identityTone(), identityTone()};
      // The selector numbers the one channel as the caller does: green 0, red 1, blue 2.
      const uint32_t selector = s.channel == 0 ? 1 : s.channel == 1 ? 0 : 2;
      shading_.correct(line_, s.pixels, 1, s.bitsPerPixel, selector, *levels, identity);
    }
  }
  if (stored) {
    CalibrationRecord* record = reinterpret_cast<CalibrationRecord*>(out);
    uint8_t* white[3];
    for (std::size_t c = 0; c < 3; ++c)
      white[c] = s.xRes > 300 ? record->white600[c] : record->white300[c];
    for (uint32_t j = 0; j < s.pixels; ++j)
      for (std::size_t c = 0; c < 3; ++c)
        white[c][j] = s.oneChannel ? line_[j] : line_[std::size_t{j} * 3 + c];
  }
  if (counter_ == 0 || !stored) {
    close(device);
    counter_ = 0;
    platform::sleepMs(kSettleMs);
  }
  return stored;
}

}  // namespace orvel::device
