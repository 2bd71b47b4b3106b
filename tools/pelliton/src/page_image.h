// One scanned or drawn image held in memory: packed rows, top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvel::pelliton {

// Pixel layouts of a page. One-bit rows are packed most significant bit first and a set bit
// is white, the convention of PNG, TIFF (min-is-black) and PDF grey images; writers of other
// conventions convert.
enum class PixelType : std::uint8_t { BlackWhite1, Gray8, Rgb24 };

std::uint32_t bitsPerPixel(PixelType type);
std::string_view pixelTypeName(PixelType type);

struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelType type = PixelType::Rgb24;
  std::int32_t dpi = 0;
  std::vector<std::uint8_t> pixels;  // height rows of rowBytes() bytes, no padding

  // Packed bytes of one row: (width * bits + 7) / 8.
  std::size_t rowBytes() const;
  std::span<const std::uint8_t> row(std::uint32_t y) const;
  std::span<std::uint8_t> row(std::uint32_t y);
  // Adds height rows of rowBytes() bytes each; `rows` must hold a whole number of rows.
  void appendRows(std::span<const std::uint8_t> rows);
};

// A blank page of the given size, every byte zero.
PageImage makePage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi);

}  // namespace orvel::pelliton
