// The scanner ASIC as a scan sees it: the register recipe computed from ChipSettings, the start,
// line reads with the sheet-fed page end, the stop, the two waits, the motor's slope tables and
// the analogue front end (AFE) behind the ASIC.
//
// Every operation stops at the first failed register transfer and reports failure. Waits end
// after kWaitLimit on the chip's DeviceClock.
//
// Threads: the scan set-up, the start, the stop and the waits run on the caller's thread; during
// a page only the scan thread calls ChipReadLines and reads the page-end state. The page protocol
// keeps the two apart; the chip has no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "hardware/chip_settings.h"
#include "hardware/device_clock.h"
#include "hardware/transport.h"

namespace orvel::device {

class Chip {
 public:
  // Sensor grid in dots per inch.
  static constexpr uint16_t kOpticalResolution = 1200;
  // One pixel-clock tick in microseconds: 30 MHz divided by 8, held as a float. Every
  // conversion from milliseconds divides by this float and truncates, so a 1 ms line period is
  // 3749 ticks, not 3750.
  static constexpr float kTick = 8.0f / 30.0f;
  static constexpr std::chrono::milliseconds kWaitLimit{60000};
  // The page-end line count before the chip has reported the page end.
  static constexpr uint32_t kPageEndUnknown = 0xFFFFFF;
  // Micro-stepping of scans and fast feeds (1, 2, 4 or 8).
  static constexpr unsigned kStepType = 2;
  // Slope tables are at most this long and a multiple of 4.
  static constexpr std::size_t kMaxSlopeEntries = 8192;
  // Plain motor moves ramp over this many entries of the fast profile up to this speed, steps
  // per second.
  static constexpr std::size_t kMoveProfileEntries = 160;
  static constexpr float kMoveSpeed = 600.0f;

  enum class ReadResult : uint8_t {
    Failed = 0,
    Read = 1,  // the lines are in the buffer
    // The image buffer was full before the read: the chip drops the lines it scans while
    // there is no room for them and still counts them, so the page has rows missing.
    LinesLost = 2,
    PageComplete = 255  // the sheet page has ended; nothing was read
  };

  enum class SlopeTable { Scan, Fast };

  Chip(Transport& transport, DeviceClock& clock) : transport_(transport), clock_(clock) {}
  virtual ~Chip() = default;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Initialisation after every open: the initialisation list, clock, sample format, buffer
  // pages, identity gamma tables and unity hardware shading. `productId` selects model variants.
  virtual bool Initialise(uint16_t productId);

  // Programs the chip for one scan. Fails on settings the chip cannot take (a step divider other
  // than 1, 2 or 4, a zero resolution or line period, a target speed beyond the fast profile).
  virtual bool Api_SetScanParameter(const ChipSettings& settings);
  // What a page start needs between the front end and ChipStartScan; `postFeedBytes` are the
  // bytes the card still delivers after its trailing edge. Nothing on this chip.
  virtual bool PrepareStart(uint32_t postFeedBytes) {
    (void)postFeedBytes;
    return true;
  }
  // What every readout of this chip needs after the front end, a page's or a plain scan's
  // (calibration passes, single lines). Nothing on this chip.
  virtual bool PrepareReadout() { return true; }
  // Loads the chip's shading memory from a 600 dpi white line (`pixels` per colour, colours one
  // after another); false on a chip whose shading is done in software.
  virtual bool LoadShading(std::span<const uint8_t> white, std::size_t pixels) {
    (void)white;
    (void)pixels;
    return false;
  }
  // Dumps the registers, arms the sheet page end, starts scan and motor and waits for data.
  bool ChipStartScan();
  // Reads `lines` lines of bytesPerLine() bytes into `buffer` (colour arrives planar per line
  // and leaves interleaved R G B). `pageOpen` is false once the sheet page end is known, and
  // outside sheet mode. LinesLost, with nothing read, when the image buffer has no room left
  // for a line: the chip does not hold the motor for the host, so it loses lines.
  virtual ReadResult ChipReadLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen);
  // Clears the scan bit, which stops the chip; true when that write went through. The clean-up
  // before it and the front-end read-back (written to standard output) are best effort.
  virtual bool ChipStopScan();
  // Status polls, each limited to kWaitLimit.
  virtual bool WaitMotorIdle();
  virtual bool WaitScanData();
  // A plain move of the feed motor by `distance` (1/100 inch): step multiplier 1, fast and scan
  // tables ramping over the start of the fast profile up to kMoveSpeed, the feed length less the
  // two ramps (a distance shorter than the ramps moves just the ramps), motor on and go. Does
  // not wait.
  virtual bool StartMotorMove(bool forward, int32_t distance);
  // The paper sensor; false when the read failed.
  virtual bool ReadPaper(bool& present);

  // Cuts a slope table from `profile` for the speed `target` (steps per second) and writes it
  // to the table's chip memory and length registers. A scan table fails when the profile does
  // not reach the target, and records the step sum and last step the Z modulo needs.
  bool BuildSlopeTable(SlopeTable table, std::span<const float> profile, float target,
                       unsigned stepType, unsigned stepMultiplier);

