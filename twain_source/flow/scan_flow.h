// The scan-to-file flow: every side of every card of a job scanned into a temporary BMP file,
// post-processed (crop, straighten, black and white), merged as the settings ask, and left as an
// ordered list of finished files for the transfers to deliver.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "../core/device_entries.h"
#include "flow_ui.h"
#include "orvel/postprocess/page_finishing.h"
#include "orvel/twain/twain.h"
#include "scan_settings.h"

namespace orvel::twain {

inline constexpr int kMaxImages = 8;  // four cards, two sides each

// The finished images of one job and the flags the source's threads share.
struct ImageJob {
  std::array<std::string, kMaxImages> gImagePathName;
  int16_t gImageCount = 0;  // finished and waiting; 0: the next request scans anew
  int32_t gImageTotal = 0;  // to scan while scanning, to deliver afterwards
  std::atomic<int32_t> gBusy{0};
  std::atomic<uint8_t> gPaperIn{0};
};

// A file in the private temporary folder, or nullopt when the folder cannot be had.
std::optional<std::string> tempFile(const std::string& name);
// "tw_tmp<i>$.bmp" in the temporary folder.
std::optional<std::string> imagePathName(int index);

// Work files are replaced and deleted as every front end's post-processing does.
using postprocess::deleteFile;
using postprocess::replaceFile;

// Creates (replaces) a BMP of the given size: headers and palette, then either white pixels
// (`fill`) or a file extended to its size, whose zero bytes read as a black background.
bool WriteNullBMP(const std::string& path, int32_t bitsPerPixel, int32_t dpi, int32_t width,
                  int32_t height, bool fill);
// Straightens the image of `source` into `destination` (same size, depth and resolution).
bool BMP_BMPDeSkew(const std::string& source, const std::string& destination);
// Merges two images; arrangement 1: a above b, 2: a left of b, 3: b above a, 4: b left of a.
// The merged image replaces file a.
bool MergeImageFiles(const std::string& a, const std::string& b, int32_t arrangement);

class ScanFlow {
 public:
  using FailureReporter = std::function<void(const char* context, TW_UINT16 code)>;

  ScanFlow(const DeviceEntries& device, const ScanSettings& settings, ImageJob& job, FlowUi& ui,
           FailureReporter report)
      : device_(device), settings_(settings), job_(job), ui_(ui), report_(std::move(report)) {}

  struct Result {
    TW_UINT16 returnCode;
    TW_UINT16 conditionCode;
  };
  // Scans the whole job unless images already wait. `readBarcodes` is called for each finished
  // image when the scan was not cancelled (null: no barcode reading).
  Result ScanImageAndProc(const std::function<void(const std::string&)>& readBarcodes = {});

  bool ScanImageToFileEx(const std::string& destination, bool crop, bool straighten);
  bool ScanImageToFile(const std::string& path, const ScanParameter& parameter);
  bool ScanOnePage(const std::string& path, const ScanParameter& parameter);

 private:
  Result fail(TW_UINT16 code, bool withBox);

  const DeviceEntries& device_;
  const ScanSettings& settings_;
  ImageJob& job_;
  FlowUi& ui_;
  FailureReporter report_;
};

}  // namespace orvel::twain
