// Reading back what the tool writes, with each format's own library (PDF with a small parser of
// ours): pixels in the page convention (one-bit: a set bit is white) plus the stored resolution.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image_writer.h"
#include "page_image.h"

namespace orvel::pelliton::testing {

struct LoadedImage {
  PageImage page;                // dpi left 0: the resolution is below, as stored
  double xResolution = 0;        // BMP, PNG: pixels per metre; TIFF: dots per inch
  double yResolution = 0;
  int resolutionUnit = 0;        // TIFF only
  double pageWidthPoints = 0;    // PDF only: the MediaBox
  double pageHeightPoints = 0;
};

// Every image of the file in order (one for BMP and PNG); empty with a reason in `error` when
// the file cannot be read.
std::vector<LoadedImage> loadImages(const std::string& path, ImageFormat format,
                                    std::string* error);

// A page of `type` filled with a pattern that tells rows and columns apart.
PageImage patternPage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi);

}  // namespace orvel::pelliton::testing
