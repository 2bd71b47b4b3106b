#include "core/job/scan_to_bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/clock.h"
#include "orvel/platform/folders.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::device {
namespace {

constexpr const char* kTemporaryName = "$tmpImg.bmp";
// Rows fetched per read: as many as fill this many bytes of file rows.
constexpr uint32_t kChunkBytes = 0x1400000;

// The scan-job mark for the length of one file scan.
class ScanningMark {
 public:
  explicit ScanningMark(LibraryLock& lock) : lock_(lock) { lock_.setScanning(true); }
  ~ScanningMark() { lock_.setScanning(false); }
  ScanningMark(const ScanningMark&) = delete;
  ScanningMark& operator=(const ScanningMark&) = delete;

 private:
  LibraryLock& lock_;
};

// The output modes a file depth can hold.
bool modeFitsDepth(int16_t mode, int16_t bitsPerPixel) {
  switch (mode) {
    case QDX450_MODE_COLOR:
      return bitsPerPixel == 24;
    case QDX450_MODE_GRAY:
      return bitsPerPixel == 8;
    case QDX450_MODE_HALFTONE:
    case QDX450_MODE_LINEART:
      return bitsPerPixel == 1;
    default:
      return false;
  }
}

void traceFirstBytes(const Tracer& trace, const uint8_t* bytes) {
  ORV_DEVICE_TRACE(trace, 1, "Image first 20 bytes:");
  for (int row = 0; row < 4; ++row) {
    const uint8_t* b = bytes + row * 5;
    ORV_DEVICE_TRACE(trace, 1, "%2x %2x %2x %2x %2x", b[0], b[1], b[2], b[3], b[4]);
  }
}

// The page into the open scan job and the file; true when every line the card had is in the
// file. `stopped` tells whether the page stop (chip, motor, feed-out) then succeeded.
bool scanPage(ScanJob& job, const Tracer& trace, const std::filesystem::path& file,
              const ScanParameter& parameter, uint16_t& code, bool& stopped) {
  stopped = false;
  const int16_t pixels = static_cast<int16_t>(parameter.width * parameter.xDpi / 100);
  const int16_t height = static_cast<int16_t>(parameter.height * parameter.yDpi / 100);
  const uint32_t bitsPerPixel = static_cast<uint32_t>(std::max<int16_t>(parameter.bitsPerPixel, 0));
  imaging::BmpFile image(imaging::BmpFlavour::Device);
  if (!image.Create(file.string(), bitsPerPixel, parameter.xDpi, pixels, height)) {
    ORV_DEVICE_TRACE(trace, 1, "Create image file fail!");
    return false;
  }
  const uint32_t stride = image.GetStride();
  const uint32_t chunkLines = kChunkBytes / stride;
  const std::size_t bufferBytes = std::size_t{2} * chunkLines * stride;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferBytes]);
  if (!buffer) {
    ORV_DEVICE_TRACE(trace, 1, "Alloc memory fail!");
    return false;
  }
  const uint32_t rowBytes = image.pixelRowBytes();

  if (!modeFitsDepth(parameter.mode, parameter.bitsPerPixel) ||
      !job.Dev_SetScanParameter(parameter)) {
    ORV_DEVICE_TRACE(trace, 1, "SetScanParameter fail!");
    code = QDX450_ERROR_BAD_PARAMETER;
    return false;
  }
  if (!job.Dev_StartScan()) {
    ORV_DEVICE_TRACE(trace, 1, "StartScanPage fail!");
    return false;
  }

  // Halftone lines arrive one byte per pixel with the bits packed at their start: the file
  // keeps the packed part. Every other line is exactly a file row.
  const uint32_t lineBytes = job.outputLineBytes();
  const uint32_t linesPerRead = std::min<std::size_t>(chunkLines, bufferBytes / lineBytes);
  const uint32_t startTime = platform::tickCount();
  bool scanned = true;
  int32_t remaining = height;
  uint64_t receivedBytes = 0;
  bool first = true;
  while (remaining > 0) {
    const uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(remaining), linesPerRead);
    uint32_t received = 0;
    if (!job.Dev_ReadData(buffer.get(), want * lineBytes, received)) {
      ORV_DEVICE_TRACE(trace, 1, "read image data fail!");
      code = QDX450_ERROR_DEVICE;
      scanned = false;
      break;
    }
    if (received == 0) break;  // the card was shorter than the file
    const uint32_t lines = received / lineBytes;
    uint8_t* rows = buffer.get();
    if (lineBytes != rowBytes)
      for (uint32_t k = 1; k < lines; ++k)
        std::copy_n(rows + std::size_t{k} * lineBytes, rowBytes, rows + std::size_t{k} * rowBytes);
    if (bitsPerPixel == 24)
      for (std::size_t i = 0; i + 2 < std::size_t{lines} * rowBytes; i += 3)
        std::swap(rows[i], rows[i + 2]);
    // Counted from the bottom, so that the first scanned line is the top row of the picture.
    if (image.WritePixelRows(remaining, 0, -static_cast<int32_t>(lines), pixels,
                             std::span<uint8_t>(rows, std::size_t{lines} * rowBytes)) != lines) {
      ORV_DEVICE_TRACE(trace, 1, "write image file fail!");
      code = QDX450_ERROR_DEVICE;
      scanned = false;
      break;
    }
    remaining -= static_cast<int32_t>(lines);
    receivedBytes += received;
    if (first && received >= 20) traceFirstBytes(trace, rows);
    first = false;
    ORV_DEVICE_TRACE(trace, 1, "got %d bytes, left %d", static_cast<int>(received), remaining);
  }
  ORV_DEVICE_TRACE(trace, 1, "scanned : %d / %d lines, receive %d / %d bytes", height - remaining,
                   static_cast<int>(height), static_cast<int>(receivedBytes),
                   static_cast<int>(uint64_t{static_cast<uint16_t>(height)} * lineBytes));
  ORV_DEVICE_TRACE(trace, 1, "use : %d second",
                   static_cast<int>((platform::tickCount() - startTime) / 1000));

  // A card that does not leave the scanner is reported: the next scan would fail on it. The
  // image is complete all the same.
  for (int attempt = 0; attempt < kBmpPageStopAttempts && !stopped; ++attempt) {
    stopped = job.Dev_StopScan();
    if (!stopped) {
      ORV_DEVICE_TRACE(trace, 1, "StartScanPage fail!");
      code = QDX450_ERROR_DEVICE;
    }
  }
  image.Close();
  return scanned;
}

