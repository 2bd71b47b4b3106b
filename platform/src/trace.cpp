#include "orvel/platform/trace.h"
#include "orvel/platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace orvel::platform {
namespace {

struct Sink {
  std::mutex lock;
  std::atomic<int> level{-1};  // -1: not read yet
  UniqueFd fd;                 // the trace file, or none for standard error
};

// Never destroyed: the library's detach traces run after the process's static objects are gone.
// It lives in the library's own static storage, not on the heap, so unloading the library leaves
// no allocation behind (its trace file stays open, as a process's standard error does).
Sink& sink() {
  alignas(Sink) static unsigned char storage[sizeof(Sink)];
  static Sink* const s = new (storage) Sink;
  return *s;
}

int loadLevel(Sink& s) {
  std::lock_guard<std::mutex> guard(s.lock);
  int level = 0;
  if (const char* v = std::getenv("ORV450_TRACE"); v != nullptr) level = std::atoi(v);
  if (level < 0) level = 0;
  s.fd.reset();
  if (level > 0) {
    if (const char* f = std::getenv("ORV450_TRACE_FILE"); f != nullptr && *f != '\0')
      s.fd.reset(::open(f, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  s.level.store(level, std::memory_order_release);
  return level;
}

}  // namespace

int traceLevel() {
  Sink& s = sink();
  int level = s.level.load(std::memory_order_acquire);
  return level >= 0 ? level : loadLevel(s);
}

void traceReload() { loadLevel(sink()); }

void traceWrite(std::string_view text, bool newline) {
  std::string line(text);
  if (newline) line.push_back('\n');
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  int fd = s.fd ? s.fd.get() : STDERR_FILENO;
  // One write per message, so lines of several threads and processes do not interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void traceFormat(std::string_view prefix, const char* format, ...) {
  char stackBuf[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, args);
  va_end(args);
  std::string message(prefix);
  if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuf) {
    message.append(stackBuf, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    big.resize(static_cast<size_t>(n));
    message += big;
  }
  va_end(copy);
  traceWrite(message);
}

}  // namespace orvel::platform
