// Finding the card's turn.
//
// Edges first: a scanned card lies on the scanner's dark paper path, and where that path shows
// (a scan without auto-crop, or the wedges a crop leaves beside a turned card) the first
// background-to-card step seen from each border of the image lies on one of the card's four
// edges. Those steps, found to a fraction of a pixel, are grouped by border; a search over
// angles finds where they line up best, and a least-squares fit of all four edges with one
// common slope gives the angle.
//
// Structure otherwise: with no background in view (a card cropped to its edges, a page that
// is all card), the thin gradient ridges of the card's face — text lines, rules, frames —
// vote the same way, and the angle where their projections are sharpest wins if it stands
// clearly above the rest.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "skew.h"

namespace alignit {

namespace {

// Angles searched, either way, in degrees: beyond kMaxDegrees a turn is found but refused,
// so a card turned by 17 degrees is not taken for one at 15.
constexpr double kSearchDegrees = 20.0;
constexpr double kCoarseStep = 0.5;
constexpr double kFineStep = 0.02;
// Lines of the image looked at from each border, at most.
constexpr int32_t kMaxScanLines = 256;
// The coarse angle search looks at every k-th point of a family, at most this many.
constexpr std::size_t kCoarsePoints = 200;
// The dark paper path: at most this level, and pixels within kBackgroundBand of its level
// count as background. A card edge steps at least kMinContrast above it.
constexpr int kMaxBackgroundLevel = 100;
constexpr std::size_t kBackgroundPercentile = 20;
constexpr int kBackgroundBand = 14;
constexpr int kMinContrast = 24;
// Background pixels a border run needs before its step counts.
constexpr int32_t kMinRun = 3;
// Edge fit: points within kInlierBand pixels of a line's mode, then of the fitted line.
constexpr double kInlierBand = 2.0;
constexpr double kRefineBand = 1.0;
constexpr int kMinLinePoints = 12;
// The structure search works on an image of at most this many pixels along its longer side.
constexpr int32_t kStructureSide = 1200;
constexpr int kMinRidge = 20;
constexpr std::size_t kMinStructurePoints = 150;
constexpr std::size_t kMaxStructurePoints = 200000;
// The best angle's sharpness against the typical one: below this, no angle stands out.
constexpr double kMinStructureContrast = 1.6;
// Short structure (a small logo) is sharp over a broad range of angles and gives no precise
// one: half a degree off, the projections of long lines must have lost a clear share.
constexpr double kPrecisionProbe = 0.5;
constexpr double kMaxProbeShare = 0.6;

struct Point {
  float x;
  float y;
};

// Edge points by the border they were seen from; top and bottom lie on lines running across
// the image, left and right on lines running down it.
enum Side { kTop, kBottom, kLeft, kRight, kSides };
struct EdgePoints {
  std::array<std::vector<Point>, kSides> side;
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& s : side) n += s.size();
    return n;
  }
};

inline bool Across(int s) { return s == kTop || s == kBottom; }

// Grey level of a pixel; the channel order of colour pixels does not matter.
inline int Level(const uint8_t* p, int channels) {
  return channels == 1 ? p[0] : (p[0] + 2 * p[1] + p[2] + 2) >> 2;
}

// Lines sampled along one axis: about kMaxScanLines, evenly spread.
std::vector<int32_t> SampleLines(int32_t count) {
  const int32_t step = std::max<int32_t>(1, (count + kMaxScanLines - 1) / kMaxScanLines);
  std::vector<int32_t> lines;
  for (int32_t i = step / 2; i < count; i += step) lines.push_back(i);
  return lines;
}

// Levels of the sampled rows (each a whole row) and of the sampled columns (each a whole
// column), gathered row by row so the image is read in order.
struct Profiles {
  std::vector<int32_t> rows, columns;
  std::vector<uint8_t> rowLevels;     // rows.size() x width
  std::vector<uint8_t> columnLevels;  // columns.size() x height
};

