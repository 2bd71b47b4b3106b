#include "orvel/platform/named_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "ipc_name.h"
#include "orvel/platform/unique_fd.h"

#if defined(__SANITIZE_THREAD__)
#define ORV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_THREAD_SANITIZER 1
#endif
#endif
#ifndef ORV_THREAD_SANITIZER
#define ORV_THREAD_SANITIZER 0
#endif
#if ORV_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace orvel::platform {

// The object's layout in shared memory. `ready` holds kReady once the mutex has been
// initialised; until then nobody uses the mutex.
struct NamedLock::Shared {
  std::atomic<uint32_t> ready;
  pthread_mutex_t mutex;
};

namespace {

int currentThreadId() { return static_cast<int>(::gettid()); }

constexpr uint32_t kReady = 0x4B39;  // any value a zero-filled object cannot have
// How long an opener waits for another process that is making the object right now.
constexpr std::chrono::milliseconds kMakerWait{2000};
constexpr std::chrono::milliseconds kMakerPoll{1};

bool initialise(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Makers of the object take turns through its file lock, which the kernel drops when its holder
// dies: an object that a killed process left half-made is finished by the next opener instead
// of being waited for by every later one.
bool lockForMaking(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kMakerWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kMakerPoll);
  }
}

// Sizes, maps and, when nobody has yet, initialises the object; fd holds its file lock.
NamedLock::Shared* make(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  if (static_cast<size_t>(st.st_size) < sizeof(NamedLock::Shared) &&
      ::ftruncate(fd, sizeof(NamedLock::Shared)) != 0)
    return nullptr;
  void* p = ::mmap(nullptr, sizeof(NamedLock::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* shared = static_cast<NamedLock::Shared*>(p);
  if (shared->ready.load(std::memory_order_acquire) != kReady) {
    if (!initialise(&shared->mutex)) {
      ::munmap(p, sizeof(NamedLock::Shared));
      return nullptr;
    }
    shared->ready.store(kReady, std::memory_order_release);
  }
  return shared;
}

// The wait runs on the monotonic clock: a wall clock set back would otherwise stretch it by as
// much. The thread sanitizer does not know pthread_mutex_clocklock; it is told what the call
// did, as its own interceptor of pthread_mutex_timedlock would.
int lockUntil(pthread_mutex_t* mutex, const timespec& deadline) {
#if ORV_THREAD_SANITIZER
  constexpr unsigned kFlags = __tsan_mutex_write_reentrant | __tsan_mutex_try_lock;
  __tsan_mutex_pre_lock(mutex, kFlags);
  const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
  const bool owned = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex, owned ? kFlags : kFlags | __tsan_mutex_try_lock_failed, 0);
  return rc;
#else
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

}  // namespace

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name) {
  const std::string object = detail::ipcName("lock.", name);
  UniqueFd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  // Usable by every account whatever the umask; its maker opens it up before anything else.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666)
    ::fchmod(fd.get(), 0666);
  Shared* shared = lockForMaking(fd.get()) ? make(fd.get()) : nullptr;
  ::flock(fd.get(), LOCK_UN);
  if (shared == nullptr) return nullptr;
  return std::unique_ptr<NamedLock>(new NamedLock(shared, std::move(fd)));
}

NamedLock::NamedLock(Shared* shared, UniqueFd fd) : shared_(shared), fd_(std::move(fd)) {}

NamedLock::~NamedLock() { ::munmap(shared_, sizeof(Shared)); }

LockWait NamedLock::wait(uint32_t milliseconds) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = lockUntil(&shared_->mutex, deadline);
  switch (rc) {
    case 0:
      noteOwned();
      return LockWait::Acquired;
    case EOWNERDEAD:
      // The holder died: the caller now owns the lock, and marking it consistent lets every
      // later waiter acquire it normally.
      pthread_mutex_consistent(&shared_->mutex);
      noteOwned();
      return LockWait::Abandoned;
    case ETIMEDOUT:
      return LockWait::TimedOut;
    default:
      return LockWait::Error;
  }
}

void NamedLock::noteOwned() {
  // A depth noted for another thread is stale: a forked child inherits its parent's count, but
  // not the ownership, which stays with the parent's thread.
  const int self = currentThreadId();
  if (ownerThread_.load(std::memory_order_relaxed) != self) depth_ = 0;
  ownerThread_.store(self, std::memory_order_relaxed);
  ++depth_;
}

bool NamedLock::release() {
  if (ownerThread_.load(std::memory_order_relaxed) != currentThreadId()) return false;
  if (--depth_ == 0) ownerThread_.store(0, std::memory_order_relaxed);
  return pthread_mutex_unlock(&shared_->mutex) == 0;
}

}  // namespace orvel::platform
