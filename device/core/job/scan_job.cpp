// The scan job's four operations: the request turned into chip settings (page_settings.h), the
// page start, the hand-over of processed lines and the page stop. The block pipeline is in
// block_pipeline.cpp, the scan thread and its stop in scan_thread.cpp.
#include "core/job/scan_job.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "core/job/device_tuning.h"
#include "core/job/page_settings.h"
#include "orvel/device/device_settings.h"
#include "orvel/platform/clock.h"

namespace orvel::device {
namespace {

// The paper sensor sits 0.71 inch before the image line: after the chip has seen the card's
// trailing edge, this much more of the card is still to come.
constexpr double kPostFeedInches = 0.71;
// On the older generation's paper path it is 0.74 inch.
constexpr double kOlderPostFeedInches = 0.74;

}  // namespace

ScanJob::ScanJob(PageDevice& device, const Tracer& trace, const LibraryLock& scanning,
                 std::optional<JobFiles> files)
    : device_(device), trace_(trace), scanning_(scanning), files_(std::move(files)) {}

ScanJob::~ScanJob() { abandonPage(); }

JobFiles ScanJob::files() const {
  if (files_) return *files_;
  JobFiles system;
  if (auto path = calibrationFilePath(trace_)) system.calibrationFile = *path;
  system.deviceSettingsFile = deviceSettingsFile();
  return system;
}

bool ScanJob::Dev_SetScanParameter(const ScanParameter& parameter) {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter in");
  if (pageRunning()) {
    // The running page's ring, buffers and thread were sized from the current parameters.
    ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
    return false;
  }
  parameters_ = parameter;
  parametersSet_ = false;

  const PageRequest request =
      pageSettingsFor(parameters_, {device_.productId(), device_.generation()});
  if (request.error == PageSettingsError::Window) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
    return false;
  }
  const PageSettings& page = request.settings;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::x start = %d",
                   static_cast<int32_t>(page.chip.pixelStart));
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::scan line pixels = %d",
                   static_cast<int>(page.chip.pixels));
  topSkipLines_ = page.topSkipLines;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::top skip lines = %d", topSkipLines_);
  if (request.error == PageSettingsError::GreyChannel) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
    return false;
  }

  const ChipSettings& chip = page.chip;
  const float total = chip.exposureRed + chip.exposureGreen + chip.exposureBlue;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure %f", total);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure r %f", chip.exposureRed);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure g %f", chip.exposureGreen);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure b %f", chip.exposureBlue);
  chip_ = chip;
  chipLineBytes_ = page.chipLineBytes;
  parametersSet_ = true;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
  return true;
}

uint32_t ScanJob::outputLineBytes() const {
  const uint32_t pixels =
      static_cast<uint32_t>(std::max(0, parameters_.width * parameters_.xDpi / 100));
  switch (parameters_.mode) {
    case QDX450_MODE_COLOR:
      return 3 * pixels;
    case QDX450_MODE_GRAY:
    case QDX450_MODE_HALFTONE:
      return pixels;
    case QDX450_MODE_LINEART:
      return (pixels + 7) / 8;
    default:
      return 0;
  }
}

bool ScanJob::Dev_StartScan() {
  ORV_DEVICE_TRACE(trace_, 3, "Dev_StartScan in");
  startTime_ = platform::tickCount();
  // A page that is still running is stopped first; two threads must never share the chip.
  stopThread();
  releasePageState();
  const JobFiles paths = files();
  bool ok = programChip(paths);
  if (ok) {
    loadPageTables(paths);
    resetPageState();
    ok = startChip() && startThread();
  }
  if (!ok) releasePageState();
  ORV_DEVICE_TRACE(trace_, 3, "Dev_StartScan out, %d", ok ? 1 : 0);
  return ok;
}

bool ScanJob::programChip(const JobFiles& paths) {
  const int resolution = chip_.xRes;
  // The lamp current of the device settings file; the older chip takes it with its set-up.
  const int32_t current = readCurrentSetting(paths.deviceSettingsFile, resolution);
  chip_.current = static_cast<uint8_t>(current);
  if (!parametersSet_) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::no scan parameters");
    return false;
  }
  if (!device_.setScanParameter(chip_)) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::Api_SetScanParameter fail!");
    return false;
  }
  ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::0x6c = %0x",
                   currentRegisterValue(current, resolution));
  return true;
}

void ScanJob::loadPageTables(const JobFiles& paths) {
  calibration_.reset(new (std::nothrow) PageCalibration);
  if (calibration_) {
    loadPageCalibration(paths.calibrationFile, chip_.xRes, static_cast<int32_t>(chip_.pixelStart),
                        *calibration_, device_.productId(), device_.generation());
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::load shading table from %s done.",
                     paths.calibrationFile.c_str());
  }
  tones_ = buildToneTables(parameters_);
}

