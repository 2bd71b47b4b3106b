// A caller of the device library in a process of its own: the test helper program, driven one
// command at a time through pipes (see lock_helper.cpp).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device_test_env.h"

extern char** environ;

namespace orvel::device {

struct Answer {
  int rc = -2;
  int code = -1;
  long ms = -1;
  int value = -1;  // out value of ButtonState and IsPaperIn
};

// One caller process running the test helper.
class Caller {
 public:
  // Longer than any export takes, a lock wait of 5 s included, on a loaded machine.
  static constexpr int kAnswerLimitMs = 60000;

  explicit Caller(const std::string& libraryFile) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec, so that no other caller's process holds these pipes open.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const std::string program = helperProgram().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(libraryFile.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
  }

  ~Caller() {
    if (in_ != nullptr) fclose(in_);  // end of input: the helper exits
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  Answer run(const std::string& command) {
    Answer a;
    if (in_ == nullptr || out_ == nullptr) return a;
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    // A caller that died without answering (or hangs) fails this step and every later one
    // instead of holding the test up until its time limit.
    pollfd answer{fileno(out_), POLLIN, 0};
    if (::poll(&answer, 1, kAnswerLimitMs) != 1) {
      std::fclose(out_);
      out_ = nullptr;
      return a;
    }
    if (std::fscanf(out_, "%d %d %ld %d", &a.rc, &a.code, &a.ms, &a.value) != 4) a = Answer{};
    return a;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace orvel::device
