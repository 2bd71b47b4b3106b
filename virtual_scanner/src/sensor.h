// The contact sensor, its lamp and the analogue front end: what one readout line holds.
//
// Positions across the bed are 1200-dpi grid units u measured from the bed's left edge as the
// preview shows it: device x = 410 (1/100 in) is u = 0 and device x = 0 is u = 4920. A card
// lies against device x = 0. See README.md for the drawing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "card.h"

namespace orvel::vscan {

namespace geometry {
inline constexpr int32_t kGridDpi = 1200;
inline constexpr int32_t kBedEnd = 4920;           // device x = 0; beyond it a light strip
inline constexpr int32_t kOpticalBlackEnd = -236;  // masked photosites below this u
inline constexpr int32_t kSensorStart = -512;      // first photosite
inline constexpr int32_t kSensorEnd = 6144;        // end of the photosites
inline constexpr int32_t kPhotositeUnits = 2;      // photosites sit at 600 dpi
inline constexpr int32_t kPhotositeCount = (kSensorEnd - kSensorStart) / kPhotositeUnits;
inline constexpr int32_t kMaxReadoutPixels = 10500;  // the chip's line buffer, 1200 x 8.75

// The window start (1200-dpi units from the line sync) that puts a readout's first pixel on the
// bed's left edge (u = 0) at dividers 1, 2 and 4: the readout begins 72 units later per divider
// step, so the same physical column is the same u at every resolution.
inline constexpr int32_t kBedEdgeStartDivider1 = 264;
inline constexpr int32_t kBedEdgeStartDivider2 = 336;
inline constexpr int32_t kBedEdgeStartDivider4 = 480;
// u of the first pixel the chip can deliver at each divider (pixel index 0 after the line
// sync): the bed edge's window start of that divider.
int32_t readoutBase(int divider);
}  // namespace geometry

namespace photometry {
// Pre-gain signal of the white calibration sheet at the sensor's centre with the lamp on and
// the nominal exposure; dark signal of a photosite (mean and spread).
inline constexpr double kWhiteSignal = 80.0;
inline constexpr double kDarkMean = 3.0;
inline constexpr double kDarkSpread = 0.6;
// Light fall-off toward the ends: gain 1 - kFallOff x ((u - centre) / half length)^2, and a
// per-photosite spread of +-kPixelGainSpread.
inline constexpr double kFallOff = 0.25;
inline constexpr double kFallOffCentre = 2460.0;
inline constexpr double kFallOffHalfLength = 3300.0;
inline constexpr double kPixelGainSpread = 0.02;
// The lamp's own profile along its light guide, on top of the optics' fall-off: the light of each
// colour's LED, at the guide's end beside the slot's border (u = kBedEnd), weakens along the guide
// by kLampDecay of it at the bed's far end (u = 0), more for blue than for red, so the colours'
// balance drifts across the bed; and both ends of the bed lose up to kLampEndLoss more,
// 1 - kLampEndLoss x t^4 with t = (u - kLampCentre) / kLampCentre. Smooth, but not even.
inline constexpr std::array<double, 3> kLampDecay = {0.02, 0.03, 0.045};
inline constexpr double kLampEndLoss = 0.03;
inline constexpr double kLampCentre = 2460.0;
inline constexpr double kLampFloor = 0.5;  // the profile never falls below this
// Defective photosites across the bed (u = 0 to kBedEnd), at positions drawn from the seed: a dead
// one keeps only kDeadResponse of its light response, a hot one gathers kHotDarkCurrent levels of
// dark signal per nominal exposure (instead of kDarkCurrent). No two lie within kDefectSpacing
// photosites of each other, so a binned pixel holds at most one.
inline constexpr int kDeadPhotosites = 3;
inline constexpr int kHotPhotosites = 3;
inline constexpr double kDeadResponse = 0.75;
inline constexpr double kHotDarkCurrent = 6.0;
inline constexpr int32_t kDefectSpacing = 8;
// The sensor is built of segments of kSegmentPhotosites; each has its own gain (+-kSegmentGainStep)
// and dark level (+-kSegmentDarkStep), so the response steps at their joins.
inline constexpr int32_t kSegmentPhotosites = 416;
inline constexpr double kSegmentGainStep = 0.01;
inline constexpr double kSegmentDarkStep = 0.3;
// Dark current: a photosite gathers this much more dark signal per nominal exposure.
inline constexpr double kDarkCurrent = 1.0;
// The lamp's colours are not quite balanced: red, green, blue at the nominal exposures.
inline constexpr std::array<double, 3> kColourBalance = {1.0, 0.95, 1.04};
// The front end's actual gain law, slightly off the nominal 208 / (283 - c) the calibration
// assumes.
inline constexpr double kAfeActualNumerator = 206.0;
inline constexpr double kAfeActualPole = 284.0;
// Line-correlated noise: every sample of a line moves together by up to this fraction of the
// per-sample noise.
inline constexpr int kLineNoiseShift = 1;  // half
// Per-sample noise before the AFE: read noise of kReadNoise levels (standard deviation) and the
// signal's shot noise, whose variance grows by kShotNoisePerLevel per level of signal (dark signal
// included). The AFE's gain scales both, so the noise grows with the signal and with the gain.
inline constexpr double kReadNoise = 0.3;
inline constexpr double kShotNoisePerLevel = 0.0045;
// Optical blur at a card's edges: the pixel either side of an edge takes 1 / kEdgeBlurParts of
// what its neighbour across the edge sees.
inline constexpr int kEdgeBlurParts = 10;
// Reflectance, relative to the calibration sheet, of the empty paper path and of the strip of
// housing beyond device x = 0.
inline constexpr double kPathReflectance = 0.06;
inline constexpr double kStripReflectance = 0.55;
// Exposure (ticks) at which the lamp gives kWhiteSignal, per colour: the 600-dpi exposures.
inline constexpr std::array<int64_t, 3> kNominalExposureTicks = {2624, 2624, 1499};
// Analogue front end: gain code c is an analogue gain of 208 / (283 - c); the offset code
// moves the output by kOffsetStep levels per code from kOffsetZeroCode.
inline constexpr double kAfeGainNumerator = 208.0;
inline constexpr double kAfeGainPole = 283.0;
inline constexpr int kOffsetZeroCode = 128;
inline constexpr double kOffsetStep = 0.25;
// Reflectance is carried as a fraction of the calibration sheet in units of 1/4096.
inline constexpr int32_t kReflectanceOne = 4096;

// The sensor's light and dark levels and the front end's law as the line generator applies
// them. The defaults are the newer scanner's constants above; the older chip brings its own.
struct SensorResponse {
  // Pre-gain signal of the calibration sheet per colour at the nominal exposure (kWhiteSignal).
  std::array<double, 3> whiteSignal{kWhiteSignal, kWhiteSignal, kWhiteSignal};
  // Scale of every photosite's dark signal and dark current.
  double darkScale = 1.0;
  // Gain code g is an analogue gain of gainNumerator / (gainPole - g); offset code o moves
  // colour c's output by (o - offsetZeroCode[c]) x offsetStep levels.
  double gainNumerator = kAfeActualNumerator;
  double gainPole = kAfeActualPole;
  std::array<int, 3> offsetZeroCode{kOffsetZeroCode, kOffsetZeroCode, kOffsetZeroCode};
  double offsetStep = kOffsetStep;
};

// Reflectance (units of kReflectanceOne) of a card pixel of level P in channel c (0 red,
// 1 green, 2 blue). Shading a calibrated scan gives 250 x reflectance: the level the driver's
// fixed response curve turns back into P (a white card, P = 255, is the calibration sheet).
int32_t cardReflectance(int channel, uint8_t level);
// kPathReflectance in the units cards are stored in.
uint16_t pathReflectanceUnits();
// cardReflectance for every channel and level: how cards are stored.
const LevelMap& cardLevelMap();
// The shaded level (250 x reflectance) that level P of channel c produces.
double shadedLevel(int channel, uint8_t level);
}  // namespace photometry

// Per-photosite dark signal and gain, drawn from the seed.
class SensorModel {
 public:
  explicit SensorModel(uint32_t seed);
  uint32_t seed() const { return seed_; }
  float dark(int channel, int32_t photosite) const { return dark_[channel][photosite]; }
  // Light response: optics, lamp profile, colour balance, segment and photosite spread, and the
  // loss of a dead photosite.
  float gain(int channel, int32_t photosite) const { return gain_[channel][photosite]; }
  // Dark signal gathered per nominal exposure (kDarkCurrent, kHotDarkCurrent for a hot one).
  float darkCurrent(int32_t photosite) const { return darkCurrent_[photosite]; }
  // Deterministic noise in 16.16 fixed-point output levels: a step of -1, 0 or +1 level plus a
  // fraction below one level. The line noise draws from it. Long enough for any line at any
  // offset, as are the two tables below.
  const std::vector<int32_t>& noise() const { return noise_; }
  // Standard normal draws (cut at +-4) in units of 1 / kGaussianOne: the per-sample read and shot
  // noise, scaled by the sample's noise amplitude.
  const std::vector<int32_t>& gaussian() const { return gaussian_; }
  static constexpr int32_t kGaussianOne = 256;
  // A dither of -0.5 to +0.5 level (16.16) added before the cut to a byte, so that averaging
  // many lines recovers levels between two codes, as with a real sensor.
  const std::vector<int32_t>& dither() const { return dither_; }
  static constexpr uint32_t kNoisePeriod = 1u << 14;

