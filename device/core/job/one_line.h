// QDX450_ScanOneLine behind the export frame: single sensor lines for diagnostics, stored into
// the white arrays of a calibration record.
//
// Lines come in series: the first call of a series opens the scanner, programs a plain
// (not sheet-fed) scan and starts it; the next kSeriesLines calls only read; the call that
// reads the last line of the series, a failed read, and the null call stop the chip and close
// the scanner again. Between the calls of a series the scanner stays open.
#pragma once

#include <cstdint>
#include <vector>

#include "core/calibration/calibration_record.h"
#include "core/job/page_device.h"
#include "core/pipeline/software_shading.h"
#include "hardware/chip_settings.h"
#include "hardware/trace.h"

namespace orvel::device {

class OneLineSeries {
 public:
  static constexpr uint32_t kSeriesLines = 100;
  // Pause after a series has been closed, so that the chip settles before the next set-up.
  static constexpr uint32_t kSettleMs = 500;

  struct Request {
    int32_t mode;         // 3 = colour, otherwise one channel
    uint16_t resolution;  // 1..600; 300 and below fill the 300 dpi arrays
    bool motor;           // move the paper while reading
    bool lamp;
    bool shading;         // correct the line with the input record's levels
    int32_t channel;      // one channel: 1 red, 0 green, anything else blue
  };

  // `in` null ends the series (always true). Otherwise reads one line and stores it in `out`'s
  // white arrays of the resolution; true when a line was stored. `in` and `out` are
  // calibration records (22220 bytes); `out` also supplies the AFE codes of a set-up.
  bool scanOneLine(PageDevice& device, const uint8_t* in, uint8_t* out, const Request& request);

  // Lines the current series may still read; 0 when no series is running.
  uint32_t counter() const { return counter_; }

 private:
  bool setUp(PageDevice& device, const CalibrationRecord& input, const uint8_t* out,
             const Request& request);
  void close(PageDevice& device);

  uint32_t counter_ = 0;
  ChipSettings settings_{};
  uint32_t lineBytes_ = 0;
  std::vector<uint8_t> line_;
  SoftwareShading shading_;
};

}  // namespace orvel::device
