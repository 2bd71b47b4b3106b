// The older scanner generation behind the virtual scanner's USB face: its ASIC (256 registers,
// analogue front end, chip memory with slope tables and hardware shading), its bulk packet
// pairing, motor, paper sensor and page end, over the same contact sensor and card feeder as
// the newer chip. Everything it does it derives from what the driver has programmed.
//
// It runs without mechanical delays (scanner.ini's `speed` is not used): lines are made as
// they are read and moves finish as they start.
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
#include "config.h"
#include "device_model.h"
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

class OlderModel final : public DeviceModel {
 public:
  explicit OlderModel(std::filesystem::path dir);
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
    return older::isRegisterRead(setup);
  }

  std::vector<RegisterWrite> registerWrites() override;
  void clearRegisterWrites() override;
  uint8_t registerValue(uint16_t reg) override;
  uint16_t afeValue(uint8_t address) override;
  uint8_t auxValue(uint8_t sub) override;
  std::vector<uint8_t> chipMemory(uint32_t address, std::size_t count) override;
  ModelState state() override;
  void powerDown() override;

 private:
  using Lock = std::unique_lock<std::mutex>;

  enum class Bulk { None, ToChip, FromChip, PadToChip, PadFromChip };
  struct LineRef {
    int32_t row;  // card row at the image line, -1 for none
    std::shared_ptr<const Card> card;
  };
  struct Scan {
    int channels = 3;
    int filterChannel = 1;
    int divider = 1;
    int32_t pixels = 0;
    int64_t lineLimit = 0;    // channel lines
    bool pageSensor = false;  // 0x0605/0x0607 with the page end latch on
    int64_t debounce = 0;     // channel lines
    int64_t postFeed = 0;     // channel lines the motor runs on after the page end
    bool motor = false;
    int64_t advance = 0;  // position units per colour line
    int64_t coast = 0;
    uint64_t serial = 0;
    int64_t colourLines = 0;
    int64_t consumedBytes = 0;
    std::deque<LineRef> rows;
    int64_t rowsBase = 0;
    bool paperSeen = false;
    bool pageEnded = false;
    int64_t clearRun = 0;
    int64_t sincePageEnd = 0;
    uint32_t scanCount = 0;
    bool finished = false;
    std::vector<uint8_t> lineBuffer;
    int64_t lineBufferIndex = -1;
    std::string readoutFault;
    std::array<std::vector<uint16_t>, 3> shadeDark;
    std::array<std::vector<uint16_t>, 3> shadeGain;
  };
  struct MotorTable {
    int64_t entries = 0;
    int64_t lastTicks = 0;  // multiplier applied
    int64_t stepType = 1;
  };

  bool pluggedLocked();
  bool aliveLocked(uint64_t generation);
  void resetChipLocked();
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
  bool paperAtSensorLocked();

  MotorTable motorTableLocked(bool fast) const;
  void goLocked();
  void startMoveLocked();
  void movePaperLocked(int64_t delta, bool lookForCard);
  std::string readoutFaultLocked(int& divider) const;
  ReadoutSetup readoutSetupLocked(const Scan& scan) const;
  void loadShadingLocked(Scan& scan) const;
  void startScanLocked();
  void stopScanLocked();
  void stepLineLocked();
  void generateChannelLineLocked(int64_t index, uint8_t* out);
  std::size_t deliverLocked(std::span<uint8_t> out);

  const std::filesystem::path dir_;
  std::mutex mutex_;
  Config config_;
  bool fullSpeed_ = false;
  std::unique_ptr<SensorModel> sensor_;
  bool poweredDown_ = true;
  uint64_t generation_ = 0;
  bool failInitArmed_ = false;

  std::array<uint8_t, older::kRegisterCount> regs_{};
  std::array<uint16_t, older::kAfeRegisterCount> afe_{};
  std::array<uint8_t, 256> aux_{};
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

  std::shared_ptr<const Card> card_;
  int64_t leading_ = 0;  // leading edge downstream of the paper sensor, position units
  std::optional<Scan> scan_;
  uint64_t scanSerial_ = 0;
  LineGenerator generator_;
  std::shared_ptr<const Card> generatorCard_;
  std::vector<RegisterWrite> log_;
};

}  // namespace orvel::vscan
