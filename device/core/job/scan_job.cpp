#include "core/job/scan_job.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "core/job/device_tuning.h"
#include "hardware/older/older_chip.h"
#include "orvel/device/device_settings.h"
#include "hardware/product_variants.h"
#include "orvel/platform/clock.h"
#include "hardware/sensor_geometry.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;

// Waits of the two sides; each also wakes when the other side moves a slot.
constexpr milliseconds kThreadSlotWait{25};
constexpr milliseconds kThreadDrainWait{50};
constexpr milliseconds kReaderWait{50};
constexpr milliseconds kStopPoll{100};

// The paper sensor sits 0.71 inch before the image line: after the chip has seen the card's
// trailing edge, this much more of the card is still to come.
constexpr double kPostFeedInches = 0.71;
// On the older generation's paper path it is 0.74 inch.
constexpr double kOlderPostFeedInches = 0.74;

// Black-and-white output: a pixel above this level is white.
constexpr uint8_t kLineartThreshold = 128;

// The longest card the scanner takes (1/100 inch), and the empty path the page starts with
// (the 0.71 inch between the paper sensor and the image line): a page that shows no top edge
// within that much is delivered from its first line without waiting for its end.
constexpr int32_t kMaxCardLength = 900;
constexpr int32_t kLeadIn = 71;

// Raw level the top-edge search looks for while the scanner has no background measure: 15 % of
// the way from the uncalibrated black level (4) to the uncalibrated white level (200 above it).
// The empty paper path reflects a few percent of what a white card does, and a 300 dpi line gets
// half the exposure of a 600 dpi one; 15 % lies between the path and a light card at both. With
// references of 0 every line of the empty path would count as the card.
constexpr uint8_t kUncalibratedEdgeReference = 4 + 200 * 15 / 100;

}  // namespace

std::array<uint8_t, 3> edgeReferences(const CalibrationRecord& record) {
  // The empty paper path is darker than any card; the calibration measured it. Only the low
  // bytes of the means count.
  const auto& mean = record.backgroundMean;
  if (mean[0] == 0 && mean[1] == 0 && mean[2] == 0)
    return {kUncalibratedEdgeReference, kUncalibratedEdgeReference, kUncalibratedEdgeReference};
  return {static_cast<uint8_t>(mean[0]), static_cast<uint8_t>(mean[1]),
          static_cast<uint8_t>(mean[2])};
}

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
  const ScanParameter& p = parameters_;

  // Sizes below come from these values; a window off the bed or without width would make
  // buffers of negative or unbounded size.
  if (p.left < 0 || p.width <= 0 || p.left + p.width > kBedWidth || p.top < 0 || p.xDpi <= 0 ||
      p.xDpi > kMaxResolution) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
    return false;
  }

  ChipSettings chip{};
  const bool colour = p.mode == QDX450_MODE_COLOR || !scansOneChannel(device_.productId());
  chip.oneChannel = !colour;
  chip.bitsPerPixel = colour ? 24 : 8;

  const int32_t resolution = (chip.bitsPerPixel == 8 || p.xDpi > 300) ? 600 : 300;
  // The window is measured from the bed's left edge, the sensor from the card's edge on the
  // right. The older generation's 600 dpi sensor starts at 148 to 244 pixels and takes even
  // windows.
  const bool older = device_.generation() == Generation::Older;
  const int32_t pixelStart =
      older ? static_cast<int32_t>(
                  older::pixelStartFor(device_.productId(), resolution, p.left, p.width))
            : (kBedWidth - p.left - p.width) * 1200 / 100 +
                  static_cast<int32_t>(bedEdgePixelStart(resolution));
  chip.pixelStart = static_cast<uint32_t>(pixelStart);
  chip.xRes = chip.yRes = static_cast<uint16_t>(resolution);
  chip.pixels = static_cast<uint32_t>(p.width * resolution / 100);
  if (older) chip.pixels = older::evenUp(chip.pixels);
  chip.yStart = 0;
  chip.lines = 0xFFFF;  // the page end stops the scan
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::x start = %d", pixelStart);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::scan line pixels = %d",
                   static_cast<int>(chip.pixels));

  topSkipLines_ = p.top * resolution / 100;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::top skip lines = %d", topSkipLines_);

  if (colour) {
    chip.channel = 0;
  } else {
    // The caller numbers grey channels green 0, red 1, blue 2; the chip red 0, green 1, blue 2.
    switch (p.grayChannel) {
      case 0: chip.channel = 1; break;
      case 1: chip.channel = 0; break;
      case 2: chip.channel = 2; break;
      default:
        ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
        return false;
    }
  }

  chip.bitsPerChannel = 8;
  chip.linePeriod = static_cast<float>(resolution * 1.0 / 600);
  chip.exposureRed = chip.exposureGreen = static_cast<float>(resolution * 0.7 / 600);
  chip.exposureBlue = static_cast<float>(resolution * 0.4 / 600);
  const float total = chip.exposureRed + chip.exposureGreen + chip.exposureBlue;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure %f", total);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure r %f", chip.exposureRed);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure g %f", chip.exposureGreen);
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter::total exposure b %f", chip.exposureBlue);

  chip.stepDivider = static_cast<uint8_t>((resolution == 600 ? 2 : 4) / (older ? 2 : 1));
  chip.lampMode = 1;
  chip.sheetMode = true;
  chip_ = chip;
  chipLineBytes_ = chip.pixels * chip.bitsPerPixel / 8;
  parametersSet_ = true;
  ORV_DEVICE_TRACE(trace_, 1, "Dev_SetScanParameter out");
  return true;
}

