/*
 * Runs a program as a child process for tests and collects its standard output and error through
 * two pipes. start forks and execs with the given arguments, environment and working folder. pump
 * reads whatever is ready on either pipe into out_ and err_. waitForError and wait both loop on
 * pump, so the pipes are drained while the child runs. wait reaps the child, killing it at the
 * limit, and returns its exit code or signal, the elapsed seconds and the output; the destructor
 * kills and reaps any child still running.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvel::pelliton::testing {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& environment,
                                                  const std::string& folder) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of programs started later. The dup2 copies made in the
  // child do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  // Everything execve needs is prepared before fork: the child only calls async-safe functions.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->started_ = std::chrono::steady_clock::now();
  child->pid_ = ::fork();
  if (child->pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    // Exit code 126 means the folder could not be entered and 127 that execve failed, so wait can
    // tell them apart.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  child->outFd_ = out[0];
  child->errFd_ = err[0];
  // If fork failed, the read ends are already stored, and the destructor closes them without
  // killing anything because pid_ is negative.
  if (child->pid_ < 0) return nullptr;
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // A timeout or an error returns without reading. Descriptors already set to -1 are ignored by
  // poll.
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included so the read that returns 0 happens and closes the descriptor. Each
    // stream gets at most 4096 bytes per call.
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    // Stops at the limit, or once both pipes are closed and no more text can arrive.
    if (std::chrono::steady_clock::now() >= end || (outFd_ < 0 && errFd_ < 0)) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

Finished ChildProcess::wait(std::chrono::milliseconds limit) {
  Finished result;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pump(std::chrono::milliseconds(20));
    // WNOHANG lets the loop keep pumping while the child runs.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Clearing pid_ stops the destructor and signal from touching a process that has already been
  // reaped.
  pid_ = -1;
  // Whatever is still in the pipes (bounded: a grandchild could hold them open).
  for (int i = 0; i < 50 && (outFd_ >= 0 || errFd_ >= 0); ++i) pump(std::chrono::milliseconds(100));
  // A child killed at the limit reports signal SIGKILL and no exit code.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = out_;
  result.err = err_;
  return result;
}

Finished runProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& folder,
                    std::chrono::milliseconds limit) {
  auto child = ChildProcess::start(program, args, environment, folder);
  // If start failed, a default Finished is returned.
  if (!child) return {};
  return child->wait(limit);
}

}  // namespace orvel::pelliton::testing
