// The export's contract on synthetic images: angle and sign, in-place work within each row's
// pixels for both depths, odd widths and wide strides, and the cases it must leave untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "alignit.h"
#include "synthetic.h"

namespace orvel::alignit_testing {
namespace {

struct Layout {
  int32_t width;
  int32_t height;
  int channels;
  int32_t extra;  // bytes past each row's pixels
};

// Odd widths, wide strides, both depths; the bytes past each row must survive as they were.
TEST(DeSkewContract, StraightensInPlaceAndLeavesTheBytesPastEachRow) {
  const Layout layouts[] = {
      {601, 401, 1, 0}, {601, 401, 1, 13}, {777, 455, 3, 1}, {640, 480, 3, 32}};
  for (const Layout& l : layouts) {
    for (double degrees : {-9.0, 4.0}) {
      SCOPED_TRACE(testing::Message() << l.width << "x" << l.height << "x" << l.channels << " +"
                                      << l.extra << " at " << degrees);
      const int32_t stride = l.width * l.channels + l.extra;
      std::vector<uint8_t> image = turnedCard(l.width, l.height, l.channels, stride, degrees);
      float angle = 0.0f;
      EXPECT_EQ(DetectAndDeSkewImage_InPlace(image.data(), l.height, l.width, l.channels * 8,
                                             stride, &angle),
                1);
      EXPECT_NEAR(angle, degrees, 0.1);
      for (int32_t y = 0; y < l.height; ++y)
        for (int32_t k = 0; k < l.extra; ++k)
          ASSERT_EQ(image[static_cast<std::size_t>(y) * stride + l.width * l.channels + k], 0xA5)
              << "row " << y;
      // Straightened: the middle of the image matches the same card drawn straight; an edge
      // between print (40) and card (230) may land half a pixel off (95 levels), not more.
      const std::vector<uint8_t> straight = turnedCard(l.width, l.height, l.channels, stride, 0.0);
      int32_t far = 0;
      for (int32_t y = l.height / 4; y < l.height * 3 / 4; ++y)
        for (int32_t x = l.width / 4; x < l.width * 3 / 4; ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * stride + x * l.channels;
          if (std::abs(image[at] - straight[at]) > 120) ++far;
        }
      EXPECT_LT(far, l.width * l.height / 200);
    }
  }
}

// Uncovered corners take the path's level, so a later crop still sees background there; also
// when the card's print (a barcode, black text) is darker than the path itself.
TEST(DeSkewContract, UncoveredCornersTakeTheBackground) {
  const int32_t w = 500, h = 400;
  for (Print ink : {Print{}, Print{0.0, 8.0}}) {
    SCOPED_TRACE(testing::Message() << "print level " << ink.level);
    std::vector<uint8_t> image = turnedCard(w, h, 1, w, 12.0, 0xA5, ink);
    float angle = 0.0f;
    ASSERT_EQ(DetectAndDeSkewImage_InPlace(image.data(), h, w, 8, w, &angle), 1);
    EXPECT_NEAR(angle, 12.0, 0.1);
    for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
      EXPECT_NEAR(image[static_cast<std::size_t>(y) * w + x], 30, 3) << x << "," << y;
    }
  }
}

// Pages it must not touch: a blank page, one that is all noise, a card turned beyond the
// range, one already straight, a one-bit page and bad arguments. *angle is then 0.
TEST(DeSkewContract, LeavesUntouchedWhatItCannotOrNeedNotStraighten) {
  const int32_t w = 400, h = 300;
  std::mt19937 random(5);
  std::vector<uint8_t> noise(static_cast<std::size_t>(w) * h);
  for (auto& v : noise) v = static_cast<uint8_t>(random());
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    int32_t bits;
  };
  std::vector<Case> cases = {
      {"blank white", std::vector<uint8_t>(static_cast<std::size_t>(w) * h, 250), 8},
      {"blank path", std::vector<uint8_t>(static_cast<std::size_t>(w) * h, 30), 8},
      {"noise", noise, 8},
      {"beyond range", turnedCard(w, h, 1, w, 22.0), 8},
      {"straight", turnedCard(w, h, 1, w, 0.0), 8},
      {"one bit", std::vector<uint8_t>(static_cast<std::size_t>(w) * h, 0x0F), 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = c.image;
    float angle = 99.0f;
    EXPECT_EQ(DetectAndDeSkewImage_InPlace(c.image.data(), h, w, c.bits, w, &angle), 0);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_TRUE(c.image == before);
  }
  std::vector<uint8_t> card = turnedCard(w, h, 1, w, 5.0);
  const std::vector<uint8_t> before = card;
  float angle = 99.0f;
  EXPECT_EQ(DetectAndDeSkewImage_InPlace(nullptr, h, w, 8, w, &angle), 0);
  EXPECT_EQ(DetectAndDeSkewImage_InPlace(card.data(), 0, w, 8, w, &angle), 0);
  EXPECT_EQ(DetectAndDeSkewImage_InPlace(card.data(), h, w, 8, w - 1, &angle),
            0);  // stride too small
  EXPECT_EQ(DetectAndDeSkewImage_InPlace(card.data(), h, w, 16, 2 * w, &angle), 0);
  EXPECT_EQ(angle, 0.0f);
  EXPECT_TRUE(card == before);
  // The angle pointer is optional.
  EXPECT_EQ(DetectAndDeSkewImage_InPlace(card.data(), h, w, 8, w, nullptr), 1);
}

}  // namespace
}  // namespace orvel::alignit_testing
