/*
 * Gives time and thread services: a millisecond tick from the monotonic clock, a sleep, and a
 * scheduling priority for the calling thread mapped onto Linux nice values.
 */
#include "orvel/platform/clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace orvel::platform {

uint32_t tickCount() {
  using namespace std::chrono;
  // The millisecond count is cut to 32 bits, so the tick wraps after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void sleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool setCurrentThreadPriority(ThreadPriority priority) {
  // Linux threads have their own nice value; lowering it needs CAP_SYS_NICE or an rlimit.
  int nice = 0;
  switch (priority) {
    case ThreadPriority::Normal: nice = 0; break;
    case ThreadPriority::AboveNormal: nice = -2; break;
    case ThreadPriority::Highest: nice = -5; break;
    case ThreadPriority::TimeCritical: nice = -10; break;
  }
  // With PRIO_PROCESS and the gettid thread id, Linux changes only this thread's nice value.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

}  // namespace orvel::platform
