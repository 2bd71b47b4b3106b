/*
 * Implements the USB device behind RegisterBus and the RegisterChip queries that tests run over
 * its logs. Every Device shares one RegisterChip with the bus and the test, so register contents,
 * logs and open and close counts outlive each device object. Every transfer first passes through
 * fails(), which numbers it and may return the configured failure. Control OUT requests then go to
 * take() and IN requests to answer(). A bulk-header write arms pending_, and one later bulk
 * transfer of the announced size and direction consumes it; anything unrecognised adds a gtest
 * failure and returns Error.
 */
#include "register_device.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvel::testing {
namespace {

// The setup values the double accepts; each High variant addresses registers 0x100 to 0x1FF and
// each Low variant 0x00 to 0xFF, through the bank bit added in take() and answer().
constexpr uint16_t kWriteLow = 0x83;
constexpr uint16_t kWriteHigh = 0x183;
constexpr uint16_t kReadLow = 0x8E;
constexpr uint16_t kReadHigh = 0x18E;
constexpr uint16_t kBulkHeader = 0x82;
constexpr uint16_t kAuxWrite = 0x8C;
constexpr uint16_t kGpioWrite = 0x8B;
constexpr uint16_t kGpioRead = 0x8A;
constexpr uint16_t kStatus = 0x101;

// Decodes the first four bytes little-endian, so the span must hold at least four; {0x01, 0x02,
// 0x00, 0x00} gives 0x201.
uint32_t le32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

class Device final : public usb::Device {
 public:
  // Opens and closes are counted in the shared chip, so tests can check isOpen() after the Device
  // is destroyed.
  explicit Device(std::shared_ptr<RegisterChip> chip) : chip_(std::move(chip)) { ++chip_->opens; }
  ~Device() override { ++chip_->closes; }

  usb::Status descriptor(usb::DeviceDescriptor& out) override {
    out = chip_->descriptor;
    return usb::Status::Ok;
  }

  usb::Status control(const usb::ControlSetup& setup, std::span<uint8_t> data,
                      usb::Milliseconds, std::size_t& transferred) override {
    transferred = 0;
    if (const auto failure = fails()) return *failure;
    // The data is clipped to setup.length, and on success transferred reports the clipped size.
    const std::span<uint8_t> bytes = data.first(std::min<std::size_t>(data.size(), setup.length));
    const bool in = (setup.requestType & 0x80) != 0;
    // A read hook can refuse only register reads with a nonzero index, so the status read at index
    // 0 is never refused here. The register is rebuilt as in answer(): value kReadHigh with index
    // 0x3422 asks the hook about 0x134.
    if (in && chip_->readFails && (setup.value == kReadLow || setup.value == kReadHigh) &&
        setup.index != 0 &&
        chip_->readFails(static_cast<uint16_t>((setup.value == kReadHigh ? 0x100 : 0) |
                                               setup.index >> 8)))
      return chip_->failStatus;
    const bool ok = in ? answer(setup, bytes) : take(setup, bytes);
    if (!ok) {
      ADD_FAILURE() << "request the scanner does not know: value 0x" << std::hex << setup.value
                    << " index 0x" << setup.index << " length " << std::dec << setup.length;
      return usb::Status::Error;
    }
    transferred = bytes.size();
    return usb::Status::Ok;
  }

  usb::Status bulkRead(std::span<uint8_t> data, usb::Milliseconds,
                       std::size_t& transferred) override {
    transferred = 0;
    if (const auto failure = fails()) return *failure;
    // A bulk read needs an armed header with toChip false and a count equal to the read size. On a
    // mismatch the header stays armed.
    if (!pending_ || pending_->toChip || pending_->count != data.size()) {
      ADD_FAILURE() << "image read of " << data.size() << " bytes without its header";
      return usb::Status::Error;
    }
    // The header is cleared before the data is filled, so one header allows exactly one bulk
    // transfer.
    pending_.reset();
    ++chip_->imageReads;
    if (chip_->image) {
      chip_->image(data);
    } else {
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i & 0xFF);
    }
    transferred = data.size();
    return usb::Status::Ok;
  }

