#include "hardware/motor_profiles.h"

#include <cmath>
#include <vector>

namespace orvel::device {
namespace {

// Between the fixed first and last values the speed follows
//   v(x) = v0 + s1 x + (s0 - s1) tau (1 - exp(-x / tau)),
// x counted from the last fixed first value v0: the acceleration starts at the slope s0 of the
// fixed first values and eases off towards the slope s1 of the fixed last ones, so the curve is
// smooth and strictly ascending. tau is chosen so that the curve meets the first fixed last value.
std::vector<float> buildProfile(const MotorProfileShape& shape) {
  const std::size_t headEnd = shape.first.size() - 1;
  const std::size_t tailStart = shape.entries - shape.last.size();
  const double v0 = shape.first[headEnd];
  const double s0 = shape.first[headEnd] - shape.first[headEnd - 1];
  const double s1 = shape.last[1] - shape.last[0];
  const double span = static_cast<double>(tailStart - headEnd);
  const double rise = shape.last[0] - v0;
  auto at = [&](double x, double tau) { return v0 + s1 * x + (s0 - s1) * tau * (1 - std::exp(-x / tau)); };

  // at(span, tau) grows with tau; bisect for the value that meets the last values.
  double lo = 1.0;
  double hi = 1e6;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (at(span, mid) - v0 < rise ? lo : hi) = mid;
  }
  const double tau = (lo + hi) / 2;

  std::vector<float> values(shape.entries);
  for (std::size_t i = 0; i < shape.entries; ++i) {
    if (i <= headEnd)
      values[i] = shape.first[i];
    else if (i >= tailStart)
      values[i] = shape.last[i - tailStart];
    else
      values[i] = static_cast<float>(std::round(at(static_cast<double>(i - headEnd), tau)));
  }
  return values;
}

}  // namespace

std::span<const float> motorProfile(MotorProfile profile) {
  static const std::vector<float> fast = buildProfile(kFastProfileShape);
  static const std::vector<float> slow = buildProfile(kSlowProfileShape);
  return profile == MotorProfile::Fast ? std::span<const float>(fast) : std::span<const float>(slow);
}

}  // namespace orvel::device
