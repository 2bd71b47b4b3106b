// Bilinear turn of a whole image about its centre, through one padded copy of it.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>

#include "skew.h"

namespace alignit {

namespace {

constexpr int kFractionBits = 16;
constexpr double kOne = 1 << kFractionBits;
// Bytes the kernels may read past the last pixel of the padded copy (a 32-bit gather at the
// last byte).
constexpr std::size_t kSlack = 16;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using WorkBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The work copy is touched once, page by page; in 2 MiB pages a 26 MB photo costs a dozen
// page faults instead of thousands.
WorkBuffer AllocateWork(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void* p = std::aligned_alloc(kHugePage, rounded)) {
      ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the copy still works
      return WorkBuffer(static_cast<uint8_t*>(p));
    }
  }
  return WorkBuffer(static_cast<uint8_t*>(std::malloc(bytes)));
}

// Weights carry 8 bits: (256 - f) and f for each axis, so a sum of four weighted bytes fits
// 32 bits with room to round.
inline uint8_t Blend(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, uint32_t fx,
                     uint32_t fy) {
  const uint32_t top = p00 * (256 - fx) + p01 * fx;
  const uint32_t bottom = p10 * (256 - fx) + p11 * fx;
  return static_cast<uint8_t>((top * (256 - fy) + bottom * fy + 32768) >> 16);
}

}  // namespace

void InterpolateRunScalar(const Run& run, int channels, uint8_t* out) noexcept {
  const int pixelBytes = WorkPixelBytes(channels);
  int32_t x = run.x;
  int32_t y = run.y;
  for (int32_t i = 0; i < run.count; ++i, x += run.dx, y += run.dy) {
    const uint32_t fx = (static_cast<uint32_t>(x) >> 8) & 0xFF;
    const uint32_t fy = (static_cast<uint32_t>(y) >> 8) & 0xFF;
    const uint8_t* top =
        run.source + (y >> kFractionBits) * run.sourceStride + (x >> kFractionBits) * pixelBytes;
    const uint8_t* bottom = top + run.sourceStride;
    for (int c = 0; c < channels; ++c) {
      out[i * channels + c] =
          Blend(top[c], top[c + pixelBytes], bottom[c], bottom[c + pixelBytes], fx, fy);
    }
  }
}

namespace {
#ifdef __x86_64__
const bool kAvx2 = HasAvx2();
#else
constexpr bool kAvx2 = false;
#endif
}  // namespace

void InterpolateRun(const Run& run, int channels, uint8_t* out) noexcept {
#ifdef __x86_64__
  if (kAvx2) return InterpolateRunAvx2(run, channels, out);
#endif
  InterpolateRunScalar(run, channels, out);
}

void ExpandColourRowScalar(const uint8_t* from, uint8_t* to, int32_t width) noexcept {
  for (int32_t x = 0; x < width; ++x) {
    to[4 * x] = from[3 * x];
    to[4 * x + 1] = from[3 * x + 1];
    to[4 * x + 2] = from[3 * x + 2];
    to[4 * x + 3] = 0;
  }
}

void ExpandColourRow(const uint8_t* from, uint8_t* to, int32_t width) noexcept {
#ifdef __x86_64__
  if (kAvx2) return ExpandColourRowAvx2(from, to, width);
#endif
  ExpandColourRowScalar(from, to, width);
}