  virtual bool WriteAfe(uint8_t address, uint16_t value);
  bool ReadAfe(uint8_t address, uint16_t& value);

  // State of the last set-up.
  const ChipSettings& settings() const { return settings_; }
  uint32_t bytesPerLine() const { return bytesPerLine_; }
  unsigned channels() const { return channelsMinus1_ + 1; }
  uint32_t lineTicks() const { return lineTicks_; }
  // Q: ticks per motor step, times the channel count.
  uint64_t motorPeriod() const { return motorPeriod_; }
  unsigned stepMultiplier() const { return stepMultiplier_; }
  // Sum and last entry of the scan slope table, times the step multiplier.
  uint64_t stepSum() const { return stepSum_; }
  uint64_t lastStep() const { return lastStep_; }
  // Bytes of the image buffer the buffer pages of the initialisation leave (0 before it).
  uint64_t imageBufferBytes() const { return imageBufferBytes_; }
  // Bytes the page still has to deliver (the scan's lines times bytesPerLine()).
  uint64_t bytesLeft() const { return bytesLeft_; }

  // Sheet page end, reset by ChipStartScan.
  uint32_t linesRead() const { return linesRead_; }
  bool pageEndSeen() const { return pageEndSeen_; }
  // Lines of the page: the scan count at the page end plus the post-feed, in lines.
  uint32_t pageEndLine() const { return pageEndLine_; }
  // The chip's scan count captured at the page end (chip lines, channels counted apart).
  uint32_t scanCount() const { return scanCount_; }

 protected:
  // Where the image buffer starts, in words after the buffer pages.
  explicit Chip(Transport& transport, DeviceClock& clock, uint32_t bufferBase)
      : transport_(transport), clock_(clock), bufferBase_(bufferBase) {}

  // The last register the start dumps (from 0x001): the chip's last one of the dump range.
  virtual uint16_t dumpLast() const;

  // The motor period's high half picks the step multiplier that keeps table entries in 16 bits;
  // its code in the chip (2 = 1, 4 = 2, 8 = 3, 16 = 4, 32 = 5, others 0).
  static unsigned multiplierFor(uint64_t motorPeriod);
  static uint8_t multiplierCode(unsigned multiplier);
  // Ticks of one step at `speed` steps per second, saturated to 16 bits.
  static uint16_t stepTicks(float speed, unsigned multiplier, unsigned stepType);

  // The entries (16-bit, little-endian) of a slope table cut from `profile` up to `target`,
  // padded to a multiple of 4; a scan table records the step sum and last step.
  std::vector<uint8_t> slopeTable(std::span<const float> profile, float target, unsigned stepType,
                                  unsigned stepMultiplier, bool scan);
  bool writeTimingSet(uint8_t stepDivider);
  bool programMotor();
  bool feed(uint32_t steps);
  bool writeZModulo();
  bool writeSegments();
  bool eightBitSamples() const;
  bool writeBufferWords(unsigned k);
  uint16_t shadow16(uint16_t reg) const;
  uint32_t toTicks(float milliseconds) const;
  bool readPageEnd(bool& pageOpen);
  // Before a read: Read when the image buffer has room for a line, LinesLost when it has none,
  // Failed when its count could not be read.
  ReadResult checkBufferRoom();
  void interleave(std::span<uint8_t> lines, uint32_t count);
  // The image transfer of ChipReadLines: the lines into `buffer`, colour interleaved, counted
  // against the page.
  ReadResult transferLines(std::span<uint8_t> buffer, uint32_t lines);

  Transport& transport_;
  DeviceClock& clock_;
  // Fixed by chip initialisation: the image buffer starts 72 words in (12 x the buffer page
  // step of 6).
  uint32_t bufferBase_ = 72;

  ChipSettings settings_{};
  unsigned channelsMinus1_ = 0;
  uint32_t bytesPerLine_ = 0;
  unsigned linesPerStep_ = 1;
  uint32_t lineTicks_ = 0;
  uint64_t motorPeriod_ = 0;
  unsigned stepMultiplier_ = 1;
  uint64_t stepSum_ = 0;
  uint64_t lastStep_ = 0;
  uint32_t segmentWidth_ = 0;
  uint64_t bytesLeft_ = 0;
  uint64_t imageBufferBytes_ = 0;

  uint32_t linesRead_ = 0;
  bool pageEndSeen_ = false;
  uint32_t pageEndLine_ = kPageEndUnknown;
  uint32_t scanCount_ = 0;

  std::vector<uint8_t> planarLine_;

 private:
  // Api_SetScanParameter's steps, in the order the chip takes them, on settings_.
  bool enterSetUp();
  bool setFormat();
  bool setMotorStepAndLamp();
  bool setTimingSet();
  bool setFilter();
  bool setPixelWindow();
  bool setResolutionAndLineCount();
  bool setLineTiming();
  bool setMotorTables();
  bool setFeedAndZModulo();
  bool setBufferSegments();
  bool setOptions();
  bool pulseEnables();
  bool setSheetPageEnd();
  bool setSampleWidth();
  bool setTransferControls();
  bool settle();
  // 1 for a one-channel scan, 3 for colour.
  unsigned sampleChannels() const;
};

}  // namespace orvel::device
