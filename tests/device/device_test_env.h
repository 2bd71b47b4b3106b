// The surroundings of a test that runs the device library: its own lock and shared state
// (ORVEL_IPC_NAMESPACE), its own system folder, a virtual scanner folder, and no trace. Child
// processes started while it lives inherit all of it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvel::device {

// The test helper program, beside the test programs in build/bin.
inline std::filesystem::path helperProgram() {
  if (const char* build = std::getenv("ORV_BUILD_DIR"); build != nullptr)
    return std::filesystem::path(build) / "bin" / "orv_device_lock_helper";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orv_device_lock_helper";
}

class TestEnvironment {
 public:
  explicit TestEnvironment(const std::string& tag)
      : namespace_(tag + "-" + std::to_string(::getpid())),
        root_(std::filesystem::temp_directory_path() / ("orv-device-" + namespace_)) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(scannerDir());
    std::filesystem::create_directories(root_ / "etc");
    ::setenv("ORVEL_IPC_NAMESPACE", namespace_.c_str(), 1);
    ::setenv("ORV450_VIRTUAL_SCANNER", scannerDir().c_str(), 1);
    ::setenv("ORVEL_SYSTEM_DIR", (root_ / "etc").c_str(), 1);
    ::setenv("ORVEL_COMMON_DIR", (root_ / "common").c_str(), 1);
    ::unsetenv("ORV450_TRACE");
    ::unsetenv("ORV450_TRACE_FILE");
  }

  ~TestEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    // The lock and the shared state outlive their processes; this run's are of no more use.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("orvel.") && name.ends_with("." + namespace_))
        std::filesystem::remove(entry.path(), ec);
    }
  }

  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path scannerDir() const { return root_ / "scanner"; }

  // A file "unplugged" in the scanner folder unplugs the virtual scanner.
  void setPlugged(bool plugged) const {
    const auto marker = scannerDir() / "unplugged";
    if (plugged)
      std::filesystem::remove(marker);
    else
      std::ofstream(marker).put('\n');
  }

 private:
  std::string namespace_;
  std::filesystem::path root_;
};

}  // namespace orvel::device
