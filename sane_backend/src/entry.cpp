// The backend's entry points, under the names the dll meta-backend looks up for a backend named
// "pelliton" (sane_pelliton_*) and under the plain names for frontends that link it directly.
// Nothing thrown inside crosses them.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "orvel/platform/folders.h"
#include "orvel/platform/ini.h"
#include "scanner.h"

// Exported C names with default visibility, so they stay visible whatever the build's default
// symbol visibility is.
#define PELLITON_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvel::sane {
namespace {

// Goes into the build field of the version code: sane_init reports major 1, minor 0, build 505.
constexpr SANE_Int kBuild = 505;
// Stripped from names given to sane_open, so both "pelliton:virtual" and "virtual" are accepted.
constexpr const char* kBackendPrefix = "pelliton:";
constexpr const char* kVirtualName = "virtual";

// All backend state, created by the first successful sane_init and destroyed by sane_exit.
// device.name points into deviceName and deviceList[0] at device, so the list handed to the
// frontend stays valid until the next sane_get_devices or sane_exit; deviceList[1] stays null as
// the list's end.
struct Backend {
  std::unique_ptr<DeviceLibrary> library;
  std::vector<std::unique_ptr<Scanner>> scanners;
  std::string deviceName;
  SANE_Device device{};
  const SANE_Device* deviceList[2] = {nullptr, nullptr};
};

// Null before sane_init and after sane_exit; scannerOf then matches no handle.
Backend* backend = nullptr;

// An empty string when the file cannot be read.
std::string readFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The name of the scanner the device library reaches: "virtual" for the virtual scanner, else
// "<bus>:<address>" of the first USB device of the configured vendor. The dll meta-backend puts
// "pelliton:" in front, so applications show "pelliton:virtual" or "pelliton:001:004".
std::string scannerName() {
  // Only the variable's presence matters, not its value.
  if (std::getenv("ORV450_VIRTUAL_SCANNER") != nullptr) return kVirtualName;
  const std::string vendor =
      platform::profileGetString("usb", "vendor", "", platform::systemFolder() / "ORV450dr.ini");
  // The configured vendor is read as hex; an empty or missing entry gives 0, which no device
  // matches, so the name falls back to "usb".
  const long wanted = std::strtol(vendor.c_str(), nullptr, 16);
  std::error_code ec;
  // If the folder cannot be listed, ec takes the error and the loop runs zero times.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    const std::string id = readFirstLine(entry.path() / "idVendor");
    if (id.empty() || wanted == 0 || std::strtol(id.c_str(), nullptr, 16) != wanted) continue;
    const int bus = std::atoi(readFirstLine(entry.path() / "busnum").c_str());
    const int address = std::atoi(readFirstLine(entry.path() / "devnum").c_str());
    char name[16];
    // Example: bus 2, address 17 gives "002:017".
    std::snprintf(name, sizeof name, "%03d:%03d", bus, address);
    return name;
  }
  // No matching device, or no vendor configured.
  return "usb";
}

// Accepts only handles of scanners still in the open list, so a closed or foreign handle gives
// null instead of a dangling pointer.
Scanner* scannerOf(SANE_Handle handle) {
  if (backend == nullptr || handle == nullptr) return nullptr;
  for (const auto& s : backend->scanners)
    if (s.get() == handle) return s.get();
  return nullptr;
}

// Turns any exception from f into a status so none leaves an entry point: out of memory gives
// NO_MEM, anything else IO_ERROR.
template <typename F>
SANE_Status guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return SANE_STATUS_NO_MEM;
  } catch (...) {
    return SANE_STATUS_IO_ERROR;
  }
}

}  // namespace
}  // namespace orvel::sane

using namespace orvel::sane;