uint32_t ScanJob::outputLineBytes() const {
  const uint32_t pixels =
      static_cast<uint32_t>(std::max(0, parameters_.width * parameters_.xDpi / 100));
  switch (parameters_.mode) {
    case QDX450_MODE_COLOR: return 3 * pixels;
    case QDX450_MODE_GRAY:
    case QDX450_MODE_HALFTONE: return pixels;
    case QDX450_MODE_LINEART: return (pixels + 7) / 8;
    default: return 0;
  }
}

bool ScanJob::Dev_StartScan() {
  ORV_DEVICE_TRACE(trace_, 3, "Dev_StartScan in");
  startTime_ = platform::tickCount();
  bool ok = false;
  // A page that is still running is stopped first; two threads must never share the chip.
  stopThread();
  releasePageState();
  const JobFiles paths = files();
  const int resolution = chip_.xRes;

  // The lamp current of the device settings file; the older chip takes it with its set-up.
  const int32_t current = readCurrentSetting(paths.deviceSettingsFile, resolution);
  chip_.current = static_cast<uint8_t>(current);
  if (!parametersSet_) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::no scan parameters");
  } else if (!device_.setScanParameter(chip_)) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::Api_SetScanParameter fail!");
  } else {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::0x6c = %0x",
                     currentRegisterValue(current, resolution));

    calibration_.reset(new (std::nothrow) PageCalibration);
    if (calibration_) {
      loadPageCalibration(paths.calibrationFile, resolution, static_cast<int32_t>(chip_.pixelStart),
                          *calibration_, device_.productId(), device_.generation());
      ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::load shading table from %s done.",
                       paths.calibrationFile.c_str());
    }
    tones_ = buildToneTables(parameters_);

    const double postFeedInches =
        device_.generation() == Generation::Older ? kOlderPostFeedInches : kPostFeedInches;
    postFeedBytes_ = static_cast<uint32_t>(resolution * postFeedInches * (chip_.bitsPerPixel / 8));
    scannedLines_.store(0, std::memory_order_relaxed);
    userLineCount_ = scanLineCount_ = readSlot_ = 0;
    bufferedLines_ = bufferedFirst_ = 0;
    edgePending_ = true;
    releaseHeld();
    holding_ = true;
    topSkipLeft_ = topSkipLines_;
    ring_ = LineRing::create(chipLineBytes_);

    ok = calibration_ && ring_ && device_.setLamp(true) &&
         device_.setAfe(calibration_->record.afeGain, calibration_->record.afeOffset);
    if (ok) ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::set AFE gain/offset finish");
    ok = ok && device_.setLamp(true) && device_.prepareStart(postFeedBytes_) &&
         device_.startScan();
    if (ok) ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::chip begin scan");
  }

  if (ok) {
    device_.setPageEndedByThread(false);
    started_.store(false);
    ended_.store(false);
    failed_.store(false);
    exited_.store(false);
    run_.store(true);
    try {
      thread_ = std::thread([this] { ScanImageThread(); });
      ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::scan image thread create.");
    } catch (const std::system_error&) {
      run_.store(false);
      device_.stopScan();
      ok = false;
    }
  }
  if (!ok) releasePageState();
  ORV_DEVICE_TRACE(trace_, 3, "Dev_StartScan out, %d", ok ? 1 : 0);
  return ok;
}

