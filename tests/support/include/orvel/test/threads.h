// The threads of this process, for tests that check no thread is left behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace orvel::test {

// Threads listed in /proc/self/task. ThreadSanitizer's runtime starts a thread of its own at the
// first thread the program creates: one thread started and joined before the first count keeps
// it out of the difference of two counts.
inline int threadCount() {
  static const bool runtimeThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadStarted;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The thread count once it is down to `expected`, or after 2 s. A joined thread can still be
// listed for a moment: the kernel wakes the joiner before it removes the ended thread's entry,
// and on a loaded machine the joiner may run first. A thread really left behind stays listed.
inline int threadCountSettledAt(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n = threadCount();
  while (n > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threadCount();
  }
  return n;
}

}  // namespace orvel::test