PELLITON_EXPORT SANE_Status sane_pelliton_init(SANE_Int* version_code, SANE_Auth_Callback) {
  return guarded([&] {
    // The version code is filled in even when the backend already exists.
    if (version_code)
      *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    // A second init keeps the existing backend and its open scanners.
    if (backend != nullptr) return SANE_STATUS_GOOD;
    auto library = loadDeviceLibrary();
    // Without the device library no backend is made, so a later init tries again.
    if (!library) return SANE_STATUS_IO_ERROR;
    backend = new Backend{};
    backend->library = std::move(library);
    return SANE_STATUS_GOOD;
  });
}

PELLITON_EXPORT void sane_pelliton_exit(void) {
  delete backend;  // closes the scanners still open, then unloads the device library
  // Every handle is invalid from here on; a later init starts afresh.
  backend = nullptr;
}

PELLITON_EXPORT SANE_Status sane_pelliton_get_devices(const SANE_Device*** device_list, SANE_Bool) {
  return guarded([&] {
    if (backend == nullptr || device_list == nullptr) return SANE_STATUS_INVAL;
    const DeviceExports& d = backend->library->exports();
    // Cleared on every call, so the list is empty when no scanner answers.
    backend->deviceList[0] = nullptr;
    // A scanner another program is using is there all the same; opening it says it is busy.
    if (d.HasDevice() || d.lastError() == QDX450_ERROR_NOT_COMPLETED) {
      // Looked up afresh on each call; replacing deviceName invalidates the name pointer of the
      // list handed out before.
      backend->deviceName = scannerName();
      backend->device = {backend->deviceName.c_str(), "Pelliton", "Pelliton 450",
                         "sheetfed scanner"};
      backend->deviceList[0] = &backend->device;
    }
    *device_list = backend->deviceList;
    return SANE_STATUS_GOOD;
  });
}

PELLITON_EXPORT SANE_Status sane_pelliton_open(SANE_String_Const devicename, SANE_Handle* handle) {
  return guarded([&] {
    if (backend == nullptr || handle == nullptr) return SANE_STATUS_INVAL;
    // A null or empty name means whichever scanner the library reaches.
    std::string name = devicename ? devicename : "";
    if (name.starts_with(kBackendPrefix)) name.erase(0, std::strlen(kBackendPrefix));
    // The name is compared with the one found now, so a name taken before the scanner moved to
    // another USB address is refused.
    if (!name.empty() && name != scannerName()) return SANE_STATUS_INVAL;
    SANE_Status status = SANE_STATUS_GOOD;
    // On failure Scanner::open leaves its reason in status, which is returned as it is.
    auto scanner = Scanner::open(backend->library->exports(), &status);
    if (!scanner) return status;
    *handle = scanner.get();
    backend->scanners.push_back(std::move(scanner));
    return SANE_STATUS_GOOD;
  });
}

PELLITON_EXPORT void sane_pelliton_close(SANE_Handle handle) {
  // Unknown or already closed handles are ignored.
  if (scannerOf(handle) == nullptr) return;
  // Erasing the unique_ptr destroys the Scanner.
  std::erase_if(backend->scanners, [handle](const auto& s) { return s.get() == handle; });
}

PELLITON_EXPORT const SANE_Option_Descriptor* sane_pelliton_get_option_descriptor(
    SANE_Handle handle, SANE_Int option) {
  Scanner* s = scannerOf(handle);
  // Null for an unknown handle.
  return s ? s->descriptor(option) : nullptr;
}

PELLITON_EXPORT SANE_Status sane_pelliton_control_option(SANE_Handle handle, SANE_Int option,
                                                         SANE_Action action, void* value,
                                                         SANE_Int* info) {
  return guarded([&] {
    Scanner* s = scannerOf(handle);
    return s ? s->control(option, action, value, info) : SANE_STATUS_INVAL;
  });
}

PELLITON_EXPORT SANE_Status sane_pelliton_get_parameters(SANE_Handle handle,
                                                         SANE_Parameters* params) {
  Scanner* s = scannerOf(handle);
  return s ? s->parameters(params) : SANE_STATUS_INVAL;
}