Profiles ReadProfiles(const ImageView& image) {
  Profiles p;
  p.rows = SampleLines(image.height);
  p.columns = SampleLines(image.width);
  const auto w = static_cast<std::size_t>(image.width);
  const auto h = static_cast<std::size_t>(image.height);
  p.rowLevels.resize(p.rows.size() * w);
  p.columnLevels.resize(p.columns.size() * h);
  std::size_t nextRow = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    if (nextRow < p.rows.size() && p.rows[nextRow] == y) {
      uint8_t* out = p.rowLevels.data() + nextRow * w;
      for (std::size_t x = 0; x < w; ++x)
        out[x] = static_cast<uint8_t>(Level(row + x * image.channels, image.channels));
      ++nextRow;
    }
    for (std::size_t j = 0; j < p.columns.size(); ++j) {
      p.columnLevels[j * h + y] = static_cast<uint8_t>(
          Level(row + static_cast<std::size_t>(p.columns[j]) * image.channels, image.channels));
    }
  }
  return p;
}

// Level of the dark paper path, when dark enough: it runs along the image's borders (all of
// them in a scan without auto-crop, the wedges beside a turned card after one), so it is a low
// percentile of the border pixels, where dark print inside the card does not count.
std::optional<int> BackgroundLevel(const ImageView& image) {
  std::array<uint32_t, 256> histogram{};
  std::size_t total = 0;
  auto add = [&](int32_t x, int32_t y) {
    ++histogram[Level(image.row(y) + x * image.channels, image.channels)];
    ++total;
  };
  for (int32_t x = 0; x < image.width; ++x) {
    add(x, 0);
    add(x, image.height - 1);
  }
  for (int32_t y = 1; y + 1 < image.height; ++y) {
    add(0, y);
    add(image.width - 1, y);
  }
  std::size_t seen = 0;
  int level = 0;
  for (; level < 256; ++level) {
    seen += histogram[level];
    if (seen * 100 >= total * kBackgroundPercentile) break;
  }
  if (level > kMaxBackgroundLevel) return std::nullopt;
  return level;
}

// From the start of a line of levels: the position (pixel centres at i + 0.5) where a run of
// background steps up to the card, half-way between the two levels; nullopt when the line does
// not start with background, never leaves it, or the step is too small.
std::optional<double> StepFromStart(const uint8_t* levels, std::ptrdiff_t pitch, int32_t n,
                                    int background) {
  const int limit = background + kBackgroundBand;
  int32_t i = 0;
  while (i < n && levels[i * pitch] <= limit) ++i;
  if (i < kMinRun || i + 4 > n) return std::nullopt;
  // The card's level a little inside its edge, the background's a little before it.
  const int inner =
      std::max({levels[(i + 1) * pitch], levels[(i + 2) * pitch], levels[(i + 3) * pitch]});
  if (inner < background + kMinContrast) return std::nullopt;
  int outer = 0;
  for (int32_t k = i - kMinRun; k < i; ++k) outer += levels[k * pitch];
  const double low = static_cast<double>(outer) / kMinRun;
  const double middle = (low + inner) / 2.0;
  for (int32_t k = i - 1; k < i + 3; ++k) {
    const double a = levels[k * pitch];
    const double b = levels[(k + 1) * pitch];
    if (a < middle && b >= middle) return k + 0.5 + (middle - a) / (b - a);
  }
  return std::nullopt;
}

