// What a device handle of the virtual bus needs from the model of the scanner behind it: the
// power generation, the descriptor and the transfers. The per-handle fault counters sit in the
// handle, in front of whichever chip model answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config.h"
#include "orvel/usb/usb_device.h"
#include "orvel/vscan/virtual_scanner.h"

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

  // ---- inspection for tests (VirtualScanner) ----
  virtual std::vector<RegisterWrite> registerWrites() = 0;
  virtual void clearRegisterWrites() = 0;
  virtual uint8_t registerValue(uint16_t reg) = 0;
  virtual uint16_t afeValue(uint8_t address) = 0;
  virtual uint8_t auxValue(uint8_t sub) = 0;
  virtual std::vector<uint8_t> chipMemory(uint32_t address, std::size_t count) = 0;
  virtual ModelState state() = 0;
  virtual void powerDown() = 0;
};

// The process's model of a folder: one per folder, shared by every bus and device on it. The
// chip generation follows `product` in the folder's scanner.ini when the model is made.
std::shared_ptr<DeviceModel> modelFor(const std::filesystem::path& dir);
// Starts a fresh model for the folder (the previous one, if any, is forgotten).
std::shared_ptr<DeviceModel> freshModelFor(const std::filesystem::path& dir);
void forgetModel(const std::shared_ptr<DeviceModel>& model);

}  // namespace orvel::vscan
