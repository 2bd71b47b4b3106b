// Grey images and turning them by a small angle, for a second look at skewed PDF417 symbols.
#pragma once

#include <cstdint>
#include <vector>

namespace orvel::barcode {

struct GreyImage {
  std::vector<std::uint8_t> pixels;  // width * height levels, 0 black, rows top-down
  int width = 0;
  int height = 0;
};

// The image turned by `degrees` (positive: clockwise on the screen, y pointing down) about its
// centre, on a canvas large enough for all of it; corners outside the image are white.
// Bilinear sampling.
GreyImage Rotated(const GreyImage& image, double degrees);

// The angle in degrees (positive: clockwise) by which the image's content is turned, within
// +-maxDegrees: the angle at which its vertical edges line up in columns and its horizontal
// edges in rows (the sharpest projections). Barcode bars, text lines and card edges all count.
double EstimateSkew(const GreyImage& image, double maxDegrees);

// The image at half its size, each pixel the mean of a 2 x 2 block (an odd last row or column
// is dropped).
GreyImage Halved(const GreyImage& image);

}  // namespace orvel::barcode
