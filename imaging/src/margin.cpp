#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"

namespace orvel::imaging {

namespace {

constexpr int kColourStepTolerance = 30;
constexpr int kGreyStepTolerance = 10;
constexpr int kChannelSpreadLimit = 30;
constexpr int kBrightnessLimit = 128;
constexpr int kSearchRounds = 10;
constexpr std::size_t kReadBlockBytes = 256 * 1024;

// Mean levels of one row or column per channel (all three the grey mean for 8-bit pages), and
// for grey rows how far the most frequent level at or above the mean lies above it.
struct Signature {
  int a = 0;
  int b = 0;
  int c = 0;
  int peakAboveMean = 0;
};

class MarginFinder {
 public:
  MarginFinder(BmpFile& bmp, std::size_t bytesPerPixel)
      : bmp_(bmp),
        width_(static_cast<std::size_t>(bmp.width())),
        height_(bmp.height()),
        stride_(bmp.GetStride()),
        bytesPerPixel_(bytesPerPixel),
        tolerance_(bytesPerPixel == 3 ? kColourStepTolerance : kGreyStepTolerance),
        blockRows_(static_cast<std::int32_t>(std::clamp<std::size_t>(
            kReadBlockBytes / stride_, 1, static_cast<std::size_t>(height_)))) {
    block_.resize(static_cast<std::size_t>(blockRows_) * stride_);
  }

  bool differs(const Signature& ref, const Signature& s) const {
    if (std::abs(ref.a - s.a) > tolerance_ || std::abs(ref.b - s.b) > tolerance_ ||
        std::abs(ref.c - s.c) > tolerance_) {
      return true;
    }
    if (s.a > kBrightnessLimit || s.b > kBrightnessLimit || s.c > kBrightnessLimit) return true;
    if (std::abs(s.c - s.b) > kChannelSpreadLimit || std::abs(s.b - s.a) > kChannelSpreadLimit ||
        std::abs(s.a - s.c) > kChannelSpreadLimit) {
      return true;
    }
    return s.peakAboveMean > tolerance_;
  }

  Signature rowSignature(std::int32_t y, std::int32_t direction) {
    const std::uint8_t* row = storedRow(y, direction);
    Signature s;
    if (bytesPerPixel_ == 3) {
      // 48 lanes (16 pixels) summed side by side vectorise; lane j belongs to channel j mod 3.
      // A lane takes at most width / 16 + 1 bytes, far from wrapping 32 bits for 16-bit rows.
      std::uint32_t lanes[48] = {};
      const std::size_t bytes = 3 * width_;
      std::size_t i = 0;
      for (; i + 48 <= bytes; i += 48) {
        for (std::size_t j = 0; j < 48; ++j) lanes[j] += row[i + j];
      }
      for (std::size_t j = 0; i + j < bytes; ++j) lanes[j] += row[i + j];
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::size_t j = 0; j < 48; ++j) sum[j % 3] += lanes[j];
      // Stored blue, green, red: the signature is red, green, blue.
      s.a = static_cast<int>(sum[2] / width_);
      s.b = static_cast<int>(sum[1] / width_);
      s.c = static_cast<int>(sum[0] / width_);
      return s;
    }
    std::array<std::uint32_t, 256> histogram{};
    std::uint64_t sum = 0;
    for (std::size_t x = 0; x < width_; ++x) {
      sum += row[x];
      ++histogram[row[x]];
    }
    const int mean = static_cast<int>(sum / width_);
    int peak = mean;
    for (int level = mean + 1; level < 256; ++level) {
      if (histogram[level] > histogram[peak]) peak = level;  // the first of equal counts wins
    }
    s.a = s.b = s.c = mean;
    s.peakAboveMean = peak - mean;
    return s;
  }

  // Per-column channel sums over rows [top, bottom), then column means.
  void sumColumns(std::int32_t top, std::int32_t bottom) {
    columnSums_.assign(3 * width_, 0);
    // 32-bit partial sums vectorise well; they are folded into 64 bits before they could wrap.
    std::vector<std::uint32_t> partial(3 * width_, 0);
    constexpr std::int32_t kFoldRows = 1 << 16;
    for (std::int32_t y = top; y < bottom; ++y) {
      const std::uint8_t* px = storedRow(y, 1);
      std::uint32_t* acc = partial.data();
      for (std::size_t i = 0; i < 3 * width_; ++i) acc[i] += px[i];
      if ((y - top) % kFoldRows == kFoldRows - 1 || y == bottom - 1) {
        for (std::size_t i = 0; i < 3 * width_; ++i) columnSums_[i] += std::exchange(partial[i], 0);
      }
    }
    columnRows_ = static_cast<std::uint64_t>(bottom - top);
  }

