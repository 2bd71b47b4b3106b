#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvel/platform/clock.h"
#include "orvel/platform/named_lock.h"
#include "orvel/platform/shared_memory.h"
#include "test_support.h"

namespace orvel::platform {
namespace {

// Each test gets its own names so parallel runs and earlier crashes cannot interfere.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "t" + std::to_string(::getpid()) + "." +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::setenv("ORVEL_IPC_NAMESPACE", ns_.c_str(), 1);
  }
  void TearDown() override {
    ::shm_unlink(("/orvel.lock.GenK9." + ns_).c_str());
    ::shm_unlink(SharedMemory::objectName("libtest.so").c_str());
    ::unsetenv("ORVEL_IPC_NAMESPACE");
  }
  std::string ns_;
};

// A pipe a child uses to say it has reached a point.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() { EXPECT_EQ(::pipe(fds), 0); }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void raise() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void await() {
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
  }
};

TEST_F(IpcTest, WaiterInAnotherProcessTimesOutAtItsLimit) {
  auto lock = NamedLock::open("GenK9");
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(lock->wait(0), LockWait::Acquired);
  pid_t child = test::spawn([] {
    auto other = NamedLock::open("GenK9");
    if (!other) return 10;
    auto start = std::chrono::steady_clock::now();
    LockWait r = other->wait(300);
    auto waited = std::chrono::steady_clock::now() - start;
    if (r != LockWait::TimedOut) return 11;
    if (waited < std::chrono::milliseconds(290)) return 12;
    // Releasing a lock it does not own is refused and harmless.
    if (other->release()) return 13;
    return 0;
  });
  EXPECT_EQ(test::waitExit(child), 0);
  EXPECT_TRUE(lock->release());
}

TEST_F(IpcTest, HolderKilledMakesNextWaiterAbandonedOnce) {
  Signal held;
  pid_t child = test::spawn([&held] {
    auto lock = NamedLock::open("GenK9");
    if (!lock || lock->wait(1000) != LockWait::Acquired) return 1;
    held.raise();
    ::pause();
    return 0;
  });
  held.await();
  ::kill(child, SIGKILL);
  EXPECT_EQ(test::waitExit(child), -1);

  auto lock = NamedLock::open("GenK9");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->wait(1000), LockWait::Abandoned);
  EXPECT_TRUE(lock->release());
  EXPECT_EQ(lock->wait(1000), LockWait::Acquired);
  EXPECT_TRUE(lock->release());
}

// A process killed between creating the lock's shared memory and finishing it must not leave
// every later opener without a lock (and every lock export failing until someone deletes the
// object by hand).
TEST_F(IpcTest, AnObjectLeftHalfMadeByAKilledProcessIsFinishedByTheNextOpener) {
  const std::string object = "/orvel.lock.GenK9." + ns_;
  struct Case {
    const char* what;
    off_t size;       // how far the killed maker got
    bool lockedFile;  // it held the object's file lock as makers do
  };
  for (const Case c : {Case{"created, not sized", 0, false}, Case{"sized, not ready", 64, false},
                       Case{"sized while making it", 64, true}}) {
    SCOPED_TRACE(c.what);
    pid_t child = test::spawn([&] {
      const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0) return 1;
      if (c.lockedFile && ::flock(fd, LOCK_EX) != 0) return 2;
      if (c.size > 0 && ::ftruncate(fd, c.size) != 0) return 3;
      ::raise(SIGKILL);
      return 4;
    });
    ASSERT_EQ(test::waitExit(child), -1) << "killed";

    auto lock = NamedLock::open("GenK9");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->wait(1000), LockWait::Acquired);
    // Another process sees the same, now working, lock.
    pid_t other = test::spawn([] {
      auto again = NamedLock::open("GenK9");
      return again && again->wait(50) == LockWait::TimedOut ? 0 : 1;
    });
    EXPECT_EQ(test::waitExit(other), 0);
    EXPECT_TRUE(lock->release());
    lock.reset();
    ::shm_unlink(object.c_str());
  }
}

TEST_F(IpcTest, ThreadsOfOneProcessExcludeEachOther) {
  auto lock = NamedLock::open("GenK9");
  ASSERT_NE(lock, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      if (lock->wait(5000) != LockWait::Acquired) continue;
      ++acquired;
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      inside.fetch_sub(1);
      lock->release();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(acquired.load(), 400);
  EXPECT_EQ(overlaps.load(), 0);

  // Ownership is per thread: another thread cannot take or release a held lock.
  ASSERT_EQ(lock->wait(0), LockWait::Acquired);
  std::thread t([&] {
    EXPECT_EQ(lock->wait(50), LockWait::TimedOut);
    EXPECT_FALSE(lock->release());
  });
  t.join();
  // The owner may take it again (it counts), as a Windows mutex allows.
  EXPECT_EQ(lock->wait(0), LockWait::Acquired);
  EXPECT_TRUE(lock->release());
  EXPECT_TRUE(lock->release());
  EXPECT_FALSE(lock->release());
}

struct SharedMarks {
  int32_t attachCount;
  int32_t busyMark;
  ProcessTag owner;
};

TEST_F(IpcTest, SharedDataIsSeenByAnotherProcess) {
  auto mem = SharedMemory::open("libtest.so", sizeof(SharedMarks));
  ASSERT_NE(mem, nullptr);
  auto* marks = static_cast<SharedMarks*>(mem->data());
  EXPECT_EQ(marks->attachCount, 0);
  EXPECT_EQ(marks->busyMark, 0);
  pid_t child = test::spawn([] {
    auto m = SharedMemory::open("libtest.so", sizeof(SharedMarks));
    if (!m) return 1;
    auto* s = static_cast<SharedMarks*>(m->data());
    s->attachCount = 7;
    s->busyMark = 1;
    s->owner = currentProcess();
    return 0;
  });
  ASSERT_EQ(test::waitExit(child), 0);
  EXPECT_EQ(marks->attachCount, 7);
  EXPECT_EQ(marks->busyMark, 1);
  // The child that set the busy mark is gone: its mark no longer counts.
  EXPECT_EQ(marks->owner.pid, child);
  EXPECT_FALSE(isAlive(marks->owner));
  EXPECT_TRUE(isAlive(currentProcess()));
}

TEST_F(IpcTest, ProcessTagsTellLiveDeadAndReusedProcesses) {
  Signal ready;
  pid_t child = test::spawn([&ready] {
    ready.raise();
    ::pause();
    return 0;
  });
  ready.await();
  ProcessTag tag{child, 0};
  // Start time read the way currentProcess() does, through a fresh tag of the child.
  EXPECT_TRUE(isAlive(tag));
  ProcessTag reused = tag;
  reused.startTime = 1;  // same id, another start: a different process
  EXPECT_FALSE(isAlive(reused));
  ::kill(child, SIGKILL);
  // Killed but not yet reaped: already dead for the busy mark.
  for (int i = 0; i < 100 && isAlive(tag); ++i) sleepMs(5);
  EXPECT_FALSE(isAlive(tag));
  test::waitExit(child);
  EXPECT_FALSE(isAlive(ProcessTag{}));
}

}  // namespace
}  // namespace orvel::platform
