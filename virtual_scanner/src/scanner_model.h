// One virtual scanner as this process sees it: the ASIC's registers, analogue front end, chip
// memory, GPIO and image buffer, the motor and paper path, and the card inside. The cards in
// <dir>/feeder and <dir>/ejected are shared with every other process; the chip state is this
// process's (the driver initialises the chip at every open).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card.h"
#include "config.h"
#include "device_model.h"
#include "orvel/usb/usb_device.h"
#include "orvel/vscan/virtual_scanner.h"
#include "sensor.h"
#include "usb_requests.h"

namespace orvel::vscan {

// Mechanical constants of the paper path, in 1200-dpi grid units along the feed.
namespace mechanics {
inline constexpr int64_t kImageLine = 852;      // 0.71 in downstream of the paper sensor
inline constexpr int64_t kSensorDebounce = 75;  // 1/16 in of clear sensor before a page end
inline constexpr int64_t kStuckOverlap = 150;   // a stuck card keeps 1/8 in on the sensor
inline constexpr int64_t kFullStepsPerInch = 300;
inline constexpr int64_t kColourLinesPollFeeder = 32;  // how often an empty path looks for a card
// Positions carry 16 fraction bits.
inline constexpr int kFractionBits = 16;
inline constexpr int64_t kUnit = int64_t{1} << kFractionBits;
}  // namespace mechanics

// Chip memory: sparse pages over the address ranges the chip decodes.
class ChipMemory {
 public:
  static constexpr uint32_t kPageSize = 4096;
  bool write(uint32_t address, std::span<const uint8_t> data);  // false outside the chip
  uint8_t read(uint32_t address) const;
  uint16_t read16(uint32_t address) const;  // little-endian
  static bool contains(uint32_t address, uint64_t count);
  void clear() { pages_.clear(); }

 private:
  std::map<uint32_t, std::array<uint8_t, kPageSize>> pages_;
};

class ScannerModel final : public DeviceModel {
 public:
  explicit ScannerModel(std::filesystem::path dir);
  const std::filesystem::path& dir() const override { return dir_; }

  bool plugged() override;
  std::optional<uint64_t> open(Faults& handleFaults) override;
  bool alive(uint64_t generation) override;
  void reset(uint64_t generation) override;

  usb::Status descriptor(uint64_t generation, usb::DeviceDescriptor& out) override;
  usb::Status control(uint64_t generation, const usb::ControlSetup& setup, std::span<uint8_t> data,
                      bool badAcknowledge, std::size_t& transferred) override;
  usb::Status bulkRead(uint64_t generation, std::span<uint8_t> data, usb::Milliseconds timeout,
                       std::size_t& transferred, const std::atomic<bool>& cancelled) override;
  usb::Status bulkWrite(uint64_t generation, std::span<const uint8_t> data,
                        std::size_t& transferred) override;
  usb::Status hang(uint64_t generation, usb::Milliseconds timeout,
                   const std::atomic<bool>& cancelled) override;
  bool isAcknowledgedRead(const usb::ControlSetup& setup) const override {
    return isRegisterRead(setup);
  }

  // ---- inspection for tests ----
  std::vector<RegisterWrite> registerWrites() override;
  void clearRegisterWrites() override;
  uint8_t registerValue(uint16_t reg) override;
  uint16_t afeValue(uint8_t address) override;
  uint8_t auxValue(uint8_t sub) override;
  std::vector<uint8_t> chipMemory(uint32_t address, std::size_t count) override;
  ModelState state() override;
  void powerDown() override;

 private:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  struct LineRef {
    int32_t row;  // card row at the image line, -1 for none
    std::shared_ptr<const Card> card;
  };
  struct Scan {
    int channels = 3;
    int filterChannel = 1;
    int32_t pixels = 0;
    int64_t lineLimit = 0;  // channel lines
    int64_t postFeed = 0;
    bool sheet = false;
    bool motor = false;
    int64_t advance = 0;  // position units per colour line, signed
    int64_t coast = 0;    // position units the motor runs on after the scan
    int64_t lineNs = 1;   // one channel line
    Clock::time_point start;
    uint64_t serial = 0;
    int64_t colourLines = 0;    // lines stepped so far
    int64_t storedLines = 0;    // colour lines that went into the image buffer
    int64_t lostLines = 0;      // colour lines dropped because the buffer was full
    int64_t capacityLines = 0;  // colour lines the image buffer holds
    int64_t consumedBytes = 0;
    std::deque<LineRef> rows;  // from colour line rowsBase on
    int64_t rowsBase = 0;
    bool paperSeen = false;
    bool pageEnded = false;
    int64_t clearRun = 0;
    uint32_t scanCount = 0;
    uint8_t pageCount = 0;
    bool finished = false;
    std::vector<uint8_t> lineBuffer;
    int64_t lineBufferIndex = -1;
    bool readoutDirty = false;
    int divider = 2;
    int32_t pixelOffset = 0;
    std::string readoutFault;  // non-empty: the chip is misprogrammed and delivers garbage
    // The hardware shading (dark, gain per pixel) and gamma of each colour, taken at the go;
    // left empty where they change nothing.
    std::array<std::vector<uint16_t>, 3> shadeDark;
    std::array<std::vector<uint16_t>, 3> shadeGain;
    std::array<std::optional<std::array<uint8_t, 256>>, 3> gamma;
  };
  // The readout the chip's registers select at the go.
  struct Readout {
    int divider = 0;
    int32_t pixelOffset = 0;
    std::string fault;
  };
  struct Move {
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
  struct MotorTable {
    int64_t entries = 0;
    int64_t sumTicks = 0;   // multiplier applied
    int64_t lastTicks = 0;  // multiplier applied
    int64_t stepType = 1;
  };
  enum class BulkKind { None, ToChip, FromChip };

