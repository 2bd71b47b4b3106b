/*
 * Speaks to the scanner chip through vendor control transfers and bulk transfers on one
 * usb::Device, which ProbeDevice picks from the bus. Register writes first land in a shadow array,
 * which SetRegisterBits later reads back, and then go out in per-bank batches. Register reads
 * strip and check the trailing acknowledgement byte. Every request opens the device on demand for
 * the older generation. For that generation writes may be retried against a status byte, and bulk
 * transfers carry a packet-parity flag per direction that a 4-byte pad transfer clears.
 * ProbeDevice resets both flags.
 */
#include "hardware/transport.h"
#include "orvel/platform/byte_order.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace orvel::device {
namespace {

// Request values the scanner firmware answers.
constexpr uint16_t kWriteRegistersLow = 0x83;    // pairs (register low byte, value), low bank
constexpr uint16_t kWriteRegistersHigh = 0x183;  // the same for the high bank
constexpr uint16_t kReadRegisterLow = 0x8E;      // also the status read, with index 0
constexpr uint16_t kReadRegisterHigh = 0x18E;
constexpr uint16_t kBulkHeader = 0x82;  // index 1: to chip memory, 0: from the chip
constexpr uint16_t kAuxWrite = 0x8C;    // index: sub-register
constexpr uint16_t kGpioWrite = 0x8B;   // index: selector
constexpr uint16_t kGpioRead = 0x8A;

// A register read's index: register low byte times 256, plus this.
constexpr uint16_t kReadIndexTail = 0x22;
// The byte that follows every register reply when the chip took the request.
constexpr uint8_t kReadAcknowledge = 0x55;
// The chip address named in the header of every image read.
constexpr uint32_t kImageBufferAddress = 0x10000000;
// The GPIO byte checked when a device is accepted: bit 0 set is a latch the probe clears.
constexpr uint16_t kGpioSelectorOpen = 0x26FE;
// Older generation: the index of the status byte that acknowledges a control write, its value
// when the write was taken, and the status bit that is clear on a high-speed bus.
constexpr uint16_t kWriteStatusIndex = 0x20;
// The status read's index.
constexpr uint16_t kStatusIndex = 0;
constexpr uint8_t kWriteTaken = 0x55;
constexpr uint8_t kFullSpeedBit = 0x08;
// Length of the zero pad sent or read to clear a set parity flag.
constexpr std::size_t kParityBytes = 4;

// A batch holds 32 (register low byte, value) pairs, so 64 bytes.
constexpr std::size_t kBatchRegisters = 32;
constexpr std::size_t kBatchBytes = 2 * kBatchRegisters;

constexpr uint8_t kRequestSeveralBytes = 0x04;
constexpr uint8_t kRequestOneByte = 0x0C;

// Example: bytes {0x01, 0x02, 0x03} give 0x010203.
uint32_t bigEndian(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

usb::ControlSetup controlSetupFor(RequestDirection direction, uint16_t value, uint16_t index,
                                  uint16_t length) {
  usb::ControlSetup setup;
  setup.requestType =
      direction == RequestDirection::Write ? usb::kRequestTypeVendorOut : usb::kRequestTypeVendorIn;
  // A zero-length request also gets 0x0C.
  setup.request = length > 1 ? kRequestSeveralBytes : kRequestOneByte;
  setup.value = value;
  setup.index = index;
  setup.length = length;
  return setup;
}

Transport::Transport(usb::Bus& bus, usb::Milliseconds limit, Generation generation)
    : bus_(bus), limit_(limit), generation_(generation) {}

Transport::~Transport() = default;

bool Transport::ensureOpen() {
  // The older generation opens the scanner on the first request that finds it closed.
  if (!device_ && generation_ == Generation::Older) ProbeDevice();
  return device_ != nullptr;
}

// The status byte at index 0x20 is read with the low-bank read request; a failed read counts as
// not taken.
bool Transport::acknowledged() {
  std::array<uint8_t, 1> status{};
  return readRequest(kReadRegisterLow, kWriteStatusIndex, status) && status[0] == kWriteTaken;
}

bool Transport::writeRequest(uint16_t value, uint16_t index, std::span<const uint8_t> data) {
  // The setup's length field is 16 bits, so larger payloads are refused before any transfer.
  if (!ensureOpen() || data.size() > std::numeric_limits<uint16_t>::max()) return false;
  const auto setup =
      controlSetupFor(RequestDirection::Write, value, index, static_cast<uint16_t>(data.size()));
  // The device interface fills IN buffers, so an OUT request goes from a copy of its own.
  std::vector<uint8_t> copy(data.begin(), data.end());
  // An older scanner on a high-speed bus may drop a write it has answered; its status byte says
  // whether it took it. A write that fails outright is not tried again.
  const int tries = generation_ == Generation::Older && highSpeed_ ? kWriteTries : 1;
  // Only an unacknowledged write loops. After kWriteTries (3) unacknowledged attempts the call
  // reports failure.
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::size_t transferred = 0;
    if (device_->control(setup, copy, limit_, transferred) != usb::Status::Ok ||
        transferred != data.size())
      return false;
    if (tries == 1 || acknowledged()) return true;
    // Each retry resends the caller's bytes, not whatever the previous attempt left in the copy.
    std::copy(data.begin(), data.end(), copy.begin());
  }
  return false;
}

// The reply must fill the whole buffer; a shorter reply is a failure.
bool Transport::readRequest(uint16_t value, uint16_t index, std::span<uint8_t> reply) {
  if (!ensureOpen() || reply.size() > std::numeric_limits<uint16_t>::max()) return false;
  const auto setup =
      controlSetupFor(RequestDirection::Read, value, index, static_cast<uint16_t>(reply.size()));
  std::size_t transferred = 0;
  return device_->control(setup, reply, limit_, transferred) == usb::Status::Ok &&
         transferred == reply.size();
}

// Talks to the candidate directly, since device_ is not set yet. The newer generation accepts any
// device that answers the status read and gives a descriptor; only the older one checks the
// product and records the bus speed.
bool Transport::identify(usb::Device& device) {
  std::array<uint8_t, 1> status{};
  std::size_t transferred = 0;
  const auto setup = controlSetupFor(RequestDirection::Read, kReadRegisterLow, kStatusIndex, 1);
  if (device.control(setup, status, limit_, transferred) != usb::Status::Ok || transferred != 1)
    return false;
  usb::DeviceDescriptor descriptor;
  if (device.descriptor(descriptor) != usb::Status::Ok) return false;
  if (generation_ == Generation::Older) {
    if (!isOlderProduct(descriptor.productId)) return false;
    highSpeed_ = (status[0] & kFullSpeedBit) == 0;
  }
  identity_ = descriptor;
  return true;
}

void Transport::clearGpioLatch() {
  // Neither request decides the probe: a device that answered identification is taken.
  std::array<uint8_t, 1> gpio{};
  // The results of both requests are ignored.
  if (readRequest(kGpioRead, kGpioSelectorOpen, gpio) && (gpio[0] & 0x01) != 0) {
    const std::array<uint8_t, 1> zero{};
    writeRequest(kGpioWrite, kGpioSelectorOpen, zero);
  }
}

bool Transport::ProbeDevice() {
  // Any previous device is dropped first, and both parity flags restart clear for the new device.
  CloseDevice();
  readParity_ = false;
  writeParity_ = false;
  // Example: a bus listing 200 candidates is tried for its first 128 only.
  const std::size_t count = std::min(bus_.candidateCount(), kMaxCandidates);
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<usb::Device> candidate = bus_.open(i);
    if (!candidate) continue;
    // A candidate that cannot be opened or does not identify is skipped.
    if (!identify(*candidate)) continue;  // closed as it goes out of scope
    device_ = std::move(candidate);
    clearGpioLatch();
    return true;
  }
  // ProductId and the other identity getters read from this cleared descriptor after a failed
  // probe.
  identity_ = {};
  return false;
}

