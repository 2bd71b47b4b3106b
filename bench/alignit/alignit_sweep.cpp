// The whole angle table of the straightening library: every card of the set, scanned on the
// virtual scanner at 300 and 600 dpi turned from -15 to +15 degrees, straightened as scanned
// and after auto-crop. Prints the error of every case, the straightness left after the turn
// (as scanned: how far the card's top edge runs off the level over the card's width, in
// pixels; "-" where the card's own top band is too dark to tell from the path) and the mean and worst per setting.
// Exit status 1 when a case misses the 0.1-degree bar.
//
//   alignit_sweep [STEP_DEGREES]    (default 2.5)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alignit.h"
#include "alignit_scans.h"
#include "device_test_env.h"

namespace {

using namespace orvel;
using namespace orvel::alignit_testing;

constexpr double kBar = 0.1;

struct Tally {
  double sum = 0.0;
  double worst = 0.0;
  int count = 0;
  int misses = 0;
  void add(double error) {
    sum += std::abs(error);
    worst = std::max(worst, std::abs(error));
    ++count;
    if (std::abs(error) > kBar) ++misses;
  }
};

// How far the card's top edge still runs off the level over the card's width, in pixels: the
// edge found in each column of the middle half (the first rise from the dark path above it
// past half-way to the card's level), fitted with a line by least squares twice, the second
// time without the points more than a pixel off the first fit. -1 when too little of the edge
// shows (a crop that left no path above the card).
double edgeTilt(const Image& image, double cardWidth) {
  std::vector<double> xs, ys;
  for (int32_t x = image.width / 4; x < image.width * 3 / 4; x += 2) {
    std::vector<int> column(static_cast<std::size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
      const uint8_t* p = image.row(y) + x * 3;
      column[static_cast<std::size_t>(y)] = (p[0] + 2 * p[1] + p[2]) / 4;
    }
    std::vector<int> middle(column.begin() + image.height / 3, column.begin() + 2 * image.height / 3);
    std::nth_element(middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(middle.size() / 2), middle.end());
    const double half = (column[0] + middle[middle.size() / 2]) / 2.0;
    if (middle[middle.size() / 2] - column[0] < 20) continue;
    for (int32_t y = 0; y + 1 < image.height / 2; ++y) {
      if (column[static_cast<std::size_t>(y)] < half && column[static_cast<std::size_t>(y) + 1] >= half) {
        const double a = column[static_cast<std::size_t>(y)];
        const double b = column[static_cast<std::size_t>(y) + 1];
        xs.push_back(x);
        ys.push_back(y + (half - a) / (b - a));
        break;
      }
    }
  }
  double slope = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    if (xs.size() < 20) return -1.0;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) mx += xs[i], my += ys[i];
    mx /= xs.size();
    my /= ys.size();
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
    slope = sxy / sxx;
    std::vector<double> keptX, keptY;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (std::abs(ys[i] - my - slope * (xs[i] - mx)) <= 1.0) keptX.push_back(xs[i]), keptY.push_back(ys[i]);
    }
    xs.swap(keptX);
    ys.swap(keptY);
  }
  return std::abs(slope) * cardWidth;
}

struct Outcome {
  double error;
  double straightness;  // pixels over the width after the turn
  double ms;
};

// cardWidth < 0: no straightness measured.
Outcome straighten(Image image, double truth, double cardWidth) {
  float angle = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  DetectAndDeSkewImage_InPlace(image.bytes.data(), image.height, image.width, 24, image.stride, &angle);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {angle - truth, cardWidth < 0 ? -1.0 : edgeTilt(image, cardWidth), ms};
}

std::string tilt(double pixels) {
  if (pixels < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", pixels);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double step = argc > 1 ? std::atof(argv[1]) : 2.5;
  if (!(step > 0.0 && step <= 15.0)) {
    std::fprintf(stderr, "usage: alignit_sweep [STEP_DEGREES]\n");
    return 2;
  }
  device::TestEnvironment env("alignit-sweep");
  const auto tmp = env.root() / "tmp";
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto scanner = vscan::VirtualScanner::create(env.scannerDir());
  device::pages::Exports lib;
  if (!scanner || !lib.load()) {
    std::fprintf(stderr, "alignit_sweep: cannot load the device library or make the scanner\n");
    return 1;
  }
  std::printf("%-10s %4s %7s | %9s %7s %6s | %9s %7s %6s\n", "card", "dpi", "angle", "err", "straight", "ms",
              "crop err", "straight", "ms");
  Tally tally[2][2];  // [dpi 300/600][crop]
  double worstStraight = 0.0;
  for (int dpi : {300, 600}) {
    for (CardKind kind : kAllCards) {
      const vscan::CardImage card = makeCard(kind);
      const int steps = static_cast<int>(std::floor(15.0 / step + 1e-9));
      for (int k = -steps; k <= steps; ++k) {
        const double truth = k * step;
        const Image page = scanTurned(lib, *scanner, card, truth, dpi);
        if (page.bytes.empty()) {
          std::fprintf(stderr, "alignit_sweep: scan failed (%s, %d dpi, %.2f)\n", cardName(kind), dpi, truth);
          return 1;
        }
        const double cardWidth = static_cast<double>(card.width) * dpi / kCardDpi;
        const Outcome plain = straighten(page, truth, cardWidth);
        // After a crop the card's top edge is partly cut away, so only the full page shows it.
        const Outcome cropped = straighten(autoCrop(page, dpi, tmp), truth, -1.0);
        tally[dpi == 600][0].add(plain.error);
        tally[dpi == 600][1].add(cropped.error);
        worstStraight = std::max({worstStraight, plain.straightness, cropped.straightness});
        std::printf("%-10s %4d %7.2f | %+9.3f %7s %6.1f | %+9.3f %7s %6.1f\n", cardName(kind), dpi, truth,
                    plain.error, tilt(plain.straightness).c_str(), plain.ms, cropped.error,
                    tilt(cropped.straightness).c_str(), cropped.ms);
        std::fflush(stdout);
      }
    }
  }
  int misses = 0;
  std::printf("\n%-20s %6s %10s %10s %8s\n", "setting", "cases", "mean err", "worst err", "> 0.1");
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 2; ++c) {
      const Tally& t = tally[d][c];
      misses += t.misses;
      std::printf("%3d dpi %-12s %6d %10.4f %10.4f %8d\n", d ? 600 : 300, c ? "auto-crop" : "as scanned", t.count,
                  t.count ? t.sum / t.count : 0.0, t.worst, t.misses);
    }
  std::printf("card's top edge after straightening: level to within %.2f px over the card's width (worst)\n",
              worstStraight);
  lib.unload();
  return misses == 0 ? 0 : 1;
}
