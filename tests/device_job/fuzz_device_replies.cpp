// libFuzzer target: whatever a device on the bus answers. A scanner that misbehaves, a damaged
// one or a device pretending to be one answers control reads, bulk reads and descriptors with
// any bytes and any outcome; the transport, the chip code and the scan job above it must neither
// read nor write outside their buffers nor hang. Every reply and outcome is taken from the input
// in the order the layers ask; once it is used up the device is gone (every call NoDevice), so
// every wait ends. Time is a clock that moves only when the layers sleep or look at it.
//
// Input: the product (1 byte), the output mode and resolution (1 each), then the replies. Each
// call takes one outcome byte (mostly Ok) and, for reads, a length byte and that many bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/job/page_device.h"
#include "core/job/scan_job.h"
#include "core/library_lock.h"
#include "hardware/device_clock.h"
#include "hardware/scanner.h"
#include "hardware/transport.h"
#include "orv450.h"
#include "orvel/test/fake_clock.h"
#include "orvel/test/scan_request.h"
#include "orvel/usb/usb_device.h"

namespace {

using namespace orvel;
using namespace orvel::device;

// Replies drawn from the input, shared by every device object the bus opens; the scan thread
// and the caller's thread both ask, so the draws are serialised.
class Replies {
 public:
  Replies(const uint8_t* data, std::size_t size) : in_(data, size) {}

  usb::Status outcome() {
    const std::lock_guard lock(mutex_);
    if (in_.remaining_bytes() == 0) return usb::Status::NoDevice;
    const uint8_t b = in_.ConsumeIntegral<uint8_t>();
    // One call in sixteen fails, each way as likely.
    if (b < 240) return usb::Status::Ok;
    static const usb::Status kFailures[] = {usb::Status::Timeout, usb::Status::Stall,
                                            usb::Status::NoDevice, usb::Status::Cancelled,
                                            usb::Status::Error};
    return kFailures[b % std::size(kFailures)];
  }

  // Fills up to all of `data`; the count actually moved, which may be short.
  std::size_t fill(std::span<uint8_t> data) {
    const std::lock_guard lock(mutex_);
    if (in_.remaining_bytes() == 0) return 0;
    // Most replies are whole; a length byte of 0xFF and above 0xF0 gives a short one.
    const uint8_t shape = in_.ConsumeIntegral<uint8_t>();
    std::size_t n = data.size();
    if (shape >= 0xF0 && n > 0) n = shape % n;
    const std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(std::min<std::size_t>(n, 64));
    // Long bulk replies repeat the bytes the input gave.
    for (std::size_t i = 0; i < n; ++i) data[i] = bytes.empty() ? 0 : bytes[i % bytes.size()];
    return n;
  }

  bool exhausted() {
    const std::lock_guard lock(mutex_);
    return in_.remaining_bytes() == 0;
  }

 private:
  std::mutex mutex_;
  FuzzedDataProvider in_;
};

class FuzzDevice final : public usb::Device {
 public:
  FuzzDevice(Replies& replies, uint16_t product) : replies_(replies), product_(product) {}

  usb::Status descriptor(usb::DeviceDescriptor& out) override {
    out.vendorId = 0x1234;
    out.productId = product_;
    out.release = 0x0100;
    return replies_.outcome();
  }
  usb::Status control(const usb::ControlSetup& setup, std::span<uint8_t> data, usb::Milliseconds,
                      std::size_t& transferred) override {
    if (data.size() != setup.length) std::abort();  // the layer's own promise
    const usb::Status s = replies_.outcome();
    transferred = 0;
    if (s != usb::Status::Ok) return s;
    transferred = (setup.requestType & 0x80) != 0 ? replies_.fill(data) : data.size();
    return s;
  }
  usb::Status bulkRead(std::span<uint8_t> data, usb::Milliseconds,
                       std::size_t& transferred) override {
    const usb::Status s = replies_.outcome();
    transferred = s == usb::Status::Ok ? replies_.fill(data) : 0;
    return s;
  }
  usb::Status bulkWrite(std::span<const uint8_t> data, usb::Milliseconds,
                        std::size_t& transferred) override {
    const usb::Status s = replies_.outcome();
    transferred = s == usb::Status::Ok ? data.size() : 0;
    return s;
  }
  bool cancelTransfers() override { return true; }

 private:
  Replies& replies_;
  uint16_t product_;
};

class FuzzBus final : public usb::Bus {
 public:
  FuzzBus(Replies& replies, uint16_t product) : replies_(replies), product_(product) {}
  std::size_t candidateCount() override { return 1; }
  std::unique_ptr<usb::Device> open(std::size_t) override {
    if (replies_.exhausted()) return nullptr;
    return std::make_unique<FuzzDevice>(replies_, product_);
  }

 private:
  Replies& replies_;
  uint16_t product_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const uint16_t kProducts[] = {0x0605, 0x0607, 0x0608, 0x0609, 0x060B};
  static const int16_t kModes[] = {QDX450_MODE_COLOR, QDX450_MODE_GRAY, QDX450_MODE_HALFTONE,
                                   QDX450_MODE_LINEART};
  static const int16_t kResolutions[] = {75, 150, 300, 600};
  const uint16_t product = kProducts[data[0] % std::size(kProducts)];
  const int16_t mode = kModes[data[1] % std::size(kModes)];
  const int16_t dpi = kResolutions[data[2] % std::size(kResolutions)];

  Replies replies(data + 3, size - 3);
  FuzzBus bus(replies, product);
  orvel::test::FakeClock clock;
  static const Tracer trace("fuzz", true);
  Transport transport(bus);
  Scanner scanner(transport, trace, clock);
  if (!scanner.Dev_OpenDevice()) return 0;
  uint8_t paper = 0;
  scanner.Dev_IsPaperOn(paper, 0.2f);
  uint32_t button = 0;
  scanner.Dev_ButtonStatus(button);

  // A page through the job, on the real hardware layer.
  ScannerPageDevice page(scanner);
  LibraryLock lock(nullptr, nullptr);
  lock.setScanning(true);
  ScanJob job(page, trace, lock, JobFiles{});
  ScanParameter p = orvel::test::scanRequest(mode, dpi, 0, 200);
  p.height = 50;
  if (job.Dev_SetScanParameter(p) && job.Dev_StartScan()) {
    std::vector<uint8_t> buffer(std::size_t{job.outputLineBytes()} * 8);
    for (int reads = 0; reads < 200; ++reads) {
      uint32_t received = 0;
      if (!job.Dev_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), received) ||
          received == 0)
        break;
    }
    job.Dev_StopScan();
  }
  scanner.Dev_MotorMove(true, 100, true);
  scanner.Dev_CloseDevice();
  return 0;
}
