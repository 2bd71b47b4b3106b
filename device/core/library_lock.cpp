#include "core/library_lock.h"

#include <unistd.h>

namespace orvel::device {
namespace {

template <typename T>
std::atomic_ref<T> shared(T& field) {
  return std::atomic_ref<T>(field);
}

int32_t thisProcess() { return static_cast<int32_t>(::getpid()); }

}  // namespace

LibraryLock::LibraryLock(platform::NamedLock* mutex, SharedState* state)
    : mutex_(mutex), shared_(state) {}

bool LibraryLock::scanning() const {
  return scanningMark_.load(std::memory_order_acquire) == thisProcess();
}

void LibraryLock::setScanning(bool on) {
  scanningMark_.store(on ? thisProcess() : 0, std::memory_order_release);
}

bool LibraryLock::busy() const {
  if (shared(shared_->busyMark).load(std::memory_order_acquire) == 0) return false;
  platform::ProcessTag owner;
  owner.pid = shared(shared_->busyOwnerPid).load(std::memory_order_acquire);
  owner.startTime = shared(shared_->busyOwnerStart).load(std::memory_order_acquire);
  return platform::isAlive(owner);
}

void LibraryLock::markBusy() {
  // Taken now, not at load: the library may have been loaded by this process's parent.
  const platform::ProcessTag self = platform::currentProcess();
  // The owner goes in first: a reader that sees the mark must not find an older owner beside it.
  shared(shared_->busyOwnerPid).store(self.pid, std::memory_order_release);
  shared(shared_->busyOwnerStart).store(self.startTime, std::memory_order_release);
  shared(shared_->busyMark).store(1, std::memory_order_release);
}

void LibraryLock::clearBusy() {
  // A mark another process set after this one's died stays.
  if (shared(shared_->busyOwnerPid).load(std::memory_order_acquire) != thisProcess()) return;
  shared(shared_->busyMark).store(0, std::memory_order_release);
}

bool LibraryLock::enter() {
  if (mutex_ == nullptr || shared_ == nullptr || scanning() || busy()) return false;
  if (mutex_->wait(kWaitMs) != platform::LockWait::Acquired) return false;
  // Another caller may have taken the device while this one waited.
  if (busy()) return false;
  markBusy();
  return true;
}

bool LibraryLock::release() { return mutex_ != nullptr && mutex_->release(); }

void LibraryLock::leave(bool holdsBusy) {
  release();
  if (holdsBusy && shared_ != nullptr) clearBusy();
}

void LibraryLock::beginJob() {
  setScanning(true);
  ownerMark_.store(thisProcess(), std::memory_order_release);
}

bool LibraryLock::inJob() const {
  return shared_ != nullptr && scanning() &&
         shared(shared_->busyMark).load(std::memory_order_acquire) != 0;
}

void LibraryLock::endJob() {
  release();
  endOwnedJob();
}

void LibraryLock::abandonJob() {
  if (scanning()) setScanning(false);
  endOwnedJob();
}

void LibraryLock::endOwnedJob() {
  // A job the parent held at fork is the parent's to end.
  int32_t owner = thisProcess();
  if (ownerMark_.compare_exchange_strong(owner, 0, std::memory_order_acq_rel) && shared_ != nullptr)
    clearBusy();
}

}  // namespace orvel::device