void ScanJob::ScanImageThread() {
  platform::setCurrentThreadPriority(platform::ThreadPriority::Highest);
  ORV_DEVICE_TRACE(trace_, 3, "ScanImageThread in");
  device_.setPageEndedByThread(false);

  LineRing& ring = *ring_;
  const uint32_t bytesPerChipPixel = chip_.bitsPerPixel / 8;
  // The older products without the page sensor have no scan count: once the paper has gone the
  // page runs on for the post-feed, counted down block by block.
  const bool countsPostFeed =
      device_.generation() == Generation::Older && !older::hasPageSensor(device_.productId());
  int64_t postFeedLeft = bytesPerChipPixel == 0 ? 0 : postFeedBytes_ / bytesPerChipPixel;
  bool paperGone = false;
  uint32_t slot = 0;
  uint64_t seen = ring.changes();
  while (scanning_.scanning() && run_.load(std::memory_order_acquire)) {
    uint32_t n = std::min<uint32_t>(chip_.lines, kTransferLines);
    if (ring.lines(slot) != 0) {
      // The reader has not finished with this block yet.
      ring.waitForChange(seen, kThreadSlotWait);
      continue;
    }
    bool pageOpen = true;
    const auto result = device_.readLines(ring.slot(slot).first(n * chipLineBytes_), n, pageOpen);
    if (result == PageDevice::ReadResult::Failed) {
      failed_.store(true, std::memory_order_release);
      break;
    }
    if (result == PageDevice::ReadResult::PageComplete) {
      // The chip's own page end came first; everything up to it has been handed over.
      device_.setPageEndedByThread(true);
      ORV_DEVICE_TRACE(trace_, 1, "ScanImageThread::exit scan loop");
      break;
    }
    started_.store(true, std::memory_order_release);

    const uint32_t scanned = scannedLines_.load(std::memory_order_relaxed);
    bool last = false;
    bool postFeedDone = false;
    if (countsPostFeed) {
      if (paperGone) {
        postFeedLeft -= n;
        postFeedDone = postFeedLeft < 1;
      }
      paperGone = paperGone || !pageOpen;
    } else if (!pageOpen) {
      // The chip counts colour lines per channel; the post-feed is in the same units.
      const uint32_t limit = (postFeedBytes_ + device_.scanCount()) / bytesPerChipPixel;
      n = scanned < limit ? std::min(n, limit - scanned) : 0;
      last = scanned + n >= limit;
    }
    scannedLines_.store(scanned + n, std::memory_order_release);
    if (n > 0) {
      ring.publish(slot, n);
      slot = ring.next(slot);
    }
    if (last) {
      device_.setPageEndedByThread(true);
      ORV_DEVICE_TRACE(trace_, 1, "ScanImageThread::exit scan loop");
      break;
    }
    if (postFeedDone) {
      // The card is still in the path: the feed-out runs it out.
      ORV_DEVICE_TRACE(trace_, 1, "ScanImageThread::exit scan loop");
      break;
    }
  }

  ended_.store(true, std::memory_order_release);
  ring.ring();
  while (scanning_.scanning() && run_.load(std::memory_order_acquire) && ring.anyHeld())
    ring.waitForChange(seen, kThreadDrainWait);
  ORV_DEVICE_TRACE(trace_, 3, "ScanImageThread out");
  run_.store(false, std::memory_order_release);
  exited_.store(true, std::memory_order_release);
  ring.ring();
}

bool ScanJob::threadEnded() const { return ended_.load(std::memory_order_acquire); }

