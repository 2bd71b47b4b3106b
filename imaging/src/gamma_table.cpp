#include <algorithm>
#include <cmath>

#include "orvel/imaging/line_ops.h"

namespace orvel::imaging {

namespace {

// Products and sums of the stretch are signed 32-bit; an overflow wraps as it always has
// rather than being undefined.
std::int32_t wrap32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Integer division truncating toward zero; a zero divisor only occurs for ranges that are
// empty, and gives 0 should it ever be reached.
std::int32_t divTrunc(std::int32_t a, std::int32_t b) {
  if (b == 0) return 0;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(a) / b);
}

}  // namespace

void CreateGammaTable(std::span<std::uint8_t, 256> table, std::int16_t brightness,
                      std::int16_t contrast, std::uint16_t highlight, std::uint16_t shadow,
                      std::uint16_t gamma) {
  std::int32_t t[256];
  for (int i = 0; i < 256; ++i) t[i] = i;

  const std::int32_t span = wrap32(255 - 2 * std::int64_t{contrast});
  const std::int32_t lo =
      wrap32(contrast + std::int64_t{divTrunc(wrap32(std::int64_t{shadow} * span), 255)});
  const auto highGap = static_cast<std::uint16_t>(255 - highlight);  // taken modulo 65536
  const std::int32_t hc =
      wrap32(contrast + std::int64_t{divTrunc(wrap32(std::int64_t{highGap} * span), 255)});
  const std::int32_t w = wrap32(255 - std::int64_t{lo} - hc);

  // Index ranges are clipped to the table; values are stored modulo 256.
  auto fill = [&](std::int64_t from, std::int64_t to, auto value) {  // [from, to)
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min<std::int64_t>(to, 256);
         ++i) {
      t[i] = static_cast<std::uint8_t>(value(static_cast<std::int32_t>(i)));
    }
  };
  auto stretch = [&](std::int32_t i) {
    return divTrunc(wrap32(std::int64_t{wrap32(std::int64_t{i} - lo)} * 255), w);
  };
  auto lift = [&](std::int32_t i) { return wrap32(std::int64_t{divTrunc(i * 255, w)} - lo); };
  auto level = [](std::int32_t v) { return [v](std::int32_t) { return v; }; };
  const std::int64_t highStart = 255 - std::int64_t{hc};
  if (lo >= 0 && hc >= 0) {
    fill(0, lo, level(0));
    fill(highStart, 256, level(255));
    fill(lo, highStart, stretch);
  } else if (lo >= 0) {
    fill(0, lo, level(0));
    fill(lo, 256, stretch);
  } else if (hc < 0) {
    fill(0, 256, lift);
  } else {
    fill(highStart, 256, level(255));
    fill(0, highStart, lift);
  }

  if (brightness != 0) {
    for (auto& v : t) v = std::clamp<std::int32_t>(v + brightness, 0, 255);
  }

  // Single precision as the curve has always been computed, except the power itself.
  const float g = gamma == 0 ? 1.0f : static_cast<float>(gamma) / 100.0f;
  const float inverse = 1.0f / g;
  for (int i = 0; i < 256; ++i) {
    const float v = static_cast<float>(t[i]) / 255.0f;
    const auto r =
        static_cast<float>(std::pow(static_cast<double>(v), static_cast<double>(inverse)));
    table[i] = static_cast<std::uint8_t>(std::trunc(r * 255.0f + 0.5f));
  }
}

}  // namespace orvel::imaging