bool Transport::CloseDevice() {
  device_.reset();
  return true;
}

bool Transport::sendBank(bool highBank, std::span<const uint8_t> pairs) {
  return writeRequest(highBank ? kWriteRegistersHigh : kWriteRegistersLow, 0, pairs);
}

// Example: 40 low-bank entries send one full batch of 32 as it fills, then the remaining 8 after
// the loop. Leftover low pairs go before leftover high pairs.
bool Transport::WriteRegisterList(std::span<const RegisterValue> list) {
  std::array<uint8_t, kBatchBytes> low{};
  std::array<uint8_t, kBatchBytes> high{};
  std::size_t lowUsed = 0;
  std::size_t highUsed = 0;
  const uint16_t limit = generation_ == Generation::Older ? 0x100 : kRegisterCount;
  for (const RegisterValue& entry : list) {
    // An out-of-range entry stops the list. Earlier entries are already in the shadow and full
    // batches already sent, but unsent leftovers are dropped.
    if (entry.reg >= limit) return false;
    shadow_[entry.reg] = entry.value;
    const bool isHigh = entry.reg >= 0x100;
    auto& buffer = isHigh ? high : low;
    std::size_t& used = isHigh ? highUsed : lowUsed;
    buffer[used++] = static_cast<uint8_t>(entry.reg & 0xFF);
    buffer[used++] = entry.value;
    if (used == kBatchBytes) {
      if (!sendBank(isHigh, buffer)) return false;
      used = 0;
    }
  }
  if (lowUsed > 0 && !sendBank(false, std::span(low).first(lowUsed))) return false;
  if (highUsed > 0 && !sendBank(true, std::span(high).first(highUsed))) return false;
  return true;
}

