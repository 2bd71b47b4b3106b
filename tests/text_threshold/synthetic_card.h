// A grey image that looks, to the threshold statistics, like a scanned business card: darker
// scanner background around the card, paper with noise and uneven light, lines of text strokes
// and a solid logo. Deterministic for a given seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace orvel::textbin::testing {

inline std::vector<uint8_t> SyntheticCard(int width, int height, uint32_t seed = 1) {
  std::mt19937 random(seed);
  std::vector<uint8_t> image(size_t(width) * size_t(height));
  const int margin = std::max(1, width / 40);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool onCard = x >= margin && x < width - margin && y >= margin && y < height - margin;
      const int base = onCard ? 215 + 20 * x / width - 10 * y / height : 24;
      const int noise = int(random() % 17) - 8;
      image[size_t(y) * width + x] = uint8_t(std::clamp(base + noise, 0, 255));
    }
  }
  // Text lines: strokes 3 to 8 pixels thick at 600 dpi, in lines about 70 pixels apart.
  const int lineHeight = std::max(8, height / 18);
  for (int top = height / 4; top + lineHeight < height - 2 * margin;
       top += lineHeight + lineHeight / 3) {
    for (int x = width / 8; x < width * 7 / 8;) {
      const int strokeWidth = 3 + int(random() % 6);
      const int strokeTop = top + int(random() % (lineHeight / 3 + 1));
      const int strokeBottom = top + lineHeight - int(random() % (lineHeight / 3 + 1));
      const int level = 20 + int(random() % 45);
      for (int y = strokeTop; y < strokeBottom; ++y) {
        for (int dx = 0; dx < strokeWidth && x + dx < width; ++dx) {
          image[size_t(y) * width + x + dx] = uint8_t(level + int(random() % 9));
        }
      }
      x += strokeWidth + 2 + int(random() % 14);
    }
  }
  // A logo block in the upper left.
  for (int y = height / 10; y < height / 10 + height / 8; ++y) {
    for (int x = width / 10; x < width / 10 + width / 7; ++x) {
      image[size_t(y) * width + x] = uint8_t(70 + (x + y) % 30);
    }
  }
  return image;
}

}  // namespace orvel::textbin::testing
