#include "sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvel::vscan {

namespace geometry {
int32_t readoutBase(int divider) {
  switch (divider) {
    case 1:
      return kBedEdgeStartDivider1;
    case 4:
      return kBedEdgeStartDivider4;
    default:
      return kBedEdgeStartDivider2;
  }
}
}  // namespace geometry

namespace photometry {
namespace {

// The sensor's response per colour: a card level P gives the shaded level
// x(P) = toe + (white - toe) x (P / 255)^(1 / exponent), and paper white (P = 255) gives 250,
// the level of the calibration sheet. Fitted so that the driver's fixed response curves map
// x(P) - 1, x(P) and x(P) + 1 back to within six levels of P (the curves' own steps are up to
// five levels wide near black).
struct Response {
  double white;
  double toe;
  double exponent;
};
constexpr Response kResponse[3] = {
    {226.75, 2.75, 0.6475},  // red
    {214.75, 5.75, 0.655},   // green
    {189.5, 4.75, 0.7375},   // blue
};
constexpr double kCalibrationWhite = 250.0;

}  // namespace

double shadedLevel(int channel, uint8_t level) {
  if (level == 255) return kCalibrationWhite;
  const Response& r = kResponse[channel];
  return r.toe + (r.white - r.toe) * std::pow(level / 255.0, 1.0 / r.exponent);
}

int32_t cardReflectance(int channel, uint8_t level) {
  return static_cast<int32_t>(
      std::lround(shadedLevel(channel, level) / kCalibrationWhite * kReflectanceOne));
}

uint16_t pathReflectanceUnits() {
  return static_cast<uint16_t>(std::lround(kPathReflectance * kReflectanceOne));
}

const LevelMap& cardLevelMap() {
  static const LevelMap map = [] {
    LevelMap m{};
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 256; ++p)
        m[c][p] = static_cast<uint16_t>(cardReflectance(c, static_cast<uint8_t>(p)));
    return m;
  }();
  return map;
}

}  // namespace photometry

namespace {

// splitmix64: a small, well-mixed generator so every seed gives its own sensor.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  double symmetric() {
    return static_cast<double>(next() >> 11) / static_cast<double>(1ull << 52) - 1.0;
  }
};

// The output level (0-255) of a clean 16.16 sample, which picks its noise amplitude.
inline int32_t outputLevel(int32_t clean) { return std::clamp(clean >> 16, 0, 255); }

// Bounds the noise amplitude (levels per standard deviation) so that a draw times it stays far
// inside 32 bits.
constexpr double kMaxNoiseAmplitude = 16.0;

}  // namespace

