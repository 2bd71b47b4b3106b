// The libusb backend through libusb itself, against a scanner that umockdev puts on a mock bus:
// sysfs carries its descriptors, and the usbdevfs requests libusb sends to its device node
// (submit, reap and discard of transfers, clear-halt, claim) are answered here, as the kernel
// would answer them. Shows the time-out that cancels the transfer, the stalled endpoint whose
// halt is cleared, and the scanner that vanishes while a transfer is in flight.
//
// Needs the umockdev preload library: ctest runs it under umockdev-wrapper; run by hand, it is
// skipped without it.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel/usb/libusb_bus.h"

namespace orvel::device {
namespace {

using std::chrono::milliseconds;
using usb::Status;

constexpr uint16_t kVendor = 0xFFFF;
constexpr uint16_t kProduct = 0x0609;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr const char* kDevNode = "/dev/bus/usb/001/002";

// As sysfs shows them: the device descriptor, then the active configuration with one vendor
// interface and its two bulk endpoints (little-endian fields).
std::vector<uint8_t> scannerDescriptors() {
  return {// device: USB 2.0, vendor class, 64-byte endpoint 0, ids, release 1.00, one configuration
          0x12, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, kVendor & 0xFF, kVendor >> 8,
          kProduct & 0xFF, kProduct >> 8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
          // configuration 1: 32 bytes in all, one interface, bus powered, 100 mA
          0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
          // interface 0: two endpoints, vendor class
          0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
          // bulk IN 0x81 and bulk OUT 0x02, 512 bytes
          0x07, 0x05, kBulkIn, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, kBulkOut, 0x02, 0x00, 0x02,
          0x00};
}

struct ControlSeen {
  uint8_t requestType, request;
  uint16_t value, index, length;
  std::vector<uint8_t> data;  // what an OUT request sent
};

// The kernel side of the scanner's device node. Requests arrive on umockdev's thread; the test
// thread reads what was seen and makes the scanner vanish.
class Usbfs {
 public:
  enum class BulkIn { Data, Hang, Stall };

  ~Usbfs() {
    for (UMockdevIoctlData* u : pending_) g_object_unref(u);
    for (UMockdevIoctlData* u : done_) g_object_unref(u);
  }

  void setBulkIn(BulkIn mode) {
    const std::lock_guard lock(m_);
    bulkIn_ = mode;
  }
  // Unplugged: transfers in flight end as the host controller ends them (shut down), and the
  // node answers every later request with ENODEV.
  void vanish() {
    const std::lock_guard lock(m_);
    vanished_ = true;
    for (UMockdevIoctlData* u : pending_) finish(u, -ESHUTDOWN, 0);
    pending_.clear();
  }
  size_t inFlight() {
    const std::lock_guard lock(m_);
    return pending_.size();
  }
  std::vector<unsigned> clearedHalts() {
    const std::lock_guard lock(m_);
    return clearedHalts_;
  }
  int discards() {
    const std::lock_guard lock(m_);
    return discards_;
  }
  std::vector<ControlSeen> controls() {
    const std::lock_guard lock(m_);
    return controls_;
  }

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<Usbfs*>(self)->handle(client);
    return TRUE;
  }

 private:
  static usbdevfs_urb& urbOf(UMockdevIoctlData* u) {
    return *reinterpret_cast<usbdevfs_urb*>(u->data);
  }
  // The transfer's buffer, resolved when it was submitted (the same object every time).
  static UMockdevIoctlData* bufferOf(UMockdevIoctlData* u) {
    if (urbOf(u).buffer_length <= 0) return nullptr;
    UMockdevIoctlData* b = umockdev_ioctl_data_resolve(u, offsetof(usbdevfs_urb, buffer),
                                                       urbOf(u).buffer_length, nullptr);
    if (b != nullptr) g_object_unref(b);  // the transfer keeps it
    return b;
  }
  void finish(UMockdevIoctlData* u, int status, int actual) {
    urbOf(u).status = status;
    urbOf(u).actual_length = actual;
    done_.push_back(u);
  }

