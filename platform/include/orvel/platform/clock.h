// Monotonic milliseconds, sleeps and thread priorities.
#pragma once

#include <cstdint>

namespace orvel::platform {

// Milliseconds since an arbitrary start, wrapping like a 32-bit tick count.
uint32_t tickCount();
void sleepMs(uint32_t milliseconds);

enum class ThreadPriority { Normal, AboveNormal, Highest, TimeCritical };
// Best effort: raising a priority needs rights a user may lack; false then, nothing else changes.
bool setCurrentThreadPriority(ThreadPriority priority);

}  // namespace orvel::platform
