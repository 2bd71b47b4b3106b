// Whole pages through QDX450_ReadData on the virtual scanner at speed 0 (no mechanical delays),
// read as the data source reads them (blocks of 2 MiB until the page end):
//   - a 600-dpi colour 4 x 6 inch photo, a 300-dpi colour business card, a 300-dpi grey card;
//   - pipeline time: the CPU time of the reading thread inside QDX450_ReadData (top edge,
//     shading and tone, scaling, conversions, hand-over), against the page's physical time at
//     the scanner (raw lines x channels x programmed line period); goal below 1 %;
//   - delivered bytes per second of pipeline time, side by side with memcpy of the same bytes in
//     the same run; goal for the 600-dpi colour page: 600 MB/s or more.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_test_env.h"
#include "virtual_pages.h"

namespace {

using orvel::device::TestEnvironment;
using namespace orvel::device::pages;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Bench {
  Bench() {
    env = std::make_unique<TestEnvironment>("pages-bench");
    scanner = orvel::vscan::VirtualScanner::create(env->scannerDir());
    if (!scanner || !lib.load())
      std::fprintf(stderr, "no virtual scanner or library: %s\n", lib.error().c_str());
  }
  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<orvel::vscan::VirtualScanner> scanner;
  Exports lib;
};

Bench& bench() {
  static Bench b;
  return b;
}

// A photo-like card: smooth colour fields with some edges.
orvel::vscan::CardImage photo(int32_t widthHundredths, int32_t heightHundredths) {
  orvel::vscan::CardImage card = testCard(widthHundredths, heightHundredths);
  for (int32_t y = 0; y < card.height; ++y)
    for (int32_t x = 0; x < card.width; ++x) {
      uint8_t* px = card.pixel(x, y);
      if (((x / 300) + (y / 300)) % 5 == 0) px[2] = static_cast<uint8_t>(255 - px[2]);
    }
  return card;
}

struct PageCase {
  const char* name;
  int16_t mode;
  int16_t dpi;
  int16_t cardWidth;  // 1/100 inch
  int16_t cardHeight;
};

void BM_Page(benchmark::State& state, PageCase c) {
  Bench& b = bench();
  const orvel::vscan::CardImage card = photo(c.cardWidth, c.cardHeight);
  // The window is the card's width.
  ScanParameter p = pageRequest(c.mode, c.dpi, 0, c.cardWidth);
  // What the chip scans: colour at 300 dpi up to 300, else 600; one channel always at 600.
  const bool colour = c.mode == QDX450_MODE_COLOR;
  const int scanDpi = colour && c.dpi <= 300 ? 300 : 600;
  const int channels = colour ? 3 : 1;
  const double linePeriodMs = scanDpi / 600.0;
  // Raw lines: the 0.71 inch of empty path before the card, the card, 1/16 inch after it.
  const double rawLines = (0.71 + c.cardHeight / 100.0 + 1.0 / 16) * scanDpi;
  const double physicalSeconds = rawLines * channels * linePeriodMs / 1000.0;

  std::vector<uint8_t> block(2u << 20);
  std::vector<uint8_t> copy(16u << 20), source(16u << 20, 1);
  double pipeline = 0, memcpySeconds = 0;
  uint64_t delivered = 0;
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char name[32];
    std::snprintf(name, sizeof name, "bench%06d", serial++);
    b.scanner->insertCard(name, card);
    b.lib.startScan();
    b.lib.setScanParameter(&p);
    b.lib.startScanPage();
    state.ResumeTiming();
    double cpu = 0;
    uint64_t bytes = 0;
    for (;;) {
      uint32_t received = 0;
      const double t0 = threadCpuSeconds();
      const int rc = b.lib.readData(block.data(), static_cast<uint32_t>(block.size()), &received);
      cpu += threadCpuSeconds() - t0;
      if (rc != 1 || received == 0) break;
      bytes += received;
    }
    state.PauseTiming();
    b.lib.stopScanPage();
    b.lib.stopScan();
    // The same number of bytes through memcpy, in 2 MiB blocks like the hand-over.
    const double m0 = threadCpuSeconds();
    for (uint64_t done = 0; done < bytes; done += block.size()) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(block.size(), bytes - done));
      std::memcpy(copy.data() + done % (copy.size() - block.size()), source.data(), n);
      benchmark::ClobberMemory();
    }
    memcpySeconds += threadCpuSeconds() - m0;
    state.ResumeTiming();
    state.SetIterationTime(cpu);
    pipeline += cpu;
    delivered += bytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(delivered) / n / lineBytes(p);
  state.counters["pipeline_ms"] = pipeline / n * 1000;
  state.counters["physical_ms"] = physicalSeconds * 1000;
  state.counters["pipeline_pct_of_physical"] = 100 * pipeline / n / physicalSeconds;
  state.counters["pipeline_MBps"] = static_cast<double>(delivered) / pipeline / 1e6;
  state.counters["memcpy_MBps"] = static_cast<double>(delivered) / memcpySeconds / 1e6;
  state.counters["memcpy_vs_pipeline"] = pipeline / memcpySeconds;
}

BENCHMARK_CAPTURE(BM_Page, colour600_photo4x6, PageCase{"photo", QDX450_MODE_COLOR, 600, 400, 600})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Page, colour300_business_card,
                  PageCase{"card", QDX450_MODE_COLOR, 300, 350, 200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_Page, grey300_business_card, PageCase{"grey", QDX450_MODE_GRAY, 300, 350, 200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
