#include "orvel/usb/libusb_bus.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "orvel/usb/transfer_wait.h"

namespace orvel::device {
namespace {

using usb::Milliseconds;
using usb::Status;

struct ContextDeleter {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
struct DeviceUnref {
  void operator()(libusb_device* d) const { libusb_unref_device(d); }
};
struct ConfigDeleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ContextPtr = std::shared_ptr<libusb_context>;
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;
using DevicePtr = std::unique_ptr<libusb_device, DeviceUnref>;

struct BulkInterface {
  int number = -1;
  uint8_t in = 0;
  uint8_t out = 0;
};

bool findBulkInterface(libusb_device* device, BulkInterface& found) {
  libusb_config_descriptor* raw = nullptr;
  if (libusb_get_active_config_descriptor(device, &raw) != 0) return false;
  const std::unique_ptr<libusb_config_descriptor, ConfigDeleter> config(raw);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    if (config->interface[i].num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
    BulkInterface candidate;
    candidate.number = alt.bInterfaceNumber;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
      if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
        if (candidate.in == 0) candidate.in = ep.bEndpointAddress;
      } else if (candidate.out == 0) {
        candidate.out = ep.bEndpointAddress;
      }
    }
    if (candidate.in != 0 && candidate.out != 0) {
      found = candidate;
      return true;
    }
  }
  return false;
}

void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
  *static_cast<int*>(transfer->user_data) = 1;
}