  bool pluggedLocked();
  bool aliveLocked(uint64_t generation);
  void powerUpLocked();
  void resetChipLocked();  // power-up values, the generation kept
  void pullPlugLocked();
  void catchUpLocked(Clock::time_point now);
  // One decoded control request, executed on the chip.
  usb::Status executeLocked(const ControlRequest& request, std::span<uint8_t> data,
                            bool badAcknowledge, std::size_t& transferred);

  uint8_t readRegisterLocked(uint16_t reg);
  void writeRegisterLocked(uint16_t reg, uint8_t value);
  uint32_t reg16(uint16_t reg) const { return (uint32_t{regs_[reg]} << 8) | regs_[reg + 1]; }
  uint32_t reg24(uint16_t reg) const {
    return (uint32_t{regs_[reg]} << 16) | (uint32_t{regs_[reg + 1]} << 8) | regs_[reg + 2];
  }
  // Real-time nanoseconds scaled by the configured speed (at least 1).
  int64_t scaledNs(int64_t ns) const;
  uint8_t statusLocked();
  uint64_t bufferedBytesLocked();
  uint64_t imageBufferBytesLocked() const;
  bool paperAtSensorLocked();
  bool motorBusyLocked() const;

  MotorTable motorTableLocked(bool fast) const;
  int64_t feedLengthLocked() const;  // half steps, 20 bits
  void goLocked();
  void startScanLocked();
  void stopScanLocked();
  void startMoveLocked();
  void replanMoveLocked();
  void applyMoveLocked(Clock::time_point now);
  void movePaperLocked(int64_t delta, bool lookForCard);
  void setCardLocked(std::shared_ptr<const Card> card);
  void ejectCardLocked(const Card& card);

  Readout decodeReadoutLocked() const;
  ReadoutSetup readoutSetupLocked(const Scan& scan) const;
  void stepLineLocked();
  void produceLocked(int64_t channelLines);
  int64_t producedChannelLinesLocked() const;
  std::size_t deliverLocked(std::span<uint8_t> out);
  void generateChannelLineLocked(int64_t index, uint8_t* out);
  void loadShadingAndGammaLocked(Scan& scan) const;

  const std::filesystem::path dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Config config_;
  std::unique_ptr<SensorModel> sensor_;
  bool poweredDown_ = true;
  uint64_t generation_ = 0;
  bool failInitArmed_ = false;
  // One-shot line faults fire once per open; a jam holds the card until its scan ends.
  bool jamFired_ = false;
  bool pullFired_ = false;
  bool doubleFeedFired_ = false;
  int64_t cardsDrawn_ = 0;  // per open, for the double feed
  bool jammed_ = false;

  std::array<uint8_t, 0x200> regs_{};
  std::array<uint16_t, 0x40> afe_{};
  uint16_t afeLatch_ = 0;
  std::array<uint8_t, 256> aux_{};
  uint8_t gpioWake_ = 0;
  uint32_t gpioValue_ = 0;
  ChipMemory memory_;
  BulkKind bulkKind_ = BulkKind::None;
  uint32_t bulkAddress_ = 0;
  uint64_t bulkRemaining_ = 0;

  std::shared_ptr<const Card> card_;
  int64_t leading_ = 0;  // card's leading edge downstream of the sensor, position units
  std::optional<Scan> scan_;
  uint64_t scanSerial_ = 0;
  std::optional<Move> move_;
  LineGenerator generator_;
  std::shared_ptr<const Card> generatorCard_;  // the card the generator is mapped to

  std::vector<RegisterWrite> log_;
};

}  // namespace orvel::vscan