bool Transport::WriteRegister(uint16_t reg, uint8_t value) {
  const RegisterValue entry{reg, value};
  return WriteRegisterList(std::span(&entry, 1));
}

// Example: shadow 0xFF, first 5, count 1, value 0 gives mask 0x20 and writes 0xDF. A count of 8 or
// more covers the whole byte. WriteRegisterList then applies the generation's own register limit.
bool Transport::SetRegisterBits(uint16_t reg, unsigned first, unsigned count, uint32_t value) {
  if (reg >= kRegisterCount || first > 7) return false;
  const uint32_t field = count >= 8 ? 0xFFu : (1u << count) - 1u;
  const uint32_t mask = field << first;
  const uint32_t updated = (shadow_[reg] & ~mask) | (value << first);
  return WriteRegister(reg, static_cast<uint8_t>(updated & 0xFFu));
}

bool Transport::WriteRegister16(uint16_t reg, uint16_t value) {
  const std::array<RegisterValue, 2> list{{
      {reg, static_cast<uint8_t>(value >> 8)},
      {static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(value)},
  }};
  return WriteRegisterList(list);
}

bool Transport::WriteRegister24(uint16_t reg, uint32_t value) {
  const std::array<RegisterValue, 3> list{{
      {reg, static_cast<uint8_t>(value >> 16)},
      {static_cast<uint16_t>(reg + 1), static_cast<uint8_t>(value >> 8)},
      {static_cast<uint16_t>(reg + 2), static_cast<uint8_t>(value)},
  }};
  return WriteRegisterList(list);
}

// Example: register 0x6D reads with index 0x6D22; register 0x132 uses the high-bank request with
// index 0x3222. At most 4 value bytes fit beside the acknowledgement.
bool Transport::readRegisterBytes(uint16_t reg, std::span<uint8_t> value) {
  if (reg >= (generation_ == Generation::Older ? 0x100 : kRegisterCount)) return false;
  std::array<uint8_t, 5> reply{};
  const auto used = std::span(reply).first(value.size() + 1);
  const uint16_t request = reg >= 0x100 ? kReadRegisterHigh : kReadRegisterLow;
  const auto index = static_cast<uint16_t>(((reg & 0xFF) << 8) + kReadIndexTail);
  if (!readRequest(request, index, used) || used.back() != kReadAcknowledge) return false;
  std::copy_n(used.begin(), value.size(), value.begin());
  return true;
}

bool Transport::ReadRegister(uint16_t reg, uint8_t& value) {
  std::array<uint8_t, 1> bytes{};
  if (!readRegisterBytes(reg, bytes)) return false;
  value = bytes[0];
  return true;
}

bool Transport::ReadRegister16(uint16_t reg, uint16_t& value) {
  std::array<uint8_t, 2> bytes{};
  if (!readRegisterBytes(reg, bytes)) return false;
  value = static_cast<uint16_t>(bigEndian(bytes));
  return true;
}

bool Transport::ReadRegister24(uint16_t reg, uint32_t& value) {
  std::array<uint8_t, 3> bytes{};
  if (!readRegisterBytes(reg, bytes)) return false;
  value = bigEndian(bytes);
  return true;
}

