/*
 * Writes an output file under a unique hidden name beside its final path and renames it into place
 * on commit(). Appended bytes gather in a 256 KiB buffer and go out with pwrite() at flushed_, the
 * count of bytes already on disk, so the descriptor's own file position is never used. The first
 * failure stays in error_ and makes every later write, flush and commit fail. The destructor
 * unlinks the temporary file unless commit() has cleared its path.
 */
#include "output_file.h"
#include "orvel/platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace orvel::pelliton {

namespace {

// Writes go out in blocks of this size: large enough that the system calls cost nothing beside
// the encoders, small enough to stay in the cache.
constexpr std::size_t kBufferBytes = std::size_t{1} << 18;
// Names are tried with a rising counter; only a clash (EEXIST) moves on to the next name, and any
// other open error ends the search at once.
constexpr int kMostNameTries = 100;

// Writes all of `data` at `offset`: a short write carries on where it stopped, an interrupted call
// is retried, and an error or a zero-byte write returns false with errno left for the caller.
bool writeAllAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::create(const std::string& finalPath, std::string* error) {
  // Shared by every OutputFile in the process, so two files with the same final name still get
  // different temporary names.
  static std::atomic<int> counter{0};
  const std::filesystem::path target(finalPath);
  for (int attempt = 0; attempt < kMostNameTries; ++attempt) {
    // A dot name: file managers and shell globs pass over it while it is being written.
    const std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) +
                             "-" + std::to_string(counter++) + ".part";
    const std::string temporary = (target.parent_path() / name).string();
    platform::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return std::unique_ptr<OutputFile>(new OutputFile(finalPath, temporary, std::move(fd)));
    if (errno != EEXIST) break;
  }
  if (error) *error = "cannot create " + finalPath + ": " + std::strerror(errno);
  return nullptr;
}

OutputFile::OutputFile(std::string finalPath, std::string temporaryPath, platform::UniqueFd fd)
    : finalPath_(std::move(finalPath)),
      temporaryPath_(std::move(temporaryPath)),
      fd_(std::move(fd)) {
  buffer_.reserve(kBufferBytes);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(const std::string& what) {
  if (error_.empty()) {
    error_ = "cannot write " + finalPath_ + ": " + what;
    if (errno != 0) error_ += std::string(" (") + std::strerror(errno) + ")";
  }
  return false;
}

bool OutputFile::flush() {
  if (failed() || !fd_) return false;
  if (buffer_.empty()) return true;
  errno = 0;
  if (!writeAllAt(fd_.get(), buffer_.data(), buffer_.size(), flushed_)) return fail("write failed");
  flushed_ += buffer_.size();
  buffer_.clear();
  return true;
}

bool OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (failed() || !fd_) return false;
  // Example: with 200000 bytes buffered, a write of 100000 passes the 262144-byte limit, so the
  // buffer is flushed and the 100000 bytes are buffered; a write of 300000 is flushed past and
  // sent straight to disk instead.
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (!flush()) return false;
    // A block larger than the buffer goes out directly.
    if (bytes.size() >= kBufferBytes) {
      errno = 0;
      if (!writeAllAt(fd_.get(), bytes.data(), bytes.size(), flushed_)) return fail("write failed");
      flushed_ += bytes.size();
      return true;
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

bool OutputFile::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool OutputFile::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // The range is checked against size(), buffered bytes included, and the buffer is flushed first
  // so those bytes are on disk before being overwritten; flushed_ does not move.
  if (offset + bytes.size() > size()) return fail("patch beyond the end");
  if (!flush()) return false;
  errno = 0;
  return writeAllAt(fd_.get(), bytes.data(), bytes.size(), offset) || fail("write failed");
}

bool OutputFile::truncate(std::uint64_t offset) {
  if (!flush()) return false;
  errno = 0;
  if (::ftruncate(fd_.get(), static_cast<off_t>(offset)) != 0) return fail("truncate failed");
  flushed_ = offset;
  return true;
}

int OutputFile::descriptor() {
  flush();
  return fd_.get();
}

bool OutputFile::commit() {
  if (!flush()) return false;
  errno = 0;
  if (!fd_.close()) return fail("close failed");
  if (std::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) return fail("rename failed");
  // With the path cleared, the destructor's discard() no longer unlinks anything.
  temporaryPath_.clear();
  return true;
}

void OutputFile::discard() {
  fd_.reset();
  if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
  temporaryPath_.clear();
}

}  // namespace orvel::pelliton
