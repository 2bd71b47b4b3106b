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
#include "chip_model.h"
#include "config.h"
#include "orvel/usb/usb_device.h"
#include "orvel/vscan/virtual_scanner.h"
#include "sensor.h"
#include "usb_requests.h"

namespace orvel::vscan {

// Mechanical constants of this scanner's paper path, in 1200-dpi grid units along the feed.
namespace mechanics {
inline constexpr int64_t kImageLine = 852;      // 0.71 in downstream of the paper sensor
inline constexpr int64_t kSensorDebounce = 75;  // 1/16 in of clear sensor before a page end
inline constexpr int64_t kFullStepsPerInch = 300;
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

class ScannerModel final : public ChipModel {
 public:
  explicit ScannerModel(std::filesystem::path dir);

  std::optional<uint64_t> open(Faults& handleFaults) override;
  void reset(uint64_t generation) override;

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
  uint8_t registerValue(uint16_t reg) override;
  std::vector<uint8_t> chipMemory(uint32_t address, std::size_t count) override;
  ModelState state() override;

 private:
  struct Scan : ScanLines {
    int64_t postFeed = 0;
    bool sheet = false;
    uint8_t pageCount = 0;
    bool readoutDirty = false;
    int divider = 2;
    int32_t pixelOffset = 0;
    // The gamma of each colour, taken at the go; left empty where it changes nothing.
    std::array<std::optional<std::array<uint8_t, 256>>, 3> gamma;
  };
  // The readout the chip's registers select at the go.
  struct Readout {
    int divider = 0;
    int32_t pixelOffset = 0;
    std::string fault;
  };
  enum class BulkKind { None, ToChip, FromChip };

  void stopWorkLocked() override;
  void resetChipLocked() override;  // power-up values, the generation kept
  // One decoded control request, executed on the chip.
  usb::Status executeLocked(const ControlRequest& request, std::span<uint8_t> data,
                            bool badAcknowledge, std::size_t& transferred);

  uint8_t readRegisterLocked(uint16_t reg);
  void writeRegisterLocked(uint16_t reg, uint8_t value);
  uint32_t reg16(uint16_t reg) const { return (uint32_t{regs_[reg]} << 8) | regs_[reg + 1]; }
  uint32_t reg24(uint16_t reg) const {
    return (uint32_t{regs_[reg]} << 16) | (uint32_t{regs_[reg + 1]} << 8) | regs_[reg + 2];
  }
  uint8_t statusLocked();
  uint64_t bufferedBytesLocked();
  uint64_t imageBufferBytesLocked() const;
  bool motorBusyLocked() const;

  MotorTable motorTableLocked(bool fast) const;
  int64_t feedLengthLocked() const;  // half steps, 20 bits
  void goLocked();
  void startScanLocked();
  void stopScanLocked();

  Readout decodeReadoutLocked() const;
  ReadoutSetup readoutSetupLocked(const Scan& scan) const;
  ScanLines* scanLocked() override { return scan_ ? &*scan_ : nullptr; }
  void stepLineLocked() override;
  bool lineReadyLocked(int64_t index) override;
  void generateChannelLineLocked(int64_t index, uint8_t* out) override;
  void loadShadingAndGammaLocked(Scan& scan) const;

  std::array<uint8_t, 0x200> regs_{};
  uint16_t afeLatch_ = 0;
  uint8_t gpioWake_ = 0;
  uint32_t gpioValue_ = 0;
  ChipMemory memory_;
  BulkKind bulkKind_ = BulkKind::None;
  uint32_t bulkAddress_ = 0;
  uint64_t bulkRemaining_ = 0;

  std::optional<Scan> scan_;
};

}  // namespace orvel::vscan
