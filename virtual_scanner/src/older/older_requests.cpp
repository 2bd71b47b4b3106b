/*
 * Turns a vendor control setup and its data stage into an older::Request, or refuses it with
 * nullopt, which the caller answers with a stall. decodeRequest passes decodeOut (the only one
 * given the data bytes) and decodeIn to vendor::decode. Each switches on setup.value, and an
 * unknown value is refused.
 */
#include "older_requests.h"

#include "older_chip.h"

namespace orvel::vscan::older {

namespace {

std::optional<Request> decodeOut(const usb::ControlSetup& setup, const uint8_t* bytes) {
  const std::size_t length = setup.length;
  Request r;
  switch (setup.value) {
    case kValueWrite:
      return vendor::registerWrites<Request>(setup, bytes, kMaxWriteBytes);
    case kValueBulkHeader:
      return vendor::bulkHeader<Request>(setup, bytes);
    case kValueAuxWrite:
      return vendor::auxWrite<Request>(setup, bytes);
    case kValueGpioWrite:
      // The wake port is one byte at one fixed index. Any other port or length is refused, so
      // bytes[0] is the only byte read.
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
      // Status and write acknowledgement are single-byte reads at their own indices. They are
      // tested before the general register read, so those index and length pairs never reach it.
      if (setup.index == kStatusIndex && length == 1) {
        r.kind = Request::Kind::ReadStatus;
        return r;
      }
      if (setup.index == kWriteAckIndex && length == 1) {
        r.kind = Request::Kind::ReadWriteAck;
        return r;
      }
      return vendor::registerRead<Request>(setup, kReadIndexSuffix, kMaxReadBytes, kRegisterCount);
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
  return vendor::decode<Request>(setup, data, decodeOut, decodeIn);
}

bool isRegisterRead(const usb::ControlSetup& setup) {
  // Only kValueRead replies carry the acknowledgement byte, so the status and write
  // acknowledgement reads are judged by the same value and index suffix rule.
  constexpr uint16_t kReadValues[] = {kValueRead};
  return vendor::isRegisterRead(setup, kReadValues, kReadIndexSuffix);
}

}  // namespace orvel::vscan::older
