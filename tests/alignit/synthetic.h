// A turned card drawn straight into a buffer: a light rectangle with dark print on the dark
// paper path, edges covered by area, for tests that need no scanner.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvel::alignit_testing {

// Print across the card: bands `rows` thick every 24 rows, of level `level`.
struct Print {
  double level = 40.0;
  double rows = 4.0;
};

// Level at (x, y) of a card `cardW` x `cardH` turned counter-clockwise by `degrees` about the
// image centre: 230 on the card with bands of print, 30 on the path.
inline uint8_t turnedCardLevel(double x, double y, int32_t width, int32_t height, double cardW,
                               double cardH, double degrees, Print ink = {}) {
  const double r = degrees * std::acos(-1.0) / 180.0;
  const double dx = x + 0.5 - width / 2.0;
  const double dy = y + 0.5 - height / 2.0;
  // Back onto the card: the inverse (clockwise) turn.
  const double cx = dx * std::cos(r) - dy * std::sin(r) + cardW / 2;
  const double cy = dx * std::sin(r) + dy * std::cos(r) + cardH / 2;
  const double inside = std::min({cx, cardW - cx, cy, cardH - cy});
  const double cover = std::clamp(inside + 0.5, 0.0, 1.0);
  const bool print =
      std::fmod(cy, 24.0) < ink.rows && cx > 20 && cx < cardW - 20 && cy > 20 && cy < cardH - 20;
  const double card = print ? ink.level : 230.0;
  return static_cast<uint8_t>(std::lround(30.0 + (card - 30.0) * cover));
}

// Rows of `stride` bytes; bytes past each row's pixels hold `pad`.
inline std::vector<uint8_t> turnedCard(int32_t width, int32_t height, int channels, int32_t stride,
                                       double degrees, uint8_t pad = 0xA5, Print ink = {}) {
  std::vector<uint8_t> image(static_cast<std::size_t>(stride) * height, pad);
  const double cardW = width * 0.7;
  const double cardH = height * 0.6;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t v = turnedCardLevel(x, y, width, height, cardW, cardH, degrees, ink);
      for (int c = 0; c < channels; ++c)
        image[static_cast<std::size_t>(y) * stride + x * channels + c] = v;
    }
  return image;
}

}  // namespace orvel::alignit_testing
