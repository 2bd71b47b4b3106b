// A small SANE frontend that reaches the backend as the dll meta-backend does: it opens the
// backend file, binds sane_pelliton_<operation> for each operation, puts "pelliton:" in front of
// the device names the backend lists and takes it off again when a device is opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvel/platform/dynamic_library.h"
#include "pelliton/sane.h"

namespace orvel::sane::testing {

struct BackendEntries {
  decltype(&sane_init) init = nullptr;
  decltype(&sane_exit) exit = nullptr;
  decltype(&sane_get_devices) get_devices = nullptr;
  decltype(&sane_open) open = nullptr;
  decltype(&sane_close) close = nullptr;
  decltype(&sane_get_option_descriptor) get_option_descriptor = nullptr;
  decltype(&sane_control_option) control_option = nullptr;
  decltype(&sane_get_parameters) get_parameters = nullptr;
  decltype(&sane_start) start = nullptr;
  decltype(&sane_read) read = nullptr;
  decltype(&sane_cancel) cancel = nullptr;
  decltype(&sane_set_io_mode) set_io_mode = nullptr;
  decltype(&sane_get_select_fd) get_select_fd = nullptr;
};

struct DeviceInfo {
  std::string name;  // as applications see it: "pelliton:virtual"
  std::string vendor, model, type;
};

class Frontend {
 public:
  // Loads `backendFile`, binds every operation and calls init; nullptr with a reason in `error`.
  static std::unique_ptr<Frontend> load(const std::string& backendFile, std::string* error);
  ~Frontend();  // exit, then unload

  const BackendEntries& backend() const { return entries_; }
  SANE_Int version() const { return version_; }
  std::vector<DeviceInfo> devices() const;
  // Opens the device an application names ("pelliton:virtual").
  SANE_Status open(const std::string& name, SANE_Handle* handle) const;

  // Options by their well-known names.
  SANE_Int optionIndex(const std::string& name, SANE_Handle handle) const;
  SANE_Status setWord(SANE_Handle handle, const std::string& name, SANE_Word value,
                      SANE_Int* info = nullptr) const;
  SANE_Status setString(SANE_Handle handle, const std::string& name,
                        const std::string& value) const;
  SANE_Status getWord(SANE_Handle handle, const std::string& name, SANE_Word* value) const;

  // Reads the frame to its end in pieces of `chunk` bytes; the status that ended the reading.
  SANE_Status readAll(SANE_Handle handle, std::vector<SANE_Byte>& out, SANE_Int chunk = 4093) const;

 private:
  Frontend() = default;
  std::unique_ptr<platform::DynamicLibrary> library_;
  BackendEntries entries_;
  SANE_Int version_ = 0;
};

}  // namespace orvel::sane::testing
