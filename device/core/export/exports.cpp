// The 19 exports. Each is a thin frame: the entry code, the library lock where the export takes
// it, one operation of the device layer, the code of the outcome, and the release every export
// ends with. Nothing thrown inside gets past the frame: an exception is a failure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/calibration/calibrate_scanner.h"
#include "core/calibration/calibration_file.h"
#include "core/calibration/staleness.h"
#include "core/export/library_instance.h"
#include "core/job/scan_to_bmp.h"
#include "core/scanner_ability.h"
#include "orv450.h"
#include "orvel/imaging/line_ops.h"

namespace orvel::device {
namespace {

// Trace level of the in and out lines that runExport writes for every export.
constexpr int kLevel = 1;

// How one export runs around its body.
struct Frame {
  // The export's name, the prefix of each trace line the frame writes.
  const char* name;
  // Set at entry; none for the exports that leave the code alone.
  std::optional<uint16_t> entryCode = QDX450_ERROR_NOT_COMPLETED;
  // Takes the library lock at entry; the body runs only when it was obtained.
  bool lock = false;
  // QDX450_StartScan: on success the busy mark stays with this process's scan job.
  bool keepForJob = false;
  // QDX450_StopScan: ends with the end of the scan job instead of a plain release.
  bool endsJob = false;
  // "<name> out, rc = %d" instead of "<name> out".
  bool tracesResult = false;
  // "<name> out" after the release instead of before it.
  bool outAfterRelease = false;
};

// Runs the body and turns any exception into a failure, so nothing thrown reaches the C caller;
// the export then returns 0 with whatever code was set last.
template <typename Body>
bool guarded(Library& lib, Body& body) noexcept {
  try {
    return body(lib);
  } catch (...) {
    return false;
  }
}

// Calls the forwarding target's export `name` with `args`; 0 when the target lacks it.
template <typename Fn, typename... Args>
int32_t forwardCall(Library& lib, const char* name, Args... args) {
  const Fn fn = lib.forwardedEntry<Fn>(name);
  if (fn == nullptr) return 0;
  // A target export returning nothing counts as success once it has been called, as for the gamma
  // table.
  if constexpr (std::is_void_v<decltype(fn(args...))>) {
    fn(args...);
    return 1;
  } else {
    return fn(args...);
  }
}

// Every export ends with the release of the system-wide lock, a lock export with the release of
// the whole library lock, whatever its body did. A forwarding library sets the entry code and
// traces around the target's export (`forward`) and does nothing else.
template <typename Forward, typename Body>
int32_t runExport(const Frame& frame, Forward&& forward, Body&& body) noexcept {
  // When the library could not be made at load, every export returns 0 at once, with no trace,
  // code or release.
  Library* lib = library();
  if (lib == nullptr) return 0;
  ORV_DEVICE_TRACE(lib->trace(), kLevel, "%s in", frame.name);
  // Set before the body, so a body that fails without a code of its own leaves this one,
  // QDX450_ERROR_NOT_COMPLETED by default, for QDX450_GetLastErrorCode to report.
  if (frame.entryCode) lib->setLastError(*frame.entryCode);
  if (lib->forwarding()) {
    int32_t result = 0;
    try {
      // A throwing target counts as a failure, 0; the forwarding path takes and releases no lock
      // of this library.
      result = forward(*lib);
    } catch (...) {
      result = 0;
    }
    ORV_DEVICE_TRACE(lib->trace(), kLevel, "%s out", frame.name);
    return result;
  }
  // holdsBusy is true only when this call took the busy mark, so leave releases only what was
  // taken; exports without the lock pass false.
  bool holdsBusy = frame.lock && lib->lock().enter();
  // A lock export whose enter fails never runs its body and returns 0 with the entry code.
  const bool ok = (!frame.lock || holdsBusy) && guarded(*lib, body);
  // Only a successful QDX450_StartScan keeps the mark: beginJob hands it to the scan job and
  // holdsBusy is cleared so the leave below does not drop it; a failed start releases it like any
  // other export.
  if (ok && frame.keepForJob) {
    lib->lock().beginJob();
    holdsBusy = false;
  }
  auto traceOut = [&] {
    if (frame.tracesResult)
      ORV_DEVICE_TRACE(lib->trace(), kLevel, "%s out, rc = %d", frame.name, ok ? 1 : 0);
    else
      ORV_DEVICE_TRACE(lib->trace(), kLevel, "%s out", frame.name);
  };
  // Every export but QDX450_CreateGammaTable traces its out line before the release.
  if (!frame.outAfterRelease) traceOut();
  // QDX450_StopScan ends the job whatever its body returned, even when the body failed for want of
  // a job.
  if (frame.endsJob)
    lib->lock().endJob();
  else
    lib->lock().leave(holdsBusy);
  if (frame.outAfterRelease) traceOut();
  // The result depends on the body and the lock alone; what the release returns is not reported.
  return ok ? 1 : 0;
}

// Opens the device for the work of one call and closes it again, whatever the work did.
template <typename Work>
bool withOpenDevice(Library& lib, Work&& work) {
  Scanner& scanner = lib.scanner();
  // A failed open returns false without a close; after a successful one the Closer closes the
  // device on every way out of work, an exception included.
  if (!scanner.Dev_OpenDevice()) return false;
  struct Closer {
    Scanner& scanner;
    ~Closer() { scanner.Dev_CloseDevice(); }
  } closer{scanner};
  return work(scanner);
}

}  // namespace
}  // namespace orvel::device