bool Transport::ReadRegister32(uint16_t reg, uint32_t& value) {
  std::array<uint8_t, 4> bytes{};
  if (!readRegisterBytes(reg, bytes)) return false;
  value = bigEndian(bytes);
  return true;
}

// Eight bytes: the address, then the count, each little-endian; index 1 sends towards the chip, 0
// reads from it.
bool Transport::bulkHeader(uint32_t address, uint32_t count, bool toChip) {
  std::array<uint8_t, 8> header{};
  platform::storeLe32(header.data(), address);
  platform::storeLe32(header.data() + 4, count);
  return writeRequest(kBulkHeader, toChip ? 1 : 0, header);
}

// Callers have already passed ensureOpen, so device_ is used directly; a short write is a failure.
bool Transport::bulkWrite(std::span<const uint8_t> bytes) {
  std::size_t transferred = 0;
  return device_->bulkWrite(bytes, limit_, transferred) == usb::Status::Ok &&
         transferred == bytes.size();
}

bool Transport::bulkRead(std::span<uint8_t> buffer) {
  std::size_t transferred = 0;
  // A short read would hand stale bytes on as image lines.
  return device_->bulkRead(buffer, limit_, transferred) == usb::Status::Ok &&
         transferred == buffer.size();
}

// Example on a high-speed bus (512-byte packets), with the flag clear: 512 bytes sets the flag, so
// a pad follows; 1024 bytes leaves it clear.
bool Transport::WriteChipMemory(uint32_t address, std::span<const uint8_t> bytes) {
  if (!ensureOpen() || bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
  if (!bulkHeader(address, static_cast<uint32_t>(bytes.size()), true) || !bulkWrite(bytes))
    return false;
  if (generation_ != Generation::Older) return true;
  // Only the older generation keeps the parity; the flag is cleared before the pad is sent, even
  // if the pad then fails.
  writeParity_ = nextPacketParity(writeParity_, bytes.size(), packetSize());
  if (!writeParity_) return true;
  writeParity_ = false;
  const std::array<uint8_t, kParityBytes> pad{};
  return bulkHeader(kParityWriteAddress, kParityBytes, true) && bulkWrite(pad);
}

bool Transport::ReadImageData(std::span<uint8_t> buffer) {
  if (!ensureOpen() || buffer.size() > std::numeric_limits<uint32_t>::max()) return false;
  if (!bulkHeader(kImageBufferAddress, static_cast<uint32_t>(buffer.size()), false) ||
      !bulkRead(buffer))
    return false;
  if (generation_ != Generation::Older) return true;
  // Same parity rule as writes, kept separately for the read direction, with the pad read from
  // kParityReadAddress.
  readParity_ = nextPacketParity(readParity_, buffer.size(), packetSize());
  if (!readParity_) return true;
  readParity_ = false;
  std::array<uint8_t, kParityBytes> pad{};
  return bulkHeader(kParityReadAddress, kParityBytes, false) && bulkRead(pad);
}

// Unlike register reads, the reply has no acknowledgement byte to check.
bool Transport::ReadStatus(uint8_t& status) {
  std::array<uint8_t, 1> reply{};
  if (!readRequest(kReadRegisterLow, kStatusIndex, reply)) return false;
  status = reply[0];
  return true;
}

bool Transport::WriteAuxRegister(uint8_t subRegister, uint8_t value) {
  const std::array<uint8_t, 1> data{value};
  return writeRequest(kAuxWrite, subRegister, data);
}

bool Transport::WriteGpio32(uint16_t selector, uint32_t value) {
  std::array<uint8_t, 4> data{};
  platform::storeLe32(data.data(), value);
  return writeRequest(kGpioWrite, selector, data);
}

bool Transport::ReadGpio32(uint16_t selector, uint32_t& value) {
  std::array<uint8_t, 4> data{};
  if (!readRequest(kGpioRead, selector, data)) return false;
  // The four bytes are assembled little-endian.
  value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
          static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

// Does not open the device and does not touch the parity or shadow state; it only reaches the
// device already held.
bool Transport::CancelTransfers() { return device_ != nullptr && device_->cancelTransfers(); }

void Transport::ResumeTransfers() {
  if (device_ != nullptr) device_->resumeTransfers();
}

}  // namespace orvel::device
