// Loading a library by name and binding its entries by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvel::platform {

// "orv450.dll" -> "liborv450.so"; "ORV450n64.dll" -> "liborv450n64.so" (lower case, as the
// package's libraries are named). Names without ".dll" gain "lib" and ".so" as needed.
std::string libraryFileName(std::string_view dllName);

class DynamicLibrary {
 public:
  // Loads `file` with the normal search path (a name with a slash is used as a path). nullptr
  // on failure; `error` (if given) receives the loader's message.
  static std::unique_ptr<DynamicLibrary> load(const std::string& file, std::string* error = nullptr);
  // Returns an already loaded library without loading it (nullptr when not loaded).
  static std::unique_ptr<DynamicLibrary> find(const std::string& file);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  void* symbol(const char* name) const;
  template <typename F>
  F entry(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace orvel::platform