 private:
  uint32_t seed_;
  std::array<std::vector<float>, 3> dark_;
  std::array<std::vector<float>, 3> gain_;
  std::vector<float> darkCurrent_;
  std::vector<int32_t> noise_;
  std::vector<int32_t> gaussian_;
  std::vector<int32_t> dither_;
};

// What the chip has been programmed to read out, as the generator needs it.
struct ReadoutSetup {
  int divider = 2;
  int32_t firstPixel = 0;  // divided pixel index of readout pixel 0 after the line sync
  int32_t pixels = 0;
  bool lamp = false;
  std::array<uint8_t, 3> gainCode{};
  std::array<uint8_t, 3> offsetCode{};
  std::array<int64_t, 3> exposureTicks{};
  int64_t lineTicks = 0;
  photometry::SensorResponse response;
};

// Turns (channel, card row) into readout lines. Everything per pixel is tabled when the setup
// or the card changes, so a line costs one multiply-add per card sample.
class LineGenerator {
 public:
  void configure(const SensorModel& sensor, const ReadoutSetup& setup);
  // The card in the paper path (nullptr: none); its columns are mapped onto the readout.
  void setCard(const Card* card);
  // One channel line of setup.pixels bytes; row < 0 means no card at the image line.
  void generate(int channel, int32_t row, uint64_t lineSequence, uint8_t* out) const;
  int32_t pixels() const { return setup_.pixels; }
  // u of readout pixel i (its left edge).
  int32_t pixelPosition(int32_t i) const;

