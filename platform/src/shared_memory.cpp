#include "orvel/platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ipc_name.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::platform {

namespace detail {
std::string ipcName(const std::string& kind, const std::string& name) {
  std::string n = "/orvel." + kind + name;
  if (const char* ns = std::getenv("ORVEL_IPC_NAMESPACE"); ns != nullptr && *ns != '\0')
    n += std::string(".") + ns;
  for (size_t i = 1; i < n.size(); ++i)
    if (n[i] == '/') n[i] = '_';
  return n;
}
}  // namespace detail

namespace {

// State letter and start time (clock ticks since boot) of a process from /proc.
bool readProcStat(int32_t pid, char& state, uint64_t& startTime) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  // The command name is in parentheses and may itself hold spaces or parentheses.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  rest >> state;
  // Fields after the state: ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime.
  for (int i = 0; i < 18 && rest >> field; ++i) {
  }
  return static_cast<bool>(rest >> startTime);
}

}  // namespace

ProcessTag currentProcess() {
  ProcessTag tag;
  tag.pid = static_cast<int32_t>(::getpid());
  char state = 0;
  readProcStat(tag.pid, state, tag.startTime);
  return tag;
}

bool isAlive(const ProcessTag& tag) {
  if (tag.pid <= 0) return false;
  char state = 0;
  uint64_t start = 0;
  if (!readProcStat(tag.pid, state, start)) {
    // No /proc entry readable: fall back on a signal probe.
    return ::kill(tag.pid, 0) == 0 || errno == EPERM;
  }
  // A killed process that its parent has not reaped yet is a zombie: dead for our purposes.
  if (state == 'Z' || state == 'X') return false;
  return tag.startTime == 0 || start == tag.startTime;
}

std::string SharedMemory::objectName(const std::string& libraryFile) {
  return detail::ipcName("", libraryFile);
}

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& libraryFile, std::size_t size) {
  if (size == 0) return nullptr;
  const std::string name = objectName(libraryFile);
  const UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  // Every account that loads the library must reach the same data, whatever the umask.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666) ::fchmod(fd.get(), 0666);
  // Growing an object fills it with zeros; an object already large enough keeps its data.
  if (static_cast<std::size_t>(st.st_size) < size &&
      ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return nullptr;
  // The mapping outlives the descriptor.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  return std::unique_ptr<SharedMemory>(new SharedMemory(p, size));
}

SharedMemory::~SharedMemory() { ::munmap(data_, size_); }

}  // namespace orvel::platform
