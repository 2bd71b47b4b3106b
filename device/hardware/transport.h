// The USB transport to the scanner ASIC: finding and opening the scanner, register writes with a
// shadow copy, register reads with their acknowledgement byte, auxiliary and GPIO requests, and
// bulk transfers to chip memory and from the image buffer.
//
// The scanner firmware answers the register requests of the still-image driver; each one travels
// as a single vendor control transfer (controlSetupFor). Every transfer has a time limit (60 s);
// a transfer that reaches it has been cancelled when the call returns.
//
// One transport per process (the device library is single-device). It has no lock of its own:
// the library lock keeps other callers out, and within a process the page protocol keeps the
// exports' thread and the scan thread from using it at the same time; the one call another
// thread may make while a transfer runs is CancelTransfers().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "orvel/usb/usb_device.h"

namespace orvel::device {

// The still-image driver's two register control codes.
enum class RequestDirection {
  Write,  // IOCTL_WRITE_REGISTERS: data goes to the device
  Read,   // IOCTL_READ_REGISTERS: the reply fills the caller's buffer
};

// The control transfer that carries one register request: `value` and `index` are the request's
// value and index, `length` its data length. Vendor request type in the request's direction;
// request 0x04 for more than one data byte, else 0x0C.
usb::ControlSetup controlSetupFor(RequestDirection direction, uint16_t value, uint16_t index,
                                  uint16_t length);

// ASIC registers 0x000 to 0x1FF: the low bank 0x00-0xFF and the high bank 0x100-0x1FF.
inline constexpr uint16_t kRegisterCount = 0x200;

// The two scanner generations the transport speaks to. The older one has 8-bit register numbers
// (no high bank), accepts only its own products, opens the device on demand, acknowledges each
// register write on a high-speed bus through a status byte, and pads bulk transfers whose packet
// count would leave the bus out of step (see Transport's packet parity).
enum class Generation { Newer, Older };

// The older generation's products.
inline constexpr uint16_t kOlderProducts[] = {0x0601, 0x0603, 0x0605, 0x0607};
constexpr bool isOlderProduct(uint16_t productId) {
  for (uint16_t p : kOlderProducts)
    if (p == productId) return true;
  return false;
}

// Packet parity of the older generation: the flag after a bulk transfer of `bytes` bytes on a
// bus with `packetSize`-byte packets, given the flag before it. A set flag is cleared by a
// 4-byte transfer in the same direction.
constexpr bool nextPacketParity(bool flag, uint64_t bytes, uint32_t packetSize) {
  const unsigned whole = bytes % packetSize == 0 ? 1 : 0;
  const unsigned odd = static_cast<unsigned>((bytes / packetSize) & 1);
  return (whole ^ (flag ? 1u : 0u) ^ odd ^ 1u) != 0;
}

struct RegisterValue {
  uint16_t reg;
  uint8_t value;
};

class Transport {
 public:
  static constexpr usb::Milliseconds kTransferLimit{60000};
  // Devices tried by one probe at most.
  static constexpr std::size_t kMaxCandidates = 128;

  // Older generation: tries of a register write that the status byte does not acknowledge.
  static constexpr int kWriteTries = 3;
  // Older generation: chip addresses of the 4-byte transfers that clear the packet parity.
  static constexpr uint32_t kParityReadAddress = 0x01000000;
  static constexpr uint32_t kParityWriteAddress = 0x01100000;

  // `bus` must outlive the transport. `limit` is the time limit of every transfer; only tests
  // pass anything but kTransferLimit.
  explicit Transport(usb::Bus& bus, usb::Milliseconds limit = kTransferLimit,
                     Generation generation = Generation::Newer);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens the first candidate that answers the status read and gives its device descriptor,
  // closing the ones that do not; false when none does. The older generation takes only its own
  // products (kOlderProducts) and reads the bus speed from the status byte (bit 3 clear: high
  // speed).
  bool ProbeDevice();
  // Always true; the transport has no device afterwards.
  bool CloseDevice();
  bool IsOpen() const { return device_ != nullptr; }