EdgePoints FindEdgePoints(const ImageView& image, const Profiles& p, int background,
                          std::array<double, 3>& backgroundSum, std::size_t& backgroundCount) {
  EdgePoints points;
  const int32_t w = image.width;
  const int32_t h = image.height;
  for (std::size_t r = 0; r < p.rows.size(); ++r) {
    const uint8_t* levels = p.rowLevels.data() + r * static_cast<std::size_t>(w);
    const float y = static_cast<float>(p.rows[r] + 0.5);
    if (auto x = StepFromStart(levels, 1, w, background)) {
      points.side[kLeft].push_back({static_cast<float>(*x), y});
      // The colour of the paper path, from the run before the card.
      const uint8_t* row = image.row(p.rows[r]);
      for (int32_t k = 0; k + 1 < static_cast<int32_t>(*x); ++k) {
        for (int c = 0; c < image.channels; ++c) backgroundSum[c] += row[k * image.channels + c];
        ++backgroundCount;
      }
    }
    if (auto x = StepFromStart(levels + (w - 1), -1, w, background)) {
      points.side[kRight].push_back({static_cast<float>(w - *x), y});
    }
  }
  for (std::size_t j = 0; j < p.columns.size(); ++j) {
    const uint8_t* levels = p.columnLevels.data() + j * static_cast<std::size_t>(h);
    const float x = static_cast<float>(p.columns[j] + 0.5);
    if (auto y = StepFromStart(levels, 1, h, background))
      points.side[kTop].push_back({x, static_cast<float>(*y)});
    if (auto y = StepFromStart(levels + (h - 1), -1, h, background)) {
      points.side[kBottom].push_back({x, static_cast<float>(h - *y)});
    }
  }
  return points;
}

// Distance of a point along the normal of its family of lines turned by `degrees`
// (counter-clockwise as shown): lines across the image satisfy x sin + y cos = const, lines
// down it x cos - y sin = const.
inline double Normal(const Point& pt, bool across, double c, double s) {
  return across ? pt.x * s + pt.y * c : pt.x * c - pt.y * s;
}

// Sharpness of the projections at an angle: the sum of squared bin counts, each point shared
// linearly between its two nearest one-pixel bins. Lines that run at this angle pile into few
// bins.
class Projector {
 public:
  Projector(int32_t width, int32_t height)
      : offset_(width + height + 2), bins_(static_cast<std::size_t>(2 * offset_ + 4), 0.0f) {}

  double Sharpness(const std::vector<Point>& pts, bool across, double degrees) {
    const double radians = degrees * std::numbers::pi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    for (const Point& pt : pts) {
      const double r = Normal(pt, across, c, s) + offset_;
      const auto bin = static_cast<std::size_t>(r);
      const auto share = static_cast<float>(r - static_cast<double>(bin));
      bins_[bin] += 1.0f - share;
      bins_[bin + 1] += share;
    }
    double sum = 0.0;
    for (const Point& pt : pts) {
      const auto bin = static_cast<std::size_t>(Normal(pt, across, c, s) + offset_);
      for (std::size_t b = bin; b <= bin + 1; ++b) {
        sum += static_cast<double>(bins_[b]) * bins_[b];
        bins_[b] = 0.0f;
      }
    }
    return sum;
  }

 private:
  int32_t offset_;
  std::vector<float> bins_;
};

struct Family {
  const std::vector<Point>* points;
  bool across;
};

double Score(const std::vector<Family>& families, Projector& projector, double degrees) {
  double sum = 0.0;
  for (const Family& f : families) sum += projector.Sharpness(*f.points, f.across, degrees);
  return sum;
}

// The angle with the sharpest projections over all families, searched coarse then fine, the
// fine peak placed between its samples with a parabola. `scores` gets the coarse curve.
double SharpestAngle(const std::vector<Family>& families, Projector& projector,
                     std::vector<double>* scores = nullptr) {
  auto score = [&](double degrees) { return Score(families, projector, degrees); };
  // Thinned families for the coarse search: its steps are wide, a sample finds the peak.
  std::vector<std::vector<Point>> thinned;
  std::vector<Family> coarse;
  thinned.reserve(families.size());
  for (const Family& f : families) {
    const std::size_t k = (f.points->size() + kCoarsePoints - 1) / kCoarsePoints;
    auto& t = thinned.emplace_back();
    for (std::size_t i = 0; i < f.points->size(); i += std::max<std::size_t>(1, k))
      t.push_back((*f.points)[i]);
    coarse.push_back({&t, f.across});
  }
  double best = 0.0;
  double bestScore = -1.0;
  for (double a = -kSearchDegrees; a <= kSearchDegrees + 1e-9; a += kCoarseStep) {
    const double v = Score(coarse, projector, a);
    if (scores) scores->push_back(v);
    if (v > bestScore) {
      bestScore = v;
      best = a;
    }
  }
  const double centre = best;
  const auto steps = static_cast<int>(std::lround(kCoarseStep / kFineStep));
  std::vector<double> fine;
  int bestIndex = 0;
  for (int k = -steps; k <= steps; ++k) {
    fine.push_back(score(centre + k * kFineStep));
    if (fine.back() > fine[bestIndex]) bestIndex = static_cast<int>(fine.size()) - 1;
  }
  double peak = centre + (bestIndex - steps) * kFineStep;
  if (bestIndex > 0 && bestIndex + 1 < static_cast<int>(fine.size())) {
    const double a = fine[bestIndex - 1];
    const double b = fine[bestIndex];
    const double c = fine[bestIndex + 1];
    const double curve = a - 2 * b + c;
    if (curve < 0) peak += 0.5 * (a - c) / curve * kFineStep;
  }
  return peak;
}

