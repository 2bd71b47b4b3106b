// What both chip generations behind the virtual scanner do alike: the folder's plug and the
// chip's power, the descriptor, the card on the paper path and its row at the image line, the
// lines of a scan made from the rows the chip saw, kept in a finite image buffer and handed out
// as the host reads them, real time (line periods, moves taking the time of their tables, reads
// waiting for their lines), the line faults (unplug, jam, pulled card, double feed) and the
// inspection for tests. Each chip model adds its registers, its USB dialect, its motor tables
// and its page end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card.h"
#include "config.h"
#include "device_model.h"
#include "sensor.h"

namespace orvel::vscan {

// The paper path's measures both chips share, in 1200-dpi grid units along the feed.
namespace mechanics {
inline constexpr int64_t kStuckOverlap = 150;          // a stuck card keeps 1/8 in on the sensor
inline constexpr int64_t kColourLinesPollFeeder = 32;  // how often an empty path looks for a card
// Positions carry 16 fraction bits.
inline constexpr int kFractionBits = 16;
inline constexpr int64_t kUnit = int64_t{1} << kFractionBits;
}  // namespace mechanics

// One colour line as the chip saw it: the card row at the image line (-1 for none).
struct LineRef {
  int32_t row;
  std::shared_ptr<const Card> card;
};

using Clock = std::chrono::steady_clock;

// What a scan keeps on either chip to make its lines and hand them out.
struct ScanLines {
  int channels = 3;
  int filterChannel = 1;
  int32_t pixels = 0;
  int64_t lineLimit = 0;  // channel lines
  bool motor = false;
  int64_t advance = 0;  // position units per colour line, signed
  int64_t coast = 0;    // position units the motor runs on after the scan
  uint64_t serial = 0;
  int64_t colourLines = 0;  // lines stepped so far
  int64_t consumedBytes = 0;
  // Real time: one channel line takes lineNs (speed applied) from `start` on.
  int64_t lineNs = 1;
  Clock::time_point start;
  int64_t storedLines = 0;    // colour lines that went into the image buffer
  int64_t lostLines = 0;      // colour lines dropped because the buffer was full
  int64_t capacityLines = 0;  // colour lines the image buffer holds
  std::deque<LineRef> rows;   // from colour line rowsBase on
  int64_t rowsBase = 0;
  bool paperSeen = false;
  bool pageEnded = false;
  int64_t clearRun = 0;
  uint32_t scanCount = 0;
  bool finished = false;
  std::vector<uint8_t> lineBuffer;  // a line split between transfers
  int64_t lineBufferIndex = -1;
  std::string readoutFault;  // non-empty: the chip is misprogrammed and delivers garbage
  // The hardware shading (dark, gain per pixel) of each colour, taken at the go; left empty
  // where it changes nothing.
  std::array<std::vector<uint16_t>, 3> shadeDark;
  std::array<std::vector<uint16_t>, 3> shadeGain;
};

// A slope table as the motor runs it.
struct MotorTable {
  int64_t entries = 0;
  int64_t sumTicks = 0;   // multiplier applied
  int64_t lastTicks = 0;  // multiplier applied
  int64_t stepType = 1;
};

// A motor move in real time: the paper moves evenly over its duration.
struct MotorMove {
  Clock::time_point start;
  int64_t durationNs = 0;
  int64_t distance = 0;  // position units, signed
  int64_t applied = 0;
  int64_t unitsPerStep = 0;
  int64_t tableEntries = 0;
  int64_t tableSumTicks = 0;
  int64_t lastTicks = 0;
  bool backward = false;
};

// Hardware shading on both chips: out = (sample x 256 - dark) x gain / unity gain / 256,
// clipped to 0-255.
inline constexpr uint32_t kShadingUnityGain = 0x4000;

// The step multiplier of a multiplier code (the low three bits of its register).
constexpr int64_t stepMultiplier(uint8_t reg) {
  const int code = reg & 7;
  return code <= 5 ? int64_t{1} << code : 1;
}

class ChipModel : public DeviceModel {
 public:
  const std::filesystem::path& dir() const final { return dir_; }
  bool plugged() final;
  bool alive(uint64_t generation) final;
  usb::Status descriptor(uint64_t generation, usb::DeviceDescriptor& out) final;
  void powerDown() final;

