#include "orvel/platform/named_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "ipc_name.h"

namespace orvel::platform {

// The object's layout in shared memory. `ready` holds kReady once the creator has initialised the
// mutex; an opener that finds the object before that waits for it.
struct NamedLock::Shared {
  std::atomic<uint32_t> ready;
  pthread_mutex_t mutex;
};

namespace {

int currentThreadId() { return static_cast<int>(::gettid()); }

constexpr uint32_t kReady = 0x4B39;  // any value a zero-filled object cannot have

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

}  // namespace

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name) {
  const std::string object = detail::ipcName("lock.", name);
  bool creator = true;
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    creator = false;
    fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) return nullptr;
  if (creator) {
    // Usable by every account whatever the umask.
    if (::fchmod(fd, 0666) != 0 || ::ftruncate(fd, sizeof(Shared)) != 0) {
      ::close(fd);
      ::shm_unlink(object.c_str());
      return nullptr;
    }
  } else {
    // The creator may still be sizing the object.
    struct stat st {};
    for (int i = 0; i < 1000; ++i) {
      if (::fstat(fd, &st) != 0) break;
      if (static_cast<size_t>(st.st_size) >= sizeof(Shared)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (static_cast<size_t>(st.st_size) < sizeof(Shared)) {
      ::close(fd);
      return nullptr;
    }
  }
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* shared = static_cast<Shared*>(p);
  if (creator) {
    if (!initialise(&shared->mutex)) {
      ::munmap(p, sizeof(Shared));
      ::close(fd);
      ::shm_unlink(object.c_str());
      return nullptr;
    }
    shared->ready.store(kReady, std::memory_order_release);
  } else {
    int i = 0;
    while (shared->ready.load(std::memory_order_acquire) != kReady && i++ < 2000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (shared->ready.load(std::memory_order_acquire) != kReady) {
      ::munmap(p, sizeof(Shared));
      ::close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<NamedLock>(new NamedLock(shared, fd));
}

NamedLock::NamedLock(Shared* shared, int fd) : shared_(shared), fd_(fd) {}

NamedLock::~NamedLock() {
  ::munmap(shared_, sizeof(Shared));
  ::close(fd_);
}

LockWait NamedLock::wait(uint32_t milliseconds) {
  timespec deadline {};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = pthread_mutex_timedlock(&shared_->mutex, &deadline);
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
  ownerThread_.store(currentThreadId(), std::memory_order_relaxed);
  ++depth_;
}

bool NamedLock::release() {
  if (ownerThread_.load(std::memory_order_relaxed) != currentThreadId()) return false;
  if (--depth_ == 0) ownerThread_.store(0, std::memory_order_relaxed);
  return pthread_mutex_unlock(&shared_->mutex) == 0;
}

}  // namespace orvel::platform
