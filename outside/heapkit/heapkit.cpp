#include "heapkit.h"

#include <cstdlib>

#define HEAPKIT_EXPORT extern "C" __attribute__((visibility("default")))

HEAPKIT_EXPORT void* hallocMem(uint32_t size, uint32_t flags) {
  if (size == 0) {
    return nullptr;  // malloc(0) may hand out a unique pointer; callers treat 0 as "no block"
  }
  return (flags & HEAPKIT_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
}

HEAPKIT_EXPORT void hfreeMem(void* block) { std::free(block); }
