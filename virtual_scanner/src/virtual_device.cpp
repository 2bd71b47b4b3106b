// The USB face of the virtual scanner: the bus the probe walks and the device handles it opens,
// with the per-handle fault counters.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "older/older_model.h"
#include "scanner_model.h"

namespace orvel::vscan {
namespace fs = std::filesystem;
using usb::Status;

namespace {

// One model per folder and process, as one folder is one physical scanner.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DeviceModel>> models;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Makes the registry key absolute and resolves it where the path exists, falling back to the less
// processed path if either step fails. Trailing slashes are trimmed, so "scan/" and "./scan" share
// one model.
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
    delay();
    // An unplug is reported before a cancellation, and both before any injected fault. A call
    // stopped here does not advance the control count.
    if (!model_->alive(generation_)) return Status::NoDevice;
    if (cancelled_.load()) return Status::Cancelled;
    // n is this handle's zero-based control index. With controlFailAfter 3, calls 0 to 2 proceed
    // and every call from 3 on times out.
    const int64_t n = controlCount_++;
    if (faults_.controlFailAfter && n >= *faults_.controlFailAfter) return Status::Timeout;
    if (faults_.controlFailAt && faults_.controlFailAt->hits(n)) return Status::Timeout;
    // A reset fault resets the model for this generation and reports Error without running the
    // request.
    if (faults_.resetAt && faults_.resetAt->hits(n)) {
      model_->reset(generation_);
      return Status::Error;
    }
    bool badAcknowledge = false;
    // Only acknowledged reads advance registerReadCount_, so badAckAfter counts register reads
    // rather than all control requests. The && skips the increment when the fault is unset.
    if (model_->isAcknowledgedRead(setup)) {
      badAcknowledge = faults_.badAckAfter && registerReadCount_++ >= *faults_.badAckAfter;
    }
    return model_->control(generation_, setup, data, badAcknowledge, transferred);
  }

  Status bulkRead(std::span<uint8_t> data, usb::Milliseconds timeout, std::size_t& transferred) override {
    transferred = 0;
    delay();
    const int64_t n = bulkReadCount_++;
    // From bulkReadHangAfter on, every bulk read goes to the model's hang, with the timeout and
    // the cancel flag instead of data.
    if (faults_.bulkReadHangAfter && n >= *faults_.bulkReadHangAfter) {
      return model_->hang(generation_, timeout, cancelled_);
    }
    const bool stall = faults_.bulkStallAt && faults_.bulkStallAt->hits(n);
    const bool fail = faults_.bulkFailAt && faults_.bulkFailAt->hits(n);
    // Even with a stall or fail fault, NoDevice and Cancelled are reported first, so an injected
    // error never hides an unplug or a cancel.
    if (stall || fail) {
      if (!model_->alive(generation_)) return Status::NoDevice;
      if (cancelled_.load()) return Status::Cancelled;
      return stall ? Status::Stall : Status::Error;
    }
    // A partial read gives the model only the first half of the buffer and turns its Ok into
    // Timeout. For example, a 4096-byte read moves at most 2048 bytes.
    if (faults_.bulkPartialAt && faults_.bulkPartialAt->hits(n)) {
      const Status s = model_->bulkRead(generation_, data.first(data.size() / 2), timeout, transferred, cancelled_);
      return s == Status::Ok ? Status::Timeout : s;
    }
    return model_->bulkRead(generation_, data, timeout, transferred, cancelled_);
  }

  Status bulkWrite(std::span<const uint8_t> data, usb::Milliseconds /*timeout*/,
                   std::size_t& transferred) override {
    transferred = 0;
    delay();
    if (cancelled_.load()) return Status::Cancelled;
    const int64_t n = bulkWriteCount_++;
    // Only writes that pass the cancel check are counted. An injected failure is Timeout, or
    // NoDevice if the model is no longer alive.
    if (faults_.memoryWriteFailAt && faults_.memoryWriteFailAt->hits(n)) {
      return model_->alive(generation_) ? Status::Timeout : Status::NoDevice;
    }
    return model_->bulkWrite(generation_, data, transferred);
  }

  // The flag stays set until resumeTransfers. Control and bulk write calls check it, and bulk
  // reads pass it to the model.
  bool cancelTransfers() override {
    cancelled_ = true;
    return true;
  }
  void resumeTransfers() override { cancelled_ = false; }

 private:
  // Slow USB: every transfer takes the configured latency on top.
  void delay() const {
    if (faults_.latencyMs && *faults_.latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*faults_.latencyMs));
  }

  std::shared_ptr<DeviceModel> model_;
  uint64_t generation_;
  Faults faults_;
  // A handle may be used from two threads (the driver's scan thread and its caller).
  std::atomic<int64_t> controlCount_{0};
  std::atomic<int64_t> registerReadCount_{0};
  std::atomic<int64_t> bulkReadCount_{0};
  std::atomic<int64_t> bulkWriteCount_{0};
  std::atomic<bool> cancelled_{false};
};

class VirtualBus final : public usb::Bus {
 public:
  explicit VirtualBus(fs::path dir) : dir_(std::move(dir)) {}

  // Each probe looks up, or creates, the folder's model and offers one candidate only while it
  // reports plugged.
  std::size_t candidateCount() override { return modelFor(dir_)->plugged() ? 1 : 0; }

  std::unique_ptr<usb::Device> open(std::size_t index) override {
    if (index != 0) return nullptr;
    auto model = modelFor(dir_);
    Faults faults;
    // faults is passed to open, and the handle keeps a copy as it stands after the call. No
    // generation means the open is refused.
    const auto generation = model->open(faults);
    if (!generation) return nullptr;
    return std::make_unique<VirtualDevice>(std::move(model), *generation, faults);
  }

 private:
  fs::path dir_;
};

// The chip behind the folder's USB face: the older generation for its products, else the newer.
std::shared_ptr<DeviceModel> makeModel(const std::string& key) {
  if (isOlderProduct(readConfig(key).product)) return std::make_shared<OlderModel>(key);
  return std::make_shared<ScannerModel>(key);
}

}  // namespace

// operator[] inserts an empty slot for a new key, and that slot is filled under the same lock.
// Concurrent callers for one folder therefore get the same model.
std::shared_ptr<DeviceModel> modelFor(const fs::path& dir) {
  const std::string key = keyFor(dir);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& model = r.models[key];
  if (!model) model = makeModel(key);
  return model;
}

// The old model is powered down before its slot is replaced. Holders of its shared_ptr keep that
// object, but new lookups get the fresh one.
std::shared_ptr<DeviceModel> freshModelFor(const fs::path& dir) {
  const std::string key = keyFor(dir);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& model = r.models[key];
  if (model) model->powerDown();
  model = makeModel(key);
  return model;
}

// The entry is erased only while it still holds this very model. Forgetting a model that
// freshModelFor already replaced leaves the newer one in place.
void forgetModel(const std::shared_ptr<DeviceModel>& model) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.models.find(model->dir().string());
  if (it != r.models.end() && it->second == model) r.models.erase(it);
}

std::unique_ptr<usb::Bus> makeVirtualBus(const fs::path& dir) { return std::make_unique<VirtualBus>(dir); }

}  // namespace orvel::vscan
