#include "core/library_lock.h"

namespace orvel::device {
namespace {

template <typename T>
std::atomic_ref<T> shared(T& field) {
  return std::atomic_ref<T>(field);
}

}  // namespace

LibraryLock::LibraryLock(platform::NamedLock* mutex, SharedState* state)
    : mutex_(mutex), shared_(state), self_(platform::currentProcess()) {}

bool LibraryLock::busy() const {
  if (shared(shared_->busyMark).load(std::memory_order_acquire) == 0) return false;
  platform::ProcessTag owner;
  owner.pid = shared(shared_->busyOwnerPid).load(std::memory_order_acquire);
  owner.startTime = shared(shared_->busyOwnerStart).load(std::memory_order_acquire);
  return platform::isAlive(owner);
}

void LibraryLock::markBusy() {
  // The owner goes in first: a reader that sees the mark must not find an older owner beside it.
  shared(shared_->busyOwnerPid).store(self_.pid, std::memory_order_release);
  shared(shared_->busyOwnerStart).store(self_.startTime, std::memory_order_release);
  shared(shared_->busyMark).store(1, std::memory_order_release);
}

void LibraryLock::clearBusy() { shared(shared_->busyMark).store(0, std::memory_order_release); }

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
  ownerMark_.store(true, std::memory_order_release);
}

bool LibraryLock::inJob() const {
  return shared_ != nullptr && scanning() &&
         shared(shared_->busyMark).load(std::memory_order_acquire) != 0;
}

void LibraryLock::endJob() {
  release();
  if (ownerMark_.exchange(false, std::memory_order_acq_rel) && shared_ != nullptr) clearBusy();
}

void LibraryLock::abandonJob() {
  setScanning(false);
  if (ownerMark_.exchange(false, std::memory_order_acq_rel) && shared_ != nullptr) clearBusy();
}

}  // namespace orvel::device
