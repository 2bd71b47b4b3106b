// The scan job's block pipeline, on the caller's thread: one block of raw lines from the ring (or
// from the lines held while no top edge showed) through the top-edge search, the top skip,
// shading and tone, scaling and the output conversion, into m_LineInBuf.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/job/scan_job.h"

namespace orvel::device {
namespace {

// The reader's wait for the scan thread; it also wakes when the thread fills a slot.
constexpr std::chrono::milliseconds kReaderWait{50};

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
    const uint16_t found =
        imaging::DetectEdge(block, static_cast<uint16_t>(scanPixels), static_cast<uint16_t>(n), bpp,
                            reference[0], reference[1], reference[2], fromTop);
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

}  // namespace orvel::device
