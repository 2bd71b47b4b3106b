// The 19 exports. Each is a thin frame: the entry code, the library lock where the export takes
// it, one operation of the device layer, the code of the outcome, and the release every export
// ends with. Nothing thrown inside gets past the frame: an exception is a failure.
#include <cstdint>
#include <optional>

#include "core/export/library_instance.h"
#include "core/scanner_ability.h"
#include "orv450.h"

#ifdef ORV_HAVE_IMAGING_TONE
#include "orvel/imaging/tone.h"
#endif

namespace orvel::device {
namespace {

constexpr int kLevel = 1;

void traceIn(const Library& lib, const char* name) {
  ORV_DEVICE_TRACE(lib.trace(), kLevel, "%s in", name);
}

void traceOut(const Library& lib, const char* name) {
  ORV_DEVICE_TRACE(lib.trace(), kLevel, "%s out", name);
}

template <typename Body>
bool guarded(Library& lib, Body& body) noexcept {
  try {
    return body(lib);
  } catch (...) {
    return false;
  }
}

// What a successful lock export leaves behind.
enum class Keep {
  Nothing,    // the device is free again when the call returns
  ScanJob,    // QDX450_StartScan: the busy mark stays with this process's scan job
};

// A lock export: entry code 102, which stays when the lock is not obtained.
template <typename Body>
int32_t lockExport(const char* name, Body&& body, Keep keep = Keep::Nothing) noexcept {
  Library* lib = library();
  if (lib == nullptr) return 0;
  traceIn(*lib, name);
  lib->setLastError(QDX450_ERROR_NOT_COMPLETED);
  bool holdsBusy = lib->lock().enter();
  const bool ok = holdsBusy && guarded(*lib, body);
  if (ok && keep == Keep::ScanJob) {
    lib->lock().beginJob();
    holdsBusy = false;
  }
  traceOut(*lib, name);
  lib->lock().leave(holdsBusy);
  return ok ? 1 : 0;
}

// Every other export. Job exports check for the scan job in their body.
template <typename Body>
int32_t plainExport(const char* name, std::optional<uint16_t> entryCode, Body&& body) noexcept {
  Library* lib = library();
  if (lib == nullptr) return 0;
  traceIn(*lib, name);
  if (entryCode) lib->setLastError(*entryCode);
  const bool ok = guarded(*lib, body);
  traceOut(*lib, name);
  lib->lock().release();
  return ok ? 1 : 0;
}

// Device work that is not part of this build yet: the export keeps the code it has set.
bool notAvailable(Library&) { return false; }

}  // namespace
}  // namespace orvel::device

using orvel::device::Keep;
using orvel::device::Library;
using orvel::device::library;
using orvel::device::lockExport;
using orvel::device::notAvailable;
using orvel::device::plainExport;