// Points of one side within `band` of the side's strongest line at the angle.
std::vector<Point> LinePoints(const std::vector<Point>& pts, bool across, double degrees,
                              int32_t extent) {
  const double radians = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  const int32_t offset = extent + 2;
  std::vector<uint32_t> histogram(static_cast<std::size_t>(2 * offset + 2), 0);
  for (const Point& pt : pts)
    ++histogram[static_cast<std::size_t>(std::floor(Normal(pt, across, c, s)) + offset)];
  // The mode over a window as wide as the band.
  const auto window = static_cast<std::size_t>(2 * kInlierBand);
  std::size_t bestBin = 0;
  uint32_t bestCount = 0;
  uint32_t running = 0;
  for (std::size_t b = 0; b < histogram.size(); ++b) {
    running += histogram[b];
    if (b >= window) running -= histogram[b - window];
    if (running > bestCount) {
      bestCount = running;
      bestBin = b;
    }
  }
  const double mode =
      static_cast<double>(bestBin) + 1.0 - offset - static_cast<double>(window) / 2.0;
  std::vector<Point> line;
  for (const Point& pt : pts) {
    if (std::abs(Normal(pt, across, c, s) - mode) <= kInlierBand) line.push_back(pt);
  }
  return line;
}

// The common slope of lines across (y = a_k + m x) and lines down (x = b_k - m y) by least
// squares, each line with its own intercept. Returns degrees (counter-clockwise: -atan m).
struct Fit {
  double degrees = 0.0;
  double rms = 0.0;
  std::size_t points = 0;
};

Fit FitCommonSlope(const std::vector<std::vector<Point>>& lines, const std::vector<bool>& across) {
  double numerator = 0.0;
  double denominator = 0.0;
  struct Centre {
    double x, y;
  };
  std::vector<Centre> centres;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    double sx = 0, sy = 0;
    for (const Point& pt : lines[k]) {
      sx += pt.x;
      sy += pt.y;
    }
    const double n = std::max<std::size_t>(1, lines[k].size());
    centres.push_back({sx / n, sy / n});
    for (const Point& pt : lines[k]) {
      const double dx = pt.x - centres[k].x;
      const double dy = pt.y - centres[k].y;
      if (across[k]) {
        numerator += dx * dy;
        denominator += dx * dx;
      } else {
        numerator -= dx * dy;
        denominator += dy * dy;
      }
    }
  }
  Fit fit;
  if (denominator <= 0.0) return fit;
  const double m = numerator / denominator;
  double squares = 0.0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    for (const Point& pt : lines[k]) {
      const double dx = pt.x - centres[k].x;
      const double dy = pt.y - centres[k].y;
      const double residual = across[k] ? dy - m * dx : dx + m * dy;
      squares += residual * residual;
      ++fit.points;
    }
  }
  fit.degrees = -std::atan(m) * 180.0 / std::numbers::pi;
  fit.rms = fit.points ? std::sqrt(squares / static_cast<double>(fit.points)) : 0.0;
  return fit;
}

