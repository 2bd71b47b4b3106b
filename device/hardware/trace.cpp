/*
 * Formats a printf-style message into a heap string that is freed on return, then sends it with
 * the library prefix to the platform trace; a formatting failure sends nothing.
 */
#include "hardware/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvel::device {

void Tracer::write(const char* format, ...) const {
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  const int n = ::vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) return;
  const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  platform::traceWrite(prefix_ + text, newline_);
}

}  // namespace orvel::device
