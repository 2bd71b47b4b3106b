/*
 * Maps library names to Linux shared-object file names and wraps dlopen handles: load opens a
 * library, find only takes a handle to one already loaded, and each wrapper closes its handle when
 * destroyed.
 */
#include "orvel/platform/dynamic_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>

namespace orvel::platform {

// Lowercased, one .dll or .so suffix dropped, "lib" prefixed unless present, ".so" appended:
// "Scanner.DLL" becomes "libscanner.so", and "libfoo.so" stays "libfoo.so".
std::string libraryFileName(std::string_view dllName) {
  std::string name(dllName);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
  if (name.rfind("lib", 0) != 0) name = "lib" + name;
  return name + ".so";
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::load(const std::string& file, std::string* error) {
  // RTLD_NOW resolves every symbol at open, so a missing one fails here rather than at first use;
  // RTLD_LOCAL keeps this library's symbols from resolving later loads.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    if (error != nullptr) {
      const char* e = ::dlerror();
      *error = e != nullptr ? e : "unknown error";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::find(const std::string& file) {
  // RTLD_NOLOAD gives null unless the library is already loaded; a hit still raises its reference
  // count, which the destructor's dlclose balances.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h));
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

void* DynamicLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace orvel::platform
