// pelliton's image writers, measured side by side in one run (build/bin/pelliton_bench [N]):
//
//  1. From the last scanned line to the file closed, per format, for a 600-dpi colour 4 x 6 in
//     photo scanned from the virtual scanner at speed 0 through the tool's own scan flow and
//     the device library's exports, beside the time of the scan itself (the same page into a
//     sink that keeps nothing). Goal: under 100 ms in every format. The last lines arrive as
//     one read block, encoded after they came: the 4 x 6 page ends with a block of 108 lines;
//     the worst case, a page that ends with a whole block (291 lines, 2 MiB), is measured on a
//     0.97 in area of the same photo.
//  2. Encoding throughput per format on the scanned page, against memcpy of the same bytes,
//     and the file sizes; PNG against libpng at its default settings (goal: within 10 % of its
//     size at 5 times its speed or better), with the settings sweep the PNG defaults were
//     chosen from.
//  3. Sizes: the 600-dpi colour photo as PDF (goal under 3 MB) and a 300-dpi black-and-white
//     business card as PDF (goal under 30 KB).
//
// N (default 3) is the number of runs of each measurement; the best run is printed.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device_commands.h"
#include "device_library.h"
#include "image_formats.h"
#include "image_writer.h"
#include "sample_card.h"
#include "scan_flow.h"
#include "virtual_scanner_dir.h"

namespace {

using namespace orvel::pelliton;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 4 x 6 in photo at 600 dpi: sky, sun, hills and a lake, with a texture of several scales
// so that it carries the fine detail of a real photograph.
PageImage photo() {
  PageImage card = makePage(2400, 3600, PixelType::Rgb24, 600);
  std::uint32_t seed = 7;
  std::vector<float> noise(256 * 256);
  for (float& n : noise)
    n = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8 & 0xFF) / 255.0f - 0.5f;
  auto texture = [&](double x, double y) {
    double sum = 0, amplitude = 1;
    for (int octave = 0; octave < 5; ++octave) {
      const int xi = static_cast<int>(x) & 255, yi = static_cast<int>(y) & 255;
      sum += amplitude * noise[static_cast<std::size_t>(yi * 256 + xi)];
      x *= 2.1, y *= 2.1, amplitude *= 0.6;
    }
    return sum;
  };
  for (std::uint32_t y = 0; y < card.height; ++y) {
    auto row = card.row(y);
    const double v = y / 3600.0;
    for (std::uint32_t x = 0; x < card.width; ++x) {
      const double u = x / 2400.0;
      const double hill = 0.45 + 0.08 * std::sin(u * 7) + 0.04 * std::sin(u * 23 + 1);
      double r, g, b;
      if (std::hypot(u - 0.7, v - 0.2) < 0.08) {
        r = 250, g = 235, b = 170;
      } else if (v < hill) {
        r = 90 + 100 * v, g = 140 + 80 * v, b = 230 - 40 * v;
      } else if (v < 0.75) {
        r = 60 + 40 * u, g = 110 - 30 * (v - hill), b = 50;
      } else {
        r = 40, g = 80 + 20 * std::sin(x / 40.0 + y / 25.0), b = 140;
      }
      const double t = 18 * texture(x / 8.0, y / 8.0);
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(r + t, 0.0, 255.0));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g + t, 0.0, 255.0));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b + t * 0.8, 0.0, 255.0));
    }
  }
  return card;
}

// Passes rows on to a writer (or keeps them) and notes when the last rows came and when the
// file was closed.
class TimedSink final : public RowSink {
 public:
  // Without a writer the rows are dropped, or kept in page() with `keep`.
  explicit TimedSink(ImageWriter* writer, bool keep = false) : writer_(writer), keep_(keep) {}
  bool begin(const PageLayout& layout) override {
    started_ = Clock::now();
    page_ = makePage(layout.width, 0, layout.type, layout.dpi);
    return writer_ == nullptr || writer_->begin(layout);
  }
  bool write(std::span<const std::uint8_t> rows) override {
    lastRows_ = Clock::now();
    if (writer_ == nullptr) {
      if (keep_) page_.appendRows(rows);
      return true;
    }
    return writer_->write(rows);
  }
  bool commit() override {
    const bool ok = writer_ == nullptr || (writer_->commit() && writer_->finish());
    closed_ = Clock::now();
    return ok;
  }
  void abort() override {
    if (writer_) writer_->abort();
  }
  const std::string& error() const override { return writer_ ? writer_->error() : none_; }

