#include "core/calibration/calibration_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/calibration/calibration_windows.h"
#include "hardware/sensor_geometry.h"
#include "orvel/platform/folders.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::device {
namespace {

constexpr const char* kCalibrationFileName = "ORV450.CLB";

// Reads exactly the record; false for anything but a regular file of the record's size with
// the record's format mark.
bool readRecord(const std::filesystem::path& file, CalibrationRecord& record) {
  // Non-blocking, so that a named pipe put in place of the file cannot stall the page start.
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat info {};
  bool ok = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_size == static_cast<off_t>(sizeof(CalibrationRecord));
  CalibrationRecord read;
  auto* bytes = reinterpret_cast<char*>(&read);
  std::size_t done = 0;
  while (ok && done < sizeof read) {
    const ssize_t n = ::read(fd.get(), bytes + done, sizeof read - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && read.formatMark == CalibrationRecord::kFormatMark;
  if (ok) record = read;
  return ok;
}

}  // namespace

std::optional<std::filesystem::path> GetCLBPath(const Tracer& trace) {
  ORV_DEVICE_TRACE(trace, 3, "GetCLBPath in");
  std::filesystem::path folder = platform::commonDocumentsFolder();
  const bool ok = !folder.empty();
  if (!ok) ORV_DEVICE_TRACE(trace, 1, "GetCLBPath::RegQueryValueExA fail!");
  ORV_DEVICE_TRACE(trace, 3, "GetCLBPath out, rc = %d", ok ? 1 : 0);
  if (!ok) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> calibrationFilePath(const Tracer& trace) {
  const auto common = GetCLBPath(trace);
  if (!common) return std::nullopt;
  const auto folder = platform::orvelFolder(*common, /*allUsers=*/true);
  if (!folder) return std::nullopt;
  return *folder / kCalibrationFileName;
}

void loadPageCalibration(const std::filesystem::path& file, int scanResolution, int32_t pixelStart,
                         PageCalibration& out, uint16_t productId, Generation generation) {
  out.record = generation == Generation::Older ? olderCalibrationRecord(productId)
                                               : defaultCalibrationRecord();
  out.fromFile = !file.empty() && readRecord(file, out.record);
  // The uncalibrated levels, taken as they are: no white-minus-black derivation.
  for (auto& levels : out.shading.white) levels.fill(200);
  for (auto& levels : out.shading.black) levels.fill(4);
  if (!out.fromFile) return;
  // The record's arrays start at the left end of the full-width window (the bed's left edge);
  // one sensor pixel spans 2 or 4 units of the newer chip's 1200 dpi grid, 1 or 2 of the older
  // chip's 600 dpi grid.
  const CalibrationWindows windows = calibrationWindows(generation, productId);
  if (scanResolution == 600)
    deriveWindowLevels(out.record.white600, out.record.black600,
                       (pixelStart - static_cast<int32_t>(windows.shadingStart600)) /
                           static_cast<int32_t>(windows.unitsPerPixel600),
                       out.shading);
  else
    deriveWindowLevels(out.record.white300, out.record.black300,
                       (pixelStart - static_cast<int32_t>(windows.shadingStart300)) /
                           static_cast<int32_t>(windows.unitsPerPixel300),
                       out.shading);
}

}  // namespace orvel::device
