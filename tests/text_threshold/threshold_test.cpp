// The threshold statistics: the documented cases, and the vectorised form against the scalar
// reference on sums and images large enough to leave exact float arithmetic behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sequential_float_sum.h"
#include "synthetic_card.h"
#include "text_threshold.h"

namespace orvel::textbin {

// Found by argument-dependent lookup, so it lives in the type's namespace.
void PrintTo(const TextStatistics& s, std::ostream* os) {
  *os << "{sum " << s.sum << ", minimum " << int(s.minimum) << ", light " << s.lightSum << " / "
      << s.lightCount << ", dark " << s.darkSum << " / " << s.darkCount << ", threshold "
      << int(s.threshold) << "}";
}

namespace {

using MeasureFunction = TextStatistics (*)(const GreyImage&, const SampleWindow&) noexcept;

struct Implementation {
  const char* name;
  MeasureFunction measure;
};

// The reference and every vectorised form this processor can run.
std::vector<Implementation> Implementations() {
  std::vector<Implementation> all = {{"Reference", &MeasureTextReference}};
#ifdef __SSE2__
  all.push_back({"Baseline", &MeasureTextBaseline});
  if (HasAvx2()) all.push_back({"Avx2", &MeasureTextAvx2});
#endif
  return all;
}

// A level for each sample by its sample row and column; pixels that are not samples are 0, so
// a statistic that reads them ends up far from the expected threshold.
struct ThresholdCase {
  const char* name;
  SampleWindow window;
  std::function<uint8_t(int sampleRow, int sampleColumn)> sampleLevel;
  uint8_t expected;
};

const ThresholdCase kThresholdCases[] = {
    // No light and no dark samples: light mean 128, dark mean 0, weight 0.4, reference 200.
    {"Uniform200", {3, 43, 5, 45}, [](int, int) { return uint8_t{200}; }, 80},
    // Dark share 0.5: weight 0.33 between 0 and 255.
    {"HalfBlackHalfWhite",
     {3, 43, 5, 45},
     [](int, int column) { return uint8_t(column % 2 == 0 ? 0 : 255); },
     84},
    // One sampled row in 20 black: dark share 0.05, weight 0.4.
    {"FivePercentBlack",
     {3, 43, 5, 45},
     [](int row, int) { return uint8_t(row == 7 ? 0 : 255); },
     102},
    // A 5 x 5 window samples rows and columns 0, 2, 4: the last sample is the one dark pixel,
    // share 1/9, weight 0.37 (without it the image would be uniform 255 and give 102).
    {"LastSampleOfOddWindow",
     {0, 5, 0, 5},
     [](int row, int column) { return uint8_t(row == 2 && column == 2 ? 0 : 255); },
     94},
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Implementation& i, std::ostream* os) { *os << i.name; }

class ThresholdCases : public ::testing::TestWithParam<std::tuple<ThresholdCase, Implementation>> {
};

TEST_P(ThresholdCases, GiveTheDocumentedThreshold) {
  const auto& [testCase, implementation] = GetParam();
  constexpr size_t kStride = 64;  // wider than the window: rows must advance by the stride
  std::vector<uint8_t> pixels(kStride * 50, 0);
  const SampleWindow& w = testCase.window;
  for (int y = w.rowStart; y < w.rowEnd; y += 2) {
    for (int x = w.colStart; x < w.colEnd; x += 2) {
      pixels[y * kStride + x] = testCase.sampleLevel((y - w.rowStart) / 2, (x - w.colStart) / 2);
    }
  }
  EXPECT_EQ(implementation.measure(GreyImage{pixels, kStride}, w).threshold, testCase.expected);
}

INSTANTIATE_TEST_SUITE_P(TextThreshold, ThresholdCases,
                         ::testing::Combine(::testing::ValuesIn(kThresholdCases),
                                            ::testing::ValuesIn(Implementations())),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  std::get<1>(param.param).name;
                         });

#ifdef __SSE2__
// Sample streams chosen to exercise every rounding: ties at each float spacing, values just
// below and above half a spacing, and sums through 2^24 .. 2^31 where the spacing grows.
struct SumStream {
  const char* name;
  size_t length;
  std::function<uint8_t(std::mt19937&)> next;
};

const SumStream kSumStreams[] = {
    {"RandomBytes", 1'500'000, [](std::mt19937& r) { return uint8_t(r()); }},
    {"OddBytes", 1'500'000, [](std::mt19937& r) { return uint8_t(r() | 1); }},
    {"PowersOfTwoAndNeighbours", 1'500'000,
     [](std::mt19937& r) {
       const int bit = int(r() % 8);
       return uint8_t((1 << bit) + int(r() % 3) - 1);
     }},
    {"MostlyZero", 400'000, [](std::mt19937& r) { return uint8_t(r() % 4 == 0 ? r() : 0); }},
    // Past 2^31 the fast path hands over to single additions.
    {"AllWhiteBeyond2To31", 9'000'000, [](std::mt19937&) { return uint8_t{255}; }},
};

void PrintTo(const SumStream& s, std::ostream* os) { *os << s.name; }

class SequentialFloatSumStreams : public ::testing::TestWithParam<SumStream> {};

TEST_P(SequentialFloatSumStreams, MatchAFloatRoundedAfterEveryAddition) {
  using AddFunction = void (*)(SequentialFloatSum&, std::span<const uint8_t, 64>) noexcept;
  std::vector<std::pair<const char*, AddFunction>> paths = {{"baseline", &AddSamplesBaseline}};
  if (HasAvx2()) paths.emplace_back("avx2", &AddSamplesAvx2);
  for (const auto& [path, addSamples] : paths) {
    std::mt19937 random(7);
    float expected = 0;
    SequentialFloatSum sum;
    uint8_t block[64];
    for (size_t done = 0; done < GetParam().length; done += 64) {
      for (uint8_t& sample : block) {
        sample = GetParam().next(random);
        expected += static_cast<float>(sample);
      }
      addSamples(sum, std::span<const uint8_t, 64>(block));
      ASSERT_EQ(sum.Value(), expected) << path << ": after " << done + 64 << " samples";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TextThreshold, SequentialFloatSumStreams, ::testing::ValuesIn(kSumStreams),
                         [](const auto& param) { return std::string(param.param.name); });
#endif

// Every vectorised form against the reference, statistic by statistic: window shapes that
// leave every possible tail of a vector, strides wider than the window, and card-sized pages
// whose sums leave exact float arithmetic behind (where taking the samples in another order
// changes the sums).
void ExpectSameStatistics(const GreyImage& image, const SampleWindow& window,
                          const std::string& what) {
  const TextStatistics expected = MeasureTextReference(image, window);
  for (const Implementation& implementation : Implementations()) {
    ASSERT_EQ(implementation.measure(image, window), expected)
        << implementation.name << ", " << what;
  }
  ASSERT_EQ(TextThreshold(image, window), expected.threshold) << "dispatched, " << what;
}

TEST(TextThreshold, VectorisedEqualsReferenceOnImages) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 300; ++trial) {
    const int width = 5 + int(random() % 300);
    const int height = 5 + int(random() % 120);
    const size_t stride = size_t(width) + random() % 9;
    std::vector<uint8_t> pixels(stride * size_t(height));
    const int kind = trial % 3;
    for (uint8_t& p : pixels) {
      // Noise, paper with sparse ink, and two levels only (many ties in the sums).
      p = kind == 0   ? uint8_t(random())
          : kind == 1 ? uint8_t(random() % 20 == 0 ? 30 + random() % 40 : 200 + random() % 50)
                      : uint8_t(random() % 2 == 0 ? 0 : 255);
    }
    SampleWindow window;
    window.rowStart = int(random() % uint32_t(height));
    window.rowEnd = window.rowStart + int(random() % uint32_t(height - window.rowStart + 1));
    window.colStart = int(random() % uint32_t(width));
    window.colEnd = window.colStart + int(random() % uint32_t(width - window.colStart + 1));
    ExpectSameStatistics(GreyImage{pixels, stride}, window,
                         "trial " + std::to_string(trial) + ": " + std::to_string(width) + " x " +
                             std::to_string(height) + " stride " + std::to_string(stride));
  }
}

TEST(TextThreshold, VectorisedEqualsReferenceOnCards) {
  // 600 dpi business cards in both orientations, and a 4 x 6 inch photo-sized page whose sums
  // pass 2^28.
  const struct { int width, height; } sizes[] = {{2160, 1320}, {1320, 2160}, {3600, 2400}};
  for (const auto& size : sizes) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const std::vector<uint8_t> card = testing::SyntheticCard(size.width, size.height, seed);
      const GreyImage image{card, size_t(size.width)};
      const SampleWindow centre{size.height * 15 / 100, size.height * 85 / 100,
                                size.width * 15 / 100, size.width * 85 / 100};
      const std::string what = std::to_string(size.width) + " x " + std::to_string(size.height) +
                               " seed " + std::to_string(seed);
      ExpectSameStatistics(image, centre, what);
      // Between the ink (up to 72) and the paper (from 197): a threshold that separates them.
      const uint8_t threshold = TextThresholdReference(image, centre);
      EXPECT_GT(threshold, 72) << what;
      EXPECT_LT(threshold, 197) << what;
    }
  }
}

}  // namespace
}  // namespace orvel::textbin
