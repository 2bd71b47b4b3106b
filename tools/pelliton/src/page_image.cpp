/*
 * Size arithmetic and row access for PageImage, whose pixels vector holds height rows of
 * rowBytes() bytes each, top row first.
 */
#include "page_image.h"

#include <cassert>

namespace orvel::pelliton {

std::uint32_t bitsPerPixel(PixelType type) {
  switch (type) {
    case PixelType::BlackWhite1:
      return 1;
    case PixelType::Gray8:
      return 8;
    case PixelType::Rgb24:
      return 24;
  }
  return 0;
}

std::string_view pixelTypeName(PixelType type) {
  switch (type) {
    case PixelType::BlackWhite1:
      return "black and white";
    case PixelType::Gray8:
      return "grey";
    case PixelType::Rgb24:
      return "colour";
  }
  return "?";
}

std::size_t PageImage::rowBytes() const {
  // Rounds up to whole bytes: 1001 one-bit pixels take (1001 + 7) / 8 = 126 bytes, and 3 colour
  // pixels take (72 + 7) / 8 = 9.
  return (static_cast<std::size_t>(width) * bitsPerPixel(type) + 7) / 8;
}

std::span<const std::uint8_t> PageImage::row(std::uint32_t y) const {
  assert(y < height);
  // y must be below height; the assert checks this only in debug builds.
  return std::span<const std::uint8_t>(pixels).subspan(y * rowBytes(), rowBytes());
}

std::span<std::uint8_t> PageImage::row(std::uint32_t y) {
  assert(y < height);
  return std::span<std::uint8_t>(pixels).subspan(y * rowBytes(), rowBytes());
}

void PageImage::appendRows(std::span<const std::uint8_t> rows) {
  const std::size_t bytes = rowBytes();
  assert(bytes > 0 && rows.size() % bytes == 0);
  pixels.insert(pixels.end(), rows.begin(), rows.end());
  // Example: with 2550 grey pixels per row, 5100 bytes add two rows.
  height += static_cast<std::uint32_t>(rows.size() / bytes);
}

PageImage makePage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi) {
  PageImage page;
  page.width = width;
  page.type = type;
  page.dpi = dpi;
  page.height = height;
  // width and type are set before rowBytes() is called, since the row size depends on them.
  page.pixels.assign(page.rowBytes() * height, 0);
  return page;
}

}  // namespace orvel::pelliton
