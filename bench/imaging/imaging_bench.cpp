// Throughput of the line and page operations, each printed with its ratio to memcpy of the
// same bytes measured in the same run ("x_memcpy": 1.0 would be memcpy speed).
//
// Line operations work on the device pipeline's blocks: 40 lines of 2460 pixels (4.10 in at
// 600 dpi). Page operations work on a 600-dpi 4 x 6 in page (2400 x 3600) held in the page
// cache. Goals: ColorToGray, GrayToLineart, GrayToHalftone >= 2 GB/s of input; ScaleLines
// 600 -> 300 dpi >= 1 GB/s of input; FindBMPMargin + CropImageFile < 60 ms per page;
// Gray2LineartFile < 20 ms per page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/line_ops.h"
#include "orvel/imaging/page_ops.h"
#include "orvel/test/temp_dir.h"

namespace orvel::imaging {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBlockLines = 40;
constexpr std::uint32_t kLinePixels = 2460;
constexpr std::int32_t kPageWidth = 2400;
constexpr std::int32_t kPageHeight = 3600;

Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// memcpy bytes per second for blocks of `bytes`, measured once per size in this process.
double memcpyRate(std::size_t bytes) {
  static std::map<std::size_t, double> rates;
  if (auto it = rates.find(bytes); it != rates.end()) return it->second;
  Bytes from = randomBytes(bytes, 1);
  Bytes to(bytes);
  std::size_t copies = 0;
  const auto start = Clock::now();
  Clock::duration spent{};
  while ((spent = Clock::now() - start) < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 8; ++i) {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
      ++copies;
    }
  }
  const double rate =
      static_cast<double>(copies * bytes) / std::chrono::duration<double>(spent).count();
  rates[bytes] = rate;
  return rate;
}

