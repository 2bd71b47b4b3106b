#include "barcode_reading.h"

#include <utility>
#include <vector>

#include "barcode.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/dynamic_library.h"
#include "scan_settings.h"

namespace orvel::twain {

int32_t licenceMode(int32_t bcodeParam) {
  if ((bcodeParam & kBarcodeLicence) == 0) return 0;
  return (bcodeParam & kBarcodePrimaryInfo) != 0 ? 1 : 2;
}

void readImageFileBarcodes(const std::string& imageFile, const std::string& folder,
                           int32_t bcodeParam, const std::string& bcodePath) {
  using ReadFn = decltype(&ReadImageBarcodes);
  // Loaded by its full path, so no change of the process's working folder is needed to find it.
  auto library =
      platform::DynamicLibrary::load(folder + "/" + platform::libraryFileName("Barcode.dll"));
  if (!library) return;
  auto read = library->entry<ReadFn>("ReadImageBarcodes");
  if (read == nullptr) return;

  imaging::BmpFile file(imaging::BmpFlavour::DataSource);
  if (!file.Open(imageFile)) return;
  const int32_t height = file.height();
  const uint32_t bits = file.bitsPerPixel();
  const std::size_t rowBytes = file.pixelRowBytes();
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(rowBytes * height);
  } catch (const std::bad_alloc&) {
    return;
  }
  file.ReadPixelRows(0, height, buffer);
  // The library takes colour as blue, green, red.
  if (bits > 8)
    for (std::size_t i = 0; i + 2 < buffer.size(); i += 3) std::swap(buffer[i], buffer[i + 2]);
  int32_t width = file.width();
  if (bits == 1) width = (width + 7) / 8 * 8;
  const int32_t dpi = imaging::PixelsPerMetreToDpiRounded(file.xPixelsPerMetre());
  // A relative result file lands in the barcode folder, where the library would write it.
  const std::string path =
      (!bcodePath.empty() && bcodePath.front() != '/') ? folder + "/" + bcodePath : bcodePath;
  read(buffer.data(), static_cast<int16_t>(height), static_cast<int16_t>(width),
       static_cast<int16_t>(bits), static_cast<int16_t>(rowBytes), static_cast<int16_t>(dpi),
       licenceMode(bcodeParam), bcodeParam & kBarcode2D, bcodeParam & kBarcode1D,
       bcodeParam & kBarcodeClipboard, bcodeParam & kBarcodeFile, path.c_str());
}

}  // namespace orvel::twain
