#include "bmp_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "orvel/imaging/bmp_file.h"

namespace orvel::pelliton {

namespace {
// Rows copied per write; WritePixelRows may rearrange the bytes it is given, so the page is
// handed over through a scratch block of this many rows.
constexpr std::uint32_t kBlockRows = 256;
}  // namespace

bool writeBmp(const std::string& path, const PageImage& page, std::string* error) {
  // The device flavour's one-bit palette has entry 1 white, so the page's bits go out as they
  // are; for 24 bits the data-source flavour takes red, green, blue rows as the page holds them.
  const imaging::BmpFlavour flavour = page.type == PixelType::Rgb24
                                          ? imaging::BmpFlavour::DataSource
                                          : imaging::BmpFlavour::Device;
  imaging::BmpFile file(flavour);
  errno = 0;
  if (!file.Create(path, bitsPerPixel(page.type), page.dpi, static_cast<std::int32_t>(page.width),
                   static_cast<std::int32_t>(page.height))) {
    if (error) {
      *error = "cannot create " + path;
      if (errno != 0) *error += std::string(": ") + std::strerror(errno);
    }
    return false;
  }
  const std::size_t rowBytes = page.rowBytes();
  std::vector<std::uint8_t> block(rowBytes * std::min(kBlockRows, page.height));
  for (std::uint32_t y = 0; y < page.height; y += kBlockRows) {
    const std::uint32_t rows = std::min(kBlockRows, page.height - y);
    std::copy_n(page.pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes), rows * rowBytes,
                block.begin());
    const std::uint32_t written = file.WritePixelRows(
        static_cast<std::int32_t>(y), 0, static_cast<std::int32_t>(rows),
        static_cast<std::int32_t>(page.width), std::span(block).first(rows * rowBytes));
    if (written != rows) {
      if (error) *error = "cannot write " + path;
      return false;
    }
  }
  file.Close();
  return true;
}

}  // namespace orvel::pelliton
