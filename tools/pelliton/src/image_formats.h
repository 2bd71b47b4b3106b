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

// A file that takes the pages of a job one after another. open() creates it; close() completes
// it (also when a page failed, leaving what is there). Each returns false with a reason.
class MultiPageFile {
 public:
  virtual ~MultiPageFile() = default;
  virtual bool open(const std::string& path, std::string* error) = 0;
  virtual bool addPage(const PageImage& page, std::string* error) = 0;
  virtual bool close(std::string* error) = 0;
};

// TIFF through libtiff, LZW-compressed; each page a directory with its resolution in dots per
// inch. Grey and one-bit pages are min-is-black.
std::unique_ptr<MultiPageFile> makeTiffFile();

// PDF, one image per page, each page the image's size at its resolution. Images are
// Flate-compressed XObjects: 1-bit and 8-bit DeviceGray, 8-bit DeviceRGB.
std::unique_ptr<MultiPageFile> makePdfFile();

}  // namespace orvel::pelliton