bool copyFile(int from, int to) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

bool moveIntoPlace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  bool ok = false;
  if (errno == EXDEV) {
    // A new file of our own beside the target (mkstemp: never an existing name), then the
    // same one-step replacement.
    std::string staging =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    platform::UniqueFd to(::mkstemp(staging.data()));
    if (to) {
      const platform::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info {};
      ok = from && ::fstat(from.get(), &info) == 0 &&
           ::fchmod(to.get(), info.st_mode & 0777) == 0 && copyFile(from.get(), to.get()) &&
           ::fsync(to.get()) == 0;
      ok = to.close() && ok;
      ok = ok && ::rename(staging.c_str(), target.c_str()) == 0;
      if (!ok) ::unlink(staging.c_str());
    }
  }
  ::unlink(source.c_str());
  return ok;
}

bool scanBmpImage(ScanJob& job, PageDevice& device, LibraryLock& lock, const Tracer& trace,
                  const std::filesystem::path& target, const ScanParameter& parameter,
                  uint16_t& code) {
  code = QDX450_ERROR_DEVICE;
  const ScanningMark mark(lock);
  const uint32_t startTime = platform::tickCount();
  const auto folder = platform::tempFolder();
  if (!folder) return false;
  const std::filesystem::path temporary = *folder / kTemporaryName;

  bool ok = false;
  bool stopped = false;
  if (!device.open()) {
    ORV_DEVICE_TRACE(trace, 1, "StartScan fail!");
  } else {
    ok = scanPage(job, trace, temporary, parameter, code, stopped);
    if (!ok) ORV_DEVICE_TRACE(trace, 1, "StartScanPage fail!");
  }
  device.close();
  if (ok) {
    ok = moveIntoPlace(temporary, target);
  } else {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  if (ok) {
    ORV_DEVICE_TRACE(trace, 1, "use : %d second",
                     static_cast<int>((platform::tickCount() - startTime) / 1000));
    code = stopped ? QDX450_SUCCESS : QDX450_ERROR_DEVICE;
  }
  return ok;
}

}  // namespace orvel::device
