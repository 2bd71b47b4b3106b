// The file formats behind ImageWriter. Each writes the page's pixels as they are, top row
// first, with the page's resolution in the format's own resolution field.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "page_image.h"

namespace orvel::pelliton {

// PNG through libpng: 1-bit grey, 8-bit grey or 8-bit RGB, resolution in pHYs (pixels per metre).
bool writePng(const std::string& path, const PageImage& page, std::string* error);

// A multi-page TIFF through libtiff, LZW-compressed; each page a directory with its resolution
// in dots per inch. The file appears at open().
class TiffWriter {
 public:
  TiffWriter();
  ~TiffWriter();
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;
  bool open(const std::string& path, std::string* error);
  bool addPage(const PageImage& page, std::string* error);
  bool close(std::string* error);

  struct State;  // the open file; defined with the writer

 private:
  std::unique_ptr<State> state_;
};

// A PDF of one image per page, each page the image's size at its resolution. Images are
// Flate-compressed XObjects: 1-bit and 8-bit DeviceGray, 8-bit DeviceRGB.
class PdfWriter {
 public:
  PdfWriter();
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;
  bool open(const std::string& path, std::string* error);
  bool addPage(const PageImage& page, std::string* error);
  bool close(std::string* error);

  struct State;  // the open file; defined with the writer

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orvel::pelliton
