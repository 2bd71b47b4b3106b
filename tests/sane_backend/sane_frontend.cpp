/*
 * Loads a backend library, binds its thirteen sane_pelliton_* entry points into one table, runs
 * the backend's init once, and calls its exit when the Frontend is destroyed. devices and open add
 * or strip the "pelliton:" prefix on device names. optionIndex reads the option count from option
 * 0 and scans the descriptors for a name; setWord, setString and getWord look up the option that
 * way before calling control_option. readAll calls read until it gets a status other than GOOD.
 */
#include "sane_frontend.h"

#include <cstring>
#include <type_traits>

namespace orvel::sane::testing {

namespace {
// Prefix of both the entry symbols, e.g. "sane_pelliton_open", and the device names, e.g.
// "pelliton:virtual".
constexpr const char* kBackendName = "pelliton";
}

// Returns null with *error set when the library does not load, when an entry point is missing or
// when init fails; otherwise the backend is initialized and its exit runs when the Frontend is
// destroyed.
std::unique_ptr<Frontend> Frontend::load(const std::string& backendFile, std::string* error) {
  std::unique_ptr<Frontend> f(new Frontend());
  f->library_ = platform::DynamicLibrary::load(backendFile, error);
  if (!f->library_) return nullptr;
  bool complete = true;
  // Binds every entry even after one is missing, but reports only the first missing symbol.
  auto bind = [&](auto& slot, const char* operation) {
    const std::string symbol = std::string("sane_") + kBackendName + "_" + operation;
    // entry is asked for the slot's own function-pointer type.
    slot = f->library_->entry<std::remove_reference_t<decltype(slot)>>(symbol.c_str());
    if (slot == nullptr && complete) {
      complete = false;
      *error = "the backend has no " + symbol;
    }
  };
  BackendEntries& e = f->entries_;
  bind(e.init, "init");
  bind(e.exit, "exit");
  bind(e.get_devices, "get_devices");
  bind(e.open, "open");
  bind(e.close, "close");
  bind(e.get_option_descriptor, "get_option_descriptor");
  bind(e.control_option, "control_option");
  bind(e.get_parameters, "get_parameters");
  bind(e.start, "start");
  bind(e.read, "read");
  bind(e.cancel, "cancel");
  bind(e.set_io_mode, "set_io_mode");
  bind(e.get_select_fd, "get_select_fd");
  if (!complete) return nullptr;
  // No authorization callback is passed.
  if (const SANE_Status s = e.init(&f->version_, nullptr); s != SANE_STATUS_GOOD) {
    *error = "init failed with status " + std::to_string(s);
    // Clearing exit keeps the destructor from calling exit on a backend whose init failed.
    f->entries_.exit = nullptr;
    return nullptr;
  }
  return f;
}

Frontend::~Frontend() {
  if (entries_.exit) entries_.exit();
}

std::vector<DeviceInfo> Frontend::devices() const {
  const SANE_Device** list = nullptr;
  std::vector<DeviceInfo> out;
  // A failed call or a null list gives an empty vector; local_only is false.
  if (entries_.get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD || list == nullptr) return out;
  for (; *list != nullptr; ++list) {
    const SANE_Device& d = **list;
    out.push_back({std::string(kBackendName) + ":" + d.name, d.vendor, d.model, d.type});
  }
  return out;
}

SANE_Status Frontend::open(const std::string& name, SANE_Handle* handle) const {
  const std::string prefix = std::string(kBackendName) + ":";
  // "pelliton:virtual" becomes "virtual"; names without the prefix, "" included, go through
  // unchanged.
  const std::string own = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  return entries_.open(own.c_str(), handle);
}

SANE_Int Frontend::optionIndex(const std::string& name, SANE_Handle handle) const {
  SANE_Int count = 0;
  // The status is ignored; if the count is not written it stays 0, the loop does not run, and the
  // result is -1.
  entries_.control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = entries_.get_option_descriptor(handle, i);
    if (d && d->type != SANE_TYPE_GROUP && d->name && name == d->name) return i;
  }
  return -1;
}

SANE_Status Frontend::setWord(SANE_Handle handle, const std::string& name, SANE_Word value,
                              SANE_Int* info) const {
  const SANE_Int i = optionIndex(name, handle);
  return i < 0 ? SANE_STATUS_INVAL
               : entries_.control_option(handle, i, SANE_ACTION_SET_VALUE, &value, info);
}

SANE_Status Frontend::setString(SANE_Handle handle, const std::string& name,
                                const std::string& value) const {
  const SANE_Int i = optionIndex(name, handle);
  if (i < 0) return SANE_STATUS_INVAL;
  // The value buffer is the option's size, as frontends allocate it.
  std::vector<char> buffer(
      static_cast<std::size_t>(entries_.get_option_descriptor(handle, i)->size), '\0');
  // Copies at most size - 1 bytes into the zeroed buffer, so the value stays NUL-terminated and a
  // longer one is cut short.
  std::strncpy(buffer.data(), value.c_str(), buffer.size() - 1);
  return entries_.control_option(handle, i, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
}

SANE_Status Frontend::getWord(SANE_Handle handle, const std::string& name, SANE_Word* value) const {
  const SANE_Int i = optionIndex(name, handle);
  return i < 0 ? SANE_STATUS_INVAL
               : entries_.control_option(handle, i, SANE_ACTION_GET_VALUE, value, nullptr);
}

SANE_Status Frontend::readAll(SANE_Handle handle, std::vector<SANE_Byte>& out,
                              SANE_Int chunk) const {
  std::vector<SANE_Byte> buffer(static_cast<std::size_t>(chunk));
  for (;;) {
    SANE_Int length = -1;
    // Appends the length bytes of each GOOD read and returns the first other status, e.g. EOF; the
    // bytes of that last read are not added.
    const SANE_Status s = entries_.read(handle, buffer.data(), chunk, &length);
    if (s != SANE_STATUS_GOOD) return s;
    out.insert(out.end(), buffer.begin(), buffer.begin() + length);
  }
}

}  // namespace orvel::sane::testing
