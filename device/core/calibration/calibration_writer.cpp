#include "core/calibration/calibration_writer.h"
#include "orvel/platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace orvel::device {
namespace {

// Every user of the scanner calibrates through the same file: it is writable by the group the
// shared folder gives it, readable by everybody else, who can scan with it but not change it.
constexpr mode_t kSharedFileMode = 0664;

using platform::UniqueFd;

bool isSymbolicLink(const std::filesystem::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An empty file in place of a foreign one, writable by the scanner's users.
bool createEmpty(const std::filesystem::path& file) {
  UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode));
  return fd.valid() && ::fchmod(fd.get(), kSharedFileMode) == 0 && fd.close();
}

// Makes the rename itself durable; a folder that cannot be synchronised still holds the file.
void syncFolder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

bool prepareCalibrationFile(const std::filesystem::path& file) {
  if (isSymbolicLink(file)) return false;
  const std::filesystem::path folder = file.parent_path();
  // The replacement is made in the folder and renamed into place.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;

  // Non-blocking, so that a named pipe at the file's name cannot stall the calibration.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  if (S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(sizeof(CalibrationRecord)))
    return true;
  fd.close();
  return ::unlink(file.c_str()) == 0 && createEmpty(file);
}

bool writeCalibrationFile(const std::filesystem::path& file, const CalibrationRecord& record) {
  if (isSymbolicLink(file)) return false;
  const std::filesystem::path folder = file.parent_path();
  // A hidden name of our own making: mkostemp creates it exclusively, so nothing planted in the
  // folder is written to.
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  const bool written = writeAll(fd.get(), &record, sizeof record) &&
                       ::fchmod(fd.get(), kSharedFileMode) == 0 && ::fsync(fd.get()) == 0 &&
                       fd.close();
  // The name may have been turned into a link while the scanner ran; rename would replace the
  // link, not follow it, but a link at the name is not ours to remove.
  if (!written || isSymbolicLink(file) || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  syncFolder(folder);
  return true;
}

}  // namespace orvel::device
