// A file that is written under a temporary name beside its final one and takes that name only
// when it is complete, so that a stopped or failed scan never leaves a half-written image under
// the name the user asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/platform/unique_fd.h"

namespace orvel::pelliton {

class OutputFile {
 public:
  // Creates ".<name>.<pid>-<n>.part" in the folder of `finalPath`, with the permissions a new
  // file gets (0666 less the umask). nullptr with a reason in `error` when it cannot be made.
  static std::unique_ptr<OutputFile> create(const std::string& finalPath, std::string* error);
  // Removes the temporary file unless commit() has renamed it.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& finalPath() const { return finalPath_; }
  const std::string& temporaryPath() const { return temporaryPath_; }

  // Appends at the end (buffered). A failed write is remembered: every later call fails too,
  // and error() says why.
  bool write(std::span<const std::uint8_t> bytes);
  bool write(std::string_view text);
  // Bytes written so far, buffered ones included: the offset the next write lands at.
  std::uint64_t size() const { return flushed_ + buffer_.size(); }
  // Overwrites bytes written earlier (a height known only at the end, a checksum).
  bool patch(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Drops everything from `offset` on; later writes go there.
  bool truncate(std::uint64_t offset);
  // The descriptor, for libraries that write the file themselves; buffered bytes are flushed
  // first, and the caller tells with adopt() how long the file has become.
  int descriptor();
  void adopt(std::uint64_t size) { flushed_ = size; }

  // Flushes, closes and renames the file to its final name (replacing a file there).
  bool commit();
  // Closes and removes the temporary file; harmless after commit().
  void discard();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  OutputFile(std::string finalPath, std::string temporaryPath, platform::UniqueFd fd);
  bool flush();
  bool fail(const std::string& what);

  std::string finalPath_;
  std::string temporaryPath_;
  platform::UniqueFd fd_;
  std::uint64_t flushed_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::string error_;
};

}  // namespace orvel::pelliton
