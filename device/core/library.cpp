#include "core/library.h"

#include <unistd.h>

#include "core/scanner_bus.h"

namespace orvel::device {
namespace {

int32_t thisProcess() { return static_cast<int32_t>(::getpid()); }

std::unique_ptr<platform::SharedMemory> openShared(const std::string& fileName) {
  return platform::SharedMemory::open(fileName, sizeof(SharedState));
}

SharedState* stateOf(const std::unique_ptr<platform::SharedMemory>& memory) {
  return memory ? static_cast<SharedState*>(memory->data()) : nullptr;
}

}  // namespace

Library::Library(const LibraryIdentity& identity)
    : fileName_(identity.fileName),
      generation_(identity.olderGeneration ? Generation::Older : Generation::Newer),
      trace_(fileName_, !identity.olderGeneration),
      sharedMemory_(openShared(fileName_)),
      target_(forwardTarget(identity.olderGeneration)),
      mutex_(attach()),
      lock_(mutex_.get(), sharedState()),
      attachedProcess_(thisProcess()) {}

std::unique_ptr<platform::DynamicLibrary> Library::forwardTarget(bool olderGeneration) {
  if (!olderGeneration) return nullptr;
  // Only the first process in the system decides.
  if (SharedState* state = sharedState();
      state != nullptr && std::atomic_ref(state->attachCount).load(std::memory_order_acquire) != 0)
    return nullptr;
  {
    const std::unique_ptr<usb::Bus> bus = makeScannerBus();
    Transport probe(*bus, Transport::kTransferLimit, Generation::Older);
    if (probe.ProbeDevice()) return nullptr;  // closed as the probe goes
  }
  ORV_DEVICE_TRACE(trace_, 1, "LoadLibrary %s", kForwardTarget);
  return platform::DynamicLibrary::load(kForwardTarget);
}

std::unique_ptr<platform::NamedLock> Library::attach() {
  ORV_DEVICE_TRACE(trace_, 1, "DLL_PROCESS_ATTACH");
  int32_t attached = 1;
  if (SharedState* state = sharedState())
    attached = std::atomic_ref(state->attachCount).fetch_add(1, std::memory_order_acq_rel) + 1;
  if (target_) {
    // Forwarding: the target keeps the lock; this library only passes calls on.
    ORV_DEVICE_TRACE(trace_, 1, "GET_PROC_ADDRESS");
    for (std::size_t i = 0; i < kExportNames.size(); ++i)
      entries_[i] = target_->symbol(kExportNames[i]);
    return nullptr;
  }
  // Creating and opening are one step here; the trace still tells the first process apart.
  if (attached == 1)
    ORV_DEVICE_TRACE(trace_, 1, "CreateMutex");
  else
    ORV_DEVICE_TRACE(trace_, 1, "OpenMutex");
  return platform::NamedLock::open(kLockName);
}

Library::~Library() {
  ORV_DEVICE_TRACE(trace_, 1, "DLL_PROCESS_DETACH");
  // A scan job cannot outlive the library that holds it; left open it would keep every other
  // caller out for as long as this process runs.
  lock_.abandonJob();
  // A forked child leaves the scan thread and device handles copied from its parent alone.
  forgetParentHardware();
  // The scan thread of a page left running must be gone before the device closes.
  scanJob_.reset();
  closeDevice();
  // A forked child was never counted: its parent attached.
  int32_t attached = 1;
  if (thisProcess() == attachedProcess_) {
    attached = 0;
    if (SharedState* state = sharedState())
      attached = std::atomic_ref(state->attachCount).fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
  if (attached <= 0 && target_) ORV_DEVICE_TRACE(trace_, 1, "FreeLibrary");
  entries_.fill(nullptr);
  target_.reset();
  if (attached <= 0 && mutex_) ORV_DEVICE_TRACE(trace_, 1, "CloseHandle ghMutex");
  mutex_.reset();
}

SharedState* Library::sharedState() const { return stateOf(sharedMemory_); }

Scanner& Library::scanner() {
  const std::lock_guard guard(hardwareMutex_);
  const int32_t self = thisProcess();
  if (hardwareProcess_ != self) {
    forgetParentHardware();
    bus_ = makeScannerBus();
    transport_ = std::make_unique<Transport>(*bus_, Transport::kTransferLimit, generation_);
    scanner_ = std::make_unique<Scanner>(*transport_, trace_);
    pageDevice_ = std::make_unique<ScannerPageDevice>(*scanner_);
    scanJob_ = std::make_unique<ScanJob>(*pageDevice_, trace_, lock_);
    hardwareProcess_ = self;
  }
  return *scanner_;
}

void Library::forgetParentHardware() {
  if (hardwareProcess_ == 0 || hardwareProcess_ == thisProcess()) return;
  // Their destructors would join threads that do not run here and close handles the parent
  // still uses; the memory is the price of a fork after the device was used.
  (void)scanJob_.release();
  (void)pageDevice_.release();
  (void)scanner_.release();
  (void)transport_.release();
  (void)bus_.release();
  hardwareProcess_ = 0;
}

ScanJob& Library::scanJob() {
  scanner();
  return *scanJob_;
}

PageDevice& Library::pageDevice() {
  scanner();
  return *pageDevice_;
}

void Library::closeDevice() {
  const std::lock_guard guard(hardwareMutex_);
  // A device the parent opened before a fork is not this process's to close.
  if (scanner_ && hardwareProcess_ == thisProcess()) scanner_->Dev_CloseDevice();
}

}  // namespace orvel::device