// Points of each line within `band` of the fitted lines at `degrees`.
std::vector<Point> NearFit(const std::vector<Point>& line, bool across, double degrees,
                           double band) {
  if (line.empty()) return line;
  const double radians = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  std::vector<double> r;
  for (const Point& pt : line) r.push_back(Normal(pt, across, c, s));
  std::vector<double> sorted = r;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::vector<Point> kept;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (std::abs(r[i] - median) <= band) kept.push_back(line[i]);
  }
  return kept;
}

std::optional<double> AngleFromEdges(const EdgePoints& points, const ImageView& image) {
  const int32_t extent = image.width + image.height;
  std::vector<Family> families;
  for (int s = 0; s < kSides; ++s) {
    if (points.side[s].size() >= kMinLinePoints) families.push_back({&points.side[s], Across(s)});
  }
  if (families.empty()) return std::nullopt;
  Projector projector(image.width, image.height);
  double degrees = SharpestAngle(families, projector);
  std::vector<std::vector<Point>> lines;
  std::vector<bool> across;
  for (int s = 0; s < kSides; ++s) {
    if (points.side[s].size() < kMinLinePoints) continue;
    auto line = LinePoints(points.side[s], Across(s), degrees, extent);
    if (static_cast<int>(line.size()) >= kMinLinePoints) {
      lines.push_back(std::move(line));
      across.push_back(Across(s));
    }
  }
  if (lines.empty()) return std::nullopt;
  Fit fit = FitCommonSlope(lines, across);
  // Once more with the points close to the fitted lines only.
  for (std::size_t k = 0; k < lines.size(); ++k)
    lines[k] = NearFit(lines[k], across[k], fit.degrees, kRefineBand);
  fit = FitCommonSlope(lines, across);
  // A card edge is straight: most of its points fit to well under a pixel, and together the
  // lines cover a fair stretch of the image.
  std::size_t longest = 0;
  for (const auto& line : lines) longest = std::max(longest, line.size());
  const std::size_t sampled = std::max<std::size_t>(
      1, std::min(SampleLines(image.width).size(), SampleLines(image.height).size()));
  if (fit.points < 2 * kMinLinePoints || fit.rms > 0.6 || longest * 5 < sampled)
    return std::nullopt;
  return fit.degrees;
}

// Thin gradient ridges of a reduced copy of the image, as points in full-image pixels: ridges
// running across (a strong vertical gradient) and ridges running down.
struct Ridges {
  std::vector<Point> across, down;
};

Ridges FindRidges(const ImageView& image) {
  const int32_t factor = std::max<int32_t>(
      1, (std::max(image.width, image.height) + kStructureSide - 1) / kStructureSide);
  const int32_t w = image.width / factor;
  const int32_t h = image.height / factor;
  Ridges ridges;
  if (w < 8 || h < 8) return ridges;
  std::vector<int16_t> level(static_cast<std::size_t>(w) * h);
  std::vector<int32_t> sums(static_cast<std::size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int32_t k = 0; k < factor; ++k) {
      const uint8_t* row = image.row(y * factor + k);
      for (int32_t x = 0; x < w; ++x) {
        for (int32_t j = 0; j < factor; ++j)
          sums[x] += Level(row + (x * factor + j) * image.channels, image.channels);
      }
    }
    for (int32_t x = 0; x < w; ++x)
      level[static_cast<std::size_t>(y) * w + x] =
          static_cast<int16_t>(sums[x] / (factor * factor));
  }
  auto at = [&](int32_t x, int32_t y) {
    return static_cast<int>(level[static_cast<std::size_t>(y) * w + x]);
  };
  const double scale = factor;
  for (int32_t y = 2; y + 2 < h; ++y) {
    for (int32_t x = 2; x + 2 < w; ++x) {
      const int gx = at(x + 1, y) - at(x - 1, y);
      const int gy = at(x, y + 1) - at(x, y - 1);
      const int ax = std::abs(gx);
      const int ay = std::abs(gy);
      if (ay >= kMinRidge && ay > 2 * ax) {
        // A local peak of the vertical gradient along the column.
        const int above = std::abs(at(x, y) - at(x, y - 2));
        const int below = std::abs(at(x, y + 2) - at(x, y));
        if (ay >= above && ay > below)
          ridges.across.push_back(
              {static_cast<float>((x + 0.5) * scale), static_cast<float>((y + 0.5) * scale)});
      } else if (ax >= kMinRidge && ax > 2 * ay) {
        const int left = std::abs(at(x, y) - at(x - 2, y));
        const int right = std::abs(at(x + 2, y) - at(x, y));
        if (ax >= left && ax > right)
          ridges.down.push_back(
              {static_cast<float>((x + 0.5) * scale), static_cast<float>((y + 0.5) * scale)});
      }
    }
  }
  // Keep the search's cost bounded on busy pages: every k-th point.
  for (auto* pts : {&ridges.across, &ridges.down}) {
    if (pts->size() > kMaxStructurePoints) {
      const std::size_t k = (pts->size() + kMaxStructurePoints - 1) / kMaxStructurePoints;
      std::size_t n = 0;
      for (std::size_t i = 0; i < pts->size(); i += k) (*pts)[n++] = (*pts)[i];
      pts->resize(n);
    }
  }
  return ridges;
}

