// The device library loaded by name, as the data source loads it, and its exports bound by name.
// The library is unloaded when the object goes.
#pragma once

#include <dlfcn.h>

#include <string>

namespace orvel::test {

class DeviceLibrary {
 public:
  DeviceLibrary() = default;
  ~DeviceLibrary() { close(); }
  DeviceLibrary(const DeviceLibrary&) = delete;
  DeviceLibrary& operator=(const DeviceLibrary&) = delete;

  // Loads `file` (a name the loader looks up, or a path); false with error() set when it cannot.
  // The variables of the test environment must be set before: the library reads them once.
  bool open(const char* file = "liborv450.so") {
    close();
    handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = why != nullptr ? why : file;
    }
    return handle_ != nullptr;
  }
  void close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
  }
  bool loaded() const { return handle_ != nullptr; }
  // For dlsym of exports a caller binds itself.
  void* handle() const { return handle_; }
  const std::string& error() const { return error_; }

  // The export `name` as a function pointer of type F; null when it is missing.
  template <typename F>
  F bind(const char* name) const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(handle_, name));
  }
  template <typename F>
  void bind(F& fn, const char* name) const {
    fn = bind<F>(name);
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace orvel::test
