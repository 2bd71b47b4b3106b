// The one owner of a file descriptor: closed when the owner goes, unless released. Every
// descriptor the package opens lives in one of these from the call that opens it.
#pragma once

#include <unistd.h>

#include <utility>

namespace orvel::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (negative: none, as open() reports a failure).
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, then holds `fd`.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and reports the outcome: a write may fail only at the close. True when none held.
  bool close() {
    const int old = release();
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace orvel::platform