ScanJob::Cycle ScanJob::GetOriginalData() {
  ORV_DEVICE_TRACE(trace_, 3, "GetOriginalData in");
  Cycle cycle;
  if (!ring_) return cycle;
  // Lines kept from the page's start go out first, in order, once they are known to be the card.
  if (replaying_) return replayHeld();
  LineRing& ring = *ring_;
  uint64_t seen = ring.changes();

  // A thread that ends before its first read (a failed first transfer) never sets started;
  // its ended flag stops the wait.
  while (!started_.load(std::memory_order_acquire) && scanning_.scanning() && !threadEnded()) {
    ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::wait thread start");
    ring.waitForChange(seen, kReaderWait);
  }
  // Once the thread has ended, an empty slot stays empty.
  while (ring.lines(readSlot_) == 0 && run_.load(std::memory_order_acquire) && !threadEnded() &&
         scanning_.scanning()) {
    ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::wait data in");
    ring.waitForChange(seen, kReaderWait);
  }
  const uint32_t n = ring.lines(readSlot_);
  if (n == 0) {
    // The page ended without a top edge (a card darker than the edge reference): the whole
    // page is the card.
    if (edgePending_ && heldLines_ > 0 && threadEnded() &&
        !failed_.load(std::memory_order_acquire)) {
      edgePending_ = false;
      return replayHeld();
    }
    ORV_DEVICE_TRACE(trace_, 3, "No data\n");
    ORV_DEVICE_TRACE(trace_, 3, "GetOriginalData out, got lines = %d", 0);
    return cycle;
  }
  ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::got %d lines", static_cast<int>(n));

  const uint32_t bpp = chip_.bitsPerPixel;
  const uint32_t scanPixels = chip_.pixels;
  std::span<uint8_t> block = ring.slot(readSlot_).first(std::size_t{n} * chipLineBytes_);
  uint32_t first = 0;
  uint32_t lines = n;

  if (edgePending_) {
    const std::array<uint8_t, 3> reference = edgeReferences(calibration_->record);
    // The search that finds the first card line of a block runs downward from the top: for
    // colour lines that is DetectEdge's plain search, for one-channel lines its "from top" one.
    // (One-channel lines searched the other way would count from the block's last card line
    // and keep the empty path above the card.)
    const bool fromTop = bpp == 8;
    const uint16_t found = imaging::DetectEdge(block, static_cast<uint16_t>(scanPixels),
                                               static_cast<uint16_t>(n), bpp, reference[0],
                                               reference[1], reference[2], fromTop);
    ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::got %d lines after detect edge", found);
    if (found > 0) {
      edgePending_ = false;
      first = n - found;
      releaseHeld();
    } else {
      hold(block, n);
    }
    lines = found;
  }
  lines = processLines(block.subspan(std::size_t{first} * chipLineBytes_), lines);

  userLineCount_ += lines;
  scanLineCount_ += n;
  ring.giveBack(readSlot_, n);
  readSlot_ = ring.next(readSlot_);
  ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::gUserLineCount = %d",
                   static_cast<int>(userLineCount_));
  ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::gScanLineCount = %d",
                   static_cast<int>(scanLineCount_));
  ORV_DEVICE_TRACE(trace_, 3, "GetOriginalData out, got lines = %d", static_cast<int>(lines));
  cycle.lines = lines;
  cycle.consumed = true;
  return cycle;
}

uint32_t ScanJob::processLines(std::span<uint8_t> raw, uint32_t lines) {
  const uint32_t bpp = chip_.bitsPerPixel;
  const uint32_t scanPixels = chip_.pixels;
  const uint32_t userPixels = static_cast<uint32_t>(parameters_.width * parameters_.xDpi / 100);
  const uint32_t outLineBytes = outputLineBytes();
  uint32_t first = 0;
  if (lines > 0 && topSkipLeft_ > 0) {
    const uint32_t skip = std::min<uint32_t>(static_cast<uint32_t>(topSkipLeft_), lines);
    first += skip;
    lines -= skip;
    topSkipLeft_ -= static_cast<int32_t>(skip);
    ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::got %d lines after top skip",
                     static_cast<int>(lines));
  }
  raw = raw.subspan(std::size_t{first} * chipLineBytes_, std::size_t{lines} * chipLineBytes_);
  std::span<uint8_t> out(lineInBuf_.get(), lineInBufBytes_);
  const uint32_t channel = static_cast<uint32_t>(parameters_.grayChannel);
  const bool scaled = parameters_.xDpi != static_cast<int16_t>(chip_.xRes);
  if (lines > 0) {
    if (scaled) {
      shading_.correct(raw, scanPixels, lines, bpp, channel, calibration_->shading, tones_);
      ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::SoftwareShading done");
      const double scale = static_cast<double>(parameters_.xDpi) / chip_.xRes;
      lines = processor_.ScaleLines(raw, scanPixels, lines, out, userPixels, scale, scale, bpp);
      ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::got %d lines after scale",
                       static_cast<int>(lines));
    } else {
      // Shading reads the ring and writes the hand-over buffer: the plain copy comes free.
      if (!shading_.correctInto(raw, out, scanPixels, lines, bpp, channel, calibration_->shading,
                                tones_))
        std::memcpy(out.data(), raw.data(), std::min(raw.size(), out.size()));
      ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::SoftwareShading done");
    }
  }
  if (lines > 0) {
    const int16_t mode = parameters_.mode;
    // Halftone also wants grey lines; a colour chip scan would otherwise hand it three bytes
    // per pixel.
    if (bpp == 24 && mode != QDX450_MODE_COLOR) {
      processor_.ColorToGray(out, userPixels, lines, bpp);
      ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::ColorToGray done");
    }
    if (mode == QDX450_MODE_HALFTONE) {
      processor_.GrayToHalftone(out, outLineBytes, userLineCount_,
                                static_cast<uint16_t>(userPixels), static_cast<uint16_t>(lines));
      ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::GrayToHalftone done");
    } else if (mode == QDX450_MODE_LINEART) {
      processor_.GrayToLineart(out, outLineBytes, kLineartThreshold,
                               static_cast<uint16_t>(userPixels), static_cast<uint16_t>(lines));
      ORV_DEVICE_TRACE(trace_, 1, "GetOriginalData::GrayToLineart done");
    }
  }
  return lines;
}