void ScanJob::resetPageState() {
  const double postFeedInches =
      device_.generation() == Generation::Older ? kOlderPostFeedInches : kPostFeedInches;
  postFeedBytes_ = static_cast<uint32_t>(chip_.xRes * postFeedInches * (chip_.bitsPerPixel / 8));
  scannedLines_.store(0, std::memory_order_relaxed);
  userLineCount_ = scanLineCount_ = readSlot_ = 0;
  bufferedLines_ = bufferedFirst_ = 0;
  edgePending_ = true;
  releaseHeld();
  holding_ = true;
  topSkipLeft_ = topSkipLines_;
  ring_ = LineRing::create(chipLineBytes_);
}

bool ScanJob::startChip() {
  bool ok = calibration_ && ring_ && device_.setLamp(true) &&
            device_.setAfe(calibration_->record.afeGain, calibration_->record.afeOffset);
  if (ok) ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::set AFE gain/offset finish");
  ok = ok && device_.setLamp(true) && device_.prepareStart(postFeedBytes_) && device_.startScan();
  if (ok) ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::chip begin scan");
  return ok;
}

bool ScanJob::Dev_ReadData(uint8_t* buffer, uint32_t requested, uint32_t& received) {
  ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData in");
  received = 0;
  if (buffer == nullptr) {
    lineInBuf_.reset();
    lineInBufBytes_ = 0;
    bufferedLines_ = 0;
    return true;
  }
  if (!ring_) {
    // No page has been started: nothing will ever come.
    ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData out");
    return false;
  }
  if (!lineInBuf_) {
    const double ratio = std::max(static_cast<double>(parameters_.xDpi) / chip_.xRes, 1.0);
    lineInBufBytes_ = static_cast<std::size_t>(LineRing::kSlotLines * ratio * chipLineBytes_);
    lineInBuf_.reset(new (std::nothrow) uint8_t[lineInBufBytes_]);
    if (!lineInBuf_) {
      lineInBufBytes_ = 0;
      ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData out");
      return false;
    }
    bufferedLines_ = bufferedFirst_ = 0;
  }
  const uint32_t lineBytes = outputLineBytes();
  if (lineBytes == 0) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData out");
    return false;
  }
  ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData::rawlinebytes = %d", static_cast<int>(lineBytes));
  const uint32_t wanted = requested / lineBytes;
  uint32_t delivered = 0;
  bool threadLost = false;
  while (delivered < wanted && scanning_.scanning()) {
    if (bufferedLines_ > 0) {
      const uint32_t count = std::min(bufferedLines_, wanted - delivered);
      ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData::move m_LineInBuf %d lines to user buf",
                       static_cast<int>(count));
      std::memcpy(buffer + std::size_t{delivered} * lineBytes,
                  lineInBuf_.get() + std::size_t{bufferedFirst_} * lineBytes,
                  std::size_t{count} * lineBytes);
      delivered += count;
      bufferedFirst_ += count;
      bufferedLines_ -= count;
      continue;
    }
    const Cycle cycle = GetOriginalData();
    bufferedLines_ = cycle.lines;
    bufferedFirst_ = 0;
    ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData::got readlen %d in driver buf\n",
                     static_cast<int>(cycle.lines * lineBytes));
    // A block used up without output (no edge yet, top skip) is not the end of the page.
    if (!cycle.consumed && threadEnded()) {
      ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData::err! scan thread not exist");
      threadLost = failed_.load(std::memory_order_acquire);
      break;
    }
  }
  ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData::got %d / %d", static_cast<int>(delivered),
                   static_cast<int>(wanted));
  received = delivered * lineBytes;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_ReadData out");
  // A scanner lost mid-page is not a short card: once its lines are handed over, say so.
  return !(threadLost && delivered == 0);
}

void ScanJob::releasePageState() {
  lineInBuf_.reset();
  lineInBufBytes_ = 0;
  bufferedLines_ = bufferedFirst_ = 0;
  // The release order of the line operations, with the shading between halftone and grey.
  processor_.ScaleLines({}, 0, 0, {}, 0, 0.0, 0.0, 0);
  processor_.GrayToLineart({}, 0, 0, 0, 0);
  processor_.GrayToHalftone({}, 0, 0, 0, 0);
  shading_.release();
  processor_.ColorToGray({}, 0, 0, 0);
  releaseHeld();
  ring_.reset();
}

void ScanJob::abandonPage() {
  stopThread();
  releasePageState();
}

bool ScanJob::Dev_StopScan() {
  ORV_DEVICE_TRACE(trace_, 3, "Dev_StopScan in");
  stopThread();
  releasePageState();
  bool ok = device_.stopScan();
  if (ok) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StopScan::stop scan");
    ok = device_.waitMotorIdle();
  }
  if (ok) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StopScan::stop motor");
    ok = device_.feedOutPaper(true, kFeedOutDistance);
  }
  ORV_DEVICE_TRACE(trace_, 3, "Dev_StopScan out");
  return ok;
}

}  // namespace orvel::device
