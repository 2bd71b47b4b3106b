// The USB device seen by the scanner transport: control transfers, bulk transfers and the device
// descriptor. Two backends implement it: libusb-1.0 for real scanners and the virtual scanner.
// Every call blocks for at most its time limit; a call that times out has been cancelled and no
// longer refers to its buffer when it returns. Another thread may cut a transfer short with
// cancelTransfers() (a page stop does, so as not to wait for a stalled transfer's limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvel::usb {

enum class Status {
  Ok,
  Timeout,    // the limit passed; the transfer was cancelled
  Stall,      // the endpoint stalled (its halt has been cleared)
  NoDevice,   // unplugged, or no longer answering
  Cancelled,  // ended by cancelTransfers()
  Error,      // any other failure
};

struct DeviceDescriptor {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;  // bcdDevice
  uint16_t language = 0;
};

// The setup packet of a control transfer.
struct ControlSetup {
  uint8_t requestType = 0;  // 0x40 vendor, host to device; 0xC0 vendor, device to host
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

inline constexpr uint8_t kRequestTypeVendorOut = 0x40;
inline constexpr uint8_t kRequestTypeVendorIn = 0xC0;

using Milliseconds = std::chrono::milliseconds;

class Device {
 public:
  virtual ~Device() = default;
  virtual Status descriptor(DeviceDescriptor& out) = 0;
  // `data` holds setup.length bytes: sent for an OUT request, filled for an IN request.
  virtual Status control(const ControlSetup& setup, std::span<uint8_t> data, Milliseconds timeout,
                         std::size_t& transferred) = 0;
  virtual Status bulkRead(std::span<uint8_t> data, Milliseconds timeout, std::size_t& transferred) = 0;
  virtual Status bulkWrite(std::span<const uint8_t> data, Milliseconds timeout,
                           std::size_t& transferred) = 0;

  // From any thread: ends the transfer in flight, if any, and every transfer started after it
  // with Status::Cancelled, until resumeTransfers(). The transfer has let go of its buffer when
  // its call returns, as always. False when the backend cannot cancel: a transfer in flight
  // then runs to its end or its time limit.
  virtual bool cancelTransfers() { return false; }
  virtual void resumeTransfers() {}
};

// The devices the probe may try, in probe order.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual std::size_t candidateCount() = 0;
  // Opens candidate `index`; nullptr when it cannot be opened.
  virtual std::unique_ptr<Device> open(std::size_t index) = 0;
};

}  // namespace orvel::usb
