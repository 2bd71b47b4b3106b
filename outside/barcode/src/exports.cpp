// The C interface of libbarcode.so: argument checks, reading, and the delivery of the findings.
#include "barcode.h"
#include "delivery.h"
#include "reader.h"
#include "report.h"

#define BARCODE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace orvel::barcode;

// The limit applies to width and height only; with both at most 32767, the row-size products
// computed below stay within int32_t.
constexpr int32_t kMaxSide = 32767;  // sizes arrive as 16-bit values
constexpr int32_t kBadArgument = -1;
constexpr int32_t kFailed = -2;

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

LicenceMode ModeOf(int32_t licenceMode) {
  switch (licenceMode) {
    case 1:
      return LicenceMode::Cardholder;
    case 2:
      return LicenceMode::Elements;
    default:
      return LicenceMode::Off;
  }
}

}  // namespace

BARCODE_EXPORT int32_t ReadImageBarcodes(const uint8_t* buffer, int32_t height, int32_t width,
                                         int32_t bitsPerPixel, int32_t rowBytes, int32_t dpi,
                                         int32_t licenceMode, int32_t read2D, int32_t read1D,
                                         int32_t toClipboard, int32_t toFile, const char* path) {
  // Null pixels or a side outside 1 to 32767 is rejected before anything is read.
  if (buffer == nullptr || !InRange(height, 1, kMaxSide) || !InRange(width, 1, kMaxSide)) {
    return kBadArgument;
  }
  // MinRowBytes gives 0 for any depth other than 1, 8 or 24, so this also rejects other depths.
  // Padded rows pass: width 101 at 24 bits needs 303 bytes, and a 304-byte row is accepted.
  const int minRowBytes = MinRowBytes(width, bitsPerPixel);
  if (minRowBytes == 0 || rowBytes < minRowBytes) return kBadArgument;

  // Any licence mode other than 1 or 2 turns licence reading off. When no kind of code is wanted,
  // 0 is returned without touching the buffer.
  const LicenceMode mode = ModeOf(licenceMode);
  const CodeKinds kinds{read2D != 0, read1D != 0, mode != LicenceMode::Off};
  if (!kinds.any()) return 0;
  try {
    const RowImage image{
        {buffer, static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height)},
        width,
        height,
        bitsPerPixel,
        rowBytes,
        dpi};
    const std::vector<FoundCode> codes = ReadCodes(image, kinds);
    const std::string findings = DescribeCodes(codes, mode);
    // A file block is written even when no code was found, but the clipboard is filled only when
    // there are findings. Delivery failures do not change the returned count.
    if (toFile != 0) AppendToFile(path, ImageBlock(findings, codes.size(), width, height, dpi));
    if (toClipboard != 0 && !codes.empty()) CopyToClipboard(findings);
    return static_cast<int32_t>(codes.size());
  } catch (...) {
    // Nothing may cross the C boundary; the only failure the reading has is memory.
    return kFailed;
  }
}
