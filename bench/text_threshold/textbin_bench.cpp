// ThresholdTextImage on a 600-dpi business card (2160 x 1320 grey pixels), timed side by side
// with memcpy of the same bytes: each iteration copies the image, then converts it, so both
// see the same machine load. Goal: the conversion within 3x of the copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "heapkit.h"
#include "synthetic_card.h"
#include "text_threshold.h"
#include "textbin.h"

namespace {

constexpr int kWidth = 2160;   // 3.6 in at 600 dpi
constexpr int kHeight = 1320;  // 2.2 in

const std::vector<uint8_t>& Card() {
  static const std::vector<uint8_t> card = orvel::textbin::testing::SyntheticCard(kWidth, kHeight);
  return card;
}

using Clock = std::chrono::steady_clock;

void BM_ThresholdTextImageVsMemcpy(benchmark::State& state) {
  const std::vector<uint8_t>& card = Card();
  std::vector<uint8_t> copy(card.size());
  Clock::duration copyTime{};
  Clock::duration convertTime{};
  // Fastest single runs as well: on a shared machine they show the cost without interference.
  Clock::duration bestCopy = Clock::duration::max();
  Clock::duration bestConvert = Clock::duration::max();
  for (auto _ : state) {
    const auto start = Clock::now();
    std::memcpy(copy.data(), card.data(), card.size());
    benchmark::ClobberMemory();
    const auto copied = Clock::now();
    int16_t outHeight = 0;
    int16_t outWidth = 0;
    uint8_t* block = ThresholdTextImage(card.data(), kHeight, kWidth, &outHeight, &outWidth);
    benchmark::DoNotOptimize(block);
    hfreeMem(block);
    const auto converted = Clock::now();
    copyTime += copied - start;
    convertTime += converted - copied;
    bestCopy = std::min(bestCopy, copied - start);
    bestConvert = std::min(bestConvert, converted - copied);
    state.SetIterationTime(std::chrono::duration<double>(converted - copied).count());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(card.size()));
  state.counters["memcpy_us"] =
      std::chrono::duration<double, std::micro>(copyTime).count() / iterations;
  state.counters["memcpy_GBps"] =
      double(card.size()) * iterations / std::chrono::duration<double>(copyTime).count() / 1e9;
  state.counters["ratio_to_memcpy"] =
      std::chrono::duration<double>(convertTime) / std::chrono::duration<double>(copyTime);
  state.counters["best_us"] = std::chrono::duration<double, std::micro>(bestConvert).count();
  state.counters["best_memcpy_us"] = std::chrono::duration<double, std::micro>(bestCopy).count();
  state.counters["best_ratio"] =
      std::chrono::duration<double>(bestConvert) / std::chrono::duration<double>(bestCopy);
}
BENCHMARK(BM_ThresholdTextImageVsMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The statistics alone on the export's window: the scalar reference and each vectorised form.
template <auto Measure>
void BM_Statistics(benchmark::State& state) {
  const orvel::textbin::GreyImage image{Card(), kWidth};
  const orvel::textbin::SampleWindow centre{int(0.15 * kHeight), int(0.85 * kHeight),
                                            int(0.15 * kWidth), int(0.85 * kWidth)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Measure(image, centre));
  }
}
BENCHMARK(BM_Statistics<&orvel::textbin::MeasureTextReference>)
    ->Name("BM_TextStatistics/reference")
    ->Unit(benchmark::kMicrosecond);
#ifdef __SSE2__
BENCHMARK(BM_Statistics<&orvel::textbin::MeasureTextBaseline>)
    ->Name("BM_TextStatistics/sse2")
    ->Unit(benchmark::kMicrosecond);
const bool kAvx2Registered =
    orvel::textbin::HasAvx2() &&
    benchmark::RegisterBenchmark("BM_TextStatistics/avx2",
                                 BM_Statistics<&orvel::textbin::MeasureTextAvx2>)
            ->Unit(benchmark::kMicrosecond) != nullptr;
#endif

}  // namespace

BENCHMARK_MAIN();
