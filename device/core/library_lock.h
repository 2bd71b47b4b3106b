// The library lock: the system-wide lock "GenK9" (shared by every process and every build of the
// library) together with a busy mark shared by the processes that load the same library file.
// A call that holds the device sets the busy mark; every other caller of that library file, in
// this process or another, then fails at once instead of waiting. A scan job keeps the busy mark
// from QDX450_StartScan to QDX450_StopScan without holding the lock in between.
//
// Shared memory outlives a crashed process, so the busy mark carries the process that set it: a
// mark whose process has died counts as clear, and a crash during a scan job does not keep the
// scanner locked. The process is the one that sets the mark, taken at that moment: a child
// forked after the library was loaded marks the device as its own, not as its parent's. The
// scan-job marks of this object name their process too, so that a forked child neither works
// inside its parent's scan job nor ends it.
#pragma once

#include <atomic>
#include <cstdint>

#include "orvel/platform/named_lock.h"
#include "orvel/platform/shared_memory.h"

namespace orvel::device {

// The data every process that loads one library file shares; all zero when first created.
// Fields are only ever accessed atomically (std::atomic_ref).
struct alignas(8) SharedState {
  int32_t attachCount;    // processes attached
  int32_t busyMark;       // 1 while some caller holds the device
  int32_t busyOwnerPid;   // the process that set busyMark
  int32_t reserved;
  uint64_t busyOwnerStart;  // and its start time, so that a reused process id is not taken for it
};

class LibraryLock {
 public:
  // The longest a lock export waits for the system-wide lock.
  static constexpr uint32_t kWaitMs = 5000;

  // Either may be null (it could not be opened); every enter then fails.
  LibraryLock(platform::NamedLock* mutex, SharedState* shared);

  // Lock exports, at entry: true when this call now holds the device. Fails at once while the
  // device is busy or this process has a scan job open; otherwise waits at most kWaitMs, and any
  // outcome but a plain acquisition fails (an abandoned lock is released again by leave()).
  bool enter();
  // The end of every export: releases the system-wide lock (harmless when this thread does not
  // own it) and, when `holdsBusy`, clears the busy mark this call set.
  void leave(bool holdsBusy);
  // The release alone; false when this thread did not own the lock.
  bool release();

  // QDX450_StartScan, after enter(): from now on the busy mark belongs to the scan job of this
  // process. The caller then leaves with holdsBusy false.
  void beginJob();
  // Job exports: the busy mark and this process's scan job are both set.
  bool inJob() const;
  // The end of QDX450_StopScan: releases the system-wide lock and, if this process owns the scan
  // job, clears the busy mark.
  void endJob();

  // The scan job of this process (scanningMark); a job its parent had open at fork is not.
  bool scanning() const;
  void setScanning(bool on);
  // At detach: a scan job left open by this process ends with it.
  void abandonJob();

 private:
  // The busy mark is set by a process that still runs.
  bool busy() const;
  void markBusy();
  // Clears the busy mark when this process set it.
  void clearBusy();
  // Clears the busy mark of this process's scan job, if it has one.
  void endOwnedJob();

  platform::NamedLock* mutex_;
  SharedState* shared_;
  // The process that set each mark, 0 when clear: the marks are copied into a forked child,
  // where they name the parent.
  std::atomic<int32_t> scanningMark_{0};
  std::atomic<int32_t> ownerMark_{0};
};

}  // namespace orvel::device