  double scanMs() const {
    return std::chrono::duration<double, std::milli>(lastRows_ - started_).count();
  }
  double tailMs() const {
    return std::chrono::duration<double, std::milli>(closed_ - lastRows_).count();
  }
  PageImage& page() { return page_; }

 private:
  ImageWriter* writer_;
  bool keep_;
  Clock::time_point started_, lastRows_, closed_;
  PageImage page_;
  std::string none_;
};

struct Scanner {
  fs::path folder;
  std::unique_ptr<DeviceLibrary> library;
  Console console{stdout, stderr, false};
  SystemClock clock;
  std::atomic<bool> stop{false};
  std::unique_ptr<ToolContext> ctx;

  bool open() {
    folder = fs::temp_directory_path() / ("pelliton-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "feeder");
    fs::create_directories(folder / "ejected");
    useVirtualScanner(folder);
    std::string error;
    library = DeviceLibrary::load(DeviceLibrary::defaultFile(), &error);
    if (!library) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    ctx = std::make_unique<ToolContext>(ToolContext{library->exports(), console, clock, stop});
    writeCardFile((folder / "feeder" / "white.bmp").string(), drawCalibrationSheet(), &error);
    return calibrateFedSheet(*ctx) == ExitStatus::Done;
  }
  ~Scanner() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
  bool scan(const PageImage& card, const ScanJob& job, RowSink& sink) {
    std::string error;
    writeCardFile((folder / "feeder" / "card.bmp").string(), card, &error);
    fs::remove(folder / "ejected" / "card.bmp");
    return runScan(*ctx, job, sink) == ExitStatus::Done;
  }
};

// libpng with every setting left at its default: level 6, all filters chosen per row.
bool libpngDefault(const PageImage& page, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, page.width, page.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < page.height; ++y) png_write_row(png, page.row(y).data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

// Best of `runs`: milliseconds and the file's size.
struct Timing {
  double ms = 1e30;
  std::uintmax_t bytes = 0;
};

Timing best(int runs, const std::string& path, const std::function<bool()>& work) {
  Timing t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!work()) {
      std::fprintf(stderr, "failed: %s\n", path.c_str());
      return {};
    }
    t.ms = std::min(t.ms, msSince(start));
  }
  std::error_code ec;
  t.bytes = fs::file_size(path, ec);
  return t;
}

bool encodeWith(std::unique_ptr<FormatEncoder> encoder, const PageImage& page,
                const std::string& path) {
  std::string error;
  auto file = OutputFile::create(path, &error);
  const PageLayout layout{page.width, page.type, page.dpi, page.height};
  const std::size_t block = page.rowBytes() * 291;  // the tool's 2 MiB read blocks
  bool ok = file && encoder->beginFile(*file) && encoder->beginPage(layout);
  for (std::size_t at = 0; ok && at < page.pixels.size(); at += block) {
    const std::size_t n = std::min(block, page.pixels.size() - at);
    ok = encoder->writeRows(std::span(page.pixels).subspan(at, n),
                            static_cast<std::uint32_t>(n / page.rowBytes()));
  }
  return ok && encoder->endPage(page.height) && encoder->endFile() && file->commit();
}

double memcpyMs(const PageImage& page, int runs) {
  std::vector<std::uint8_t> copy(page.pixels.size());
  double bestMs = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    std::memcpy(copy.data(), page.pixels.data(), copy.size());
    bestMs = std::min(bestMs, msSince(start));
    if (copy[copy.size() / 2] != page.pixels[copy.size() / 2]) std::puts("");
  }
  return bestMs;
}

