// Data shared by every process that loads a given library file (the stand-in of a shared data
// section), and the identity of a process so that marks left by a dead process can be told.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvel::platform {

// A process, identified by its id and its start time so that a reused id is not taken for the
// process that set a mark.
struct ProcessTag {
  int32_t pid = 0;
  uint64_t startTime = 0;
};
ProcessTag currentProcess();
// True when the process still runs (a zero tag is never alive).
bool isAlive(const ProcessTag& tag);

class SharedMemory {
 public:
  // Maps the shared object for `libraryFile` (e.g. "liborv450.so") of `size` bytes, zero-filled
  // when first created, readable and writable by every user. nullptr on failure.
  static std::unique_ptr<SharedMemory> open(const std::string& libraryFile, std::size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The shared-memory object name used for `libraryFile`: "/orvel.<libraryFile>", with the value
  // of ORVEL_IPC_NAMESPACE appended when set (tests use it to keep parallel runs apart; it
  // applies to named locks too).
  static std::string objectName(const std::string& libraryFile);

 private:
  SharedMemory(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

}  // namespace orvel::platform
