#include "usb_requests.h"

#include "chip_registers.h"

namespace orvel::vscan {
using namespace chip;

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// GPIO requests: the one-byte wake port, or the 32-bit word of `wordSelector`.
bool gpioFits(const usb::ControlSetup& setup, uint16_t wordSelector) {
  return (setup.index == wordSelector && setup.length == 4) ||
         (setup.index == kGpioWakePort && setup.length == 1);
}

std::optional<ControlRequest> decodeOut(const usb::ControlSetup& setup, const uint8_t* bytes) {
  const std::size_t length = setup.length;
  ControlRequest r;
  switch (setup.value) {
    case kValueWriteLowBank:
    case kValueWriteHighBank: {
      if (setup.index != 0 || length < 2 || length > kMaxWriteBytes || length % 2 != 0)
        return std::nullopt;
      const uint16_t bank = setup.value == kValueWriteHighBank ? 0x100 : 0;
      r.kind = ControlRequest::Kind::WriteRegisters;
      for (std::size_t i = 0; i < length; i += 2)
        r.writes.emplace_back(bank | bytes[i], bytes[i + 1]);
      return r;
    }
    case kValueBulkHeader:
      if (length != 8 || (setup.index != kBulkToChip && setup.index != kBulkFromChip))
        return std::nullopt;
      r.kind = ControlRequest::Kind::BulkHeader;
      r.toChip = setup.index == kBulkToChip;
      r.address = le32(bytes);
      r.value = le32(bytes + 4);
      return r;
    case kValueAuxWrite:
      if (length != 1 || setup.index > 0xFF) return std::nullopt;
      r.kind = ControlRequest::Kind::AuxWrite;
      r.reg = setup.index;
      r.value = bytes[0];
      return r;
    case kValueGpioWrite:
      if (!gpioFits(setup, kGpioCommand)) return std::nullopt;
      r.kind = ControlRequest::Kind::GpioWrite;
      r.reg = setup.index;
      r.count = length;
      r.value = length == 4 ? le32(bytes) : bytes[0];
      return r;
    default:
      return std::nullopt;
  }
}

std::optional<ControlRequest> decodeIn(const usb::ControlSetup& setup) {
  const std::size_t length = setup.length;
  ControlRequest r;
  switch (setup.value) {
    case kValueReadLowBank:
    case kValueReadHighBank: {
      if (setup.value == kValueStatus && setup.index == 0 && length == 1) {
        r.kind = ControlRequest::Kind::ReadStatus;
        r.count = 1;
        return r;
      }
      if ((setup.index & 0xFF) != kReadIndexSuffix || length < 2) return std::nullopt;
      r.kind = ControlRequest::Kind::ReadRegisters;
      r.reg = static_cast<uint16_t>((setup.value == kValueReadHighBank ? 0x100 : 0) |
                                    (setup.index >> 8));
      r.count = length - 1;
      if (r.reg + r.count > kRegisterCount) return std::nullopt;
      return r;
    }
    case kValueGpioRead:
      if (!gpioFits(setup, kGpioValue)) return std::nullopt;
      r.kind = ControlRequest::Kind::GpioRead;
      r.reg = setup.index;
      r.count = length;
      return r;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ControlRequest> decodeControl(const usb::ControlSetup& setup,
                                            std::span<const uint8_t> data) {
  if (data.size() < setup.length) return std::nullopt;
  if (setup.request != (setup.length > 1 ? kRequestMulti : kRequestSingle)) return std::nullopt;
  if (setup.requestType == usb::kRequestTypeVendorOut) return decodeOut(setup, data.data());
  if (setup.requestType == usb::kRequestTypeVendorIn) return decodeIn(setup);
  return std::nullopt;
}

bool isRegisterRead(const usb::ControlSetup& setup) {
  return setup.requestType == usb::kRequestTypeVendorIn &&
         (setup.value == kValueReadLowBank || setup.value == kValueReadHighBank) &&
         (setup.index & 0xFF) == kReadIndexSuffix;
}

}  // namespace orvel::vscan
