// A scripted USB device and bus for device-library tests: each device follows a list of expected
// transfers with their exact setup and data bytes, answers with canned replies, and fails where
// the script says so. Any transfer that differs from the script, or comes when the script is
// done, is a test failure; the device then answers Error.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/usb/usb_device.h"

namespace orvel::testing {

using Bytes = std::vector<uint8_t>;

struct Transfer {
  enum class Kind { Control, BulkRead, BulkWrite };
  Kind kind = Kind::Control;
  usb::ControlSetup setup{};  // control transfers only
  Bytes data;                 // what the host must send, or the device's reply
  usb::Status status = usb::Status::Ok;
  // Bytes reported as moved; by default all of `data` on success and none on failure.
  std::optional<std::size_t> transferred;
  // Waits out the caller's limit, then reports Timeout.
  bool neverCompletes = false;

  Transfer fails(usb::Status s) const;
  Transfer hangs() const;
  Transfer moves(std::size_t bytes) const;
};

// Vendor control requests, host to device (0x40) and device to host (0xC0). For an IN request
// wLength is the reply's size.
Transfer controlOut(uint8_t request, uint16_t value, uint16_t index, Bytes data);
Transfer controlIn(uint8_t request, uint16_t value, uint16_t index, Bytes reply);
Transfer bulkWrite(Bytes data);
Transfer bulkRead(Bytes reply);

std::string describe(const Transfer& t);

// One scripted device; shared by the bus, the device objects it opens and the test.
struct ScriptedDevice {
  usb::DeviceDescriptor descriptor{};
  usb::Status descriptorStatus = usb::Status::Ok;
  bool openable = true;
  std::deque<Transfer> script;
  // What happened.
  int opens = 0;
  int closes = 0;
  std::vector<usb::Milliseconds> limits;  // the time limit of every transfer, in order

  bool isOpen() const { return opens > closes; }
  ScriptedDevice& expect(Transfer t) {
    script.push_back(std::move(t));
    return *this;
  }
};

class ScriptedBus final : public usb::Bus {
 public:
  // Adds a candidate at the end of the probe order.
  ScriptedDevice& add(uint16_t vendorId = 0x1234, uint16_t productId = 0x0609);
  ScriptedDevice& device(std::size_t index) { return *devices_.at(index); }

  std::size_t candidateCount() override { return devices_.size(); }
  std::unique_ptr<usb::Device> open(std::size_t index) override;

 private:
  std::vector<std::shared_ptr<ScriptedDevice>> devices_;
};

}  // namespace orvel::testing