bool RotateInPlace(uint8_t* data, int32_t width, int32_t height, std::ptrdiff_t stride,
                   int channels, double degrees, const std::array<uint8_t, 3>& fill) {
  // The copy has a border of one fill pixel all round, so every source position within
  // [-1, width] x [-1, height] blends the image into the fill colour.
  const int32_t paddedWidth = width + 2;
  const int32_t paddedHeight = height + 2;
  const int pixelBytes = WorkPixelBytes(channels);
  const std::ptrdiff_t paddedStride = static_cast<std::ptrdiff_t>(paddedWidth) * pixelBytes;
  const std::size_t bytes = static_cast<std::size_t>(paddedStride) * paddedHeight + kSlack;
  // The vector kernels address the copy with 32-bit offsets.
  const bool gatherable = bytes < static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  const WorkBuffer copy = AllocateWork(bytes);
  if (!copy) return false;
  uint8_t* padded = copy.get();
  const std::array<uint8_t, 4> fillPixel{fill[0], fill[1], fill[2], 0};
  for (int32_t x = 0; x < paddedWidth; ++x) {
    std::memcpy(padded + x * pixelBytes, fillPixel.data(), static_cast<std::size_t>(pixelBytes));
  }
  for (int32_t y = 1; y < paddedHeight; ++y) {
    std::memcpy(padded + y * paddedStride, padded, static_cast<std::size_t>(paddedStride));
  }
  std::memset(padded + static_cast<std::size_t>(paddedStride) * paddedHeight, 0, kSlack);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* to = padded + (y + 1) * paddedStride + pixelBytes;
    const uint8_t* from = data + y * stride;
    if (channels == 1) {
      std::memcpy(to, from, static_cast<std::size_t>(width));
    } else {
      ExpandColourRow(from, to, width);
    }
  }

  // Output pixel centre (x + 0.5, y + 0.5) comes from the source position turned
  // counter-clockwise about the centre: (dx cos + dy sin, -dx sin + dy cos).
  const double radians = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  // Positions in padded pixels whose bilinear square lies inside the copy.
  const double limitX = width + 1;
  const double limitY = height + 1;
  const auto dx = static_cast<int32_t>(std::lround(c * kOne));
  const auto dy = static_cast<int32_t>(std::lround(-s * kOne));
  for (int32_t y = 0; y < height; ++y) {
    const double oy = y + 0.5 - cy;
    // Padded source position of output pixel 0 of the row; x moves it by (c, -s).
    const double sx0 = (0.5 - cx) * c + oy * s + cx - 0.5 + 1.0;
    const double sy0 = -(0.5 - cx) * s + oy * c + cy - 0.5 + 1.0;
    // Columns whose position is inside [0, limit) on both axes.
    double first = 0.0;
    double last = width - 1.0;
    auto clip = [&](double start, double step, double limit) {
      if (std::abs(step) < 1e-12) {
        if (start < 0.0 || start >= limit) last = -1.0;
        return;
      }
      double a = (0.0 - start) / step;
      double b = (limit - start) / step;
      if (a > b) std::swap(a, b);
      first = std::max(first, std::ceil(a));
      last = std::min(last, std::floor(b));
    };
    clip(sx0, c, limitX);
    clip(sy0, -s, limitY);
    uint8_t* out = data + y * stride;
    auto fillPixels = [&](int32_t from, int32_t to) {
      for (int32_t x = from; x < to; ++x) std::memcpy(out + x * channels, fill.data(), channels);
    };
    auto fixedX = [&](int32_t x) { return static_cast<int64_t>(std::floor((sx0 + x * c) * kOne)); };
    auto fixedY = [&](int32_t x) { return static_cast<int64_t>(std::floor((sy0 - x * s) * kOne)); };
    auto inside = [&](int32_t x) {
      // The run's positions are the first one plus whole steps, so check those, not the ideal.
      const int64_t px =
          fixedX(static_cast<int32_t>(first)) + int64_t{dx} * (x - static_cast<int32_t>(first));
      const int64_t py =
          fixedY(static_cast<int32_t>(first)) + int64_t{dy} * (x - static_cast<int32_t>(first));
      return px >= 0 && py >= 0 && (px >> kFractionBits) <= width &&
             (py >> kFractionBits) <= height;
    };
    if (last < first) {
      fillPixels(0, width);
      continue;
    }
    auto begin = static_cast<int32_t>(first);
    auto end = static_cast<int32_t>(last) + 1;
    // Rounding at the ends of the range: drop pixels whose fixed-point square leaves the copy.
    while (begin < end && !inside(begin)) ++begin;
    while (end > begin && !inside(end - 1)) --end;
    fillPixels(0, begin);
    if (end > begin) {
      const Run run{padded,
                    paddedStride,
                    static_cast<int32_t>(fixedX(static_cast<int32_t>(first)) +
                                         int64_t{dx} * (begin - static_cast<int32_t>(first))),
                    static_cast<int32_t>(fixedY(static_cast<int32_t>(first)) +
                                         int64_t{dy} * (begin - static_cast<int32_t>(first))),
                    dx,
                    dy,
                    end - begin};
      if (gatherable) {
        InterpolateRun(run, channels, out + begin * channels);
      } else {
        InterpolateRunScalar(run, channels, out + begin * channels);
      }
    }
    fillPixels(end, width);
  }
  return true;
}

}  // namespace alignit
