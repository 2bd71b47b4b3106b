// The device library's trace: every message goes out as the library's file name, "_" and the
// text, at a level (1 for most messages, 3 for page and scan-thread milestones). Silent, and
// formatting nothing, unless the platform trace level is raised.
#pragma once

#include <string>

#include "orvel/platform/trace.h"

namespace orvel::device {

class Tracer {
 public:
  // `libraryFile` is the library's file name without its folder, e.g. "liborv450.so".
  // `newline` false sends each message without a line feed, as the older-generation build does.
  Tracer(const std::string& libraryFile, bool newline)
      : prefix_(libraryFile + "_"), newline_(newline) {}

  void write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  bool newline_;
};

}  // namespace orvel::device

// ORV_DEVICE_TRACE(tracer, level, format, ...): formats only when the level is enabled.
#define ORV_DEVICE_TRACE(tracer, level, ...)                  \
  do {                                                        \
    if (::orvel::platform::traceEnabled(level)) [[unlikely]]  \
      (tracer).write(__VA_ARGS__);                            \
  } while (0)
