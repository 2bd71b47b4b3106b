// Reading back what the tool writes with independent readers: libjpeg-turbo, libpng, libtiff,
// our imaging library for BMP, and poppler's pdfinfo and pdfimages for PDF. Pixels come in the
// page convention (one-bit: a set bit is white) with the stored resolution.
#pragma once

#include <map>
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
  double pageWidthPoints = 0;    // PDF only: the page size
  double pageHeightPoints = 0;
  std::string encoding;  // PDF only: as pdfimages names it ("jpeg", "ccitt", "image")
  int warnings = 0;      // JPEG only: what the decoder found wrong with the data
};

// pdfinfo's fields ("Title", "Producer", "CreationDate", "Pages", ...); empty when it fails.
std::map<std::string, std::string> pdfInfo(const std::string& path);

// Largest difference of any sample, for lossy formats; SIZE_MAX when sizes or types differ.
std::size_t largestDifference(const PageImage& a, const PageImage& b);
// Mean absolute difference of the samples.
double meanDifference(const PageImage& a, const PageImage& b);

// Every image of the file in order (one for BMP and PNG); empty with a reason in `error` when
// the file cannot be read.
std::vector<LoadedImage> loadImages(const std::string& path, ImageFormat format,
                                    std::string* error);

// A page of `type` filled with a pattern that tells rows and columns apart.
PageImage patternPage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi);
// A page of smooth gradients, what lossy formats are meant for; one-bit pages get shapes.
PageImage smoothPage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi);

}  // namespace orvel::pelliton::testing