extern "C" {

QDX450_API int32_t QDX450_InitializeDriver(void) {
  return lockExport("QDX450_InitializeDriver", [](Library& lib) {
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
  return lockExport("QDX450_TerminateDriver", [](Library& lib) {
    lib.closeDevice();
    lib.setLastError(QDX450_SUCCESS);
    return true;
  });
}

QDX450_API int32_t QDX450_DoCalibration(void) {
  return lockExport("QDX450_DoCalibration", [](Library& lib) {
    lib.setLastError(QDX450_ERROR_CALIBRATION_FAILED);
    return notAvailable(lib);
  });
}

QDX450_API int32_t QDX450_GetScannerAbility(ScannerAbility* ability) {
  return plainExport("QDX450_GetScannerAbility", QDX450_SUCCESS, [ability](Library&) {
    if (ability == nullptr) return false;
    orvel::device::fillScannerAbility(*ability);
    return true;
  });
}

QDX450_API int32_t QDX450_SetScanParameter(const ScanParameter* parameter) {
  return plainExport("QDX450_SetScanParameter", QDX450_ERROR_NOT_COMPLETED,
                     [parameter](Library& lib) {
                       lib.setLastError(QDX450_ERROR_BAD_PARAMETER);
                       if (!lib.lock().inJob() || parameter == nullptr) return false;
                       return notAvailable(lib);
                     });
}

QDX450_API int32_t QDX450_StartScan(void) {
  return lockExport(
      "QDX450_StartScan",
      [](Library& lib) {
        if (!lib.scanner().Dev_OpenDevice()) return false;
        lib.setLastError(QDX450_SUCCESS);
        return true;
      },
      Keep::ScanJob);
}

QDX450_API int32_t QDX450_StopScan(void) {
  Library* lib = library();
  if (lib == nullptr) return 0;
  orvel::device::traceIn(*lib, "QDX450_StopScan");
  lib->setLastError(QDX450_ERROR_NOT_COMPLETED);
  auto body = [](Library& l) {
    if (!l.lock().inJob()) return false;
    l.closeDevice();
    l.lock().setScanning(false);
    l.setLastError(QDX450_SUCCESS);
    return true;
  };
  const bool ok = orvel::device::guarded(*lib, body);
  orvel::device::traceOut(*lib, "QDX450_StopScan");
  lib->lock().endJob();
  return ok ? 1 : 0;
}

QDX450_API int32_t QDX450_StartScanPage(void) {
  return plainExport("QDX450_StartScanPage", QDX450_ERROR_NOT_COMPLETED, [](Library& lib) {
    if (!lib.lock().inJob()) return false;
    lib.setLastError(QDX450_ERROR_DEVICE);
    return notAvailable(lib);
  });
}

QDX450_API int32_t QDX450_StopScanPage(void) {
  return plainExport("QDX450_StopScanPage", QDX450_ERROR_NOT_COMPLETED, [](Library& lib) {
    if (!lib.lock().inJob()) return false;
    lib.setLastError(QDX450_ERROR_DEVICE);
    return notAvailable(lib);
  });
}

QDX450_API int32_t QDX450_ReadData(uint8_t* buffer, uint32_t requested, uint32_t* received) {
  (void)buffer;
  (void)requested;
  return plainExport("QDX450_ReadData", QDX450_ERROR_NOT_COMPLETED, [received](Library& lib) {
    if (!lib.lock().inJob()) return false;
    lib.setLastError(QDX450_ERROR_DEVICE);
    if (received == nullptr) return false;
    return notAvailable(lib);
  });
}

QDX450_API int32_t QDX450_GetLastErrorCode(uint16_t* code) {
  return plainExport("QDX450_GetLastErrorCode", std::nullopt, [code](Library& lib) {
    if (code == nullptr) return false;
    *code = lib.lastError();
    ORV_DEVICE_TRACE(lib.trace(), 1, "GetLastErrorCode:: %d", *code);
    return true;
  });
}

QDX450_API int32_t QDX450_IsNeedCalibration(int32_t* needed) {
  (void)needed;
  Library* lib = library();
  if (lib == nullptr) return 0;
  orvel::device::traceIn(*lib, "QDX450_IsNeedCalibration");
  orvel::device::traceOut(*lib, "QDX450_IsNeedCalibration");
  // The result is that of the release; callers ignore it.
  return lib->lock().release() ? 1 : 0;
}

QDX450_API int32_t QDX450_HasDevice(void) {
  return lockExport("QDX450_HasDevice", [](Library& lib) {
    orvel::device::Transport& transport = lib.scanner().transport();
    const bool found = transport.ProbeDevice();
    transport.CloseDevice();
    lib.setLastError(found ? QDX450_SUCCESS : QDX450_ERROR_DEVICE);
    return found;
  });
}

QDX450_API int32_t QDX450_ButtonState(int32_t* pressed) {
  return lockExport("QDX450_ButtonState", [pressed](Library& lib) {
    if (pressed == nullptr) return false;
    return notAvailable(lib);
  });
}

QDX450_API int32_t QDX450_IsPaperIn(uint8_t* paperIn, float seconds) {
  (void)seconds;  // not used by this library
  if (paperIn != nullptr) *paperIn = 0;
  return lockExport("QDX450_IsPaperIn", [paperIn](Library& lib) {
    if (paperIn == nullptr) return false;
    return notAvailable(lib);
  });
}

QDX450_API int32_t QDX450_ScanBMPImage(const char* path, const ScanParameter* parameter) {
  Library* lib = library();
  if (lib == nullptr) return 0;
  orvel::device::traceIn(*lib, "QDX450_ScanBMPImage");
  lib->setLastError(QDX450_ERROR_NOT_COMPLETED);
  const bool holdsBusy = lib->lock().enter();
  auto body = [path, parameter](Library& l) {
    l.setLastError(QDX450_ERROR_DEVICE);
    if (path == nullptr || parameter == nullptr) return false;
    return notAvailable(l);
  };
  const bool ok = holdsBusy && orvel::device::guarded(*lib, body);
  ORV_DEVICE_TRACE(lib->trace(), 1, "QDX450_ScanBMPImage out, rc = %d", ok ? 1 : 0);
  lib->lock().leave(holdsBusy);
  return ok ? 1 : 0;
}

QDX450_API int32_t QDX450_ScanOneLine(const uint8_t* recordIn, uint8_t* recordOut, int32_t mode,
                                      uint16_t resolution, int32_t motor, int32_t lamp,
                                      int32_t shading, int32_t channel) {
  (void)recordIn;
  (void)recordOut;
  (void)mode;
  (void)resolution;
  (void)motor;
  (void)lamp;
  (void)shading;
  (void)channel;
  return lockExport("QDX450_ScanOneLine", notAvailable);
}

QDX450_API int32_t QDX450_MotorMove(int32_t forward, int32_t distance) {
  (void)forward;
  (void)distance;
  return lockExport("QDX450_MotorMove", notAvailable);
}

QDX450_API void QDX450_CreateGammaTable(uint8_t* table, int16_t brightness, int16_t contrast,
                                        uint16_t highlight, uint16_t shadow, uint16_t gamma) {
  Library* lib = library();
  if (lib == nullptr) return;
  orvel::device::traceIn(*lib, "QDX450_CreateGammaTable");
  lib->setLastError(QDX450_SUCCESS);
#ifdef ORV_HAVE_IMAGING_TONE
  if (table != nullptr) {
    try {
      orvel::imaging::CreateGammaTable(std::span<uint8_t, 256>(table, 256), brightness, contrast,
                                       highlight, shadow, gamma);
    } catch (...) {
    }
  }
#else
  (void)table;
  (void)brightness;
  (void)contrast;
  (void)highlight;
  (void)shadow;
  (void)gamma;
#endif
  lib->lock().release();
  orvel::device::traceOut(*lib, "QDX450_CreateGammaTable");
}

}  // extern "C"
