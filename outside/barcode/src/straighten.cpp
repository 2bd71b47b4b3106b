#include "straighten.h"

#include <algorithm>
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
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height),
                    255);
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

double EstimateSkew(const GreyImage& image, double maxDegrees) {
  // Edges are found on a copy at most about 500 pixels wide: the angle needs no more.
  constexpr int kWorkWidth = 500;
  constexpr int kEdge = 48;           // grey-level step that counts as an edge
  constexpr double kCoarseStep = 1;   // degrees between the angles tried, then
  constexpr double kFineStep = 0.25;  // around the best of them
  constexpr std::size_t kMaxPoints = 60000;
  GreyImage work = image;
  while (work.width > kWorkWidth && work.height > 1) work = Halved(work);
  if (work.width < 3 || work.height < 3) return 0;

  struct Point {
    float x, y;
  };
  std::vector<Point> vertical;    // points on edges that run up and down
  std::vector<Point> horizontal;  // points on edges that run across
  for (int y = 1; y + 1 < work.height; ++y) {
    const std::uint8_t* row = work.pixels.data() + static_cast<std::size_t>(y) * work.width;
    for (int x = 1; x + 1 < work.width; ++x) {
      const int across = std::abs(row[x + 1] - row[x - 1]);
      const int down = std::abs(row[x + work.width] - row[x - work.width]);
      if (across >= kEdge && across > 2 * down) vertical.push_back({float(x), float(y)});
      if (down >= kEdge && down > 2 * across) horizontal.push_back({float(x), float(y)});
    }
  }
  const std::size_t stride = (vertical.size() + horizontal.size()) / kMaxPoints + 1;
  const int bins = static_cast<int>(std::ceil(std::hypot(work.width, work.height))) * 2 + 2;
  std::vector<std::uint32_t> histogram(static_cast<std::size_t>(bins));
  // How sharply the edges line up when the content is turned clockwise by the angle: a vertical
  // edge then runs along (-sin, cos), where x cos + y sin stays the same; a horizontal one
  // along (cos, sin), where y cos - x sin does.
  const auto sharpness = [&](double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    const auto c = static_cast<float>(std::cos(radians));
    const auto s = static_cast<float>(std::sin(radians));
    double score = 0;
    for (const bool columns : {true, false}) {
      std::fill(histogram.begin(), histogram.end(), 0);
      const std::vector<Point>& points = columns ? vertical : horizontal;
      for (std::size_t i = 0; i < points.size(); i += stride) {
        const float u =
            columns ? points[i].x * c + points[i].y * s : points[i].y * c - points[i].x * s;
        ++histogram[static_cast<std::size_t>(std::lround(u) + bins / 2)];
      }
      for (const std::uint32_t count : histogram) score += double(count) * count;
    }
    return score;
  };
  const auto sharpest = [&](double from, double to, double step) {
    double best = from;
    double bestScore = -1;
    for (double degrees = from; degrees <= to + 1e-9; degrees += step) {
      const double score = sharpness(degrees);
      if (score > bestScore) {
        bestScore = score;
        best = degrees;
      }
    }
    return best;
  };
  const double coarse = sharpest(-maxDegrees, maxDegrees, kCoarseStep);
  return sharpest(coarse - kCoarseStep, coarse + kCoarseStep, kFineStep);
}

GreyImage Halved(const GreyImage& image) {
  GreyImage out{{}, image.width / 2, image.height / 2};
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* top = image.pixels.data() + static_cast<std::size_t>(2 * y) * image.width;
    const std::uint8_t* bottom = top + image.width;
    std::uint8_t* row = out.pixels.data() + static_cast<std::size_t>(y) * out.width;
    for (int x = 0; x < out.width; ++x) {
      row[x] = static_cast<std::uint8_t>(
          (top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1] + 2) / 4);
    }
  }
  return out;
}

}  // namespace orvel::barcode