const char* filterName(PngFilter f) {
  static const char* names[] = {"none", "sub", "up", "average", "paeth", "adaptive"};
  return names[static_cast<int>(f)];
}

const char* strategyName(int s) {
  return s == Z_DEFAULT_STRATEGY ? "default"
         : s == Z_FILTERED       ? "filtered"
         : s == Z_RLE            ? "rle"
                                 : "huffman";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  Scanner scanner;
  if (!scanner.open()) {
    std::fprintf(stderr, "pelliton_bench: no virtual scanner\n");
    return 1;
  }
  const fs::path out = scanner.folder / "out";
  fs::create_directories(out);
  const PageImage card = photo();
  ScanJob job;
  job.area = {0, 0, 400, 600};
  job.resolution = 600;
  // The writers as the page streams in: nothing finished first.
  job.crop = job.straighten = false;

  // 1. The scan itself, then every format through the same flow.
  std::printf("1. 600-dpi colour 4 x 6 in photo, virtual scanner at speed 0, best of %d\n", runs);
  // "scan": from the page's start to its last lines, the earlier rows encoded on the way.
  std::printf("   %-6s %10s %25s %27s %10s\n", "format", "scan (ms)", "last line -> closed (ms)",
              "same, whole last block (ms)", "file (KB)");
  double scanMs = 1e30;
  for (int i = 0; i < runs; ++i) {
    TimedSink sink(nullptr);
    if (!scanner.scan(card, job, sink)) return 1;
    scanMs = std::min(scanMs, sink.scanMs());
  }
  TimedSink keeper(nullptr, true);
  if (!scanner.scan(card, job, keeper)) return 1;
  const PageImage scanned = std::move(keeper.page());
  std::printf("   %-6s %10.1f %25s %27s %10s   (%u x %u, no file)\n", "none", scanMs, "-", "-", "-",
              scanned.width, scanned.height);
  ScanJob wholeBlock = job;
  wholeBlock.area.height = 97;  // 582 lines: two whole blocks of 291
  for (ImageFormat format : {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Jpeg,
                             ImageFormat::Tiff, ImageFormat::Pdf}) {
    const std::string extension(formatExtension(format));
    const std::string path = (out / ("scan." + extension)).string();
    double scanBest = 1e30, tailBest = 1e30, wholeBest = 1e30;
    for (int i = 0; i < runs; ++i) {
      auto blockWriter = ImageWriter::create(format, (out / ("block." + extension)).string(), 1);
      TimedSink blockSink(blockWriter.get());
      if (!scanner.scan(card, wholeBlock, blockSink)) return 1;
      wholeBest = std::min(wholeBest, blockSink.tailMs());
      auto writer = ImageWriter::create(format, path, 1);
      TimedSink sink(writer.get());
      if (!scanner.scan(card, job, sink)) return 1;
      scanBest = std::min(scanBest, sink.scanMs());
      tailBest = std::min(tailBest, sink.tailMs());
    }
    std::printf("   %-6s %10.1f %25.1f %27.1f %10.0f   %s\n", extension.c_str(), scanBest, tailBest,
                wholeBest, static_cast<double>(fs::file_size(path)) / 1024,
                std::max(tailBest, wholeBest) < 100 ? "goal met" : "GOAL MISSED");
  }

  // 2. Encoders on the scanned page against memcpy.
  const double copyMs = memcpyMs(scanned, runs * 3);
  const double megabytes = static_cast<double>(scanned.pixels.size()) / 1e6;
  std::printf("\n2. Encoding the scanned page (%.1f MB), best of %d; memcpy %.2f ms (%.0f MB/s)\n",
              megabytes, runs, copyMs, megabytes / copyMs * 1000);
  std::printf("   %-22s %10s %10s %14s %12s\n", "encoder", "ms", "MB/s", "x memcpy time",
              "file (KB)");
  auto report = [&](const std::string& name, const Timing& t) {
    std::printf("   %-22s %10.1f %10.0f %14.0f %12.0f\n", name.c_str(), t.ms,
                megabytes / t.ms * 1000, t.ms / copyMs, static_cast<double>(t.bytes) / 1024);
  };
  const std::string libpngPath = (out / "libpng.png").string();
  const Timing libpng = best(runs, libpngPath, [&] { return libpngDefault(scanned, libpngPath); });
  report("libpng default", libpng);
  Timing ours;
  for (ImageFormat format : {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Jpeg,
                             ImageFormat::Tiff, ImageFormat::Pdf}) {
    const std::string path = (out / ("page." + std::string(formatExtension(format)))).string();
    const Timing t = best(runs, path, [&] {
      auto writer = ImageWriter::create(format, path, 1);
      const PageLayout layout{scanned.width, scanned.type, scanned.dpi, scanned.height};
      return writer->begin(layout) && writer->write(scanned.pixels) && writer->commit() &&
             writer->finish();
    });
    report(std::string(formatExtension(format)), t);
    if (format == ImageFormat::Png) ours = t;
  }
  std::printf(
      "   PNG against libpng's default: size %.1f %% of it (goal <= 110 %%), speed %.1f x (goal >= "
      "5 x): %s\n",
      100.0 * static_cast<double>(ours.bytes) / static_cast<double>(libpng.bytes),
      libpng.ms / ours.ms,
      ours.bytes <= libpng.bytes * 1.1 && libpng.ms >= 5 * ours.ms ? "goal met" : "GOAL MISSED");

  std::printf(
      "\n   PNG settings (zlib level, strategy, row filter) on the same page, one run each:\n");
  std::printf("   %-28s %10s %10s %12s %10s\n", "settings", "ms", "x libpng", "file (KB)",
              "% libpng");
  for (int level : {1, 3, 6}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE}) {
      for (PngFilter filter : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Paeth,
                               PngFilter::Adaptive}) {
        // RLE ignores the level; the default strategy differs from the filtered one only
        // beyond level 3.
        if ((strategy == Z_RLE && level != 1) || (strategy == Z_DEFAULT_STRATEGY && level == 6))
          continue;
        const std::string path = (out / "sweep.png").string();
        const Timing t = best(1, path, [&] {
          return encodeWith(makePngEncoder(PngSettings{level, strategy, filter}), scanned, path);
        });
        char name[64];
        std::snprintf(name, sizeof name, "%d %s %s", level, strategyName(strategy),
                      filterName(filter));
        std::printf("   %-28s %10.1f %10.1f %12.0f %10.1f\n", name, t.ms, libpng.ms / t.ms,
                    static_cast<double>(t.bytes) / 1024,
                    100.0 * static_cast<double>(t.bytes) / static_cast<double>(libpng.bytes));
      }
    }
  }

  // 3. Sizes.
  const auto photoPdf = fs::file_size(out / "scan.pdf");
  std::printf("\n3. Sizes\n   600-dpi colour photo page as PDF: %.2f MB (goal < 3 MB): %s\n",
              static_cast<double>(photoPdf) / 1e6, photoPdf < 3000000 ? "goal met" : "GOAL MISSED");
  ScanJob lineart;
  lineart.mode = ScanMode::Lineart;
  lineart.crop = lineart.straighten = false;  // the device's own black and white, streamed
  const std::string cardPath = (out / "card.pdf").string();
  auto writer = ImageWriter::create(ImageFormat::Pdf, cardPath, 1);
  TimedSink sink(writer.get());
  if (!scanner.scan(drawSampleCard(CardSide::Front), lineart, sink)) return 1;
  const auto cardPdf = fs::file_size(cardPath);
  std::printf("   300-dpi black-and-white business card as PDF: %.1f KB (goal < 30 KB): %s\n",
              static_cast<double>(cardPdf) / 1024,
              cardPdf < 30 * 1024 ? "goal met" : "GOAL MISSED");
  return 0;
}
