// The USB face of the scanner ASIC: which vendor control request means which chip operation.
// Decoding knows the request codes, their index and length rules and the byte layout of their
// data; it knows nothing of what the registers do, so a chip model behind it only executes
// already checked operations, and a chip that speaks another dialect gets its own decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvel/usb/usb_device.h"
#include "vendor_requests.h"

namespace orvel::vscan {

enum class ControlKind {
  WriteRegisters,  // pairs (register, value) in order; registers carry their bank bit
  ReadRegisters,   // `count` registers from `reg`, then the acknowledgement byte
  ReadStatus,      // one status byte
  BulkHeader,      // the next bulk transfers: toChip ? memory writes : image reads
  AuxWrite,        // auxiliary register `reg` = value
  GpioWrite,       // selector `reg`, `count` bytes (wake port: 1 byte; command: 32 bits LE)
  GpioRead,        // selector `reg`, `count` bytes
};
// Registers carry their bank bit (0x100); `value` is the bulk header byte count, the GPIO
// command or the auxiliary value.
using ControlRequest = VendorRequest<ControlKind, uint16_t>;

// nullopt: a request the chip refuses (stalls). `data` holds at least setup.length bytes.
std::optional<ControlRequest> decodeControl(const usb::ControlSetup& setup,
                                            std::span<const uint8_t> data);

// Register reads are the requests whose reply ends with the acknowledgement byte.
bool isRegisterRead(const usb::ControlSetup& setup);

}  // namespace orvel::vscan
