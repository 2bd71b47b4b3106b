/*
 * Turns a barcode option set into the licence mode the library expects, finds the barcode
 * library's folder from the registry, and hands a whole BMP image to the library's
 * ReadImageBarcodes. Nothing is kept between calls: each readImageFileBarcodes call loads the
 * library, reads the image into memory and makes one library call while the loaded library is
 * still in scope.
 */
#include "orvel/postprocess/barcodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "barcode.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/platform/registry.h"
#include "orvel/platform/unique_fd.h"

namespace orvel::postprocess {

// Example: options 0x101 (licence plus primary info) give 1, options 1 give 2, and without the
// licence bit every other bit is ignored.
std::int32_t licenceMode(std::int32_t options) {
  if ((options & kBarcodeLicence) == 0) return 0;
  return (options & kBarcodePrimaryInfo) != 0 ? 1 : 2;
}

std::optional<std::string> barcodeFolder() {
  auto base = platform::registryReadString(platform::Hive::LocalMachine, "SOFTWARE\\Orvel\\Vantix",
                                           "BaseDir");
  if (!base) return std::nullopt;
  // The value is cut to 1024 characters, then to 259, so a longer BaseDir is tested and returned
  // in its cut form.
  std::string dir = base->substr(0, std::min<std::size_t>(base->size(), 1024));
  if (dir.size() > 259) dir.resize(259);
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) return std::nullopt;
  const std::string library = dir + "Bin/" + platform::libraryFileName("Barcode.dll");
  // The library file is only opened to prove it can be read; UniqueFd closes it again at once.
  if (!platform::UniqueFd(::open(library.c_str(), O_RDONLY | O_CLOEXEC))) return std::nullopt;
  return dir + "Bin";
}

bool readImageFileBarcodes(const std::string& imageFile, const std::string& library,
                           std::int32_t options, const std::string& resultPath) {
  using ReadFn = decltype(&ReadImageBarcodes);
  auto loaded = platform::DynamicLibrary::load(library);
  if (!loaded) return false;
  auto read = loaded->entry<ReadFn>("ReadImageBarcodes");
  if (read == nullptr) return false;

  imaging::BmpFile file(imaging::BmpFlavour::DataSource);
  if (!file.Open(imageFile)) return false;
  const std::int32_t height = file.height();
  const std::uint32_t bits = file.bitsPerPixel();
  const std::size_t rowBytes = file.pixelRowBytes();
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(rowBytes * height);
  } catch (const std::bad_alloc&) {
    return false;
  }
  file.ReadPixelRows(0, height, buffer);
  // The library takes colour as blue, green, red.
  if (bits > 8)
    for (std::size_t i = 0; i + 2 < buffer.size(); i += 3) std::swap(buffer[i], buffer[i + 2]);
  std::int32_t width = file.width();
  // One-bit rows are passed with the width rounded up to whole bytes: 1001 pixels become 1008.
  if (bits == 1) width = (width + 7) / 8 * 8;
  const std::int32_t dpi = imaging::PixelsPerMetreToDpiRounded(file.xPixelsPerMetre());
  // The flag arguments are the masked bits, not 0 or 1 (the 1D flag arrives as 4); the library's
  // answer is not looked at, so true only means the call was made.
  read(buffer.data(), static_cast<std::int16_t>(height), static_cast<std::int16_t>(width),
       static_cast<std::int16_t>(bits), static_cast<std::int16_t>(rowBytes),
       static_cast<std::int16_t>(dpi), licenceMode(options), options & kBarcode2D,
       options & kBarcode1D, options & kBarcodeClipboard, options & kBarcodeFile,
       resultPath.c_str());
  return true;
}

}  // namespace orvel::postprocess