SensorModel::SensorModel(uint32_t seed) : seed_(seed) {
  using namespace photometry;
  Random random{0x5EED0000ull ^ seed};
  for (int c = 0; c < 3; ++c) {
    dark_[c].resize(geometry::kPhotositeCount);
    gain_[c].resize(geometry::kPhotositeCount);
    for (int32_t e = 0; e < geometry::kPhotositeCount; ++e) {
      const double u = geometry::kSensorStart + e * geometry::kPhotositeUnits + 1;
      const double t = (u - kFallOffCentre) / kFallOffHalfLength;
      const double fallOff = 1.0 - kFallOff * t * t;
      gain_[c][e] = static_cast<float>(fallOff * (1.0 + kPixelGainSpread * random.symmetric()));
      dark_[c][e] = static_cast<float>(kDarkMean + kDarkSpread * random.symmetric());
    }
  }
  // Segments and the defects from streams of their own, so the per-photosite draws
  // stay those of the seed.
  Random segments{0x5E6A0000ull ^ seed};
  for (int c = 0; c < 3; ++c) {
    for (int32_t first = 0; first < geometry::kPhotositeCount; first += kSegmentPhotosites) {
      const double gainStep = 1.0 + kSegmentGainStep * segments.symmetric();
      const double darkStep = kSegmentDarkStep * segments.symmetric();
      for (int32_t e = first; e < std::min(first + kSegmentPhotosites, geometry::kPhotositeCount);
           ++e) {
        gain_[c][e] = static_cast<float>(gain_[c][e] * gainStep * kColourBalance[c]);
        dark_[c][e] = static_cast<float>(dark_[c][e] + darkStep);
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (int32_t e = 0; e < geometry::kPhotositeCount; ++e) {
      const double u = geometry::kSensorStart + e * geometry::kPhotositeUnits + 1;
      const double t = (u - kLampCentre) / kLampCentre;
      const double alongGuide = (geometry::kBedEnd - u) / geometry::kBedEnd;
      const double profile = std::max(
          kLampFloor, (1.0 - kLampEndLoss * t * t * t * t) * (1.0 - kLampDecay[c] * alongGuide));
      gain_[c][e] = static_cast<float>(gain_[c][e] * profile);
    }
  }
  darkCurrent_.assign(geometry::kPhotositeCount, static_cast<float>(kDarkCurrent));
  Random defects{0xDEAD0000ull ^ seed};
  // Across the bed, where a card can lie.
  const int32_t firstInPath = -geometry::kSensorStart / geometry::kPhotositeUnits;
  const int32_t endOfPath =
      (geometry::kBedEnd - geometry::kSensorStart) / geometry::kPhotositeUnits;
  std::vector<int32_t> taken;
  const auto draw = [&] {
    for (;;) {
      const auto e =
          firstInPath +
          static_cast<int32_t>(defects.next() % static_cast<uint64_t>(endOfPath - firstInPath));
      if (std::none_of(taken.begin(), taken.end(),
                       [&](int32_t t) { return std::abs(t - e) < kDefectSpacing; })) {
        taken.push_back(e);
        return e;
      }
    }
  };
  for (int k = 0; k < kDeadPhotosites; ++k) {
    const int32_t e = draw();
    for (int c = 0; c < 3; ++c) gain_[c][e] = static_cast<float>(gain_[c][e] * kDeadResponse);
  }
  for (int k = 0; k < kHotPhotosites; ++k)
    darkCurrent_[draw()] = static_cast<float>(kHotDarkCurrent);

  noise_.resize(kNoisePeriod + geometry::kMaxReadoutPixels);
  for (auto& n : noise_) {
    // -1, 0, 0, +1 level: a little noise that averages out over a few lines; plus a dither of
    // -0.5 to +0.5 level.
    static constexpr int32_t kSteps[4] = {-65536, 0, 0, 65536};
    const auto r = static_cast<uint32_t>(random.next());
    n = kSteps[r & 3] + static_cast<int32_t>((r >> 8) & 0xFFFF) - 32768;
  }
  Random draws{0x9A550000ull ^ seed};
  gaussian_.resize(noise_.size());
  dither_.resize(noise_.size());
  for (std::size_t i = 0; i < gaussian_.size(); ++i) {
    // Six uniform draws of -1 to 1 sum to a near-normal one of variance 2 (Irwin-Hall).
    double sum = 0.0;
    for (int k = 0; k < 6; ++k) sum += draws.symmetric();
    const double normal = std::clamp(sum / std::sqrt(2.0), -4.0, 4.0);
    gaussian_[i] = static_cast<int32_t>(std::lround(normal * kGaussianOne));
    dither_[i] = static_cast<int32_t>(draws.next() & 0xFFFF) - 32768;
  }
}

int32_t LineGenerator::pixelPosition(int32_t i) const {
  return (setup_.firstPixel + i) * setup_.divider - geometry::readoutBase(setup_.divider);
}

void LineGenerator::configure(const SensorModel& sensor, const ReadoutSetup& setup) {
  using namespace photometry;
  using namespace geometry;
  setup_ = setup;
  setup_.pixels = std::clamp(setup.pixels, 0, kMaxReadoutPixels);
  sensor_ = &sensor;
  const int d = setup_.divider;
  const int sites = std::max(1, d / kPhotositeUnits);
  // At divider 4 the chip bins two photosites; at divider 1 a pixel sees half of one.
  const double binning = d / static_cast<double>(kPhotositeUnits);
  const SensorResponse& response = setup_.response;
  for (int c = 0; c < 3; ++c) {
    const double gain = response.gainNumerator / (response.gainPole - setup_.gainCode[c]);
    const double offset = (setup_.offsetCode[c] - response.offsetZeroCode[c]) * response.offsetStep;
    int64_t exposure = setup_.exposureTicks[c];
    if (setup_.lineTicks > 0) exposure = std::min(exposure, setup_.lineTicks);
    const double exposureRatio = static_cast<double>(exposure) / kNominalExposureTicks[c];
    // Noise by output level: the signal before the gain that gives the level carries shot noise,
    // and read noise comes on top; the gain scales both.
    for (int level = 0; level < 256; ++level) {
      const double signal = std::max(0.0, (level - offset) / gain);
      const double amplitude =
          gain * std::sqrt(kReadNoise * kReadNoise + kShotNoisePerLevel * signal);
      noiseAmplitude_[c][level] =
          static_cast<int32_t>(std::lround(std::min(amplitude, kMaxNoiseAmplitude) * 65536.0));
    }
    base_[c].resize(setup_.pixels);
    slope_[c].resize(setup_.pixels);
    background_[c].resize(setup_.pixels);
    backgroundAmplitude_[c].resize(setup_.pixels);
    for (int32_t i = 0; i < setup_.pixels; ++i) {
      const int32_t u = pixelPosition(i);
      const int32_t centre = u + d / 2;
      double dark = response.darkScale * kDarkMean;
      double light = 0.0;
      if (centre >= kSensorStart && centre < kSensorEnd) {
        const int32_t first = (u - kSensorStart) / kPhotositeUnits;
        double darkSum = 0.0;
        double currentSum = 0.0;
        double gainSum = 0.0;
        for (int s = 0; s < sites; ++s) {
          const int32_t e = std::clamp(first + s, 0, kPhotositeCount - 1);
          darkSum += sensor.dark(c, e);
          currentSum += sensor.darkCurrent(e);
          gainSum += sensor.gain(c, e);
        }
        // Dark current gathers over the exposure, masked photosites included.
        dark = response.darkScale * ((darkSum + currentSum * exposureRatio * binning) / sites);
        if (setup_.lamp && centre >= kOpticalBlackEnd) {
          light = response.whiteSignal[c] * (gainSum / sites) * exposureRatio * binning;
        }
      }
      // Bounded far beyond clipping so that no programmed exposure can overflow the tables.
      const double baseOut = std::clamp(gain * dark + offset, -2048.0, 2048.0);
      const double slopeOut = std::min(gain * light, 2048.0);
      base_[c][i] = static_cast<int32_t>(std::lround(baseOut * 65536.0)) + 32768;
      slope_[c][i] = static_cast<int32_t>(std::lround(slopeOut * 65536.0 / kReflectanceOne));
      const double backgroundReflectance = centre < kBedEnd ? kPathReflectance : kStripReflectance;
      const auto backgroundUnits =
          static_cast<int32_t>(std::lround(backgroundReflectance * kReflectanceOne));
      background_[c][i] = base_[c][i] + slope_[c][i] * backgroundUnits;
      backgroundAmplitude_[c][i] = noiseAmplitude_[c][outputLevel(background_[c][i])];
    }
  }
  setCard(card_);
}

void LineGenerator::setCard(const Card* card) {
  using namespace geometry;
  card_ = card;
  cardFirst_ = cardEnd_ = 0;
  cardContiguous_ = false;
  cardColumn_.assign(setup_.pixels, 0);
  if (card == nullptr || card->width <= 0) return;
  bool inside = false;
  for (int32_t i = 0; i < setup_.pixels; ++i) {
    const int32_t centre = pixelPosition(i) + setup_.divider / 2;
    if (centre < 0 || centre >= kBedEnd) continue;
    // Column from the card's right edge at u = kBedEnd, floor division of a negative offset.
    const int64_t offset = static_cast<int64_t>(centre - kBedEnd) * card->xDpi;
    const int64_t fromRight = (-offset + kGridDpi - 1) / kGridDpi;  // ceil(-offset / 1200)
    const int64_t column = card->width - fromRight;
    if (column < 0 || column >= card->width) continue;
    if (!inside) {
      cardFirst_ = i;
      inside = true;
    }
    cardColumn_[i] = static_cast<int32_t>(column);
    cardEnd_ = i + 1;
  }
  cardContiguous_ = cardEnd_ > cardFirst_ && cardColumn_[cardEnd_ - 1] - cardColumn_[cardFirst_] ==
                                                 cardEnd_ - 1 - cardFirst_;
}

namespace {

// A clean 16.16 output plus its noise: the sample's Gaussian draw times the amplitude, the
// dither and the line's shift, cut to a level and clipped to a byte.
inline uint8_t noisySample(int32_t clean, int32_t amplitude, int32_t gaussian, int32_t dither,
                           int32_t line) {
  const int32_t noise = (gaussian * amplitude) / SensorModel::kGaussianOne;
  return static_cast<uint8_t>(std::clamp((clean + noise + dither + line) >> 16, 0, 255));
}

// One output run of card samples: base + slope x reflectance, its noise amplitude looked up by
// the clean level. __restrict: the output never overlaps the tables.
void cardRun(const int32_t* __restrict base, const int32_t* __restrict slope,
             const uint16_t* __restrict reflectance, const int32_t* __restrict amplitude,
             const int32_t* __restrict gaussian, const int32_t* __restrict dither, int32_t line,
             uint8_t* __restrict out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t clean = base[i] + slope[i] * reflectance[i];
    out[i] = noisySample(clean, amplitude[outputLevel(clean)], gaussian[i], dither[i], line);
  }
}

void backgroundRun(const int32_t* __restrict background, const int32_t* __restrict amplitude,
                   const int32_t* __restrict gaussian, const int32_t* __restrict dither,
                   int32_t line, uint8_t* __restrict out, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    out[i] = noisySample(background[i], amplitude[i], gaussian[i], dither[i], line);
}

}  // namespace

void LineGenerator::blurEdges(int channel, int32_t row, const LineNoise& noise, int32_t first,
                              int32_t end, uint8_t* out) const {
  // The optics spread each edge of the card over the pixels either side of it: each takes
  // 1 / kEdgeBlurParts of what its neighbour across the edge sees.
  const uint16_t* source =
      card_->planes[channel].data() + static_cast<std::size_t>(row) * card_->width;
  const int32_t* base = base_[channel].data();
  const int32_t* slope = slope_[channel].data();
  const int32_t* background = background_[channel].data();
  const auto card = [&](int32_t i, int32_t column) {
    return base[i] + slope[i] * source[cardColumn_[column]];
  };
  const auto mix = [&](int32_t i, int32_t own, int32_t other) {
    const auto clean = static_cast<int32_t>(
        (int64_t{own} * (photometry::kEdgeBlurParts - 1) + other) / photometry::kEdgeBlurParts);
    out[i] = noisySample(clean, noiseAmplitude_[channel][outputLevel(clean)], noise.gaussian[i],
                         noise.dither[i], noise.line);
  };
  const int32_t n = setup_.pixels;
  if (first > 0) {
    mix(first, card(first, first), background[first]);
    mix(first - 1, background[first - 1], card(first - 1, first));
  }
  if (end < n) {
    mix(end - 1, card(end - 1, end - 1), background[end - 1]);
    mix(end, background[end], card(end, end - 1));
  }
}

void LineGenerator::generate(int channel, int32_t row, uint64_t lineSequence, uint8_t* out) const {
  const int32_t n = setup_.pixels;
  const std::size_t start =
      (lineSequence * 2654435761ull + static_cast<uint64_t>(channel) * 40503u) %
      SensorModel::kNoisePeriod;
  // The whole line moves with the lamp's and the reference's flicker.
  const LineNoise noise{
      sensor_->gaussian().data() + start, sensor_->dither().data() + start,
      sensor_->noise()[(lineSequence * 40503u + 17u) % SensorModel::kNoisePeriod] >>
          photometry::kLineNoiseShift};
  const int32_t* background = background_[channel].data();
  const int32_t* backgroundAmplitude = backgroundAmplitude_[channel].data();
  int32_t first = n;
  int32_t end = n;
  if (card_ != nullptr && row >= 0 && row < card_->height && cardEnd_ > cardFirst_) {
    first = cardFirst_;
    end = cardEnd_;
  }
  backgroundRun(background, backgroundAmplitude, noise.gaussian, noise.dither, noise.line, out,
                first);
  if (end > first) {
    const uint16_t* source =
        card_->planes[channel].data() + static_cast<std::size_t>(row) * card_->width;
    const int32_t* base = base_[channel].data();
    const int32_t* slope = slope_[channel].data();
    const int32_t* amplitude = noiseAmplitude_[channel].data();
    if (cardContiguous_) {
      // The card's pitch is the readout's: one run straight from the card's row.
      cardRun(base + first, slope + first, source + cardColumn_[first], amplitude,
              noise.gaussian + first, noise.dither + first, noise.line, out + first, end - first);
    } else {
      for (int32_t i = first; i < end; ++i) {
        const int32_t clean = base[i] + slope[i] * source[cardColumn_[i]];
        out[i] = noisySample(clean, amplitude[outputLevel(clean)], noise.gaussian[i],
                             noise.dither[i], noise.line);
      }
    }
  }
  backgroundRun(background + end, backgroundAmplitude + end, noise.gaussian + end,
                noise.dither + end, noise.line, out + end, n - end);
  if (end > first) blurEdges(channel, row, noise, first, end, out);
}

}  // namespace orvel::vscan
