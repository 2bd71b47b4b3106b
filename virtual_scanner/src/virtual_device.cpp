// The USB face of the virtual scanner: the bus the probe walks and the device handles it opens,
// with the per-handle fault counters.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "scanner_model.h"

namespace orvel::vscan {
namespace fs = std::filesystem;
using usb::Status;

namespace {

// One model per folder and process, as one folder is one physical scanner.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ScannerModel>> models;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::string keyFor(const fs::path& dir) {
  std::error_code ec;
  fs::path path = fs::absolute(dir, ec);
  if (ec) path = dir;
  fs::path canonical = fs::weakly_canonical(path, ec);
  std::string key = (ec ? path.lexically_normal() : canonical).string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

class VirtualDevice final : public usb::Device {
 public:
  VirtualDevice(std::shared_ptr<DeviceModel> model, uint64_t generation, const Faults& faults)
      : model_(std::move(model)), generation_(generation), faults_(faults) {}

  Status descriptor(usb::DeviceDescriptor& out) override { return model_->descriptor(generation_, out); }

  Status control(const usb::ControlSetup& setup, std::span<uint8_t> data, usb::Milliseconds /*timeout*/,
                 std::size_t& transferred) override {
    transferred = 0;
    if (!model_->alive(generation_)) return Status::NoDevice;
    if (cancelled_.load()) return Status::Cancelled;
    if (faults_.controlFailAfter && controlCount_++ >= *faults_.controlFailAfter) return Status::Timeout;
    bool badAcknowledge = false;
    if (model_->isAcknowledgedRead(setup)) {
      badAcknowledge = faults_.badAckAfter && registerReadCount_++ >= *faults_.badAckAfter;
    }
    return model_->control(generation_, setup, data, badAcknowledge, transferred);
  }

  Status bulkRead(std::span<uint8_t> data, usb::Milliseconds timeout, std::size_t& transferred) override {
    transferred = 0;
    if (faults_.bulkReadHangAfter && bulkReadCount_++ >= *faults_.bulkReadHangAfter) {
      return model_->hang(generation_, timeout, cancelled_);
    }
    return model_->bulkRead(generation_, data, timeout, transferred, cancelled_);
  }

  Status bulkWrite(std::span<const uint8_t> data, usb::Milliseconds /*timeout*/,
                   std::size_t& transferred) override {
    transferred = 0;
    if (cancelled_.load()) return Status::Cancelled;
    return model_->bulkWrite(generation_, data, transferred);
  }

  bool cancelTransfers() override {
    cancelled_ = true;
    return true;
  }
  void resumeTransfers() override { cancelled_ = false; }

 private:
  std::shared_ptr<DeviceModel> model_;
  uint64_t generation_;
  Faults faults_;
  // A handle may be used from two threads (the driver's scan thread and its caller).
  std::atomic<int64_t> controlCount_{0};
  std::atomic<int64_t> registerReadCount_{0};
  std::atomic<int64_t> bulkReadCount_{0};
  std::atomic<bool> cancelled_{false};
};

class VirtualBus final : public usb::Bus {
 public:
  explicit VirtualBus(fs::path dir) : dir_(std::move(dir)) {}

  std::size_t candidateCount() override { return modelFor(dir_)->plugged() ? 1 : 0; }

  std::unique_ptr<usb::Device> open(std::size_t index) override {
    if (index != 0) return nullptr;
    auto model = modelFor(dir_);
    Faults faults;
    const auto generation = model->open(faults);
    if (!generation) return nullptr;
    return std::make_unique<VirtualDevice>(std::move(model), *generation, faults);
  }

 private:
  fs::path dir_;
};

}  // namespace

std::shared_ptr<ScannerModel> modelFor(const fs::path& dir) {
  const std::string key = keyFor(dir);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& model = r.models[key];
  if (!model) model = std::make_shared<ScannerModel>(key);
  return model;
}

std::shared_ptr<ScannerModel> freshModelFor(const fs::path& dir) {
  const std::string key = keyFor(dir);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& model = r.models[key];
  if (model) model->powerDown();
  model = std::make_shared<ScannerModel>(key);
  return model;
}

void forgetModel(const std::shared_ptr<ScannerModel>& model) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.models.find(model->dir().string());
  if (it != r.models.end() && it->second == model) r.models.erase(it);
}

std::unique_ptr<usb::Bus> makeVirtualBus(const fs::path& dir) { return std::make_unique<VirtualBus>(dir); }

}  // namespace orvel::vscan
