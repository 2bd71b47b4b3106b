// One loaded device library: what the library keeps per process (the system-wide lock, the
// shared state of its file, the scan-job marks, the last error code, the trace) and the hardware
// it drives. Created by the library's constructor function (process attach) and destroyed by its
// destructor function (process detach); the export frame reaches it through library().
//
// A process forked after the library was loaded has a copy of all of it but none of its threads
// and no right to the parent's USB handles: the child makes its own hardware objects on first
// use and, at detach, leaves the parent's copies alone (they are neither joined nor closed).
//
// Tests give concurrent runs their own lock and shared state with ORVEL_IPC_NAMESPACE (see the
// platform's shared memory).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/job/one_line.h"
#include "core/job/page_device.h"
#include "core/job/scan_job.h"
#include "core/library_lock.h"
#include "hardware/scanner.h"
#include "hardware/trace.h"
#include "hardware/transport.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/named_lock.h"
#include "orvel/platform/shared_memory.h"
#include "orvel/usb/usb_device.h"

namespace orvel::device {

// Which deliverable this is.
struct LibraryIdentity {
  const char* fileName;  // without its folder, e.g. "liborv450.so"
  bool olderGeneration;  // liborv45064.so: traces without line feeds
};

class Library {
 public:
  // The system-wide lock's name, the same in every build.
  static constexpr const char* kLockName = "GenK9";

  explicit Library(const LibraryIdentity& identity);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& fileName() const { return fileName_; }
  const Tracer& trace() const { return trace_; }
  LibraryLock& lock() { return lock_; }

  uint16_t lastError() const { return lastError_.load(std::memory_order_relaxed); }
  void setLastError(uint16_t code) { lastError_.store(code, std::memory_order_relaxed); }

  // The scanner, with the bus and the transport under it, made on first use.
  Scanner& scanner();
  // Closes the device if the scanner has been made.
  void closeDevice();

  // The older generation's build, loaded first in the system while no scanner of its own
  // answers, hands every export on to the newer generation's library (kForwardTarget).
  static constexpr const char* kForwardTarget = "liborv450n64.so";
  bool forwarding() const { return target_ != nullptr; }
  // The target's export `name` as `F` (nullptr when it has none).
  template <typename F>
  F forwardedEntry(const char* name) const {
    for (std::size_t i = 0; i < kExportNames.size(); ++i)
      if (std::string_view(kExportNames[i]) == name) return reinterpret_cast<F>(entries_[i]);
    return nullptr;
  }
  static constexpr std::array<const char*, 19> kExportNames{
      "QDX450_InitializeDriver",  "QDX450_TerminateDriver",  "QDX450_DoCalibration",
      "QDX450_GetScannerAbility", "QDX450_SetScanParameter", "QDX450_StartScan",
      "QDX450_StopScan",          "QDX450_StartScanPage",    "QDX450_StopScanPage",
      "QDX450_ReadData",          "QDX450_GetLastErrorCode", "QDX450_IsNeedCalibration",
      "QDX450_HasDevice",         "QDX450_ButtonState",      "QDX450_IsPaperIn",
      "QDX450_ScanBMPImage",      "QDX450_ScanOneLine",      "QDX450_MotorMove",
      "QDX450_CreateGammaTable"};
  // The scan job and page of this process, and the single-line series, on the scanner.
  ScanJob& scanJob();
  OneLineSeries& oneLineSeries() { return oneLine_; }
  PageDevice& pageDevice();

 private:
  SharedState* sharedState() const;
  // Before attach: the older generation's build probes for its own scanner when it is the
  // first in the system, and loads the forwarding target when none answers.
  std::unique_ptr<platform::DynamicLibrary> forwardTarget(bool olderGeneration);
  // Process attach: counts this process in and opens the system-wide lock, or, forwarding,
  // binds the target's exports instead.
  std::unique_ptr<platform::NamedLock> attach();

  std::string fileName_;
  Generation generation_;
  Tracer trace_;
  std::unique_ptr<platform::SharedMemory> sharedMemory_;
  std::unique_ptr<platform::DynamicLibrary> target_;
  std::array<void*, kExportNames.size()> entries_{};
  std::unique_ptr<platform::NamedLock> mutex_;
  LibraryLock lock_;
  std::atomic<uint16_t> lastError_{0};

  // Drops hardware objects copied from the parent at fork without running their teardown.
  void forgetParentHardware();

  // The process that made this object and the one that made the hardware objects (0: none yet).
  int32_t attachedProcess_;
  std::mutex hardwareMutex_;
  int32_t hardwareProcess_ = 0;
  std::unique_ptr<usb::Bus> bus_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Scanner> scanner_;
  // Declared after the scanner: a page still running at unload stops before the scanner goes.
  std::unique_ptr<ScannerPageDevice> pageDevice_;
  std::unique_ptr<ScanJob> scanJob_;
  OneLineSeries oneLine_;
};

}  // namespace orvel::device
