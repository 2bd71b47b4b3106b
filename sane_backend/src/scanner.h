// One opened scanner: its options, its sensors and the scan of one card at a time, from
// sane_start to the end of the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "device.h"
#include "options.h"

namespace orvel::sane {

class Scanner {
 public:
  // Initialises the driver (as the data source does when it opens); nullptr with the status why.
  static std::unique_ptr<Scanner> open(const DeviceExports& device, SANE_Status* status);
  ~Scanner();  // ends a scan still open, then terminates the driver
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const SANE_Option_Descriptor* descriptor(SANE_Int option) const {
    return options_.descriptor(option);
  }
  SANE_Status control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
  SANE_Status parameters(SANE_Parameters* params) const;
  SANE_Status start();
  SANE_Status read(std::span<SANE_Byte> data, SANE_Int* length);
  // Only sets a flag, so a signal handler may call it: the wait or the read that sees it stops
  // the page, which feeds the card out and frees the scanner.
  void cancel() { cancelled_.store(true); }
  SANE_Status setIoMode(SANE_Bool nonBlocking) const;

 private:
  Scanner(const DeviceExports& device, const ScannerAbility& ability)
      : device_(device), options_(ability) {}
  SANE_Status readSensor(SANE_Int option, SANE_Word* value) const;
  SANE_Status calibrate() const;
  SANE_Status waitForCard();
  // Reads the next block of lines into `pending_`; false when the page failed (status in
  // `*status`).
  bool readBlock(SANE_Status* status);
  // Stops the page (feeding the card out) and ends the scan job; the status a failed page left.
  SANE_Status endScan(std::uint16_t failure);
  // With finishing on: reads the whole page into a work file, finishes it (straighten, crop,
  // black and white) with the shared post-processing, reads its barcodes and holds the result
  // in `pending_`, so the frame's parameters are exact before the first read.
  SANE_Status finishPage();
  void dropFinishedPage();

  const DeviceExports& device_;
  Options options_;
  static_assert(std::atomic<bool>::is_always_lock_free, "cancel is called from signal handlers");
  std::atomic<bool> cancelled_{false};

  // The page in progress.
  bool scanning_ = false;
  bool pageEnded_ = false;  // the device has delivered its last line
  bool finished_ = false;   // a page has been read to its end (its length is known)
  ScanGeometry scan_;
  std::uint32_t linesLeft_ = 0;
  std::uint32_t linesDelivered_ = 0;
  std::vector<std::uint8_t> deviceBlock_;
  std::vector<std::uint8_t> pending_;  // converted lines not yet handed out
  std::size_t pendingOffset_ = 0;
  // A finished page waiting in `pending_` (the card is already out), and its parameters.
  bool holding_ = false;
  SANE_Parameters finishedParameters_{};
};

}  // namespace orvel::sane
