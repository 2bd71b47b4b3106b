// The whole angle table of the straightening library: every card of the set, scanned on the
// virtual scanner at 300 and 600 dpi turned from -15 to +15 degrees, straightened as scanned
// and after auto-crop. Prints the error of every case, the straightness left after the turn
// (as scanned: how far the card's top edge runs off the level over the card's width, in
// pixels; "-" where the card's own top band is too dark to tell from the path) and the mean and
// worst per setting. Exit status 1 when a case misses the 0.1-degree bar.
//
//   alignit_sweep [STEP_DEGREES [DUMP_DIR]]    (default 2.5; DUMP_DIR: keep every image,
//                                              before and after, as BMP files there)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alignit.h"
#include "alignit_scans.h"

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
// edge found in each column of the middle half (the first step of more than 20 levels up from
// the dark path above it, placed where the column crosses half-way between the path just above
// and the card just below), fitted with a line by least squares twice, the second time without
// the points more than a pixel off the first fit. -1 when too little of the edge shows.
double edgeTilt(const Image& image, double cardWidth) {
  std::vector<double> xs, ys;
  auto level = [&](int32_t x, int32_t y) {
    const uint8_t* p = image.row(y) + x * 3;
    return (p[0] + 2 * p[1] + p[2]) / 4.0;
  };
  for (int32_t x = image.width / 4; x < image.width * 3 / 4; x += 2) {
    const double path = level(x, 0);
    int32_t y = 4;
    while (y + 4 < image.height / 2 && level(x, y) < path + 20) ++y;
    if (y + 4 >= image.height / 2) continue;
    const double above = (level(x, y - 4) + level(x, y - 3)) / 2.0;
    const double below = (level(x, y + 2) + level(x, y + 3)) / 2.0;
    const double half = (above + below) / 2.0;
    for (int32_t k = y - 3; k < y + 2; ++k) {
      const double a = level(x, k);
      const double b = level(x, k + 1);
      if (a < half && b >= half) {
        xs.push_back(x);
        ys.push_back(k + (half - a) / (b - a));
        break;
      }
    }
  }
  double slope = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    if (xs.size() < 20) return -1.0;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) mx += xs[i], my += ys[i];
    mx /= static_cast<double>(xs.size());
    my /= static_cast<double>(ys.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < xs.size(); ++i)
      sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
    slope = sxy / sxx;
    std::vector<double> keptX, keptY;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (std::abs(ys[i] - my - slope * (xs[i] - mx)) <= 1.0)
        keptX.push_back(xs[i]), keptY.push_back(ys[i]);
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

std::filesystem::path gDumpDir;

void dump(const Image& image, const std::string& name) {
  if (gDumpDir.empty()) return;
  imaging::BmpFile bmp(imaging::BmpFlavour::DataSource);
  if (bmp.Create((gDumpDir / (name + ".bmp")).string(), 24, 300, image.width, image.height)) {
    bmp.WriteRows(0, image.height, image.bytes);
  }
}

// cardWidth < 0: no straightness measured.
Outcome straighten(Image image, double truth, double cardWidth, const std::string& name) {
  dump(image, name + "-in");
  float angle = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  DetectAndDeSkewImage_InPlace(image.bytes.data(), image.height, image.width, 24, image.stride,
                               &angle);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  dump(image, name + "-out");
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
    std::fprintf(stderr, "usage: alignit_sweep [STEP_DEGREES [DUMP_DIR]]\n");
    return 2;
  }
  if (argc > 2) {
    gDumpDir = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(gDumpDir);
  }
  ScannerSession session("alignit-sweep");
  if (!session.ready()) {
    std::fprintf(stderr, "alignit_sweep: cannot load the device library or make the scanner\n");
    return 1;
  }
  const auto& lib = session.lib();
  const auto& scanner = session.scanner();
  const auto tmp = session.work();
  std::printf("%-10s %4s %7s | %9s %7s %6s | %9s %7s %6s\n", "card", "dpi", "angle", "err",
              "straight", "ms", "crop err", "straight", "ms");
  Tally tally[2][2];  // [dpi 300/600][crop]
  double worstStraight = 0.0;
  for (int dpi : {300, 600}) {
    for (CardKind kind : kAllCards) {
      const vscan::CardImage card = makeCard(kind);
      const int steps = static_cast<int>(std::floor(15.0 / step + 1e-9));
      for (int k = -steps; k <= steps; ++k) {
        const double truth = k * step;
        const Image page = scanTurned(lib, scanner, card, truth, dpi);
        if (page.bytes.empty()) {
          std::fprintf(stderr, "alignit_sweep: scan failed (%s, %d dpi, %.2f)\n", cardName(kind),
                       dpi, truth);
          return 1;
        }
        const double cardWidth = static_cast<double>(card.width) * dpi / kCardDpi;
        char name[64];
        std::snprintf(name, sizeof name, "%d-%d-%+05.1f", static_cast<int>(kind), dpi, truth);
        const Outcome plain = straighten(page, truth, cardWidth, name);
        // After a crop the card's top edge is partly cut away, so only the full page shows it.
        const Outcome cropped =
            straighten(autoCrop(page, dpi, tmp), truth, -1.0, std::string(name) + "-crop");
        tally[dpi == 600][0].add(plain.error);
        tally[dpi == 600][1].add(cropped.error);
        worstStraight = std::max({worstStraight, plain.straightness, cropped.straightness});
        std::printf("%-10s %4d %7.2f | %+9.3f %7s %6.1f | %+9.3f %7s %6.1f\n", cardName(kind), dpi,
                    truth, plain.error, tilt(plain.straightness).c_str(), plain.ms, cropped.error,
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
      std::printf("%3d dpi %-12s %6d %10.4f %10.4f %8d\n", d ? 600 : 300,
                  c ? "auto-crop" : "as scanned", t.count, t.count ? t.sum / t.count : 0.0, t.worst,
                  t.misses);
    }
  std::printf(
      "card's top edge after straightening: level to within %.2f px over the card's width "
      "(worst)\n",
      worstStraight);
  return misses == 0 ? 0 : 1;
}