  Signature columnSignature(std::int32_t x) const {
    const std::uint64_t* s = &columnSums_[3 * static_cast<std::size_t>(x)];
    return {static_cast<int>(s[2] / columnRows_), static_cast<int>(s[1] / columnRows_),
            static_cast<int>(s[0] / columnRows_), 0};
  }

  // Walks lines first, first + step, ... up to and including `last`. Each round takes its start
  // line as the reference and moves the reference along while lines do not differ, so gradual
  // shading of the background is followed; a round that stops on a line other than its own
  // start begins the next round there. Returns the line of the final stop, or nothing when a
  // round reaches the end without a stop (the edge is then the image border).
  template <typename SignatureOf>
  std::optional<std::int32_t> searchEdge(std::int32_t first, std::int32_t last, std::int32_t step,
                                         SignatureOf signatureOf) {
    auto inRange = [&](std::int32_t i) { return step > 0 ? i <= last : i >= last; };
    if (!inRange(first)) return std::nullopt;
    std::int32_t start = first;
    Signature startSignature = signatureOf(start);
    std::int32_t stop = start;
    for (int round = 0; round < kSearchRounds; ++round) {
      Signature ref = startSignature;
      std::optional<std::int32_t> found;
      Signature stopSignature;
      for (std::int32_t i = start; inRange(i); i += step) {
        const Signature s = i == start ? startSignature : signatureOf(i);
        if (differs(ref, s)) {
          found = i;
          stopSignature = s;
          break;
        }
        ref = s;
      }
      if (!found) return std::nullopt;
      stop = *found;
      if (stop == start) return stop;
      start = stop;
      startSignature = stopSignature;
    }
    return stop;
  }

 private:
  // Stored row y (blue, green, red for colour). Rows are read a bounded block at a time, ahead
  // in the direction the search walks, rather than with one file access per row.
  const std::uint8_t* storedRow(std::int32_t y, std::int32_t direction) {
    if (y < blockFirst_ || y >= blockFirst_ + blockCount_) {
      blockFirst_ = direction > 0 ? y : std::max(0, y - blockRows_ + 1);
      blockCount_ = std::min(blockRows_, height_ - blockFirst_);
      bmp_.ReadRows(blockFirst_, blockCount_, block_);
    }
    return block_.data() + static_cast<std::size_t>(y - blockFirst_) * stride_;
  }

  BmpFile& bmp_;
  std::size_t width_;
  std::int32_t height_;
  std::size_t stride_;
  std::size_t bytesPerPixel_;
  int tolerance_;
  std::int32_t blockRows_;
  std::vector<std::uint8_t> block_;
  std::int32_t blockFirst_ = 0;
  std::int32_t blockCount_ = 0;
  std::vector<std::uint64_t> columnSums_;
  std::uint64_t columnRows_ = 1;
};

}  // namespace

bool FindBMPMargin(const std::string& fileName, MarginRect& margin) {
  BmpFile bmp(BmpFlavour::DataSource);
  if (!bmp.Open(fileName)) return false;
  const std::int32_t width = bmp.width();
  const std::int32_t height = bmp.height();
  margin = {0, 0, width, height};
  const std::size_t bytesPerPixel = bmp.bitsPerPixel() / 8;
  if (bytesPerPixel == 0) return true;  // one- and four-bit pages are not analysed

  try {
    MarginFinder finder(bmp, bytesPerPixel);
    auto down = [&](std::int32_t y) { return finder.rowSignature(y, 1); };
    auto up = [&](std::int32_t y) { return finder.rowSignature(y, -1); };
    margin.top = finder.searchEdge(0, height - 1, 1, down).value_or(0);
    margin.bottom = finder.searchEdge(height - 1, margin.top + 1, -1, up).value_or(height);
    if (margin.bottom <= margin.top) {
      margin.top = 0;
      margin.bottom = height;
    }
    if (bytesPerPixel < 2) return true;  // grey pages keep their full width

    finder.sumColumns(margin.top, margin.bottom);
    auto column = [&](std::int32_t x) { return finder.columnSignature(x); };
    margin.left = finder.searchEdge(0, width - 1, 1, column).value_or(0);
    margin.right = finder.searchEdge(width - 1, margin.left + 1, -1, column).value_or(width);
    if (margin.right < margin.left) {
      margin.left = 0;
      margin.right = width;
    }
  } catch (const std::bad_alloc&) {
    margin = {0, 0, width, height};
  }
  return true;
}

}  // namespace orvel::imaging
