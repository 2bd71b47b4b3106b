#include "delivery.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "qt_clipboard.h"

extern char** environ;

namespace orvel::barcode {
namespace {

using namespace std::chrono_literals;

// wl-copy and xclip read their input, hand the selection to a background child and return; one
// that is still busy after this long is stopped.
constexpr auto kHelperTime = 5s;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The program's full name in the first folder of PATH that holds it as an executable file.
std::optional<std::string> Installed(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {  // a relative entry would follow the cwd
      std::string candidate = std::string(folder) + '/' + std::string(program);
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL: a helper that quits early must not raise SIGPIPE in the host.
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits for the helper within the time allowed, then stops it. True when it exited with 0.
bool Finished(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kHelperTime;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;  // e.g. the host ignores SIGCHLD
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

bool RunWithInput(const std::string& program, char* const argv[], std::string_view text) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  FileDescriptor ours(ends[0]);
  FileDescriptor theirs(ends[1]);
  const timeval sendLimit{static_cast<time_t>(kHelperTime / 1s), 0};
  ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The helper's background child outlives this call: it must hold none of the host's files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  theirs.reset();
  const bool sent = SendAll(ours.get(), text);
  ::shutdown(ours.get(), SHUT_WR);
  return Finished(pid) && sent;
}

// The Qt clipboard module beside this library, loaded when Qt's GUI library is already in the
// process (a Qt host). Never unloaded: a call queued to the host's loop runs its code later.
BarcodeQtSetClipboardFn QtClipboard() {
  static std::atomic<BarcodeQtSetClipboardFn> entry{nullptr};
  if (BarcodeQtSetClipboardFn known = entry.load()) return known;
  void* qt = ::dlopen("libQt6Gui.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (qt == nullptr) return nullptr;
  ::dlclose(qt);
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&QtClipboard), &self) == 0 || self.dli_fname == nullptr) {
    return nullptr;
  }
  std::string module = self.dli_fname;
  module.erase(module.find_last_of('/') + 1);
  module += BARCODE_QT_CLIPBOARD_MODULE;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return nullptr;
  const auto found =
      reinterpret_cast<BarcodeQtSetClipboardFn>(::dlsym(handle, BARCODE_QT_CLIPBOARD_ENTRY));
  entry.store(found);
  return found;
}

}  // namespace

bool AppendToFile(const char* path, std::string_view text) {
  if (path == nullptr || *path == '\0') return false;
  FileDescriptor file(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool CopyToClipboard(std::string_view text) {
  if (const BarcodeQtSetClipboardFn qt = QtClipboard()) {
    if (qt(text.data(), text.size()) == 1) return true;
  }
  if (Set("WAYLAND_DISPLAY")) {
    if (const auto program = Installed("wl-copy")) {
      char* const argv[] = {const_cast<char*>("wl-copy"), const_cast<char*>("--type"),
                            const_cast<char*>("text/plain;charset=utf-8"), nullptr};
      return RunWithInput(*program, argv, text);
    }
  }
  if (Set("DISPLAY")) {
    if (const auto program = Installed("xclip")) {
      char* const argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-selection"),
                            const_cast<char*>("clipboard"), const_cast<char*>("-in"), nullptr};
      return RunWithInput(*program, argv, text);
    }
  }
  return false;
}

}  // namespace orvel::barcode
