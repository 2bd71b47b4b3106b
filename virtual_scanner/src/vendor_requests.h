// The vendor request frame both chip generations speak on their USB face: the request code
// follows the data length, an OUT request carries its data, and register writes, register reads,
// bulk headers and auxiliary writes are laid out alike. Each chip's decoder picks the operations
// it knows and its own limits; what it decodes lands in a VendorRequest of its own kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvel/usb/usb_device.h"

namespace orvel::vscan {

template <class KindT, class Reg>
struct VendorRequest {
  using Kind = KindT;
  Kind kind = Kind::ReadStatus;
  Reg reg = 0;
  std::size_t count = 0;
  std::vector<std::pair<Reg, uint8_t>> writes;
  bool toChip = false;
  uint32_t address = 0;
  uint32_t value = 0;  // bulk header byte count, auxiliary, wake or GPIO value
};

namespace vendor {

inline constexpr uint8_t kRequestMulti = 0x04;   // bRequest when wLength > 1
inline constexpr uint8_t kRequestSingle = 0x0C;  // bRequest when wLength <= 1
inline constexpr uint16_t kBulkToChip = 1;       // header index: data follows to chip memory
inline constexpr uint16_t kBulkFromChip = 0;     // header index: data follows from the chip

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The frame: the request code must match the length; OUT requests go to decodeOut(setup, data),
// IN requests to decodeIn(setup). nullopt: a request the chip refuses (stalls).
template <class Request, class Out, class In>
std::optional<Request> decode(const usb::ControlSetup& setup, std::span<const uint8_t> data,
                              Out decodeOut, In decodeIn) {
  if (data.size() < setup.length) return std::nullopt;
  if (setup.request != (setup.length > 1 ? kRequestMulti : kRequestSingle)) return std::nullopt;
  if (setup.requestType == usb::kRequestTypeVendorOut) return decodeOut(setup, data.data());
  if (setup.requestType == usb::kRequestTypeVendorIn) return decodeIn(setup);
  return std::nullopt;
}

// (register, value) byte pairs at index 0, at most maxBytes; `bank` is or-ed into each register.
template <class Request>
std::optional<Request> registerWrites(const usb::ControlSetup& setup, const uint8_t* bytes,
                                      std::size_t maxBytes, uint16_t bank = 0) {
  const std::size_t length = setup.length;
  if (setup.index != 0 || length < 2 || length > maxBytes || length % 2 != 0) return std::nullopt;
  Request r;
  r.kind = Request::Kind::WriteRegisters;
  for (std::size_t i = 0; i < length; i += 2)
    r.writes.emplace_back(static_cast<decltype(r.reg)>(bank | bytes[i]), bytes[i + 1]);
  return r;
}

// `count` registers from the index's high byte (or-ed with `bank`), the index's low byte the
// read suffix, then the acknowledgement byte; at most maxBytes, within registerCount.
template <class Request>
std::optional<Request> registerRead(const usb::ControlSetup& setup, uint16_t suffix,
                                    std::size_t maxBytes, std::size_t registerCount,
                                    uint16_t bank = 0) {
  const std::size_t length = setup.length;
  if ((setup.index & 0xFF) != suffix || length < 2 || length > maxBytes) return std::nullopt;
  Request r;
  r.kind = Request::Kind::ReadRegisters;
  r.reg = static_cast<decltype(r.reg)>(bank | (setup.index >> 8));
  r.count = length - 1;
  if (r.reg + r.count > registerCount) return std::nullopt;
  return r;
}

// 8 bytes, address and byte count (LE32 each); the index gives the direction.
template <class Request>
std::optional<Request> bulkHeader(const usb::ControlSetup& setup, const uint8_t* bytes) {
  if (setup.length != 8 || (setup.index != kBulkToChip && setup.index != kBulkFromChip))
    return std::nullopt;
  Request r;
  r.kind = Request::Kind::BulkHeader;
  r.toChip = setup.index == kBulkToChip;
  r.address = le32(bytes);
  r.value = le32(bytes + 4);
  return r;
}

// One byte to the auxiliary register the index names.
template <class Request>
std::optional<Request> auxWrite(const usb::ControlSetup& setup, const uint8_t* bytes) {
  if (setup.length != 1 || setup.index > 0xFF) return std::nullopt;
  Request r;
  r.kind = Request::Kind::AuxWrite;
  r.reg = static_cast<decltype(r.reg)>(setup.index);
  r.value = bytes[0];
  return r;
}

// Whether an IN request with one of the read values and the read suffix reads registers (its
// reply ends with the acknowledgement byte).
inline bool isRegisterRead(const usb::ControlSetup& setup, std::span<const uint16_t> readValues,
                           uint16_t suffix) {
  if (setup.requestType != usb::kRequestTypeVendorIn || (setup.index & 0xFF) != suffix)
    return false;
  for (const uint16_t v : readValues)
    if (setup.value == v) return true;
  return false;
}

}  // namespace vendor
}  // namespace orvel::vscan
