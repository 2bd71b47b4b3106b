// The scan job's thread management: the scan thread that moves raw lines from the chip into the
// line ring until the page ends, and the stop that ends it within kStopWaitMs.
#include <chrono>
#include <system_error>

#include "core/job/scan_job.h"
#include "hardware/older/older_chip.h"
#include "orvel/platform/clock.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;

// Waits of the scan thread and of the stop; each also wakes when the reader moves a slot.
constexpr milliseconds kThreadSlotWait{25};
constexpr milliseconds kThreadDrainWait{50};
constexpr milliseconds kStopPoll{100};

}  // namespace

bool ScanJob::startThread() {
  device_.setPageEndedByThread(false);
  started_.store(false);
  ended_.store(false);
  failed_.store(false);
  exited_.store(false);
  run_.store(true);
  try {
    thread_ = std::thread([this] { ScanImageThread(); });
  } catch (const std::system_error&) {
    run_.store(false);
    device_.stopScan();
    return false;
  }
  ORV_DEVICE_TRACE(trace_, 1, "Dev_StartScan::scan image thread create.");
  return true;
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
    if (result == PageDevice::ReadResult::LinesLost) {
      // The chip's buffer overflowed while the ring was full or the bus slow: the page would
      // keep its length with rows missing. It fails like a scanner lost mid-page; the lines
      // already in the ring came before the loss and are handed over.
      ORV_DEVICE_TRACE(trace_, 1, "ScanImageThread::image buffer overflow, lines lost");
      failed_.store(true, std::memory_order_release);
      break;
    }
    if (result != PageDevice::ReadResult::Read && result != PageDevice::ReadResult::PageComplete) {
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

}  // namespace orvel::device