std::optional<double> AngleFromStructure(const ImageView& image) {
  const Ridges ridges = FindRidges(image);
  if (ridges.across.size() + ridges.down.size() < kMinStructurePoints) return std::nullopt;
  std::vector<Family> families;
  if (!ridges.across.empty()) families.push_back({&ridges.across, true});
  if (!ridges.down.empty()) families.push_back({&ridges.down, false});
  Projector projector(image.width, image.height);
  std::vector<double> scores;
  const double degrees = SharpestAngle(families, projector, &scores);
  // The peak must stand clearly above the typical angle's sharpness.
  std::vector<double> sorted = scores;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double typical = sorted[sorted.size() / 2];
  const double best = *std::max_element(scores.begin(), scores.end());
  if (typical <= 0.0 || best < kMinStructureContrast * typical) return std::nullopt;
  // Precision: against the sharpness of angles well away from the peak, with all points (the
  // coarse curve above was taken on a sample).
  std::vector<double> away;
  for (double a = -kSearchDegrees; a <= kSearchDegrees; a += 5.0) {
    if (std::abs(a - degrees) > 2.0) away.push_back(Score(families, projector, a));
  }
  std::nth_element(away.begin(), away.begin() + static_cast<std::ptrdiff_t>(away.size() / 2),
                   away.end());
  const double floor = away[away.size() / 2];
  const double peak = Score(families, projector, degrees);
  const double nearby = std::max(Score(families, projector, degrees - kPrecisionProbe),
                                 Score(families, projector, degrees + kPrecisionProbe));
  if (nearby - floor > kMaxProbeShare * (peak - floor)) return std::nullopt;
  return degrees;
}

}  // namespace

Skew DetectSkew(const ImageView& image) {
  Skew skew;
  if (image.width < 16 || image.height < 16) return skew;
  const Profiles profiles = ReadProfiles(image);
  if (const auto background = BackgroundLevel(image)) {
    std::array<double, 3> sum{};
    std::size_t count = 0;
    const EdgePoints points = FindEdgePoints(image, profiles, *background, sum, count);
    if (count > 0) {
      skew.backgroundSeen = true;
      for (int c = 0; c < image.channels; ++c)
        skew.background[c] = static_cast<uint8_t>(std::lround(sum[c] / count));
      if (image.channels == 1) skew.background[1] = skew.background[2] = skew.background[0];
    }
    if (const auto degrees = AngleFromEdges(points, image)) {
      skew.basis = Basis::Edges;
      skew.degrees = *degrees;
      return skew;
    }
  }
  if (const auto degrees = AngleFromStructure(image)) {
    skew.basis = Basis::Structure;
    skew.degrees = *degrees;
  }
  return skew;
}

}  // namespace alignit
