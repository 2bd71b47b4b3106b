#include "core/calibration/calibrate.h"

#include <algorithm>
#include <cmath>

#include "core/calibration/calibration_file.h"
#include "core/calibration/calibration_windows.h"
#include "core/pipeline/software_shading.h"

namespace orvel::device {
namespace {


// Lines of the gain search and the shading passes, and of the offset search.
constexpr uint32_t kPassLines = 100;
constexpr uint32_t kOffsetLines = 10;

// The AFE's analogue gain of code c is kGainNumerator / (kGainPole - c).
constexpr double kGainNumerator = 208.0;
constexpr double kGainPole = 283.0;
// White minus black the gain search aims at.
constexpr double kWhiteTarget = 217.0;

// Offset search: the darkest sample of a lamp-off line averages kBlackLow to kBlackHigh.
constexpr int kBlackLow = 1;
constexpr int kBlackHigh = 3;
constexpr int kOffsetPasses = 19;
// Pixels the offset search looks at: the 4.10 inch scan area at 600 dpi.
constexpr uint32_t kOffsetSearchPixels = 600 * 410 / 100;

// White check: pixels of the 300 dpi white arrays from 0.6 inch in to 0.6 inch before the end.
constexpr uint32_t kCheckMargin = 300 * 6 / 10;
constexpr uint32_t kCheckEnd = kCalibrationPixels300 - kCheckMargin;
constexpr uint8_t kDarkWhiteLevel = 21;
constexpr uint32_t kMaxDarkPixels = (kCheckEnd - kCheckMargin) / 100;

// Background measure: the middle third of a 300 dpi line of 2464 pixels from pixel 0, which
// takes in the dark paper path and the light housing beyond its edge: pixels 821 to 1641, both
// included (821 of them).
constexpr uint32_t kBackgroundPixels = 2464;
constexpr uint32_t kBackgroundFirst = 821;
constexpr uint32_t kBackgroundLast = 1641;

// The pass sample at pixel i, colour c of per-sample means.
inline uint8_t at(std::span<const uint8_t> means, uint32_t pixel, int colour) {
  return means[std::size_t{pixel} * 3 + colour];
}

// Settings every calibration pass shares: colour, 8 bits, the scan's exposures, a plain scan
// of `lines` lines with the motor moving, the generation's step divider.
ChipSettings passSettings(const CalibrationWindows& windows, uint16_t xRes, uint32_t pixelStart,
                          uint32_t pixels, uint32_t lines) {
  ChipSettings s{};
  s.pixelStart = pixelStart;
  s.yStart = 0;
  s.pixels = pixels;
  s.lines = lines;
  s.xRes = xRes;
  s.yRes = 600;
  s.oneChannel = false;
  s.channel = 2;
  s.bitsPerChannel = 8;
  s.bitsPerPixel = 24;
  s.linePeriod = static_cast<float>(xRes / 600.0);
  s.exposureRed = static_cast<float>(xRes * 0.7 / 600);
  s.exposureGreen = static_cast<float>(xRes * 0.7 / 600);
  s.exposureBlue = static_cast<float>(xRes * 0.4 / 600);
  s.stepDivider = xRes == 600 ? windows.divider600 : windows.divider300;
  s.motorLinesPerStep = 0;
  s.noMotor = false;
  s.lampMode = 0;
  s.sheetMode = false;
  return s;
}

CalibrationPass pass(const ChipSettings& chip, bool lamp, bool motor, uint8_t gain,
                     uint8_t offset) {
  return {.chip = chip,
          .lamp = lamp,
          .motor = motor,
          .gains = {gain, gain, gain},
          .offsets = {offset, offset, offset}};
}

// Runs the pass and checks that it delivered all its lines.
bool scanLines(const PassRunner& scan, const CalibrationPass& p, std::vector<uint8_t>& lines) {
  lines.clear();
  return scan(p, lines) && lines.size() >= std::size_t{p.chip.pixels} * 3 * p.chip.lines;
}

bool scanTrimmed(const PassRunner& scan, const CalibrationPass& p, std::vector<uint8_t>& means) {
  std::vector<uint8_t> lines;
  means.assign(std::size_t{p.chip.pixels} * 3, 0);
  return scanLines(scan, p, lines) && trimmedMean(lines, p.chip.lines, means);
}

// Plain mean of each sample over the lines, integer division.
std::vector<uint8_t> plainMean(std::span<const uint8_t> lines, uint32_t lineCount,
                               std::size_t samples) {
  std::vector<uint32_t> sums(samples, 0);
  for (uint32_t l = 0; l < lineCount; ++l)
    for (std::size_t s = 0; s < samples; ++s) sums[s] += lines[l * samples + s];
  std::vector<uint8_t> means(samples);
  for (std::size_t s = 0; s < samples; ++s) means[s] = static_cast<uint8_t>(sums[s] / lineCount);
  return means;
}

ToneTables identityTones() {
  ToneTables tones;
  for (std::size_t i = 0; i < 256; ++i)
    tones.red[i] = tones.green[i] = tones.blue[i] = static_cast<uint8_t>(i);
  return tones;
}

}  // namespace

bool trimmedMean(std::span<const uint8_t> lines, uint32_t lineCount, std::span<uint8_t> means) {
  const std::size_t samples = means.size();
  if (lineCount == 0 || lines.size() < samples * lineCount) return false;
  auto lo = static_cast<uint32_t>(lineCount * 0.2);
  auto hi = static_cast<uint32_t>(lineCount * 0.8);
  if (lineCount < lo + hi) lo = 0;
  if (lineCount < hi + lo) hi = lineCount;
  // A single line leaves nothing between the two cuts: it is its own mean.
  if (hi <= lo) {
    lo = 0;
    hi = lineCount;
  }
  std::vector<uint8_t> column(lineCount);
  for (std::size_t s = 0; s < samples; ++s) {
    for (uint32_t l = 0; l < lineCount; ++l) column[l] = lines[l * samples + s];
    std::sort(column.begin(), column.end());
    uint32_t sum = 0;
    for (uint32_t l = lo; l < hi; ++l) sum += column[l];
    means[s] = static_cast<uint8_t>(sum / (hi - lo));
  }
  return true;
}

std::optional<uint8_t> gainSearch(const PassRunner& scan, uint16_t productId,
                                  Generation generation) {
  constexpr uint16_t kResolution = 600;
  const uint32_t pixels = kResolution * kCalibrationPixels600 / 600;
  const CalibrationWindows windows = calibrationWindows(generation, productId);
  const CalibrationPass p = pass(passSettings(windows, kResolution, 0, pixels, kPassLines), true,
                                 false, windows.searchGain, windows.searchOffset);
  std::vector<uint8_t> means;
  if (!scanTrimmed(scan, p, means)) return std::nullopt;

  // Black from the optically masked pixels at the start of the line, white from the lit rest.
  int black = 255;
  for (uint32_t i = kResolution * 10 / 600; i < kResolution * 50 / 600; ++i)
    for (int c = 0; c < 3; ++c) black = std::min<int>(black, at(means, i, c));
  int white = 0;
  for (uint32_t i = windows.searchStart; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) white = std::max<int>(white, at(means, i, c));
  // Without light above black there is no gain to find; and a reading too dark for the highest
  // gain code would otherwise come out as a code past 255, cut to a small gain.
  if (white <= black) return std::nullopt;
  const double gain =
      kGainNumerator / (kGainPole - windows.searchGain) * kWhiteTarget / (white - black);
  const double code = std::trunc(kGainPole - kGainNumerator / gain);
  if (code < 0.0 || code > 255.0) return std::nullopt;
  return static_cast<uint8_t>(code);
}

std::optional<uint8_t> offsetSearch(const PassRunner& scan, uint16_t productId, uint8_t gain,
                                    Generation generation) {
  const CalibrationWindows windows = calibrationWindows(generation, productId);
  ChipSettings chip =
      passSettings(windows, 600, windows.searchStart, kCalibrationPixels600, kOffsetLines);
  int hi = 255;
  int lo = 0;
  int offset = (hi - lo) / 2;
  std::vector<uint8_t> lines;
  for (int passes = 0; passes < kOffsetPasses; ++passes) {
    const CalibrationPass p = pass(chip, false, false, gain, static_cast<uint8_t>(offset));
    if (!scanLines(scan, p, lines)) return std::nullopt;
    const std::vector<uint8_t> means = plainMean(lines, chip.lines, std::size_t{chip.pixels} * 3);
    int darkest = 255;
    for (uint32_t i = 0; i < kOffsetSearchPixels; ++i)
      for (int c = 0; c < 3; ++c) darkest = std::min<int>(darkest, at(means, i, c));
    if (darkest >= kBlackLow && darkest <= kBlackHigh) break;
    if (darkest > kBlackHigh) hi = offset;
    if (darkest == 0) lo = offset;
    offset = (hi + lo) / 2;
  }
  return static_cast<uint8_t>(offset);
}

bool shadingPass(const PassRunner& scan, int resolution, bool white, CalibrationRecord& record,
                 uint16_t productId, Generation generation) {
  const bool full = resolution == 600;
  const auto xRes = static_cast<uint16_t>(full ? 600 : 300);
  const uint32_t pixels = full ? kCalibrationPixels600 : kCalibrationPixels300;
  const CalibrationWindows windows = calibrationWindows(generation, productId);
  CalibrationPass p =
      pass(passSettings(windows, xRes, full ? windows.shadingStart600 : windows.shadingStart300,
                        pixels, kPassLines),
           white, true, 0, 0);
  std::copy(std::begin(record.afeGain), std::end(record.afeGain), p.gains.begin());
  std::copy(std::begin(record.afeOffset), std::end(record.afeOffset), p.offsets.begin());
  std::vector<uint8_t> means;
  if (!scanTrimmed(scan, p, means)) return false;
  for (int c = 0; c < 3; ++c) {
    uint8_t* levels = full ? (white ? record.white600[c] : record.black600[c])
                           : (white ? record.white300[c] : record.black300[c]);
    for (uint32_t i = 0; i < pixels; ++i) levels[i] = at(means, i, c);
  }
  return true;
}

bool whiteCheck(const CalibrationRecord& record) {
  for (const auto& levels : record.white300) {
    const auto dark = std::count_if(levels + kCheckMargin, levels + kCheckEnd,
                                    [](uint8_t v) { return v < kDarkWhiteLevel; });
    if (static_cast<uint32_t>(dark) > kMaxDarkPixels) return false;
  }
  return true;
}

bool measureBackground(const PassRunner& scan, CalibrationRecord& record, uint16_t productId,
                       Generation generation) {
  constexpr uint16_t kResolution = 300;
  constexpr double kScale = kResolution / 600.0;
  ChipSettings chip = passSettings(calibrationWindows(generation, productId), kResolution, 0,
                                   kBackgroundPixels, kPassLines);
  chip.linePeriod = static_cast<float>(record.linePeriodFactor * kScale);
  chip.exposureRed = static_cast<float>(record.exposureFactor[kRed] * kScale);
  chip.exposureGreen = static_cast<float>(record.exposureFactor[kGreen] * kScale);
  chip.exposureBlue = static_cast<float>(record.exposureFactor[kBlue] * kScale);
  CalibrationPass p = pass(chip, true, true, 0, 0);
  std::copy(std::begin(record.afeGain), std::end(record.afeGain), p.gains.begin());
  std::copy(std::begin(record.afeOffset), std::end(record.afeOffset), p.offsets.begin());

  // The first line is shaded with the 600 dpi levels, every second pixel of them standing in
  // for the first half of the line; the rest of the line keeps the raw white levels.
  ShadingArrays levels;
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < kSensorPixels; ++i) {
      levels.white[c][i] = record.white600[c][i];
      levels.black[c][i] = record.black600[c][i];
    }
    for (std::size_t i = 0; i < kCalibrationPixels300; ++i)
      levels.white[c][i] = shadingRange(record.white600[c][2 * i], record.black600[c][2 * i]);
  }

  std::vector<uint8_t> lines;
  if (!scanLines(scan, p, lines)) return false;
  SoftwareShading shading;
  shading.correct(lines, chip.pixels, 1, 24, 0, levels, identityTones());
  const std::vector<uint8_t> means = plainMean(lines, chip.lines, std::size_t{chip.pixels} * 3);
  for (int c = 0; c < 3; ++c) {
    uint32_t sum = 0;
    for (uint32_t i = kBackgroundFirst; i <= kBackgroundLast; ++i) sum += at(means, i, c);
    record.backgroundMean[c] =
        static_cast<uint16_t>(sum / (kBackgroundLast - kBackgroundFirst + 1));
  }
  return true;
}

bool calibrationSequence(const PassRunner& scan, uint16_t productId, CalibrationRecord& record,
                         Generation generation) {
  const std::optional<uint8_t> gain = gainSearch(scan, productId, generation);
  if (!gain) return false;
  std::fill(std::begin(record.afeGain), std::end(record.afeGain), *gain);
  const std::optional<uint8_t> offset = offsetSearch(scan, productId, *gain, generation);
  if (!offset) return false;
  std::fill(std::begin(record.afeOffset), std::end(record.afeOffset), *offset);
  return shadingPass(scan, 300, false, record, productId, generation) &&
         shadingPass(scan, 300, true, record, productId, generation) && whiteCheck(record) &&
         shadingPass(scan, 600, false, record, productId, generation) &&
         shadingPass(scan, 600, true, record, productId, generation);
}

}  // namespace orvel::device
