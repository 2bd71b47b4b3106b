#include "core/calibration/staleness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/calibration/calibration_record.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::device {
namespace {

constexpr int kDaysPerYear = 365;
constexpr int kDaysPerMonth = 30;

enum class Existing { Absent, Stale, Fresh };

// Reads up to the record's size into a zeroed record; a short or failed read leaves zeros, so
// anything that is not a whole record fails the format mark.
void readPrefix(int fd, CalibrationRecord& record) {
  std::memset(&record, 0, sizeof record);
  auto* bytes = reinterpret_cast<char*>(&record);
  std::size_t done = 0;
  while (done < sizeof record) {
    const ssize_t n = ::read(fd, bytes + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool utcFields(std::time_t time, std::tm& fields) { return ::gmtime_r(&time, &fields) != nullptr; }

Existing examine(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  // Non-blocking, so that a named pipe at the file's name cannot stall the query.
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Existing::Absent : Existing::Stale;
  struct stat info {};
  CalibrationRecord record;
  std::memset(&record, 0, sizeof record);
  // A page start takes nothing but a whole record from the file: anything else is no
  // calibration, however recent and whatever its first bytes say.
  const bool wholeRecord = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                           info.st_size == static_cast<off_t>(sizeof(CalibrationRecord));
  if (wholeRecord) readPrefix(fd.get(), record);
  std::tm written{};
  std::tm today{};
  if (!wholeRecord || record.formatMark != CalibrationRecord::kFormatMark ||
      !utcFields(info.st_mtim.tv_sec, written) ||
      !utcFields(std::chrono::system_clock::to_time_t(now), today))
    return Existing::Stale;
  return calibrationAgeDays(written, today) > kCalibrationMaxAgeDays ? Existing::Stale
                                                                     : Existing::Fresh;
}

}  // namespace

int16_t calibrationAgeDays(const std::tm& written, const std::tm& now) {
  const int days = (now.tm_year - written.tm_year) * kDaysPerYear +
                   (now.tm_mon - written.tm_mon) * kDaysPerMonth + (now.tm_mday - written.tm_mday);
  return static_cast<int16_t>(days);
}

CalibrationNeed calibrationNeed(const std::filesystem::path& file,
                                std::chrono::system_clock::time_point now) {
  if (examine(file, now) == Existing::Stale) return {.needed = true, .noFile = false};
  // Calibrating has to be able to rewrite the file; never opened through a link for writing.
  if (!platform::UniqueFd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)))
    return {.needed = true, .noFile = true};
  return {.needed = false, .noFile = false};
}

}  // namespace orvel::device
