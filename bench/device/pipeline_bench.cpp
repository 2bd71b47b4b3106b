// The per-sample work of the line pipeline on one ring block of 600-dpi colour lines (20 lines
// of 2460 pixels), side by side in the same run with memcpy and with a plain per-byte table
// look-up of the same bytes: software shading (black level, division table, tone table) from
// the ring into the hand-over buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/pipeline/software_shading.h"
#include "core/pipeline/tone_tables.h"
#include "orvel/test/scan_request.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvel::device::ShadingArrays;
using orvel::device::SoftwareShading;
using orvel::device::ToneTables;

constexpr uint32_t kPixels = 2460;
constexpr uint32_t kLines = 20;
constexpr std::size_t kBytes = std::size_t{kPixels} * 3 * kLines;

std::vector<uint8_t> rawBlock() {
  std::vector<uint8_t> raw(kBytes);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<uint8_t>(10 + (i * 2654435761u >> 13) % 200);
  return raw;
}

ShadingArrays levels() {
  ShadingArrays a;
  for (int c = 0; c < 3; ++c)
    for (std::size_t j = 0; j < a.white[c].size(); ++j) {
      a.white[c][j] = static_cast<uint8_t>(190 + (j * 7 + c) % 40);
      a.black[c][j] = static_cast<uint8_t>(3 + (j + c) % 5);
    }
  return a;
}

// Each iteration: memcpy, per-byte table look-up and shading of the same block, each timed on
// its own; the iteration's time is the shading's.
void BM_ShadingVsCopyAndLookUp(benchmark::State& state) {
  const std::vector<uint8_t> raw = rawBlock();
  std::vector<uint8_t> out(kBytes);
  const ShadingArrays a = levels();
  const ToneTables tones = orvel::device::buildToneTables(orvel::test::neutralTones());
  SoftwareShading shading;
  Clock::duration copy{}, lookUp{}, shade{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(out.data(), raw.data(), kBytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < kBytes; ++i) out[i] = tones.red[raw[i]];
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    shading.correctInto(raw, out, kPixels, kLines, 24, 0, a, tones);
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    copy += t1 - t0;
    lookUp += t2 - t1;
    shade += t3 - t2;
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  const double bytes = double(kBytes) * double(state.iterations());
  const auto gbps = [&](Clock::duration d) {
    return bytes / std::chrono::duration<double>(d).count() / 1e9;
  };
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["memcpy_GBps"] = gbps(copy);
  state.counters["lookup_GBps"] = gbps(lookUp);
  state.counters["shading_GBps"] = gbps(shade);
  state.counters["shading_vs_lookup"] =
      std::chrono::duration<double>(shade) / std::chrono::duration<double>(lookUp);
}
BENCHMARK(BM_ShadingVsCopyAndLookUp)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