 private:
  // Per-sample noise of one line: where its draws start in the sensor's tables.
  struct LineNoise {
    const int32_t* gaussian;
    const int32_t* dither;
    int32_t line;  // the whole line's shift, 16.16
  };
  void blurEdges(int channel, int32_t row, const LineNoise& noise, int32_t first, int32_t end,
                 uint8_t* out) const;
  ReadoutSetup setup_;
  const SensorModel* sensor_ = nullptr;
  const Card* card_ = nullptr;
  // Output x 65536 (+ rounding) for reflectance 0, and its increase per reflectance unit.
  std::array<std::vector<int32_t>, 3> base_;
  std::array<std::vector<int32_t>, 3> slope_;
  std::array<std::vector<int32_t>, 3> background_;  // no card: 16.16 output before noise
  // Noise amplitude (16.16 levels per standard deviation) of a sample by its clean output level,
  // and of each pixel's background.
  std::array<std::array<int32_t, 256>, 3> noiseAmplitude_{};
  std::array<std::vector<int32_t>, 3> backgroundAmplitude_;
  std::vector<int32_t> cardColumn_;  // per readout pixel, within [cardFirst_, cardEnd_)
  int32_t cardFirst_ = 0;
  int32_t cardEnd_ = 0;
  bool cardContiguous_ = false;  // one card column per readout pixel
};

}  // namespace orvel::vscan
