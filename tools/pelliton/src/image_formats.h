// The file formats behind ImageWriter. Each encoder writes pages into an OutputFile as their
// rows arrive, top row first, with the page's resolution in the format's own resolution field.
// A page's height is known only at its end (the card may end before the area does): each
// format keeps a placeholder and fills it in when the page ends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image_writer.h"
#include "output_file.h"
#include "row_sink.h"

namespace orvel::pelliton {

// The life of one file: beginFile, then per page beginPage, writeRows..., endPage (or dropPage,
// which leaves the file as it was before beginPage), then endFile. Each returns false with a
// reason in error() on failure; the file is then given up.
class FormatEncoder {
 public:
  virtual ~FormatEncoder() = default;
  virtual bool beginFile(OutputFile& file) = 0;
  virtual bool beginPage(const PageLayout& layout) = 0;
  // `count` whole rows of layout.rowBytes() bytes.
  virtual bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) = 0;
  // `rows`: the rows written, 1 to layout.mostRows.
  virtual bool endPage(std::uint32_t rows) = 0;
  virtual bool dropPage() = 0;
  virtual bool endFile() = 0;
  const std::string& error() const { return error_; }

 protected:
  bool fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  std::string error_;
};

// Uncompressed bottom-up BMP through the imaging library's BmpFile: rows are placed where a
// page of mostRows puts them, and a shorter page is moved down and its headers corrected.
std::unique_ptr<FormatEncoder> makeBmpEncoder();

// PNG: 1-bit grey, 8-bit grey or 8-bit RGB, resolution in pHYs (pixels per metre). Deflate
// settings and the row filter are chosen by measurement (bench/pelliton).
enum class PngFilter : std::uint8_t { None, Sub, Up, Average, Paeth, Adaptive };
struct PngSettings {
  int level;     // zlib level
  int strategy;  // zlib strategy
  PngFilter filter;
};
PngSettings defaultPngSettings();
std::unique_ptr<FormatEncoder> makePngEncoder(PngSettings settings = defaultPngSettings());

// Baseline JPEG through libjpeg-turbo with a JFIF header in dots per inch; one-bit pages become
// 8-bit grey.
std::unique_ptr<FormatEncoder> makeJpegEncoder(int quality);

// TIFF through libtiff, each page a directory with its resolution in dots per inch: grey and
// colour Deflate-compressed with the horizontal predictor, one-bit pages CCITT Group 4
// (min-is-white, as fax readers expect).
std::unique_ptr<FormatEncoder> makeTiffEncoder();

// PDF, one image per page, each page the image's size at its resolution. Colour and grey images
// are JPEG (DCTDecode); one-bit images CCITT Group 4, or Flate when that is smaller. The
// document information holds the title, the creation date and the producer.
std::unique_ptr<FormatEncoder> makePdfEncoder(const WriterOptions& options);

}  // namespace orvel::pelliton
