// A USB scanner double that speaks the ASIC's register protocol: it keeps the registers the
// driver writes, logs every register write, chip memory write, auxiliary and GPIO request,
// answers register reads from a hook (or from the written values), fills image reads, and fails
// the transfers a test names. Beside it the tests' DeviceClock (orvel/test/fake_clock.h).
#pragma once

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hardware/device_clock.h"
#include "orvel/test/fake_clock.h"
#include "orvel/usb/usb_device.h"

namespace orvel::testing {

struct RegisterWrite {
  uint16_t reg;
  uint8_t value;
  std::size_t request;  // number of the transfer that carried it
};

struct MemoryWrite {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// The state of the one scanner, shared by the bus, the device objects it opens and the test.
struct RegisterChip {
  usb::DeviceDescriptor descriptor{0x1234, 0x0609, 0x0100, 0};
  bool plugged = true;

  // Register reads: the hook's answer, or else the bytes last written to reg, reg + 1, ... The
  // status register answers "motor idle, data ready" (0x10) unless the hook says otherwise.
  std::function<std::optional<uint32_t>(uint16_t reg, std::size_t width)> onRead;
  // A register read this hook refuses fails with failStatus instead.
  std::function<bool(uint16_t reg)> readFails;
  // The status byte that acknowledges a write of the older generation (value 0x8E, index 0x20).
  uint8_t writeAcknowledge = 0x55;
  // The status read (value 0x8E, index 0): the hook's answer, else 0 (a high-speed bus, and on
  // the older chip motor idle, no data).
  std::function<uint8_t()> onStatus;
  // The 32-bit scan count behind GPIO selector 5.
  uint32_t scanCount = 0;
  // Fills each image read; by default byte i of a read is i & 0xFF.
  std::function<void(std::span<uint8_t>)> image;

  // Failures. Transfers are numbered from 1 since the double was made; failAt fails one,
  // failFrom every one from there on (as an unplugged scanner would).
  std::size_t failAt = 0;
  std::size_t failFrom = 0;
  usb::Status failStatus = usb::Status::Timeout;

  // What happened.
  std::array<uint8_t, 0x200> regs{};
  std::vector<RegisterWrite> writes;
  std::vector<MemoryWrite> memory;
  std::vector<std::pair<uint8_t, uint8_t>> aux;
  std::vector<std::pair<uint16_t, uint32_t>> gpioWrites;
  std::vector<uint16_t> reads;  // every register read, in order
  std::size_t statusReads = 0;
  std::size_t imageReads = 0;
  std::size_t transfers = 0;
  int opens = 0;
  int closes = 0;

  bool isOpen() const { return opens > closes; }
  // Fails the n-th transfer from now (1 = the next one).
  void failNext(std::size_t n, usb::Status status = usb::Status::Timeout) {
    failAt = transfers + n;
    failStatus = status;
  }
  // The registers reg .. reg + width - 1 as last written, most significant first.
  uint32_t value(uint16_t reg, std::size_t width = 1) const;
  // Every value written to reg .. reg + width - 1 within one transfer, in order.
  std::vector<uint32_t> history(uint16_t reg, std::size_t width = 1) const;
  // The bit field of a register as last written.
  uint32_t bits(uint16_t reg, unsigned first, unsigned count) const {
    return (regs[reg] >> first) & ((1u << count) - 1u);
  }
  const MemoryWrite* memoryAt(uint32_t address) const;
  // Front-end writes in order: (address, value), each one transfer of register 0x51 and the
  // value's two registers (0x5D, 0x5E on the newer chip, 0x3A, 0x3B on the older one).
  std::vector<std::pair<uint32_t, uint32_t>> afeWrites(uint16_t high = 0x5D,
                                                       uint16_t low = 0x5E) const;
  std::size_t readsOf(uint16_t reg) const;
};

class RegisterBus final : public usb::Bus {
 public:
  RegisterBus() : chip_(std::make_shared<RegisterChip>()) {}
  RegisterChip& chip() { return *chip_; }

  std::size_t candidateCount() override { return chip_->plugged ? 1 : 0; }
  std::unique_ptr<usb::Device> open(std::size_t index) override;

 private:
  std::shared_ptr<RegisterChip> chip_;
};

// The tests' device clock (tests/support).
using orvel::test::FakeClock;

// Names parameterised tests after their cases' `name` fields.
inline constexpr auto caseName = [](const auto& param) {
  std::string n = param.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
};

}  // namespace orvel::testing
