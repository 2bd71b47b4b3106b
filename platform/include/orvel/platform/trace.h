// The trace sink. Silent unless ORV450_TRACE=n (n > 0) is set: messages of level <= n are then
// written, one line each, to the file ORV450_TRACE_FILE names, or to standard error. Never to
// standard output, which applications use for image data. Formatting costs nothing when off.
#pragma once

#include <string_view>

namespace orvel::platform {

// The configured level (0 = off); read from the environment once.
int traceLevel();
inline bool traceEnabled(int level) { return level <= traceLevel(); }
// Writes one message (a line feed is added unless `newline` is false) in one write.
void traceWrite(std::string_view text, bool newline = true);
// Formats `prefix` followed by the printf-style message and writes it.
void traceFormat(std::string_view prefix, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Re-reads the environment (for tests).
void traceReload();

}  // namespace orvel::platform

// ORV_TRACE(level, prefix, format, ...): formats only when the level is enabled.
#define ORV_TRACE(level, prefix, ...)                                       \
  do {                                                                      \
    if (::orvel::platform::traceEnabled(level)) [[unlikely]]                \
      ::orvel::platform::traceFormat((prefix), __VA_ARGS__);                \
  } while (0)
