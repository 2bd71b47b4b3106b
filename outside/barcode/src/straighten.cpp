#include "straighten.h"

#include <cmath>
#include <numbers>

namespace orvel::barcode {

GreyImage Rotated(const GreyImage& image, double degrees) {
  const double radians = degrees * std::numbers::pi / 180.0;
  const double cosA = std::cos(radians);
  const double sinA = std::sin(radians);
  // The slack keeps a right angle's cosine (6e-17, not 0) from adding a column.
  constexpr double kSlack = 1e-9;
  GreyImage out;
  out.width = static_cast<int>(
      std::ceil(std::abs(image.width * cosA) + std::abs(image.height * sinA) - kSlack));
  out.height = static_cast<int>(
      std::ceil(std::abs(image.width * sinA) + std::abs(image.height * cosA) - kSlack));
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height), 255);
  if (image.width < 2 || image.height < 2) return out;

  // Each output pixel looks up its source position by the inverse turn, in 16.16 fixed point
  // stepped along the row.
  constexpr int kShift = 16;
  constexpr double kOne = 1 << kShift;
  const double inCx = (image.width - 1) / 2.0;
  const double inCy = (image.height - 1) / 2.0;
  const double outCx = (out.width - 1) / 2.0;
  const double outCy = (out.height - 1) / 2.0;
  const auto stepX = static_cast<std::int64_t>(std::llround(cosA * kOne));
  const auto stepY = static_cast<std::int64_t>(std::llround(-sinA * kOne));
  const std::int64_t maxX = static_cast<std::int64_t>(image.width - 1) << kShift;
  const std::int64_t maxY = static_cast<std::int64_t>(image.height - 1) << kShift;
  for (int y = 0; y < out.height; ++y) {
    const double dy = y - outCy;
    const double dx = -outCx;
    auto sx = static_cast<std::int64_t>(std::llround((cosA * dx + sinA * dy + inCx) * kOne));
    auto sy = static_cast<std::int64_t>(std::llround((-sinA * dx + cosA * dy + inCy) * kOne));
    std::uint8_t* row = out.pixels.data() + static_cast<std::size_t>(y) * out.width;
    for (int x = 0; x < out.width; ++x, sx += stepX, sy += stepY) {
      if (sx < 0 || sy < 0 || sx > maxX || sy > maxY) continue;
      const auto x0 = static_cast<int>(sx >> kShift);
      const auto y0 = static_cast<int>(sy >> kShift);
      const int x1 = x0 + 1 < image.width ? x0 + 1 : x0;
      const int y1 = y0 + 1 < image.height ? y0 + 1 : y0;
      const auto fx = static_cast<std::uint32_t>((sx >> 8) & 0xFF);
      const auto fy = static_cast<std::uint32_t>((sy >> 8) & 0xFF);
      const std::uint8_t* top = image.pixels.data() + static_cast<std::size_t>(y0) * image.width;
      const std::uint8_t* bottom = image.pixels.data() + static_cast<std::size_t>(y1) * image.width;
      const std::uint32_t upper = top[x0] * (256 - fx) + top[x1] * fx;
      const std::uint32_t lower = bottom[x0] * (256 - fx) + bottom[x1] * fx;
      row[x] = static_cast<std::uint8_t>((upper * (256 - fy) + lower * fy + (1u << 15)) >> 16);
    }
  }
  return out;
}

}  // namespace orvel::barcode
