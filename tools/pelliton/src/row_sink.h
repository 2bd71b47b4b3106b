// Where the rows of a page go as they arrive: an image file being written, or any step before
// it. A page is begun with its layout, takes its rows in order (top row first, whole rows only),
// and is then either committed (the rows so far are the page) or aborted (nothing of it stays).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "page_image.h"

namespace orvel::pelliton {

struct PageLayout {
  std::uint32_t width = 0;
  PixelType type = PixelType::Rgb24;
  std::int32_t dpi = 0;
  // Rows the page has at most (the scan area); a page may end earlier, where its card ends.
  std::uint32_t mostRows = 0;

  std::size_t rowBytes() const { return (std::size_t{width} * bitsPerPixel(type) + 7) / 8; }
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Each returns false when the page cannot be kept; error() says why. After a failure only
  // abort() is called.
  virtual bool begin(const PageLayout& layout) = 0;
  // `rows` holds whole rows of layout.rowBytes() bytes, in page convention (one-bit rows: a set
  // bit is white); the sink does not keep the span.
  virtual bool write(std::span<const std::uint8_t> rows) = 0;
  // The page is complete with the rows written (at least one, at most mostRows).
  virtual bool commit() = 0;
  virtual void abort() = 0;
  virtual const std::string& error() const = 0;
};

// An image held in memory, through a sink: begin, its rows, commit (abort on failure).
bool writePage(RowSink& sink, const PageImage& page);

}  // namespace orvel::pelliton
