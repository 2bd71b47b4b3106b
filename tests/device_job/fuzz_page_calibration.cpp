// libFuzzer target: the calibration file as a page start reads it. The file is shared by every
// user and written by whoever calibrated last, so its record can hold anything: AFE codes,
// background means, white levels below black ones. A whole page runs with it on a scanner double
// that delivers lines from the input, through the shading, tone, scaling and output stages.
//
// Input: mode (1 byte), resolution index (1), window left and width (1 each), then the record;
// a shorter record is completed with zeros and gets the format mark, so that almost every input
// is a calibration file the page start takes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/calibration/calibration_record.h"
#include "core/job/page_device.h"
#include "core/job/scan_job.h"
#include "core/library_lock.h"
#include "orv450.h"
#include "orvel/test/scan_request.h"

namespace {

using namespace orvel::device;

// A scanner that accepts every set-up and delivers `pageLines` lines cycling through `content`.
class BytesPageDevice final : public PageDevice {
 public:
  std::vector<uint8_t> content{0x80};
  uint32_t pageLines = 0;

  bool open() override { return true; }
  void close() override {}
  uint16_t productId() const override { return 0x0609; }
  bool setScanParameter(const ChipSettings& s) override {
    settings_ = s;
    return true;
  }
  bool setLamp(bool) override { return true; }
  bool setAfe(const uint8_t (&)[3], const uint8_t (&)[3]) override { return true; }
  bool startScan() override {
    read_ = 0;
    offset_ = 0;
    return true;
  }
  ReadResult readLines(std::span<uint8_t> buffer, uint32_t lines, bool& pageOpen) override {
    const std::size_t lineBytes = std::size_t{settings_.pixels} * (settings_.bitsPerPixel / 8);
    const std::size_t bytes = std::min(buffer.size(), lineBytes * lines);
    for (std::size_t i = 0; i < bytes; ++i) buffer[i] = content[offset_++ % content.size()];
    read_ += lines;
    pageOpen = read_ < pageLines;
    return ReadResult::Read;
  }
  uint32_t scanCount() const override { return pageLines * (settings_.bitsPerPixel / 8); }
  bool stopScan() override { return true; }
  bool waitMotorIdle() override { return true; }
  bool setMotor(bool) override { return true; }
  bool feedOutPaper(bool, int32_t) override { return true; }
  void setPageEndedByThread(bool) override {}

 private:
  ChipSettings settings_{};
  uint32_t read_ = 0;
  std::size_t offset_ = 0;
};

const std::filesystem::path& workDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_calibration_XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const int16_t kModes[] = {QDX450_MODE_COLOR, QDX450_MODE_GRAY, QDX450_MODE_HALFTONE,
                                   QDX450_MODE_LINEART};
  static const int16_t kResolutions[] = {75, 100, 150, 200, 300, 400, 600};
  const int16_t mode = kModes[data[0] % std::size(kModes)];
  const int16_t dpi = kResolutions[data[1] % std::size(kResolutions)];
  const int16_t left = static_cast<int16_t>(data[2] % 200);
  const int16_t width = static_cast<int16_t>(1 + data[3] % (410 - left));

  std::vector<uint8_t> record(data + 4, data + size);
  if (record.size() < sizeof(CalibrationRecord)) {
    record.resize(sizeof(CalibrationRecord), 0);
    const uint16_t mark = CalibrationRecord::kFormatMark;
    std::memcpy(record.data() + offsetof(CalibrationRecord, formatMark), &mark, sizeof mark);
  }
  const auto file = workDir() / "ORV450.CLB";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(record.data()),
             static_cast<std::streamsize>(record.size()));

  BytesPageDevice device;
  // The card: the record's own bytes as raw samples, so the stages see dark and light lines.
  if (size > 4 + 64)
    device.content.assign(data + 4 + 64, data + std::min<std::size_t>(size, 4 + 4096));
  device.pageLines = 40 + data[2] % 64;
  static const Tracer trace("fuzz", true);
  LibraryLock lock(nullptr, nullptr);
  lock.setScanning(true);
  ScanJob job(device, trace, lock, JobFiles{file, workDir() / "ORV450dr.ini"});

  ScanParameter p = orvel::test::scanRequest(mode, dpi, left, width);
  p.height = 100;
  if (!job.Dev_SetScanParameter(p) || !job.Dev_StartScan()) return 0;
  std::vector<uint8_t> buffer(std::size_t{job.outputLineBytes()} * 16 + 3);
  for (int reads = 0; reads < 400; ++reads) {
    uint32_t received = 0;
    if (!job.Dev_ReadData(buffer.data(), static_cast<uint32_t>(buffer.size()), received) ||
        received == 0)
      break;
    if (received > buffer.size()) std::abort();
  }
  job.Dev_StopScan();
  return 0;
}