PELLITON_EXPORT SANE_Status sane_pelliton_start(SANE_Handle handle) {
  return guarded([&] {
    Scanner* s = scannerOf(handle);
    return s ? s->start() : SANE_STATUS_INVAL;
  });
}

PELLITON_EXPORT SANE_Status sane_pelliton_read(SANE_Handle handle, SANE_Byte* data,
                                               SANE_Int max_length, SANE_Int* length) {
  return guarded([&] {
    Scanner* s = scannerOf(handle);
    // A zero max_length passes through as an empty span.
    if (s == nullptr || data == nullptr || max_length < 0) {
      if (length) *length = 0;
      return SANE_STATUS_INVAL;
    }
    return s->read(std::span(data, static_cast<std::size_t>(max_length)), length);
  });
}

// Called from signal handlers: the handle is not looked up (that reads the open list), it only
// sets the scanner's flag.
PELLITON_EXPORT void sane_pelliton_cancel(SANE_Handle handle) {
  if (handle != nullptr) static_cast<Scanner*>(handle)->cancel();
}

PELLITON_EXPORT SANE_Status sane_pelliton_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
  Scanner* s = scannerOf(handle);
  return s ? s->setIoMode(non_blocking) : SANE_STATUS_INVAL;
}

PELLITON_EXPORT SANE_Status sane_pelliton_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
  // Argument errors are reported before the unsupported answer.
  if (scannerOf(handle) == nullptr || fd == nullptr) return SANE_STATUS_INVAL;
  return SANE_STATUS_UNSUPPORTED;  // reads block; there is no descriptor to wait on
}

PELLITON_EXPORT SANE_String_Const sane_pelliton_strstatus(SANE_Status status) {
  // Any value outside the enumeration, such as 99, falls through to the last return.
  switch (status) {
    case SANE_STATUS_GOOD:
      return "Success";
    case SANE_STATUS_UNSUPPORTED:
      return "Operation not supported";
    case SANE_STATUS_CANCELLED:
      return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY:
      return "Device busy";
    case SANE_STATUS_INVAL:
      return "Invalid argument";
    case SANE_STATUS_EOF:
      return "End of file reached";
    case SANE_STATUS_JAMMED:
      return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS:
      return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN:
      return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR:
      return "Error during device I/O";
    case SANE_STATUS_NO_MEM:
      return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED:
      return "Access to resource has been denied";
  }
  return "Unknown SANE status code";
}

// The plain names are the same functions.
#define PELLITON_ALIAS(ret, name, args) \
  PELLITON_EXPORT ret sane_##name args __attribute__((alias("sane_pelliton_" #name)));
// Each plain name is an alias of its sane_pelliton_ function, one for each of the fourteen entry
// points, so both names share one address.
PELLITON_ALIAS(SANE_Status, init, (SANE_Int*, SANE_Auth_Callback))
PELLITON_ALIAS(void, exit, (void))
PELLITON_ALIAS(SANE_Status, get_devices, (const SANE_Device***, SANE_Bool))
PELLITON_ALIAS(SANE_Status, open, (SANE_String_Const, SANE_Handle*))
PELLITON_ALIAS(void, close, (SANE_Handle))
PELLITON_ALIAS(const SANE_Option_Descriptor*, get_option_descriptor, (SANE_Handle, SANE_Int))
PELLITON_ALIAS(SANE_Status, control_option, (SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*))
PELLITON_ALIAS(SANE_Status, get_parameters, (SANE_Handle, SANE_Parameters*))
PELLITON_ALIAS(SANE_Status, start, (SANE_Handle))
PELLITON_ALIAS(SANE_Status, read, (SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*))
PELLITON_ALIAS(void, cancel, (SANE_Handle))
PELLITON_ALIAS(SANE_Status, set_io_mode, (SANE_Handle, SANE_Bool))
PELLITON_ALIAS(SANE_Status, get_select_fd, (SANE_Handle, SANE_Int*))
PELLITON_ALIAS(SANE_String_Const, strstatus, (SANE_Status))