  // Identity of the accepted device, from its device descriptor.
  uint16_t VendorId() const { return identity_.vendorId; }
  uint16_t ProductId() const { return identity_.productId; }
  uint16_t Release() const { return identity_.release; }
  Generation generation() const { return generation_; }
  // Older generation: the bus speed the probe read, and the bulk packet size it gives.
  bool highSpeed() const { return highSpeed_; }
  uint32_t packetSize() const { return highSpeed_ ? 512 : 64; }

  // Register writes. Each entry updates the shadow before its transfer; a failed transfer leaves
  // the shadow as written.
  bool WriteRegister(uint16_t reg, uint8_t value);
  // Writes (shadow AND NOT mask) OR (value << first), cut to 8 bits; the mask covers `count`
  // bits from bit `first`. The old value comes from the shadow, never from the chip.
  bool SetRegisterBits(uint16_t reg, unsigned first, unsigned count, uint32_t value);
  // Sends each bank in batches of 32 registers, the low bank first; stops at the first failure.
  bool WriteRegisterList(std::span<const RegisterValue> list);
  // Most significant byte first: reg = bits 8-15, reg + 1 = bits 0-7.
  bool WriteRegister16(uint16_t reg, uint16_t value);
  // reg = bits 16-23, reg + 1 = bits 8-15, reg + 2 = bits 0-7.
  bool WriteRegister24(uint16_t reg, uint32_t value);

  // Register reads: the value bytes arrive most significant first, followed by the acknowledgement
  // byte 0x55. On failure `value` keeps what it held.
  bool ReadRegister(uint16_t reg, uint8_t& value);
  bool ReadRegister16(uint16_t reg, uint16_t& value);
  bool ReadRegister24(uint16_t reg, uint32_t& value);
  bool ReadRegister32(uint16_t reg, uint32_t& value);

  // Bulk transfer header (address, byte count, towards the chip), then the bytes.
  bool WriteChipMemory(uint32_t address, std::span<const uint8_t> bytes);
  // Bulk transfer header (the image buffer, byte count, from the chip), then a read that must
  // fill the whole buffer.
  bool ReadImageData(std::span<uint8_t> buffer);

  // The status read (value 0x8E, index 0, one byte, no acknowledgement). The older generation's
  // chip reports its state in it: motor busy, bus speed, data ready, scanning.
  bool ReadStatus(uint8_t& status);

  bool WriteAuxRegister(uint8_t subRegister, uint8_t value);
  // GPIO requests of four bytes, little-endian: selector 6 writes, selector 5 reads.
  bool WriteGpio32(uint16_t selector, uint32_t value);
  bool ReadGpio32(uint16_t selector, uint32_t& value);

  // From another thread: ends the transfer in flight and every one after it (they fail) until
  // ResumeTransfers(). False when there is no device or its backend cannot cancel.
  bool CancelTransfers();
  void ResumeTransfers();

  // The last value written to `reg` (0 for a register never written since load).
  uint8_t Shadow(uint16_t reg) const { return shadow_[reg % kRegisterCount]; }

 private:
  bool writeRequest(uint16_t value, uint16_t index, std::span<const uint8_t> data);
  bool readRequest(uint16_t value, uint16_t index, std::span<uint8_t> reply);
  bool sendBank(bool highBank, std::span<const uint8_t> pairs);
  bool readRegisterBytes(uint16_t reg, std::span<uint8_t> value);
  bool bulkHeader(uint32_t address, uint32_t count, bool toChip);
  bool identify(usb::Device& device);
  void clearGpioLatch();
  bool ensureOpen();
  bool acknowledged();
  bool bulkRead(std::span<uint8_t> buffer);
  bool bulkWrite(std::span<const uint8_t> bytes);

  usb::Bus& bus_;
  usb::Milliseconds limit_;
  Generation generation_;
  bool highSpeed_ = false;
  bool readParity_ = false;
  bool writeParity_ = false;
  std::unique_ptr<usb::Device> device_;
  usb::DeviceDescriptor identity_{};
  std::array<uint8_t, kRegisterCount> shadow_{};
};

}  // namespace orvel::device
