// The older chip's USB face: which vendor control request means which chip operation. It has
// 8-bit register numbers (no high bank), acknowledges a register write through a status byte,
// and reads registers with the acknowledgement byte after the values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvel/usb/usb_device.h"
#include "vendor_requests.h"

namespace orvel::vscan::older {

enum class RequestKind {
  WriteRegisters,  // pairs (register, value) in order
  ReadRegisters,   // `count` registers from `reg`, then the acknowledgement byte
  ReadStatus,      // the status byte
  ReadWriteAck,    // 0x55 when the last register write was taken
  BulkHeader,      // the next bulk transfers: toChip ? memory writes : reads from the chip
  AuxWrite,        // auxiliary register `reg` = value
  WakeWrite,       // the one-byte wake port
  WakeRead,
};
// `value` is the bulk header byte count, the auxiliary or the wake value.
using Request = VendorRequest<RequestKind, uint8_t>;

// nullopt: a request this chip refuses (stalls). `data` holds at least setup.length bytes.
std::optional<Request> decodeRequest(const usb::ControlSetup& setup, std::span<const uint8_t> data);

// The requests whose reply ends with the acknowledgement byte (the bad_ack_after fault).
bool isRegisterRead(const usb::ControlSetup& setup);

}  // namespace orvel::vscan::older