  std::vector<RegisterWrite> registerWrites() final;
  void clearRegisterWrites() final;
  uint16_t afeValue(uint8_t address) final;
  uint8_t auxValue(uint8_t sub) final;

 protected:
  using Lock = std::unique_lock<std::mutex>;

  // imageLine: how far downstream of the paper sensor the image line sits; fullStepsPerInch:
  // the paper a full motor step moves; tickNumeratorNs / tickDenominator: the chip's tick.
  ChipModel(std::filesystem::path dir, int64_t imageLine, int64_t fullStepsPerInch,
            int64_t tickNumeratorNs, int64_t tickDenominator);

  // The chip's work stops as the power goes (scan, move), waiters are woken.
  virtual void stopWorkLocked() = 0;
  // Registers, front end and memory at their power-up values.
  virtual void resetChipLocked() = 0;
  // Whether channel line `index` of the scan can be handed out (making it if the chip makes
  // lines as they are read).
  virtual bool lineReadyLocked(int64_t index) = 0;
  virtual void generateChannelLineLocked(int64_t index, uint8_t* out) = 0;
  // The running scan (nullptr for none) and its next colour line: the chip's own page end and
  // motor around keepLineLocked and lineFaultsLocked.
  virtual ScanLines* scanLocked() = 0;
  virtual void stepLineLocked() = 0;

  bool pluggedLocked();
  bool aliveLocked(uint64_t generation);
  void powerOffLocked();
  // At a handle's open: scanner.ini read again, the sensor made afresh when its seed changed,
  // the chip powered up after an unplug. False when unplugged; sensorChanged tells of a new
  // sensor.
  bool openLocked(bool& sensorChanged);
  void logWriteLocked(uint16_t reg, uint8_t value);
  bool buttonHeld() const;

  // ---- paper path ----
  static int64_t cardLength(const Card& card);
  bool paperAtSensorLocked();
  // The card row at the image line, -1 for none.
  int32_t imageLineRowLocked() const;
  Card loadFeederCard(const std::string& name) const;
  void drawInLocked(Card card, const std::string& name);
  void setCardLocked(std::shared_ptr<const Card> card);
  void ejectCardLocked(const Card& card);
  // Moves the card inside by delta (a stuck card only so far), backs it out to the slot or
  // ejects it once its trailing edge has passed the image line.
  void shiftCardLocked(int64_t delta);
  // The paper path moved by the motor: a forward run (delta 0: the motor starting forward) draws
  // in the card at the slot, with the next card of the feeder when the double feed hits; a
  // jammed card stays where it is.
  void movePaperLocked(int64_t delta, bool lookForCard);
  int64_t unitsPerStep(int64_t stepType) const;
  // Paper advance per colour line and the coast after the scan, from the scan's slope table
  // and line period.
  void planScanMotionLocked(ScanLines& s, const MotorTable& table, int64_t lineTicks,
                            bool backward) const;

  // ---- time ----
  int64_t ticksToNanoseconds(int64_t ticks) const {
    return ticks * tickNumeratorNs_ / tickDenominator_;
  }
  // Real-time nanoseconds scaled by the configured speed (at least 1).
  int64_t scaledNs(int64_t ns) const;
  // The scan's lines and the move up to `now` (nothing at speed 0).
  void catchUpLocked(Clock::time_point now);
  // A move of `feed` steps between the table's ramp up and down: done at once at speed 0,
  // else the paper moves over the time the tables give.
  void startMoveLocked(const MotorTable& table, int64_t feed, bool backward);
  void applyMoveLocked(Clock::time_point now);
  // A new feed length while the motor runs: that many steps more from here, then the ramp down.
  void replanMoveLocked(int64_t feed);
  bool moveRunning() const { return move_.has_value(); }