using orvel::device::forwardCall;
using orvel::device::Frame;
using orvel::device::Library;
using orvel::device::runExport;
using orvel::device::Scanner;
using orvel::device::withOpenDevice;

extern "C" {

QDX450_API int32_t QDX450_InitializeDriver(void) {
  return runExport(
      {.name = "QDX450_InitializeDriver", .lock = true},
      [](Library& lib) {
        return forwardCall<QDX450_InitializeDriverFn>(lib, "QDX450_InitializeDriver");
      },
      [](Library& lib) {
        // Only proves that the device opens, then closes it again; a failed open sets
        // QDX450_ERROR_DEVICE in place of the entry code.
        if (!lib.scanner().Dev_OpenDevice()) {
          lib.setLastError(QDX450_ERROR_DEVICE);
          return false;
        }
        lib.scanner().Dev_CloseDevice();
        ORV_DEVICE_TRACE(lib.trace(), 1, "Dev_CloseDevice finish");
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_TerminateDriver(void) {
  return runExport(
      {.name = "QDX450_TerminateDriver", .lock = true},
      [](Library& lib) {
        return forwardCall<QDX450_TerminateDriverFn>(lib, "QDX450_TerminateDriver");
      },
      [](Library& lib) {
        // Once the lock is obtained, closing through the library always ends in success.
        lib.closeDevice();
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_DoCalibration(void) {
  return runExport(
      {.name = "QDX450_DoCalibration", .lock = true},
      [](Library& lib) { return forwardCall<QDX450_DoCalibrationFn>(lib, "QDX450_DoCalibration"); },
      [](Library& lib) {
        // Every failure here, a calibration file path that cannot be had included, reports
        // QDX450_ERROR_CALIBRATION_FAILED rather than the entry code.
        lib.setLastError(QDX450_ERROR_CALIBRATION_FAILED);
        const auto file = orvel::device::calibrationFilePath(lib.trace());
        if (!file || !orvel::device::calibrateScanner(lib.scanner(), lib.trace(), *file))
          return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_GetScannerAbility(ScannerAbility* ability) {
  return runExport(
      {.name = "QDX450_GetScannerAbility", .entryCode = QDX450_SUCCESS},
      [=](Library& lib) {
        return forwardCall<QDX450_GetScannerAbilityFn>(lib, "QDX450_GetScannerAbility", ability);
      },
      [ability](Library&) {
        // Without a lock and with QDX450_SUCCESS as entry code, a null pointer returns 0 yet
        // leaves the code at success.
        if (ability == nullptr) return false;
        orvel::device::fillScannerAbility(*ability);
        return true;
      });
}

QDX450_API int32_t QDX450_SetScanParameter(const ScanParameter* parameter) {
  // Takes no lock of its own: it works only inside the scan job that a successful QDX450_StartScan
  // began, which inJob reports.
  return runExport(
      {.name = "QDX450_SetScanParameter"},
      [=](Library& lib) {
        return forwardCall<QDX450_SetScanParameterFn>(lib, "QDX450_SetScanParameter", parameter);
      },
      [parameter](Library& lib) {
        // Rejected parameters and a missing scan job both leave this code.
        lib.setLastError(QDX450_ERROR_BAD_PARAMETER);
        if (!lib.lock().inJob() || parameter == nullptr) return false;
        if (!lib.scanJob().Dev_SetScanParameter(*parameter)) return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_StartScan(void) {
  return runExport(
      {.name = "QDX450_StartScan", .lock = true, .keepForJob = true},
      [](Library& lib) { return forwardCall<QDX450_StartScanFn>(lib, "QDX450_StartScan"); },
      [](Library& lib) {
        // The device stays open for the scan job and is closed by QDX450_StopScan; a failed open
        // keeps the entry code and the frame releases the busy mark.
        if (!lib.scanner().Dev_OpenDevice()) return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_StopScan(void) {
  return runExport(
      {.name = "QDX450_StopScan", .endsJob = true},
      [](Library& lib) { return forwardCall<QDX450_StopScanFn>(lib, "QDX450_StopScan"); },
      [](Library& lib) {
        // Outside a job this returns 0 with the entry code, and the frame still calls endJob.
        if (!lib.lock().inJob()) return false;
        lib.scanJob().abandonPage();
        lib.closeDevice();
        lib.lock().setScanning(false);
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_StartScanPage(void) {
  return runExport(
      {.name = "QDX450_StartScanPage"},
      [](Library& lib) { return forwardCall<QDX450_StartScanPageFn>(lib, "QDX450_StartScanPage"); },
      [](Library& lib) {
        // Outside a job the entry code QDX450_ERROR_NOT_COMPLETED stays; inside one a refused page
        // start reports QDX450_ERROR_DEVICE.
        if (!lib.lock().inJob()) return false;
        lib.setLastError(QDX450_ERROR_DEVICE);
        if (!lib.scanJob().Dev_StartScan()) return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_StopScanPage(void) {
  return runExport(
      {.name = "QDX450_StopScanPage"},
      [](Library& lib) { return forwardCall<QDX450_StopScanPageFn>(lib, "QDX450_StopScanPage"); },
      [](Library& lib) {
        // Same order as QDX450_StartScanPage: the job check first, so only a failure inside a job
        // reads as a device error.
        if (!lib.lock().inJob()) return false;
        lib.setLastError(QDX450_ERROR_DEVICE);
        if (!lib.scanJob().Dev_StopScan()) return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_ReadData(uint8_t* buffer, uint32_t requested, uint32_t* received) {
  return runExport(
      {.name = "QDX450_ReadData"},
      [=](Library& lib) {
        return forwardCall<QDX450_ReadDataFn>(lib, "QDX450_ReadData", buffer, requested, received);
      },
      [=](Library& lib) {
        if (!lib.lock().inJob()) return false;
        lib.setLastError(QDX450_ERROR_DEVICE);
        // Dev_ReadData stores the byte count through received, so a null count pointer fails
        // before the job is touched.
        if (received == nullptr) return false;
        if (!lib.scanJob().Dev_ReadData(buffer, requested, *received)) return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_GetLastErrorCode(uint16_t* code) {
  // No entry code: otherwise reading the last code would first overwrite it with
  // QDX450_ERROR_NOT_COMPLETED.
  return runExport(
      {.name = "QDX450_GetLastErrorCode", .entryCode = std::nullopt},
      [code](Library& lib) {
        // The target overwrites this library's own code.
        if (code != nullptr) *code = lib.lastError();
        return forwardCall<QDX450_GetLastErrorCodeFn>(lib, "QDX450_GetLastErrorCode", code);
      },
      [code](Library& lib) {
        // No lock is taken, so the code can be read while a scan job holds the busy mark.
        if (code == nullptr) return false;
        *code = lib.lastError();
        ORV_DEVICE_TRACE(lib.trace(), 1, "GetLastErrorCode:: %d", *code);
        return true;
      });
}

QDX450_API int32_t QDX450_IsNeedCalibration(int32_t* needed) {
  // Written out by hand instead of through runExport: it takes no lock and sets no entry code, so
  // the code changes only when the noFile flag is set.
  Library* lib = orvel::device::library();
  if (lib == nullptr) return 0;
  ORV_DEVICE_TRACE(lib->trace(), 1, "QDX450_IsNeedCalibration in");
  if (lib->forwarding()) {
    const int32_t result = orvel::device::forwardCall<QDX450_IsNeedCalibrationFn>(
        *lib, "QDX450_IsNeedCalibration", needed);
    ORV_DEVICE_TRACE(lib->trace(), 1, "QDX450_IsNeedCalibration out");
    return result;
  }
  try {
    const auto file = orvel::device::calibrationFilePath(lib->trace());
    // Without a path the answer is calibration needed with noFile set; a file written 91 days
    // before by the 365- and 30-day count is stale, giving needed 1 and leaving the code
    // unchanged.
    const orvel::device::CalibrationNeed need =
        file ? orvel::device::calibrationNeed(*file, std::chrono::system_clock::now())
             : orvel::device::CalibrationNeed{.needed = true, .noFile = true};
    if (needed != nullptr) *needed = need.needed ? 1 : 0;
    // A stale file leaves the code as it was.
    if (need.noFile) lib->setLastError(QDX450_ERROR_NO_CALIBRATION_FILE);
  } catch (...) {
    // An exception answers calibration needed and sets no code.
    if (needed != nullptr) *needed = 1;
  }
  ORV_DEVICE_TRACE(lib->trace(), 1, "QDX450_IsNeedCalibration out");
  // The result is that of the release; callers ignore it.
  return lib->lock().release() ? 1 : 0;
}

QDX450_API int32_t QDX450_HasDevice(void) {
  return runExport(
      {.name = "QDX450_HasDevice", .lock = true},
      [](Library& lib) { return forwardCall<QDX450_HasDeviceFn>(lib, "QDX450_HasDevice"); },
      [](Library& lib) {
        orvel::device::Transport& transport = lib.scanner().transport();
        // The probe goes to the transport directly, not through Dev_OpenDevice, and the transport
        // is closed whether or not the device was found.
        const bool found = transport.ProbeDevice();
        transport.CloseDevice();
        lib.setLastError(found ? QDX450_SUCCESS : QDX450_ERROR_DEVICE);
        return found;
      });
}

QDX450_API int32_t QDX450_ButtonState(int32_t* pressed) {
  return runExport(
      {.name = "QDX450_ButtonState", .lock = true},
      [=](Library& lib) {
        return forwardCall<QDX450_ButtonStateFn>(lib, "QDX450_ButtonState", pressed);
      },
      [pressed](Library& lib) {
        if (pressed == nullptr) return false;
        return withOpenDevice(lib, [&](Scanner& scanner) {
          uint32_t state = 0;
          if (!scanner.Dev_ButtonStatus(state)) return false;
          *pressed = state != 0 ? 1 : 0;
          lib.setLastError(QDX450_SUCCESS);
          return true;
        });
      });
}

QDX450_API int32_t QDX450_IsPaperIn(uint8_t* paperIn, float seconds) {
  // Cleared before the library check, so *paperIn reads 0 even when the export returns 0 without
  // running its body.
  if (paperIn != nullptr) *paperIn = 0;
  return runExport(
      {.name = "QDX450_IsPaperIn", .lock = true},
      [=](Library& lib) {
        // The forwarding target is given half a second less to wait, never below zero: 2.0 seconds
        // become 1.5, 0.3 become 0.
        return forwardCall<QDX450_IsPaperInFn>(lib, "QDX450_IsPaperIn", paperIn,
                                               std::max(seconds - 0.5f, 0.0f));
      },
      [=](Library& lib) {
        if (paperIn == nullptr) return false;
        return withOpenDevice(lib, [&](Scanner& scanner) {
          if (!scanner.Dev_IsPaperOn(*paperIn, seconds)) return false;
          // No paper is still a successful call returning 1, but it sets QDX450_ERROR_NO_PAPER.
          lib.setLastError(*paperIn != 0 ? QDX450_SUCCESS : QDX450_ERROR_NO_PAPER);
          return true;
        });
      });
}

QDX450_API int32_t QDX450_ScanBMPImage(const char* path, const ScanParameter* parameter) {
  return runExport(
      {.name = "QDX450_ScanBMPImage", .lock = true, .tracesResult = true},
      [=](Library& lib) {
        return forwardCall<QDX450_ScanBMPImageFn>(lib, "QDX450_ScanBMPImage", path, parameter);
      },
      [path, parameter](Library& lib) {
        lib.setLastError(QDX450_ERROR_DEVICE);
        if (path == nullptr || parameter == nullptr) return false;
        // scanBmpImage reports its outcome through code, which replaces QDX450_ERROR_DEVICE
        // whether the scan succeeded or failed; the out line traces the result.
        uint16_t code = QDX450_ERROR_DEVICE;
        const bool ok = orvel::device::scanBmpImage(lib.scanJob(), lib.pageDevice(), lib.lock(),
                                                    lib.trace(), path, *parameter, code);
        lib.setLastError(code);
        return ok;
      });
}

QDX450_API int32_t QDX450_ScanOneLine(const uint8_t* recordIn, uint8_t* recordOut, int32_t mode,
                                      uint16_t resolution, int32_t motor, int32_t lamp,
                                      int32_t shading, int32_t channel) {
  return runExport(
      {.name = "QDX450_ScanOneLine", .lock = true},
      [=](Library& lib) {
        return forwardCall<QDX450_ScanOneLineFn>(lib, "QDX450_ScanOneLine", recordIn, recordOut,
                                                 mode, resolution, motor, lamp, shading, channel);
      },
      [=](Library& lib) {
        // The integer switches become booleans, any nonzero motor, lamp or shading value turning
        // that step on; mode, resolution and channel pass unchanged.
        const orvel::device::OneLineSeries::Request request{.mode = mode,
                                                            .resolution = resolution,
                                                            .motor = motor != 0,
                                                            .lamp = lamp != 0,
                                                            .shading = shading != 0,
                                                            .channel = channel};
        // A failed line leaves the entry code QDX450_ERROR_NOT_COMPLETED.
        if (!lib.oneLineSeries().scanOneLine(lib.pageDevice(), recordIn, recordOut, request))
          return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      });
}

QDX450_API int32_t QDX450_MotorMove(int32_t forward, int32_t distance) {
  return runExport(
      {.name = "QDX450_MotorMove", .lock = true},
      [=](Library& lib) {
        return forwardCall<QDX450_MotorMoveFn>(lib, "QDX450_MotorMove", forward, distance);
      },
      [=](Library& lib) {
        // The device is opened for this one move and closed after it, whether or not the move
        // succeeded.
        return withOpenDevice(lib, [&](Scanner& scanner) {
          if (!scanner.Dev_MotorMove(forward != 0, distance, true)) return false;
          lib.setLastError(QDX450_SUCCESS);
          return true;
        });
      });
}

QDX450_API void QDX450_CreateGammaTable(uint8_t* table, int16_t brightness, int16_t contrast,
                                        uint16_t highlight, uint16_t shadow, uint16_t gamma) {
  // The frame's 0 or 1 is discarded since the export returns nothing; its out line is written
  // after the release.
  runExport(
      {.name = "QDX450_CreateGammaTable", .entryCode = QDX450_SUCCESS, .outAfterRelease = true},
      [=](Library& lib) {
        return forwardCall<QDX450_CreateGammaTableFn>(
            lib, "QDX450_CreateGammaTable", table, brightness, contrast, highlight, shadow, gamma);
      },
      [=](Library&) {
        if (table == nullptr) return false;
        // table must hold 256 bytes: the span is given that fixed extent over the raw pointer.
        orvel::imaging::CreateGammaTable(std::span<uint8_t, 256>(table, 256), brightness, contrast,
                                         highlight, shadow, gamma);
        return true;
      });
}

}  // extern "C"
