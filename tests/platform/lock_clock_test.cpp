// The system-wide lock's time limit against a wall clock that is set back while a process
// waits. The program reads the wall clock through its own clock_gettime, which adds an offset
// the test chooses: a wait whose deadline came from a wall-clock reading taken before the clock
// was set back an hour would last an hour longer. (A program of its own, so that the offset
// reaches no other test.)
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "orvel/platform/named_lock.h"

namespace {

std::atomic<time_t> gWallClockShift{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  const long rc = ::syscall(SYS_clock_gettime, clock, time);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
    time->tv_sec += gWallClockShift.load();
  return static_cast<int>(rc);
}

namespace orvel::platform {
namespace {

TEST(NamedLockClock, AWaitKeepsItsLimitWhenTheWallClockIsSetBack) {
  const std::string ns = "clock" + std::to_string(::getpid());
  ::setenv("ORVEL_IPC_NAMESPACE", ns.c_str(), 1);
  auto lock = NamedLock::open("GenK9");
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(lock->wait(0), LockWait::Acquired);

  // Every wall-clock reading is an hour ahead of the kernel's clock from now on: as if the
  // clock had been set back an hour just after it was read.
  gWallClockShift = 3600;
  auto waiter = std::async(std::launch::async, [&] { return lock->wait(300); });
  const bool ended = waiter.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  gWallClockShift = 0;
  EXPECT_TRUE(ended) << "a 300 ms wait still waiting after 5 s";
  // A waiter still waiting gets the lock now and ends.
  EXPECT_TRUE(lock->release());
  EXPECT_EQ(waiter.get(), LockWait::TimedOut);

  lock.reset();
  ::shm_unlink(("/orvel.lock.GenK9." + ns).c_str());
  ::unsetenv("ORVEL_IPC_NAMESPACE");
}

}  // namespace
}  // namespace orvel::platform
