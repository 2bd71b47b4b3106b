#include "older_requests.h"

#include "older_chip.h"

namespace orvel::vscan::older {

namespace {

constexpr uint8_t kRequestMulti = 0x04;   // bRequest when wLength > 1
constexpr uint8_t kRequestSingle = 0x0C;  // bRequest when wLength <= 1
constexpr uint16_t kToChip = 1;
constexpr uint16_t kFromChip = 0;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

std::optional<Request> decodeOut(const usb::ControlSetup& setup, const uint8_t* bytes) {
  const std::size_t length = setup.length;
  Request r;
  switch (setup.value) {
    case kValueWrite:
      if (setup.index != 0 || length < 2 || length > kMaxWriteBytes || length % 2 != 0)
        return std::nullopt;
      r.kind = Request::Kind::WriteRegisters;
      for (std::size_t i = 0; i < length; i += 2) r.writes.emplace_back(bytes[i], bytes[i + 1]);
      return r;
    case kValueBulkHeader:
      if (length != 8 || (setup.index != kToChip && setup.index != kFromChip)) return std::nullopt;
      r.kind = Request::Kind::BulkHeader;
      r.toChip = setup.index == kToChip;
      r.address = le32(bytes);
      r.value = le32(bytes + 4);
      return r;
    case kValueAuxWrite:
      if (length != 1 || setup.index > 0xFF) return std::nullopt;
      r.kind = Request::Kind::AuxWrite;
      r.reg = static_cast<uint8_t>(setup.index);
      r.value = bytes[0];
      return r;
    case kValueGpioWrite:
      if (setup.index != kGpioWakePort || length != 1) return std::nullopt;
      r.kind = Request::Kind::WakeWrite;
      r.value = bytes[0];
      return r;
    default:
      return std::nullopt;
  }
}

std::optional<Request> decodeIn(const usb::ControlSetup& setup) {
  const std::size_t length = setup.length;
  Request r;
  switch (setup.value) {
    case kValueRead:
      if (setup.index == kStatusIndex && length == 1) {
        r.kind = Request::Kind::ReadStatus;
        return r;
      }
      if (setup.index == kWriteAckIndex && length == 1) {
        r.kind = Request::Kind::ReadWriteAck;
        return r;
      }
      if ((setup.index & 0xFF) != kReadIndexSuffix || length < 2 || length > kMaxReadBytes)
        return std::nullopt;
      r.kind = Request::Kind::ReadRegisters;
      r.reg = static_cast<uint8_t>(setup.index >> 8);
      r.count = length - 1;
      if (r.reg + r.count > kRegisterCount) return std::nullopt;
      return r;
    case kValueGpioRead:
      if (setup.index != kGpioWakePort || length != 1) return std::nullopt;
      r.kind = Request::Kind::WakeRead;
      return r;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Request> decodeRequest(const usb::ControlSetup& setup,
                                     std::span<const uint8_t> data) {
  if (data.size() < setup.length) return std::nullopt;
  if (setup.request != (setup.length > 1 ? kRequestMulti : kRequestSingle)) return std::nullopt;
  if (setup.requestType == usb::kRequestTypeVendorOut) return decodeOut(setup, data.data());
  if (setup.requestType == usb::kRequestTypeVendorIn) return decodeIn(setup);
  return std::nullopt;
}

bool isRegisterRead(const usb::ControlSetup& setup) {
  return setup.requestType == usb::kRequestTypeVendorIn && setup.value == kValueRead &&
         (setup.index & 0xFF) == kReadIndexSuffix;
}

}  // namespace orvel::vscan::older