  // ---- line faults ----
  // At a handle's open: the one-shot line faults armed again, cards drawn counted from 0.
  void armLineFaultsLocked();
  // Unplug, jam and pulled card at the scan's current colour line; false when the plug was
  // pulled (the scan is gone).
  bool lineFaultsLocked(ScanLines& s);
  void pullPlugLocked();
  bool jammed() const { return jammed_; }
  void releaseJamLocked() { jammed_ = false; }

  // ---- image buffer ----
  // The image buffer both chips leave beside the shading blocks: the buffer memory of
  // `memoryPages` pages from page max(pages) + (pages[1] - pages[0]) on, the page registers'
  // values in `pages`.
  static uint64_t imageBufferBytes(std::span<const uint8_t, 3> pages, uint32_t memoryPages,
                                   uint32_t pageBytes);
  // Colour lines of the scan's size that `bytes` of image buffer hold.
  static int64_t bufferLines(const ScanLines& s, uint64_t bytes);
  // The colour line just scanned goes into the image buffer, or is lost when it is full: the
  // chip goes on scanning (the card does not wait) and drops what no longer fits. Without
  // mechanical delays lines are made as they are read and none is lost.
  void keepLineLocked(ScanLines& s, int32_t row);
  int64_t producedChannelLinesLocked(const ScanLines& s) const;
  // Steps the scan until it has scanned `channelLines` (speed 0: lines made as they are read).
  void produceLocked(int64_t channelLines);
  // Image bytes waiting, never more than the buffer's whole lines (at speed 0 one line fewer).
  uint64_t bufferedBytesLocked(const ScanLines& s) const;

  // ---- image reads and hangs ----
  // Reads the scan's lines into `out`: at speed 0 what the scan can make, at once; else waiting
  // for them until `deadline`. `account` takes each part delivered.
  usb::Status readImageLocked(Lock& lock, uint64_t generation, std::span<uint8_t> out,
                              Clock::time_point deadline, const std::atomic<bool>& cancelled,
                              const std::function<void(std::size_t)>& account);
  usb::Status hangLocked(Lock& lock, uint64_t generation, Clock::time_point deadline,
                         const std::atomic<bool>& cancelled);

  // ---- lines ----
  // A new scan's readout: the generator set up afresh, no card mapped yet.
  void configureGeneratorLocked(const ReadoutSetup& setup);
  // The sensor's line for channel line `index` from the row the chip saw, shaded.
  void renderLineLocked(ScanLines& s, int64_t index, uint8_t* out);
  // Hands out the scan's lines as far as they are ready, a line split between transfers kept
  // until its last byte has gone; rows already read are dropped.
  std::size_t deliverLinesLocked(ScanLines& s, std::span<uint8_t> out);
  void fillStateLocked(ModelState& state, const ScanLines* scan);

  const std::filesystem::path dir_;
  const int64_t imageLine_;
  const int64_t fullStepsPerInch_;
  const int64_t tickNumeratorNs_;
  const int64_t tickDenominator_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Config config_;
  std::unique_ptr<SensorModel> sensor_;
  bool poweredDown_ = true;
  uint64_t generation_ = 0;
  bool failInitArmed_ = false;
  // The analogue front end's registers (both chips address 0x40) and the auxiliary registers.
  std::array<uint16_t, 0x40> afe_{};
  std::array<uint8_t, 256> aux_{};
  std::shared_ptr<const Card> card_;
  int64_t leading_ = 0;  // card's leading edge downstream of the sensor, position units
  uint64_t scanSerial_ = 0;
  LineGenerator generator_;
  std::shared_ptr<const Card> generatorCard_;  // the card the generator is mapped to
  std::vector<RegisterWrite> log_;
  std::optional<MotorMove> move_;

 private:
  // One-shot line faults fire once per open; a jam holds the card until its scan ends.
  bool jamFired_ = false;
  bool pullFired_ = false;
  bool doubleFeedFired_ = false;
  int64_t cardsDrawn_ = 0;  // per open, for the double feed
  bool jammed_ = false;
};

}  // namespace orvel::vscan
