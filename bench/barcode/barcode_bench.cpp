// ReadImageBarcodes on a 600-dpi ID card (PDF417 licence data and a Code 128) with every flag
// on, timed side by side with ZXing's own ReadBarcodes on the same image with the same reading
// settings: each iteration runs both, so both see the same machine load. Goals: the call under
// 100 ms, our overhead above ZXing under 20 %. A business card (a QR code, no PDF417) shows
// what the second look for skewed PDF417 on turned copies costs when there is none to find.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "barcode.h"
#include "sample_cards.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvel::barcode::testing::CardImage;

const CardImage& IdCard() {
  static const CardImage card = orvel::barcode::testing::IdCard(600);
  return card;
}

const CardImage& BusinessCard() {
  static const CardImage card = orvel::barcode::testing::BusinessCard(600);
  return card;
}

// The settings libbarcode reads with: every symbology, full size (see reader.cpp).
ZXing::DecodeHints Hints() {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::Any);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  hints.setTryDownscale(false);
  return hints;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void ReadVsZxing(benchmark::State& state, const CardImage& card, std::size_t codes) {
  // Clipboard on, but no desktop: the benchmark must not reach the clipboard of whoever runs it.
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  const std::string results =
      (std::filesystem::temp_directory_path() / ("orv_barcode_bench_" + std::to_string(::getpid())))
          .string();
  const ZXing::DecodeHints hints = Hints();
  const ZXing::ImageView view(card.bgr.data(), card.width, card.height, ZXing::ImageFormat::BGR);
  Clock::duration zxingTime{};
  Clock::duration oursTime{};
  Clock::duration bestZxing = Clock::duration::max();
  Clock::duration bestOurs = Clock::duration::max();
  bool zxingFirst = true;
  for (auto _ : state) {
    // Which runs first changes every iteration, so neither always finds the caches warm.
    Clock::duration zxingRun{};
    Clock::duration oursRun{};
    std::size_t zxingFound = 0;
    int32_t oursFound = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == zxingFirst) {
        const ZXing::Results zxing = ZXing::ReadBarcodes(view, hints);
        benchmark::DoNotOptimize(zxing.data());
        zxingFound = zxing.size();
        zxingRun = Clock::now() - start;
      } else {
        oursFound = ReadImageBarcodes(card.bgr.data(), card.height, card.width, 24, card.rowBytes(),
                                      card.dpi, 2, 2, 4, 0x10000, 0x20000, results.c_str());
        oursRun = Clock::now() - start;
      }
    }
    zxingFirst = !zxingFirst;
    if (oursFound != static_cast<int32_t>(codes) || zxingFound != codes) {
      state.SkipWithError("the card did not read");
    }
    zxingTime += zxingRun;
    oursTime += oursRun;
    bestZxing = std::min(bestZxing, zxingRun);
    bestOurs = std::min(bestOurs, oursRun);
  }
  std::filesystem::remove(results);
  const auto n = static_cast<double>(state.iterations());
  state.counters["zxing_ms"] = Ms(zxingTime) / n;
  state.counters["ours_ms"] = Ms(oursTime) / n;
  state.counters["overhead_pct"] = 100.0 * (Ms(oursTime) / Ms(zxingTime) - 1.0);
  // Fastest single runs as well: on a shared machine they show the cost without interference.
  state.counters["best_zxing_ms"] = Ms(bestZxing);
  state.counters["best_ours_ms"] = Ms(bestOurs);
  state.counters["best_overhead_pct"] = 100.0 * (Ms(bestOurs) / Ms(bestZxing) - 1.0);
}
void BM_IdCard600VsZxing(benchmark::State& state) { ReadVsZxing(state, IdCard(), 2); }
void BM_BusinessCard600VsZxing(benchmark::State& state) { ReadVsZxing(state, BusinessCard(), 1); }
BENCHMARK(BM_IdCard600VsZxing)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BusinessCard600VsZxing)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
