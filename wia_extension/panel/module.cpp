/*
 * Keeps the module-wide lock counter as an atomic, and finds the module's file through dladdr on
 * one of its own functions.
 */
#include "panel/module.h"

#include <dlfcn.h>

#include <atomic>

namespace orvel::wiapanel {
namespace {
std::atomic<int32_t> gLocks{0};
}  // namespace

void lockModule() { ++gLocks; }
void unlockModule() { --gLocks; }
int32_t moduleLockCount() { return gLocks.load(); }

std::string modulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&modulePath), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

std::string& miniDriverText() {
  // The function-local static is one string shared by every caller and built on the first call.
  static std::string text;
  return text;
}

}  // namespace orvel::wiapanel