  void handle(UMockdevIoctlClient* client) {
    const std::lock_guard lock(m_);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto complete = [&](long result, int error) {
      umockdev_ioctl_client_complete(client, result, error);
    };
    auto resolved = [&](size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, nullptr); };
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = resolved(sizeof(uint32_t));
        const uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        return complete(0, 0);
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
        return vanished_ ? complete(-1, ENODEV) : complete(0, 0);
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:             // the disconnect of a kernel driver
        return complete(-1, ENODATA);  // no kernel driver is bound
      case USBDEVFS_CLEAR_HALT: {
        if (vanished_) return complete(-1, ENODEV);
        UMockdevIoctlData* ep = resolved(sizeof(unsigned));
        unsigned endpoint = 0;
        std::memcpy(&endpoint, ep->data, sizeof endpoint);
        g_object_unref(ep);
        clearedHalts_.push_back(endpoint);
        return complete(0, 0);
      }
      case USBDEVFS_SUBMITURB:
        return complete(vanished_ ? -1 : submit(resolved(sizeof(usbdevfs_urb))),
                        vanished_ ? ENODEV : 0);
      case USBDEVFS_REAPURBNDELAY: {
        if (done_.empty()) return complete(-1, vanished_ ? ENODEV : EAGAIN);
        UMockdevIoctlData* u = done_.front();
        done_.pop_front();
        // The caller's pointer variable now points at its transfer, written back on completion.
        UMockdevIoctlData* slot = resolved(sizeof(void*));
        umockdev_ioctl_data_set_ptr(slot, 0, u);
        g_object_unref(slot);
        g_object_unref(u);
        return complete(0, 0);
      }
      case USBDEVFS_DISCARDURB: {
        // The argument is the transfer's own address.
        uint64_t address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](UMockdevIoctlData* u) {
          return u->client_addr == address;
        });
        if (it == pending_.end()) return complete(-1, EINVAL);
        ++discards_;
        finish(*it, -ENOENT, 0);  // a discarded transfer is reaped as unlinked
        pending_.erase(it);
        return complete(0, 0);
      }
      default:
        return complete(-1, ENOTTY);
    }
  }

  // Takes the reference of `u`; 0 when the transfer was accepted.
  long submit(UMockdevIoctlData* u) {
    usbdevfs_urb& urb = urbOf(u);
    UMockdevIoctlData* buffer = bufferOf(u);
    uint8_t* bytes = buffer != nullptr ? buffer->data : nullptr;
    const int length = urb.buffer_length;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && bytes != nullptr && length >= 8) {
      ControlSeen c{};
      c.requestType = bytes[0];
      c.request = bytes[1];
      c.value = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
      c.index = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
      c.length = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
      const int dataBytes = std::min<int>(c.length, length - 8);
      if ((c.requestType & 0x80) != 0) {
        // A register read: the register's number, then the acknowledgement byte.
        for (int i = 0; i < dataBytes; ++i)
          bytes[8 + i] = static_cast<uint8_t>(i + 1 == dataBytes ? 0x55 : (c.index >> 8) + i);
      } else {
        c.data.assign(bytes + 8, bytes + 8 + dataBytes);
      }
      controls_.push_back(c);
      finish(u, 0, dataBytes);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && (urb.endpoint & 0x80) != 0) {
      switch (bulkIn_) {
        case BulkIn::Data:
          for (int i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
          finish(u, 0, length);
          break;
        case BulkIn::Hang:
          pending_.push_back(u);
          break;
        case BulkIn::Stall:
          finish(u, -EPIPE, 0);
          break;
      }
    } else {
      finish(u, 0, length);
    }
    return 0;
  }

  std::mutex m_;
  BulkIn bulkIn_ = BulkIn::Data;
  bool vanished_ = false;
  std::vector<UMockdevIoctlData*> pending_;  // submitted, not yet finished
  std::deque<UMockdevIoctlData*> done_;      // finished, waiting to be reaped
  std::vector<unsigned> clearedHalts_;
  int discards_ = 0;
  std::vector<ControlSeen> controls_;
};

class LibusbOnMockBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr)
      GTEST_SKIP() << "needs the umockdev preload library (run under umockdev-wrapper)";
    bed_ = umockdev_testbed_new();
    gchar* sys = umockdev_testbed_add_device(
        bed_, "usb", "1-1", nullptr,
        // attributes
        "busnum", "1\n", "devnum", "2\n", "speed", "480\n", "bConfigurationValue", "1\n",
        "idVendor", "ffff\n", "idProduct", "0609\n", "dev", "189:1\n", nullptr,
        // properties
        "DEVNAME", kDevNode, "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "002", nullptr);
    ASSERT_NE(sys, nullptr);
    std::vector<uint8_t> descriptors = scannerDescriptors();
    umockdev_testbed_set_attribute_binary(bed_, sys, "descriptors", descriptors.data(),
                                          static_cast<gssize>(descriptors.size()));
    g_free(sys);
    // The device node: a plain file for a USB device, which the ioctl handler below serves.
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    const std::string node = std::string(root) + kDevNode;
    g_free(root);
    gchar* folder = g_path_get_dirname(node.c_str());
    ASSERT_EQ(g_mkdir_with_parents(folder, 0755), 0);
    g_free(folder);
    ASSERT_TRUE(g_file_set_contents(node.c_str(), "", 0, nullptr));
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Usbfs::onIoctl), &usbfs_);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(bed_, kDevNode, handler_, &error))
        << (error != nullptr ? error->message : "");

    bus_ = makeLibusbBus(ScannerIds{{kVendor}, {kProduct}});
    ASSERT_EQ(bus_->candidateCount(), 1u);
    device_ = bus_->open(0);
    ASSERT_NE(device_, nullptr);
  }

  void TearDown() override {
    device_.reset();
    bus_.reset();
    if (bed_ != nullptr) {
      umockdev_testbed_detach_ioctl(bed_, kDevNode, nullptr);
      g_object_unref(handler_);
      g_object_unref(bed_);
    }
  }

  // A register read as the transport sends it, true when its reply arrived.
  bool readRegister() {
    std::array<uint8_t, 2> reply{};
    std::size_t got = 0;
    const usb::ControlSetup setup{usb::kRequestTypeVendorIn, 0x0C, 0x8E, 0x2A22, 2};
    return device_->control(setup, reply, milliseconds(1000), got) == Status::Ok && got == 2 &&
           reply[0] == 0x2A && reply[1] == 0x55;
  }

  UMockdevTestbed* bed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  Usbfs usbfs_;
  std::unique_ptr<usb::Bus> bus_;
  std::unique_ptr<usb::Device> device_;
};

TEST_F(LibusbOnMockBus, ControlAndBulkTransfersCarryTheirBytes) {
  usb::DeviceDescriptor identity;
  ASSERT_EQ(device_->descriptor(identity), Status::Ok);
  EXPECT_EQ(identity.vendorId, kVendor);
  EXPECT_EQ(identity.productId, kProduct);
  EXPECT_EQ(identity.release, 0x0100);

  std::array<uint8_t, 4> pairs{0x10, 0x01, 0x11, 0x02};
  std::size_t sent = 0;
  ASSERT_EQ(device_->control({usb::kRequestTypeVendorOut, 0x04, 0x83, 0, 4}, pairs,
                             milliseconds(1000), sent),
            Status::Ok);
  EXPECT_EQ(sent, 4u);
  EXPECT_TRUE(readRegister());
  const auto controls = usbfs_.controls();
  ASSERT_GE(controls.size(), 2u);
  const ControlSeen& write = controls[controls.size() - 2];
  EXPECT_EQ(write.requestType, 0x40);
  EXPECT_EQ(write.request, 0x04);
  EXPECT_EQ(write.value, 0x83);
  EXPECT_EQ(write.index, 0);
  EXPECT_EQ(write.length, 4);
  EXPECT_EQ(write.data, std::vector<uint8_t>(pairs.begin(), pairs.end()));

  std::vector<uint8_t> lines(3000);
  std::size_t got = 0;
  ASSERT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::Ok);
  ASSERT_EQ(got, lines.size());
  EXPECT_EQ(lines[1], 7);
  EXPECT_EQ(lines[2999], static_cast<uint8_t>(2999 * 7));
}

