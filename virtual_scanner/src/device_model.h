// What a device handle of the virtual bus needs from the model of the scanner behind it: the
// power generation, the descriptor and the transfers. The per-handle fault counters sit in the
// handle, in front of whichever chip model answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "config.h"
#include "orvel/usb/usb_device.h"

namespace orvel::vscan {

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual const std::filesystem::path& dir() const = 0;

  // The folder's plug state; seeing it unplugged powers the chip down.
  virtual bool plugged() = 0;
  // Opens a device handle: reads scanner.ini, powers the chip up after an unplug. Returns the
  // power generation the handle belongs to, or nullopt when unplugged.
  virtual std::optional<uint64_t> open(Faults& handleFaults) = 0;
  // False once the scanner was unplugged (or reset) after the handle was opened.
  virtual bool alive(uint64_t generation) = 0;

  // The chip resets as after a power cut while the handle stays open: registers, front end
  // and chip memory at their power-up values, any scan or move stopped.
  virtual void reset(uint64_t generation) = 0;

  virtual usb::Status descriptor(uint64_t generation, usb::DeviceDescriptor& out) = 0;
  virtual usb::Status control(uint64_t generation, const usb::ControlSetup& setup,
                              std::span<uint8_t> data, bool badAcknowledge,
                              std::size_t& transferred) = 0;
  // Reads and hangs end with Status::Cancelled within a poll interval once `cancelled` is set
  // (the handle's cancelTransfers()).
  virtual usb::Status bulkRead(uint64_t generation, std::span<uint8_t> data,
                               usb::Milliseconds timeout, std::size_t& transferred,
                               const std::atomic<bool>& cancelled) = 0;
  virtual usb::Status bulkWrite(uint64_t generation, std::span<const uint8_t> data,
                                std::size_t& transferred) = 0;
  // A bulk read that never completes: waits out the time limit (or an unplug).
  virtual usb::Status hang(uint64_t generation, usb::Milliseconds timeout,
                           const std::atomic<bool>& cancelled) = 0;
  // The requests whose reply carries an acknowledgement byte (the bad_ack_after fault).
  virtual bool isAcknowledgedRead(const usb::ControlSetup& setup) const = 0;
};

}  // namespace orvel::vscan