void ScanJob::hold(std::span<const uint8_t> block, uint32_t lines) {
  if (!holding_) return;
  const uint32_t maxLines =
      static_cast<uint32_t>((kMaxCardLength + kLeadIn) * static_cast<int32_t>(chip_.xRes) / 100);
  try {
    held_.insert(held_.end(), block.begin(), block.begin() + std::size_t{lines} * chipLineBytes_);
    heldLines_ += lines;
  } catch (const std::bad_alloc&) {
    // Without the memory the page's start is lost, as it would be without holding.
    releaseHeld();
    holding_ = false;
    return;
  }
  // No card is longer: what has come is the card, whether an edge shows later or not.
  if (heldLines_ >= maxLines) {
    edgePending_ = false;
    replaying_ = true;
  }
}

ScanJob::Cycle ScanJob::replayHeld() {
  Cycle cycle;
  replaying_ = true;
  const uint32_t count = std::min(heldLines_ - heldReplayed_, kTransferLines);
  std::span<uint8_t> raw(held_.data() + std::size_t{heldReplayed_} * chipLineBytes_,
                         std::size_t{count} * chipLineBytes_);
  heldReplayed_ += count;
  cycle.lines = processLines(raw, count);
  cycle.consumed = true;
  userLineCount_ += cycle.lines;
  if (heldReplayed_ >= heldLines_) releaseHeld();
  ORV_DEVICE_TRACE(trace_, 3, "GetOriginalData out, got lines = %d", static_cast<int>(cycle.lines));
  return cycle;
}

void ScanJob::releaseHeld() {
  std::vector<uint8_t>().swap(held_);
  heldLines_ = heldReplayed_ = 0;
  replaying_ = false;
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

void ScanJob::stopThread() {
  if (!thread_.joinable()) return;
  run_.store(false, std::memory_order_release);
  const uint32_t start = platform::tickCount();
  auto waitForExit = [&](uint32_t untilMs) {
    if (!ring_) return;
    ring_->ring();
    uint64_t seen = ring_->changes();
    while (!exited_.load(std::memory_order_acquire) && platform::tickCount() - start < untilMs)
      ring_->waitForChange(seen, kStopPoll);
  };
  // A thread inside a transfer ends with it, normally within a few line periods. A transfer
  // the scanner does not complete would hold the stop for the transfer's own limit: it is
  // cancelled, so that the stop keeps to kStopWaitMs.
  waitForExit(kCancelAfterMs);
  bool cancelled = false;
  if (!exited_.load(std::memory_order_acquire)) {
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StopScan::cancel transfer");
    cancelled = device_.cancelTransfers();
    waitForExit(kStopWaitMs);
  }
  if (!exited_.load(std::memory_order_acquire))
    ORV_DEVICE_TRACE(trace_, 1, "Dev_StopScan::Terminate scan thread");
  // A thread that is still inside a transfer that could not be cancelled leaves it within the
  // transfer's time limit; its memory stays until it has gone.
  thread_.join();
  if (cancelled) device_.resumeTransfers();
  started_.store(false);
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
