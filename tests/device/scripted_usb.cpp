/*
 * Replays a scripted USB conversation. Each device opened from ScriptedBus shares a ScriptedDevice
 * whose script is a queue of expected Transfers. Every control, bulk read and bulk write call
 * builds the actual Transfer and passes it to play(). play() logs the timeout, pops the next
 * expected entry, compares it with matches(), and answers with the scripted bytes, count and
 * status. A mismatch, or a call past the end of the script, adds a gtest failure and returns
 * Error; the builders and modifiers assemble the entries, and describe() formats both sides for
 * messages.
 */
#include "scripted_usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace orvel::testing {
namespace {

// Formats the bytes as space-separated two-digit hex in brackets, with the trailing space dropped;
// an empty vector gives "[]". b holds two digits, a space and the terminator.
std::string hex(const Bytes& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x ", v);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return "[" + s + "]";
}

const char* kindName(Transfer::Kind k) {
  switch (k) {
    case Transfer::Kind::Control: return "control";
    case Transfer::Kind::BulkRead: return "bulk read";
    case Transfer::Kind::BulkWrite: return "bulk write";
  }
  return "?";
}

bool sameSetup(const usb::ControlSetup& a, const usb::ControlSetup& b) {
  return a.requestType == b.requestType && a.request == b.request && a.value == b.value &&
         a.index == b.index && a.length == b.length;
}

class PlayedDevice final : public usb::Device {
 public:
  explicit PlayedDevice(std::shared_ptr<ScriptedDevice> state) : state_(std::move(state)) {
    ++state_->opens;
  }
  ~PlayedDevice() override { ++state_->closes; }

  usb::Status descriptor(usb::DeviceDescriptor& out) override {
    // out is written only when the scripted descriptor status is Ok, so a failure leaves the
    // caller's descriptor untouched.
    if (state_->descriptorStatus == usb::Status::Ok) out = state_->descriptor;
    return state_->descriptorStatus;
  }

  usb::Status control(const usb::ControlSetup& setup, std::span<uint8_t> data,
                      usb::Milliseconds timeout, std::size_t& transferred) override {
    Transfer actual;
    actual.setup = setup;
    const bool in = (setup.requestType & 0x80) != 0;
    // Only an OUT request records its payload, clipped to setup.length. An IN request passes its
    // buffer on as the reply target.
    if (!in) actual.data.assign(data.begin(), data.begin() + std::min<std::size_t>(data.size(), setup.length));
    return play(actual, timeout, transferred, in ? data : std::span<uint8_t>());
  }

  usb::Status bulkRead(std::span<uint8_t> data, usb::Milliseconds timeout,
                       std::size_t& transferred) override {
    Transfer actual;
    actual.kind = Transfer::Kind::BulkRead;
    actual.data.resize(data.size());  // only the length is compared
    return play(actual, timeout, transferred, data);
  }

  usb::Status bulkWrite(std::span<const uint8_t> data, usb::Milliseconds timeout,
                        std::size_t& transferred) override {
    Transfer actual;
    actual.kind = Transfer::Kind::BulkWrite;
    actual.data.assign(data.begin(), data.end());
    return play(actual, timeout, transferred, {});
  }

 private:
  usb::Status play(const Transfer& actual, usb::Milliseconds timeout, std::size_t& transferred,
                   std::span<uint8_t> replyTo) {
    transferred = 0;
    // The timeout is logged before any check, so limits gets one entry per call, failed calls
    // included.
    state_->limits.push_back(timeout);
    if (state_->script.empty()) {
      ADD_FAILURE() << "unexpected " << describe(actual) << " after the end of the script";
      return usb::Status::Error;
    }
    // The entry is popped even when it does not match, so the next call is compared with the
    // following entry.
    const Transfer expected = state_->script.front();
    state_->script.pop_front();
    if (!matches(expected, actual)) {
      ADD_FAILURE() << "expected " << describe(expected) << "\n     got " << describe(actual);
      return usb::Status::Error;
    }
    if (expected.neverCompletes) {
      // The sleep lasts the whole timeout, so a hanging entry slows the test by that much.
      std::this_thread::sleep_for(timeout);
      return usb::Status::Timeout;
    }
    // The count is the moves() value if one is set, otherwise the data length on Ok and 0 on
    // failure. The copy is capped by the count, the data and the buffer: a 4-byte reply with
    // moves(2) into an 8-byte buffer copies 2 bytes and reports 2.
    const std::size_t n = expected.transferred.value_or(
        expected.status == usb::Status::Ok ? expected.data.size() : 0);
    if (!replyTo.empty()) std::copy_n(expected.data.begin(), std::min({n, expected.data.size(), replyTo.size()}), replyTo.begin());
    transferred = n;
    return expected.status;
  }