// Runs `body` for the benchmark's iterations and reports `bytes` per iteration as throughput
// and against memcpy of the same bytes.
template <typename Body>
void measure(benchmark::State& state, std::size_t bytes, Body body) {
  const double reference = memcpyRate(bytes);
  const auto start = Clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["x_memcpy"] = iterations * static_cast<double>(bytes) / seconds / reference;
  state.counters["memcpy_GBps"] = reference / 1e9;
  state.counters["ms_per_call"] = seconds * 1e3 / iterations;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  Bytes from = randomBytes(bytes, 2), to(bytes);
  measure(state, bytes, [&] {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Memcpy)
    ->Arg(kBlockLines* kLinePixels)
    ->Arg(kBlockLines* kLinePixels * 3)
    ->UseRealTime();

// Scalar per-byte table look-up over a grey block: the per-pixel baseline.
void BM_TableLookup(benchmark::State& state) {
  const std::size_t bytes = kBlockLines * kLinePixels;
  Bytes block = randomBytes(bytes, 3);
  std::array<std::uint8_t, 256> table{};
  CreateGammaTable(table, 10, 20, 240, 10, 120);
  measure(state, bytes, [&] {
    for (auto& b : block) b = table[b];
    benchmark::DoNotOptimize(block.data());
  });
}
BENCHMARK(BM_TableLookup)->UseRealTime();

// In-place operations rewrite the front of the block each call; the work per call does not
// depend on the levels, so the block is not refreshed between calls.
void BM_ColorToGray(benchmark::State& state) {
  const std::size_t bytes = kBlockLines * kLinePixels * 3;
  Bytes block = randomBytes(bytes, 4);
  LineProcessor lp;
  measure(state, bytes, [&] {
    lp.ColorToGray(block, kLinePixels, kBlockLines, 24);
    benchmark::DoNotOptimize(block.data());
  });
}
BENCHMARK(BM_ColorToGray)->UseRealTime();

void BM_GrayToLineart(benchmark::State& state) {
  const std::size_t bytes = kBlockLines * kLinePixels;
  Bytes block = randomBytes(bytes, 5);
  LineProcessor lp;
  measure(state, bytes, [&] {
    lp.GrayToLineart(block, (kLinePixels + 7) / 8, 128, kLinePixels, kBlockLines);
    benchmark::DoNotOptimize(block.data());
  });
}
BENCHMARK(BM_GrayToLineart)->UseRealTime();

void BM_GrayToHalftone(benchmark::State& state) {
  const std::size_t bytes = kBlockLines * kLinePixels;
  Bytes block = randomBytes(bytes, 6);
  LineProcessor lp;
  std::uint32_t delivered = 0;
  measure(state, bytes, [&] {
    lp.GrayToHalftone(block, (kLinePixels + 7) / 8, delivered, kLinePixels, kBlockLines);
    delivered += kBlockLines;
    benchmark::DoNotOptimize(block.data());
  });
}
BENCHMARK(BM_GrayToHalftone)->UseRealTime();

// ScaleLines from 600 dpi to the resolution in range(1), colour (range(0) = 24) or grey (8).
void BM_ScaleLines(benchmark::State& state) {
  const auto bits = static_cast<std::uint32_t>(state.range(0));
  const double scale = static_cast<double>(state.range(1)) / 600.0;
  const std::uint32_t p = bits / 8;
  const std::size_t bytes = std::size_t{kBlockLines} * kLinePixels * p;
  const Bytes source = randomBytes(bytes, 7);
  const auto outWidth = static_cast<std::uint32_t>(kLinePixels * scale);
  Bytes destination(std::size_t{kBlockLines + 2} * outWidth * p);
  LineProcessor lp;
  measure(state, bytes, [&] {
    benchmark::DoNotOptimize(
        lp.ScaleLines(source, kLinePixels, kBlockLines, destination, outWidth, scale, scale, bits));
  });
}
BENCHMARK(BM_ScaleLines)
    ->Args({24, 300})
    ->Args({8, 300})
    ->Args({24, 200})
    ->Args({24, 400})
    ->Args({8, 75})
    ->UseRealTime();

void BM_DetectEdgeDarkBlock(benchmark::State& state) {
  const std::size_t bytes = kBlockLines * kLinePixels * 3;
  Bytes block(bytes);
  for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<std::uint8_t>(20 + i % 17);
  measure(state, bytes, [&] {
    benchmark::DoNotOptimize(DetectEdge(block, kLinePixels, kBlockLines, 24, 120, 120, 120, false));
  });
}
BENCHMARK(BM_DetectEdgeDarkBlock)->UseRealTime();

// --- page operations -------------------------------------------------------------------------

class PageFiles {
 public:
  PageFiles() {
    writeCardPage(colour(), 24);
    writeCardPage(grey(), 8);
  }
  std::string colour() const { return dir_.file("colour.bmp"); }
  std::string grey() const { return dir_.file("grey.bmp"); }
  std::string output() const { return dir_.file("out.bmp"); }

 private:
  // A 3.5 x 2 in card (2100 x 1200 at 600 dpi) on the scanner's dark background.
  static void writeCardPage(const std::string& name, std::uint32_t bits) {
    BmpFile bmp;
    if (!bmp.Create(name, bits, 600, kPageWidth, kPageHeight)) std::abort();
    const std::size_t p = bits / 8;
    Bytes row(kPageWidth * p);
    for (int y = 0; y < kPageHeight; ++y) {
      for (int x = 0; x < kPageWidth; ++x) {
        const bool card = x >= 150 && x < 2250 && y >= 300 && y < 1500;
        const auto level =
            static_cast<std::uint8_t>(card ? 200 + (x * 3 + y) % 50 : 20 + (x + y) % 12);
        for (std::size_t c = 0; c < p; ++c) row[x * p + c] = level;
      }
      bmp.WritePixelRows(y, 0, 1, kPageWidth, row);
    }
  }
  orvel::test::TempDir dir_{"orv_imaging_bench"};
};

PageFiles& pages() {
  static PageFiles files;
  return files;
}

void BM_FindMarginAndCrop(benchmark::State& state) {
  const std::size_t bytes = std::size_t{kPageWidth} * kPageHeight * 3;
  measure(state, bytes, [&] {
    MarginRect m;
    if (!FindBMPMargin(pages().colour(), m)) state.SkipWithError("FindBMPMargin failed");
    if (!CropImageFile(pages().colour(), pages().output(), m.left, m.top, m.right, m.bottom)) {
      state.SkipWithError("CropImageFile failed");
    }
  });
}
BENCHMARK(BM_FindMarginAndCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMargin(benchmark::State& state) {
  const std::size_t bytes = std::size_t{kPageWidth} * kPageHeight * 3;
  measure(state, bytes, [&] {
    MarginRect m;
    benchmark::DoNotOptimize(FindBMPMargin(pages().colour(), m));
  });
}
BENCHMARK(BM_FindMargin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CropWholePage(benchmark::State& state) {
  const std::size_t bytes = std::size_t{kPageWidth} * kPageHeight * 3;
  measure(state, bytes, [&] {
    benchmark::DoNotOptimize(
        CropImageFile(pages().colour(), pages().output(), 0, 0, kPageWidth, kPageHeight));
  });
}
BENCHMARK(BM_CropWholePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gray2LineartFile(benchmark::State& state) {
  const std::size_t bytes = std::size_t{kPageWidth} * kPageHeight;
  measure(state, bytes, [&] {
    if (!Gray2LineartFile(pages().grey(), pages().output())) state.SkipWithError("failed");
  });
}
BENCHMARK(BM_Gray2LineartFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvel::imaging

BENCHMARK_MAIN();