  usb::Status bulkWrite(std::span<const uint8_t> data, usb::Milliseconds,
                        std::size_t& transferred) override {
    transferred = 0;
    if (const auto failure = fails()) return *failure;
    if (!pending_ || !pending_->toChip || pending_->count != data.size()) {
      ADD_FAILURE() << "chip memory write of " << data.size() << " bytes without its header";
      return usb::Status::Error;
    }
    // Memory writes are appended and never merged, which is why memoryAt() searches from the
    // newest entry.
    chip_->memory.push_back({pending_->address, {data.begin(), data.end()}});
    pending_.reset();
    transferred = data.size();
    return usb::Status::Ok;
  }

 private:
  // The last bulk header: chip address, byte count, and direction, where setup.index 1 means host
  // to chip.
  struct Header {
    uint32_t address;
    uint32_t count;
    bool toChip;
  };

  // The shared counter is bumped before the check, so transfers are numbered from 1 and failed
  // ones count too. A failAt of 0 never matches; a nonzero failFrom fails that transfer and every
  // later one.
  std::optional<usb::Status> fails() {
    const std::size_t n = ++chip_->transfers;
    if (n == chip_->failAt || (chip_->failFrom != 0 && n >= chip_->failFrom))
      return chip_->failStatus;
    return std::nullopt;
  }

  bool take(const usb::ControlSetup& setup, std::span<const uint8_t> data) {
    switch (setup.value) {
      case kWriteLow:
      case kWriteHigh: {
        // The payload is a list of (register, value) byte pairs. Under kWriteHigh, {0x03, 0x10,
        // 0x04, 0x00} sets 0x103 to 0x10 and 0x104 to 0. Every pair is logged with the same
        // transfer number, which history() and afeWrites() rely on.
        if (data.size() % 2 != 0) return false;
        const uint16_t bank = setup.value == kWriteHigh ? 0x100 : 0;
        for (std::size_t i = 0; i < data.size(); i += 2) {
          const auto reg = static_cast<uint16_t>(bank | data[i]);
          chip_->regs[reg] = data[i + 1];
          chip_->writes.push_back({reg, data[i + 1], chip_->transfers});
        }
        return true;
      }
      case kBulkHeader:
        if (data.size() != 8) return false;
        // The eight bytes are the address and then the count, both little-endian.
        pending_ = Header{le32(data), le32(data.subspan(4)), setup.index == 1};
        return true;
      case kAuxWrite:
        if (data.size() != 1) return false;
        chip_->aux.emplace_back(static_cast<uint8_t>(setup.index), data[0]);
        return true;
      case kGpioWrite:
        // A GPIO write may carry either four bytes or one; both are logged as (index, value).
        if (data.size() == 4)
          chip_->gpioWrites.emplace_back(setup.index, le32(data));
        else if (data.size() == 1)
          chip_->gpioWrites.emplace_back(setup.index, data[0]);
        else
          return false;
        return true;
      default:
        return false;
    }
  }

