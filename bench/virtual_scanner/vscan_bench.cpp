// Speed of the virtual scanner without mechanical delays: a 600-dpi 4 x 6 in colour card fed
// through a 4-inch window (4026 lines of three 2400-pixel planes: the card plus the 0.71 in
// before it reaches the image line, 29 MB) read in the driver's 20-line transfers. Printed with
// "x_memcpy", the page's bytes per second over memcpy's for the same bytes measured in the same
// run. Both are timed on the thread's CPU clock, as the machine may be shared. Goal: hundreds of
// MB/s.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>

#include "vscan_test_support.h"

namespace orvel::vscan::test {
namespace {

// The calling thread's CPU time.
struct Clock {
  using duration = std::chrono::nanoseconds;
  static std::chrono::nanoseconds now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
};

constexpr int32_t kCardWidth = 2400;
constexpr int32_t kCardHeight = 3600;
constexpr uint32_t kLines = kCardHeight + 426;
constexpr std::size_t kBlockBytes = 20 * 3 * static_cast<std::size_t>(kCardWidth);
constexpr std::size_t kPageBytes = kLines / 20 * kBlockBytes;

CardImage photo() {
  CardImage card = CardImage::filled(kCardWidth, kCardHeight, 600, 0, 0, 0);
  for (int32_t y = 0; y < kCardHeight; ++y)
    for (int32_t x = 0; x < kCardWidth; ++x) {
      uint8_t* p = card.pixel(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(x ^ y);
      p[2] = static_cast<uint8_t>(y * 3);
    }
  return card;
}

// memcpy of the page's bytes in the same block size, bytes per second.
double memcpyRate() {
  static const double rate = [] {
    std::vector<uint8_t> from(kPageBytes, 1);
    std::vector<uint8_t> to(kPageBytes);
    int copies = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
      for (std::size_t at = 0; at < kPageBytes; at += kBlockBytes) std::memcpy(to.data() + at, from.data() + at, kBlockBytes);
      benchmark::DoNotOptimize(to.data());
      ++copies;
    }
    return static_cast<double>(copies) * kPageBytes / std::chrono::duration<double>(Clock::now() - start).count();
  }();
  return rate;
}

struct Bench {
  Bench() {
    folder->insertCard("photo", photo());
    program.resolution = 600;
    program.pixelStart = (4920 - kCardWidth * 2) + 336;  // the card's 4 inches against device x = 0
    program.pixels = kCardWidth;
    program.lines = kLines;
    program.sheet = false;
  }
  void start() {
    // The card goes back to the slot after each page.
    std::filesystem::rename(folder->dir() / "ejected" / "photo.bmp", folder->dir() / "feeder" / "photo.bmp");
    device = bus->open(0);
    usb = std::make_unique<Usb>(*device);
    programScan(*usb, program);
    startScan(*usb);
  }
  void read() {
    for (std::size_t at = 0; at < kPageBytes; at += kBlockBytes) {
      usb->readImage(kBlockBytes, block);
      benchmark::DoNotOptimize(block.data());
    }
  }
  void finish() {
    stopScan(*usb);
    motorMove(*usb, true, 9 * 600);
  }
  ScannerFolder folder;
  std::unique_ptr<usb::Bus> bus = folder->bus();
  std::unique_ptr<usb::Device> device;
  std::unique_ptr<Usb> usb;
  ScanProgram program;
  std::vector<uint8_t> block;
};

void report(benchmark::State& state, double seconds) {
  // Over the timed part only; the framework's own times include each page's set-up.
  const double rate = static_cast<double>(state.iterations()) * kPageBytes / seconds;
  state.counters["MB_per_s"] = rate / 1e6;
  state.counters["x_memcpy"] = rate / memcpyRate();
  state.counters["ms_per_page"] = seconds * 1e3 / static_cast<double>(state.iterations());
}

// Line generation alone: the card is in memory when the timing starts.
void BM_ColourPage600Lines(benchmark::State& state) {
  Bench bench;
  Clock::duration spent{};
  std::filesystem::rename(bench.folder->dir() / "feeder" / "photo.bmp", bench.folder->dir() / "ejected" / "photo.bmp");
  for (auto _ : state) {
    bench.start();
    const auto t = Clock::now();
    bench.read();
    spent += Clock::now() - t;
    bench.finish();
  }
  report(state, std::chrono::duration<double>(spent).count());
}

// The whole page, loading the card's BMP when the motor draws it in included.
void BM_ColourPage600WithCardLoad(benchmark::State& state) {
  Bench bench;
  Clock::duration spent{};
  std::filesystem::rename(bench.folder->dir() / "feeder" / "photo.bmp", bench.folder->dir() / "ejected" / "photo.bmp");
  for (auto _ : state) {
    const auto t = Clock::now();
    bench.start();
    bench.read();
    spent += Clock::now() - t;
    bench.finish();
  }
  report(state, std::chrono::duration<double>(spent).count());
}

BENCHMARK(BM_ColourPage600Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourPage600WithCardLoad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel::vscan::test

BENCHMARK_MAIN();
