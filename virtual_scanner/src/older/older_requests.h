// The older chip's USB face: which vendor control request means which chip operation. It has
// 8-bit register numbers (no high bank), acknowledges a register write through a status byte,
// and reads registers with the acknowledgement byte after the values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvel/usb/usb_device.h"

namespace orvel::vscan::older {

struct Request {
  enum class Kind {
    WriteRegisters,  // pairs (register, value) in order
    ReadRegisters,   // `count` registers from `reg`, then the acknowledgement byte
    ReadStatus,      // the status byte
    ReadWriteAck,    // 0x55 when the last register write was taken
    BulkHeader,      // the next bulk transfers: toChip ? memory writes : reads from the chip
    AuxWrite,        // auxiliary register `reg` = value
    WakeWrite,       // the one-byte wake port
    WakeRead,
  };
  Kind kind = Kind::ReadStatus;
  uint8_t reg = 0;
  std::size_t count = 0;
  std::vector<std::pair<uint8_t, uint8_t>> writes;
  bool toChip = false;
  uint32_t address = 0;
  uint32_t value = 0;  // bulk header byte count, auxiliary or wake value
};

// nullopt: a request this chip refuses (stalls). `data` holds at least setup.length bytes.
std::optional<Request> decodeRequest(const usb::ControlSetup& setup, std::span<const uint8_t> data);

// The requests whose reply ends with the acknowledgement byte (the bad_ack_after fault).
bool isRegisterRead(const usb::ControlSetup& setup);

}  // namespace orvel::vscan::older