timeval toTimeval(std::chrono::milliseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// The event loop of one submitted transfer, on the context's events.
class LibusbEvents final : public TransferEvents {
 public:
  LibusbEvents(libusb_context* context, libusb_transfer* transfer, int& done,
               const std::atomic<bool>& cancelledElsewhere)
      : context_(context), transfer_(transfer), done_(done), elsewhere_(cancelledElsewhere) {}

  Handled handle(std::chrono::milliseconds timeout) override {
    timeval tv = toTimeval(timeout);
    const int r = libusb_handle_events_timeout_completed(context_, &tv, &done_);
    if (r == 0) return Handled::Ok;
    if (r == LIBUSB_ERROR_INTERRUPTED) return Handled::Interrupted;
    // A failing event loop tends to fail at once; do not spin on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Handled::Failed;
  }
  bool finished() const override { return done_ != 0; }
  void cancel() override { libusb_cancel_transfer(transfer_); }
  bool cancelledElsewhere() const override { return elsewhere_.load(); }
  Clock::time_point now() const override { return Clock::now(); }

 private:
  libusb_context* context_;
  libusb_transfer* transfer_;
  int& done_;  // set by the transfer's completion callback
  const std::atomic<bool>& elsewhere_;
};

class LibusbDevice final : public usb::Device {
 public:
  LibusbDevice(ContextPtr context, libusb_device_handle* handle, BulkInterface bulk,
               usb::DeviceDescriptor identity)
      : context_(std::move(context)), handle_(handle), bulk_(bulk), identity_(identity) {}
  ~LibusbDevice() override { close(); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  Status descriptor(usb::DeviceDescriptor& out) override {
    if (handle_ == nullptr) return Status::NoDevice;
    out = identity_;
    return Status::Ok;
  }

  Status control(const usb::ControlSetup& setup, std::span<uint8_t> data, Milliseconds timeout,
                 std::size_t& transferred) override {
    transferred = 0;
    if (handle_ == nullptr) return Status::NoDevice;
    if (data.size() < setup.length) return Status::Error;
    // libusb wants the setup packet in front of the data, in one buffer that lives until the
    // transfer has finished.
    std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + setup.length);
    libusb_fill_control_setup(buffer.data(), setup.requestType, setup.request, setup.value,
                              setup.index, setup.length);
    const bool in = (setup.requestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    if (!in) std::copy_n(data.begin(), setup.length, buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    TransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) return Status::Error;
    libusb_fill_control_transfer(transfer.get(), handle_, buffer.data(), onTransferDone, nullptr,
                                 0);
    const Status status = run(transfer.get(), 0, timeout, transferred);
    if (in) std::copy_n(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE, transferred, data.begin());
    return status;
  }

  Status bulkRead(std::span<uint8_t> data, Milliseconds timeout,
                  std::size_t& transferred) override {
    return bulk(bulk_.in, data.data(), data.size(), timeout, transferred);
  }

  Status bulkWrite(std::span<const uint8_t> data, Milliseconds timeout,
                   std::size_t& transferred) override {
    // libusb only reads an OUT transfer's buffer; its interface has no const form.
    return bulk(bulk_.out, const_cast<uint8_t*>(data.data()), data.size(), timeout, transferred);
  }

  bool cancelTransfers() override {
    const std::lock_guard lock(mutex_);
    cancelling_ = true;
    if (inFlight_ != nullptr) {
      cancelledElsewhere_ = true;
      libusb_cancel_transfer(inFlight_);
    }
    return true;
  }

  void resumeTransfers() override {
    const std::lock_guard lock(mutex_);
    cancelling_ = false;
  }

 private:
  Status bulk(uint8_t endpoint, uint8_t* data, std::size_t size, Milliseconds timeout,
              std::size_t& transferred) {
    transferred = 0;
    if (handle_ == nullptr) return Status::NoDevice;
    if (size > static_cast<std::size_t>(INT_MAX)) return Status::Error;
    TransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) return Status::Error;
    libusb_fill_bulk_transfer(transfer.get(), handle_, endpoint, data, static_cast<int>(size),
                              onTransferDone, nullptr, 0);
    return run(transfer.get(), endpoint, timeout, transferred);
  }

  // Submits `transfer` and returns once it has finished; never before, since until then the
  // kernel may still write into its buffer, except when event handling cannot finish a
  // cancellation: the device handle is then closed (which takes the transfer out of libusb's
  // hands and ends it in the kernel) and the device counts as lost.
  Status run(libusb_transfer* transfer, uint8_t endpoint, Milliseconds limit,
             std::size_t& transferred) {
    int done = 0;
    transfer->user_data = &done;
    transfer->timeout = 0;  // the limit is kept here, so that the cancellation can be awaited
    {
      const std::lock_guard lock(mutex_);
      if (cancelling_) return Status::Cancelled;
      const int submitted = libusb_submit_transfer(transfer);
      if (submitted == LIBUSB_ERROR_NO_DEVICE) {
        closeLocked();
        return Status::NoDevice;
      }
      if (submitted != 0) return Status::Error;
      inFlight_ = transfer;
      cancelledElsewhere_ = false;
    }

    LibusbEvents events(context_.get(), transfer, done, cancelledElsewhere_);
    const TransferWait wait = awaitTransfer(events, limit);
    bool cancelledHere = false;
    {
      const std::lock_guard lock(mutex_);
      inFlight_ = nullptr;
      cancelledHere = cancelledElsewhere_.load();
      if (wait == TransferWait::Lost) {
        // Closing the handle takes the transfer off libusb's list (so it may be freed) and ends
        // it in the kernel, which then no longer writes into its buffer.
        closeLocked(/*releaseInterface=*/false);
        return Status::NoDevice;
      }
    }

    transferred = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
    switch (transfer->status) {
      case LIBUSB_TRANSFER_COMPLETED:
        return Status::Ok;
      case LIBUSB_TRANSFER_TIMED_OUT:
        return Status::Timeout;
      case LIBUSB_TRANSFER_CANCELLED:
        if (wait == TransferWait::TimedOut) return Status::Timeout;
        return cancelledHere ? Status::Cancelled : Status::Error;
      case LIBUSB_TRANSFER_STALL:
        // A stalled control request clears itself; a bulk endpoint stays halted until told.
        if (endpoint != 0) libusb_clear_halt(handle_, endpoint);
        return Status::Stall;
      case LIBUSB_TRANSFER_NO_DEVICE: {
        const std::lock_guard lock(mutex_);
        closeLocked();
        return Status::NoDevice;
      }
      default:
        return Status::Error;
    }
  }

  void close() {
    const std::lock_guard lock(mutex_);
    closeLocked();
  }

  // A device that no longer answers is not asked to release its interface; closing the
  // handle releases it all the same.
  void closeLocked(bool releaseInterface = true) {
    if (handle_ == nullptr) return;
    if (releaseInterface) libusb_release_interface(handle_, bulk_.number);
    libusb_close(handle_);
    handle_ = nullptr;
  }

  ContextPtr context_;
  libusb_device_handle* handle_;
  BulkInterface bulk_;
  usb::DeviceDescriptor identity_;
  // The transfer in flight and the cancellation asked for by another thread (cancelTransfers).
  // The transfer thread and the cancelling thread meet here; handle_ changes only under it.
  std::mutex mutex_;
  libusb_transfer* inFlight_ = nullptr;
  bool cancelling_ = false;
  std::atomic<bool> cancelledElsewhere_{false};
};

class LibusbBus final : public usb::Bus {
 public:
  LibusbBus(ContextPtr context, ScannerIds ids)
      : context_(std::move(context)), ids_(std::move(ids)) {}

  std::size_t candidateCount() override {
    candidates_.clear();
    if (!context_) return 0;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_.get(), &list);
    if (n < 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      // The device descriptor is read from the kernel's cache: nothing is sent to the device.
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      if (!ids_.matches(d.idVendor, d.idProduct)) continue;
      candidates_.emplace_back(libusb_ref_device(list[i]));
    }
    libusb_free_device_list(list, 1);
    // Probe order: by bus, then by port path, so the same scanner wins every time.
    std::sort(candidates_.begin(), candidates_.end(), [](const DevicePtr& a, const DevicePtr& b) {
      return location(a.get()) < location(b.get());
    });
    return candidates_.size();
  }

  std::unique_ptr<usb::Device> open(std::size_t index) override {
    if (index >= candidates_.size()) return nullptr;
    libusb_device* device = candidates_[index].get();
    libusb_device_descriptor d{};
    BulkInterface bulk;
    if (libusb_get_device_descriptor(device, &d) != 0 || !findBulkInterface(device, bulk))
      return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return nullptr;
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (libusb_claim_interface(handle, bulk.number) != 0) {
      libusb_close(handle);
      return nullptr;
    }
    usb::DeviceDescriptor identity;
    identity.vendorId = d.idVendor;
    identity.productId = d.idProduct;
    identity.release = d.bcdDevice;
    return std::make_unique<LibusbDevice>(context_, handle, bulk, identity);
  }

 private:
  static std::vector<uint8_t> location(libusb_device* device) {
    std::array<uint8_t, 8> ports{};
    const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::vector<uint8_t> key{libusb_get_bus_number(device)};
    if (n > 0) key.insert(key.end(), ports.begin(), ports.begin() + n);
    return key;
  }

  ContextPtr context_;
  ScannerIds ids_;
  std::vector<DevicePtr> candidates_;
};

}  // namespace

std::unique_ptr<usb::Bus> makeLibusbBus(ScannerIds ids) {
  ContextPtr context;
  // With nothing configured there is nothing to open, and no reason to start libusb at all.
  if (!ids.vendors.empty() && !ids.products.empty()) {
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) == 0) context = ContextPtr(raw, ContextDeleter());
  }
  return std::make_unique<LibusbBus>(std::move(context), std::move(ids));
}

}  // namespace orvel::device
