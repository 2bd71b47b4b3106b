// The older scanner generation behind the virtual scanner's USB face: its ASIC (256 registers,
// analogue front end, chip memory with slope tables and hardware shading), its bulk packet
// pairing, motor, paper sensor and page end, over the same contact sensor and card feeder as
// the newer chip. Everything it does it derives from what the driver has programmed.
//
// Time follows scanner.ini's `speed` as on the newer chip: at 0 lines are made as they are read
// and moves finish as they start; otherwise lines come at the programmed line period into the
// image buffer the buffer pages leave (lost when it is full) and moves take their tables' time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "chip_model.h"
#include "config.h"
#include "older_chip.h"
#include "older_requests.h"
#include "sensor.h"

namespace orvel::vscan {

constexpr bool isOlderProduct(uint16_t product) {
  for (const uint16_t p : older::kProducts)
    if (p == product) return true;
  return false;
}

// scanner.ini, section [scanner]: `full_speed = 1` puts the older scanner on a full-speed bus
// (status bit 3 set, 64-byte bulk packets); by default it is on a high-speed bus (512 bytes).
inline constexpr std::string_view kKeyFullSpeed = "full_speed";
// scanner.ini, section [faults]: `write_drop_at = N` (or `N..`): register write request N,
// counted from 0 at each open, is answered but not carried out, so its acknowledgement reads
// 0x00 (a write lost on a high-speed bus).
inline constexpr std::string_view kKeyWriteDropAt = "write_drop_at";

class OlderModel final : public ChipModel {
 public:
  explicit OlderModel(std::filesystem::path dir);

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
    return older::isRegisterRead(setup);
  }

  uint8_t registerValue(uint16_t reg) override;
  std::vector<uint8_t> chipMemory(uint32_t address, std::size_t count) override;
  ModelState state() override;

 private:
  enum class Bulk { None, ToChip, FromChip, PadToChip, PadFromChip };
  struct Scan : ScanLines {
    int divider = 1;
    bool pageSensor = false;  // 0x0605/0x0607 with the page end latch on
    int64_t debounce = 0;     // channel lines the sensor stays clear before the report
    uint32_t clearedAt = 0;   // channel lines scanned when the sensor cleared
    int64_t postFeed = 0;     // channel lines the motor runs on after the page end
    int64_t sincePageEnd = 0;
  };

  void stopWorkLocked() override;
  void resetChipLocked() override;
  usb::Status executeLocked(const older::Request& request, std::span<uint8_t> data,
                            bool badAcknowledge, std::size_t& transferred);
  usb::Status headerLocked(const older::Request& request);
  void transferDoneLocked(bool toChip, uint64_t bytes);
  usb::Status refuseLocked(std::string why);

  void writeRegisterLocked(uint8_t reg, uint8_t value);
  uint8_t readRegisterLocked(uint8_t reg);
  uint32_t reg16(uint8_t reg) const { return (uint32_t{regs_[reg]} << 8) | regs_[reg + 1]; }
  uint32_t reg24(uint8_t reg) const {
    return (uint32_t{regs_[reg]} << 16) | (uint32_t{regs_[reg + 1]} << 8) | regs_[reg + 2];
  }
  uint8_t statusLocked();
  bool sensorPoweredLocked() const;
  uint64_t imageBufferBytesLocked() const;
  bool motorBusyLocked() const;

  MotorTable motorTableLocked(bool fast) const;
  void goLocked();
  // The feed length register's full steps in micro-steps of the move's table (0x02 bit 3).
  int64_t feedMicroStepsLocked() const;
  // Micro-steps per full step of the fast or scan table (0x63 / 0x60 bits 5-7).
  int64_t stepTypeLocked(bool fast) const;
  std::string readoutFaultLocked(int& divider) const;
  ReadoutSetup readoutSetupLocked(const Scan& scan) const;
  void loadShadingLocked(Scan& scan) const;
  void startScanLocked();
  void stopScanLocked();
  ScanLines* scanLocked() override { return scan_ ? &*scan_ : nullptr; }
  void stepLineLocked() override;
  bool lineReadyLocked(int64_t index) override;
  void generateChannelLineLocked(int64_t index, uint8_t* out) override;

  bool fullSpeed_ = false;
  std::optional<FaultPoint> writeDropAt_;
  int64_t writeRequests_ = 0;  // register write requests since the open

  std::array<uint8_t, older::kRegisterCount> regs_{};
  uint8_t wake_ = 0;
  std::vector<uint8_t> memory_;  // from older::kMemoryStart
  bool writeTaken_ = false;
  Bulk bulk_ = Bulk::None;
  uint32_t bulkAddress_ = 0;
  uint64_t bulkTotal_ = 0;
  uint64_t bulkRemaining_ = 0;
  // Packet pairing per direction: set while the chip waits for the 4-byte transfer.
  bool readPadDue_ = false;
  bool writePadDue_ = false;
  std::string protocolError_;

  std::optional<Scan> scan_;
};

}  // namespace orvel::vscan
