// A system-wide named lock with the behaviour of a Windows named mutex: shared by every process
// and thread, owned by a thread (recursively), waited on with a time limit, and "abandoned" when
// its holder dies: the next waiter then owns it, is told so once, and the lock works again.
// It lives in a POSIX shared-memory object that every user account can open; an object that a
// process killed while making it left half-made is finished by the next opener. Time limits run
// on the monotonic clock, so setting the wall clock neither stretches nor cuts a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "orvel/platform/unique_fd.h"

namespace orvel::platform {

enum class LockWait { Acquired, TimedOut, Abandoned, Error };

class NamedLock {
 public:
  // Opens the lock `name`, creating it when no process has yet. nullptr on failure.
  static std::unique_ptr<NamedLock> open(const std::string& name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Waits at most `milliseconds`. Acquired and Abandoned both leave the calling thread owner.
  LockWait wait(uint32_t milliseconds);
  // Releases one level of ownership; false (and no effect) when the thread does not own it.
  bool release();

  // The object's layout in shared memory (named_lock.cpp).
  struct Shared;

 private:
  NamedLock(Shared* shared, UniqueFd fd);
  void noteOwned();
  Shared* shared_;
  UniqueFd fd_;
  // Which thread of this process owns the lock through this object, and how often. Kept here
  // so that a release by a non-owner never reaches the mutex.
  std::atomic<int> ownerThread_{0};
  int depth_ = 0;  // touched by the owner thread only
};

}  // namespace orvel::platform
