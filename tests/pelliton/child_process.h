// Running a program as a separate process with its own environment, reading what it prints
// while it runs, and signalling it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvel::pelliton::testing {

struct Finished {
  int exitCode = -1;  // -1 when ended by a signal or not ended
  int signal = 0;
  std::string out;
  std::string err;
  double seconds = 0;  // from start to end
};

class ChildProcess {
 public:
  // Starts `program` with `args` and exactly `environment` ("NAME=value" entries), in `folder`.
  static std::unique_ptr<ChildProcess> start(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& environment,
                                             const std::string& folder);
  ~ChildProcess();  // kills a process still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the output until the error stream contains `text`; false after `limit` or at exit.
  bool waitForError(const std::string& text, std::chrono::milliseconds limit);
  void signal(int number);
  // Waits for the end, killing the process after `limit`.
  Finished wait(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  // Moves what the pipes hold into the buffers, waiting at most `timeout` for something.
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::chrono::steady_clock::time_point started_;
};

// start() then wait().
Finished runProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& folder,
                    std::chrono::milliseconds limit);

}  // namespace orvel::pelliton::testing