  bool answer(const usb::ControlSetup& setup, std::span<uint8_t> reply) {
    // The reply is zeroed first, so a path that succeeds without writing returns zeros.
    std::fill(reply.begin(), reply.end(), 0);
    // The scan count is sent little-endian only into a 4-byte reply; other sizes still succeed
    // with zeros.
    if (setup.value == kGpioRead) {
      if (reply.size() == 4) {
        for (int i = 0; i < 4; ++i) reply[i] = static_cast<uint8_t>(chip_->scanCount >> (8 * i));
      }
      return true;
    }
    if (setup.value != kReadLow && setup.value != kReadHigh) return false;
    if (setup.index == 0 && setup.value == kReadLow) {  // status read
      if (reply.size() != 1) return false;
      ++chip_->statusReads;
      if (chip_->onStatus) reply[0] = chip_->onStatus();
      return true;
    }
    // The older generation's write acknowledgement.
    if (setup.index == 0x20 && setup.value == kReadLow && reply.size() == 1) {
      reply[0] = chip_->writeAcknowledge;
      return true;
    }
    // A register read has 0x22 in the low byte of its index and the register number in the high
    // byte. Its reply holds width value bytes and then a trailing 0x55, so it is 2 to 5 bytes
    // long. For kReadLow, index 0x0522 and a 3-byte reply, the register is 0x05 and the width 2.
    if ((setup.index & 0xFF) != 0x22 || reply.size() < 2 || reply.size() > 5) return false;
    const auto reg =
        static_cast<uint16_t>((setup.value == kReadHigh ? 0x100 : 0) | setup.index >> 8);
    const std::size_t width = reply.size() - 1;
    chip_->reads.push_back(reg);
    std::optional<uint32_t> v = chip_->onRead ? chip_->onRead(reg, width) : std::nullopt;
    // If the hook declines, a one-byte read of the status register gets 0x10 rather than the
    // written value.
    if (!v && reg == kStatus && width == 1) v = 0x10;
    if (!v) v = chip_->value(reg, width);
    // The value goes out most significant byte first: width 2 and 0x1234 give 0x12 and then 0x34.
    for (std::size_t i = 0; i < width; ++i)
      reply[i] = static_cast<uint8_t>(*v >> (8 * (width - 1 - i)));
    reply[width] = 0x55;
    return true;
  }

  std::shared_ptr<RegisterChip> chip_;
  std::optional<Header> pending_;
};

}  // namespace

uint32_t RegisterChip::value(uint16_t reg, std::size_t width) const {
  uint32_t v = 0;
  // The index wraps at the 0x200 entries of regs, so register 0x1FF at width 2 reads 0x1FF and
  // then 0x000.
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | regs[(reg + i) % regs.size()];
  return v;
}

std::vector<uint32_t> RegisterChip::history(uint16_t reg, std::size_t width) const {
  std::vector<uint32_t> values;
  // Every window of width consecutive log entries is checked, overlapping ones included. A window
  // counts only if it names reg, reg + 1, ... in order and all its entries share the first entry's
  // transfer number.
  for (std::size_t i = 0; i + width <= writes.size(); ++i) {
    bool match = true;
    uint32_t v = 0;
    for (std::size_t j = 0; j < width && match; ++j) {
      const RegisterWrite& w = writes[i + j];
      match = w.reg == reg + j && w.request == writes[i].request;
      v = v << 8 | w.value;
    }
    if (match) values.push_back(v);
  }
  return values;
}

const MemoryWrite* RegisterChip::memoryAt(uint32_t address) const {
  // The newest entry wins. The result is null if no write matches, and the pointer is invalidated
  // when memory next grows or is cleared.
  for (auto it = memory.rbegin(); it != memory.rend(); ++it)
    if (it->address == address) return &*it;
  return nullptr;
}

std::vector<std::pair<uint32_t, uint32_t>> RegisterChip::afeWrites(uint16_t high,
                                                                   uint16_t low) const {
  std::vector<std::pair<uint32_t, uint32_t>> afe;
  for (std::size_t i = 0; i + 2 < writes.size(); ++i) {
    const RegisterWrite* w = &writes[i];
    // Three consecutive log entries must name 0x51, high and low, with the first and last in one
    // transfer. They yield (0x51's value, high << 8 | low): 0x51 = 0x29, high = 0x01 and low =
    // 0xAB give (0x29, 0x1AB).
    if (w[0].reg == 0x51 && w[1].reg == high && w[2].reg == low && w[0].request == w[2].request)
      afe.emplace_back(w[0].value, w[1].value << 8 | w[2].value);
  }
  return afe;
}

std::size_t RegisterChip::readsOf(uint16_t reg) const {
  return static_cast<std::size_t>(std::count(reads.begin(), reads.end(), reg));
}

std::unique_ptr<usb::Device> RegisterBus::open(std::size_t index) {
  // Only index 0 exists, and only while the chip is plugged. Each open builds a fresh Device, so
  // no bulk header survives a reopen.
  if (index != 0 || !chip_->plugged) return nullptr;
  return std::make_unique<Device>(chip_);
}

}  // namespace orvel::testing
