// What a scan page needs of the scanner: the chip's scan recipe, start, line reads, stop and
// motor wait, the lamp and the analogue front end, the feed-out, and opening and closing. The
// job code talks to the scanner only through this seam; the shipped library passes the real
// hardware layer (ScannerPageDevice), tests may pass a device of their own.
//
// Threads: during a page only the scan thread calls readLines() and scanCount(); everything else
// runs on the caller's thread while no scan thread exists, except cancelTransfers(), which the
// page stop calls to end a read that does not.
#pragma once

#include <cstdint>
#include <span>

#include "hardware/chip.h"
#include "hardware/chip_settings.h"
#include "hardware/scanner.h"

namespace orvel::device {

class PageDevice {
 public:
  using ReadResult = Chip::ReadResult;

  virtual ~PageDevice() = default;

  virtual bool open() = 0;
  virtual void close() = 0;
  // The scanner's USB product identifier (valid while open).
  virtual uint16_t productId() const = 0;
  // The chip generation the device library drives.
  virtual Generation generation() const { return Generation::Newer; }

  virtual bool setScanParameter(const ChipSettings& settings) = 0;
  virtual bool setLamp(bool on) = 0;
  virtual bool setAfe(const uint8_t (&gains)[3], const uint8_t (&offsets)[3]) = 0;
  // Single lines: true when the chip corrects shading itself from loadShading()'s white line
  // (the older generation) instead of the software shading.
  virtual bool hasHardwareShading() const { return generation() == Generation::Older; }
  virtual bool loadShading(std::span<const uint8_t> white, std::size_t pixels) {
    (void)white;
    (void)pixels;
    return false;
  }
  // Between the front end and startScan() of a plain scan (a single line): what the chip's
  // readout needs.
  virtual bool prepareReadout() { return true; }
  // Between the front end and startScan(): the chip's own page preparations.
  virtual bool prepareStart(uint32_t postFeedBytes) {
    (void)postFeedBytes;
    return true;
  }
  virtual bool startScan() = 0;
  // `lines` lines into `buffer`; colour lines interleaved R G B. `pageOpen` false once the sheet
  // page end is known.
  virtual ReadResult readLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen) = 0;
  // The chip's scan count at the page end, channels counted apart.
  virtual uint32_t scanCount() const = 0;
  virtual bool stopScan() = 0;
  virtual bool waitMotorIdle() = 0;
  // Sets or clears the motor-on bit of the current set-up.
  virtual bool setMotor(bool on) = 0;
  virtual bool feedOutPaper(bool forward, int32_t distance) = 0;
  virtual void setPageEndedByThread(bool ended) = 0;
  // From the caller's thread while the scan thread may be inside readLines(): makes the read in
  // flight, and every transfer after it, fail at once until resumeTransfers(). False when the
  // device cannot: the read then runs to its end or its time limit.
  virtual bool cancelTransfers() { return false; }
  virtual void resumeTransfers() {}
};

// The hardware layer behind the seam.
class ScannerPageDevice final : public PageDevice {
 public:
  explicit ScannerPageDevice(Scanner& scanner) : scanner_(scanner) {}

  bool open() override { return scanner_.Dev_OpenDevice(); }
  void close() override { scanner_.Dev_CloseDevice(); }
  uint16_t productId() const override { return scanner_.productId(); }
  Generation generation() const override { return scanner_.transport().generation(); }
  bool setScanParameter(const ChipSettings& settings) override {
    return scanner_.chip().Api_SetScanParameter(settings);
  }
  bool setLamp(bool on) override { return scanner_.SetLamp(on); }
  bool setAfe(const uint8_t (&gains)[3], const uint8_t (&offsets)[3]) override {
    return scanner_.SetAfeGains(gains[0], gains[1], gains[2]) &&
           scanner_.SetAfeOffsets(offsets[0], offsets[1], offsets[2]);
  }
  bool loadShading(std::span<const uint8_t> white, std::size_t pixels) override {
    return scanner_.chip().LoadShading(white, pixels);
  }
  bool prepareReadout() override { return scanner_.chip().PrepareReadout(); }
  bool prepareStart(uint32_t postFeedBytes) override {
    return scanner_.chip().PrepareStart(postFeedBytes);
  }
  bool startScan() override { return scanner_.chip().ChipStartScan(); }
  ReadResult readLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen) override {
    return scanner_.chip().ChipReadLines(buffer, lines, pageOpen);
  }
  uint32_t scanCount() const override { return scanner_.chip().scanCount(); }
  bool stopScan() override { return scanner_.chip().ChipStopScan(); }
  bool waitMotorIdle() override { return scanner_.chip().WaitMotorIdle(); }
  bool setMotor(bool on) override;
  bool feedOutPaper(bool forward, int32_t distance) override {
    return scanner_.Dev_FeedOutPaper(forward, distance);
  }
  void setPageEndedByThread(bool ended) override { scanner_.setPageEndedByThread(ended); }
  bool cancelTransfers() override { return scanner_.transport().CancelTransfers(); }
  void resumeTransfers() override { scanner_.transport().ResumeTransfers(); }

 private:
  Scanner& scanner_;
};

}  // namespace orvel::device
