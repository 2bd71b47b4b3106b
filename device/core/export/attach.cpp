// Process attach and detach are the shared library's constructor and destructor functions.
#include <utility>

#include "core/export/library_instance.h"

namespace orvel::device {
namespace {

Library* gLibrary = nullptr;

__attribute__((constructor)) void processAttach() {
  // A library that cannot be made leaves every export failing; loading itself never fails.
  try {
    gLibrary = new Library(kThisLibrary);
  } catch (...) {
    gLibrary = nullptr;
  }
}

__attribute__((destructor)) void processDetach() { delete std::exchange(gLibrary, nullptr); }

}  // namespace

Library* library() { return gLibrary; }

}  // namespace orvel::device