  static bool matches(const Transfer& expected, const Transfer& actual) {
    if (expected.kind != actual.kind) return false;
    switch (expected.kind) {
      case Transfer::Kind::Control:
        if (!sameSetup(expected.setup, actual.setup)) return false;
        // An IN request's data is the reply; only an OUT request's bytes are compared.
        return (expected.setup.requestType & 0x80) != 0 || expected.data == actual.data;
      case Transfer::Kind::BulkRead:
        return expected.data.size() == actual.data.size();
      case Transfer::Kind::BulkWrite:
        return expected.data == actual.data;
    }
    return false;
  }

  std::shared_ptr<ScriptedDevice> state_;
};

}  // namespace

// Each modifier returns a changed copy, so they chain, as in controlIn(...).moves(1).fails(s).
Transfer Transfer::fails(usb::Status s) const {
  Transfer t = *this;
  t.status = s;
  return t;
}

Transfer Transfer::hangs() const {
  Transfer t = *this;
  t.neverCompletes = true;
  return t;
}

Transfer Transfer::moves(std::size_t bytes) const {
  Transfer t = *this;
  t.transferred = bytes;
  return t;
}

Transfer controlOut(uint8_t request, uint16_t value, uint16_t index, Bytes data) {
  Transfer t;
  // 0x40 is a vendor request from host to device. wLength is the data size, truncated to 16 bits.
  t.setup = {0x40, request, value, index, static_cast<uint16_t>(data.size())};
  t.data = std::move(data);
  return t;
}

Transfer controlIn(uint8_t request, uint16_t value, uint16_t index, Bytes reply) {
  Transfer t;
  // 0xC0 is a vendor request from device to host, and the reply's size becomes wLength.
  t.setup = {0xC0, request, value, index, static_cast<uint16_t>(reply.size())};
  t.data = std::move(reply);
  return t;
}

Transfer bulkWrite(Bytes data) {
  Transfer t;
  t.kind = Transfer::Kind::BulkWrite;
  t.data = std::move(data);
  return t;
}

Transfer bulkRead(Bytes reply) {
  Transfer t;
  t.kind = Transfer::Kind::BulkRead;
  t.data = std::move(reply);
  return t;
}

std::string describe(const Transfer& t) {
  char head[96];
  if (t.kind == Transfer::Kind::Control) {
    std::snprintf(head, sizeof head,
                  "control bmRequestType=0x%02x bRequest=0x%02x wValue=0x%04x wIndex=0x%04x "
                  "wLength=%u ",
                  t.setup.requestType, t.setup.request, t.setup.value, t.setup.index,
                  t.setup.length);
  } else {
    std::snprintf(head, sizeof head, "%s of %zu bytes ", kindName(t.kind), t.data.size());
  }
  return head + hex(t.data);
}

ScriptedDevice& ScriptedBus::add(uint16_t vendorId, uint16_t productId) {
  auto d = std::make_shared<ScriptedDevice>();
  d->descriptor.vendorId = vendorId;
  d->descriptor.productId = productId;
  devices_.push_back(d);
  // The device lives in a shared_ptr held by the bus, so the reference stays valid while the bus
  // lives. Changes made through it reach devices opened before or after.
  return *d;
}

std::unique_ptr<usb::Device> ScriptedBus::open(std::size_t index) {
  // An index beyond the added devices, or a device marked not openable, gives null.
  if (index >= devices_.size() || !devices_[index]->openable) return nullptr;
  return std::make_unique<PlayedDevice>(devices_[index]);
}

}  // namespace orvel::testing