// A bulk read the scanner never answers ends at its limit: the transfer is discarded, libusb
// reaps it as cancelled, and the device goes on working.
TEST_F(LibusbOnMockBus, TimedOutTransferIsCancelledAndTheDeviceStaysUsable) {
  usbfs_.setBulkIn(Usbfs::BulkIn::Hang);
  std::vector<uint8_t> lines(4096);
  std::size_t got = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(300), got), Status::Timeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, 0u);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1300));  // the cancellation finished, not the device lost
  EXPECT_EQ(usbfs_.discards(), 1);
  EXPECT_EQ(usbfs_.inFlight(), 0u);

  usbfs_.setBulkIn(Usbfs::BulkIn::Data);
  EXPECT_TRUE(readRegister());
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::Ok);
}

// The page stop cancels a transfer from another thread long before its limit.
TEST_F(LibusbOnMockBus, TransferCancelledFromAnotherThreadEndsAtOnce) {
  usbfs_.setBulkIn(Usbfs::BulkIn::Hang);
  std::vector<uint8_t> lines(4096);
  std::size_t got = 0;
  std::thread stopper([&] {
    while (usbfs_.inFlight() == 0) std::this_thread::sleep_for(milliseconds(5));
    device_->cancelTransfers();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(20000), got), Status::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  stopper.join();
  EXPECT_EQ(usbfs_.discards(), 1);
  // Until resumed, new transfers are refused without reaching the device.
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::Cancelled);
  device_->resumeTransfers();
  usbfs_.setBulkIn(Usbfs::BulkIn::Data);
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::Ok);
}

// A stalled bulk endpoint reports Stall, its halt has been cleared on the device, and the next
// read works.
TEST_F(LibusbOnMockBus, StalledEndpointHasItsHaltCleared) {
  usbfs_.setBulkIn(Usbfs::BulkIn::Stall);
  std::vector<uint8_t> lines(1024);
  std::size_t got = 0;
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::Stall);
  EXPECT_EQ(usbfs_.clearedHalts(), std::vector<unsigned>{kBulkIn});

  usbfs_.setBulkIn(Usbfs::BulkIn::Data);
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::Ok);
  EXPECT_EQ(got, lines.size());
}

// Unplugged while a bulk read waits: the read ends with NoDevice well before its limit, and the
// device answers NoDevice from then on without another request reaching the node.
TEST_F(LibusbOnMockBus, ScannerVanishingMidTransferEndsItWithNoDevice) {
  usbfs_.setBulkIn(Usbfs::BulkIn::Hang);
  std::vector<uint8_t> lines(4096);
  std::size_t got = 0;
  std::thread unplug([&] {
    while (usbfs_.inFlight() == 0) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(50));
    usbfs_.vanish();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(20000), got), Status::NoDevice);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  unplug.join();
  EXPECT_EQ(usbfs_.discards(), 0);  // ended by the bus, not cancelled

  const std::size_t requests = usbfs_.controls().size();
  std::array<uint8_t, 2> reply{};
  EXPECT_EQ(device_->control({usb::kRequestTypeVendorIn, 0x0C, 0x8E, 0, 2}, reply,
                             milliseconds(1000), got),
            Status::NoDevice);
  EXPECT_EQ(device_->bulkRead(lines, milliseconds(1000), got), Status::NoDevice);
  EXPECT_EQ(usbfs_.controls().size(), requests);
}

}  // namespace
}  // namespace orvel::device
