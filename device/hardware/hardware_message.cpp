/*
 * Formats printf-style messages into an exactly sized string for the platform trace sink, doing
 * nothing while trace level 1 is off.
 */
#include "hardware/hardware_message.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "orvel/platform/trace.h"

namespace orvel::device {

bool hardwareMessagesEnabled() { return platform::traceEnabled(1); }

void hardwareMessage(const char* format, ...) {
  if (!hardwareMessagesEnabled()) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring on a copy leaves args unconsumed for the real write below.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    platform::traceWrite(text, false);
  }
  va_end(args);
}

}  // namespace orvel::device
