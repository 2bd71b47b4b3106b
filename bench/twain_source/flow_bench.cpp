// The data source's post-processing and transfers, measured side by side in one run:
//   - the card chain (crop, straighten, merge of two sides) of a 300-dpi colour card, and a
//     600-dpi grey card made black and white, BMP to BMP, against ImageMagick doing the same
//     steps (-trim, -deskew 40%, -append, -threshold 50%) on the same files;
//   - the native and the memory transfer of a 600-dpi colour 4 x 6 in image against memcpy of
//     the same bytes;
//   - the peak memory of the flow's steps beside the size of one page.
// Usage: twain_flow_bench [ROUNDS]   (best of ROUNDS, default 5)
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/data_source.h"
#include "fake_device.h"
#include "flow/scan_flow.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/page_ops.h"
#include "sample_card.h"

extern char** environ;

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;
volatile uint8_t sink;

double bestMs(int rounds, const std::function<void()>& prepare, const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The sample card at `dpi`, turned by `degrees` on the dark paper path of a `w` x `h` page, as
// an unstraightened scan shows it; grey when `grey`.
void writeScan(const std::string& path, int dpi, double degrees, int w, int h, bool grey) {
  const pelliton::PageImage card = pelliton::drawSampleCard(pelliton::CardSide::Front);
  const double scale = 600.0 / dpi;
  const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
  const double cw = card.width / scale, ch = card.height / scale;
  const double ox = w - cw / 2 - 20, oy = ch / 2 + 40;
  imaging::BmpFile out(imaging::BmpFlavour::DataSource);
  out.Create(path, grey ? 8 : 24, dpi, w, h);
  std::vector<uint8_t> row(static_cast<std::size_t>(w) * 3);
  std::vector<uint8_t> g(w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = x - ox, dy = y - oy;
      const double u = (c * dx + s * dy + cw / 2) * scale, v = (-s * dx + c * dy + ch / 2) * scale;
      uint8_t px[3] = {28, 26, 30};
      if (u >= 0 && v >= 0 && u < card.width && v < card.height) {
        const uint8_t* p = card.row(static_cast<uint32_t>(v)).data() + 3 * static_cast<int>(u);
        px[0] = p[0], px[1] = p[1], px[2] = p[2];
      }
      std::memcpy(&row[3 * x], px, 3);
      g[x] = static_cast<uint8_t>((px[0] + px[1] + px[2]) / 3);
    }
    if (grey)
      out.WritePixelRows(y, 0, 1, w, g);
    else
      out.WritePixelRows(y, 0, 1, w, row);
  }
}

long peakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs `work` in a child and returns the child's peak resident memory in KiB.
// Runs `work` in a child and returns how far the child's resident memory grew, in KiB.
long childPeakKb(const std::function<void()>& work) {
  std::fflush(stdout);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const long before = peakKb();
    work();
    const long grown = peakKb() - before;
    (void)!write(pipeFds[1], &grown, sizeof grown);
    _exit(0);
  }
  long grown = -1;
  (void)!read(pipeFds[0], &grown, sizeof grown);
  close(pipeFds[0]);
  close(pipeFds[1]);
  waitpid(pid, nullptr, 0);
  return grown;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto dir =
      std::filesystem::temp_directory_path() / ("orv_flow_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto file = [&](const char* name) { return (dir / name).string(); };
  const char* convert = ORV_IMAGEMAGICK_CONVERT;

  // Inputs: two sides of a 300-dpi card tilted 4 degrees on a 4.1 x 2.5 in area, and a
  // 600-dpi grey card.
  writeScan(file("front.bmp"), 300, 4, 1230, 750, false);
  writeScan(file("back.bmp"), 300, -3, 1230, 750, false);
  writeScan(file("grey600.bmp"), 600, 0, 2460, 1500, true);

  {
    imaging::BmpFile big(imaging::BmpFlavour::DataSource);
    big.Create(file("photo.bmp"), 24, 600, 2400, 3600, true);
  }
  std::printf("Peak memory (page %.1f MB)\n", 25.9);
  const long bwPeak =
      childPeakKb([&] { imaging::Gray2LineartFile(file("grey600.bmp"), file("bw.bmp")); });
  const long deskewPeak =
      childPeakKb([&] { twain::BMP_BMPDeSkew(file("photo.bmp"), file("w.bmp")); });
  std::printf(
      "  black and white of a 600-dpi grey card: %ld KiB more; straightening the photo: %ld KiB "
      "more\n",
      bwPeak, deskewPeak);
  std::printf("Card chain, 300-dpi colour card, two sides: crop, straighten, merge (best of %d)\n",
              rounds);
  const double ours = bestMs(
      rounds,
      [&] {
        std::filesystem::copy_file(file("front.bmp"), file("a.bmp"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(file("back.bmp"), file("b.bmp"),
                                   std::filesystem::copy_options::overwrite_existing);
      },
      [&] {
        for (const char* side : {"a.bmp", "b.bmp"}) {
          twain::BMP_BMPDeSkew(file(side), file("w.bmp"));
          twain::replaceFile(file("w.bmp"), file(side));
          imaging::MarginRect m;
          imaging::FindBMPMargin(file(side), m);
          imaging::CropImageFile(file(side), file("w.bmp"), m.left, m.top, m.right, m.bottom);
          twain::replaceFile(file("w.bmp"), file(side));
        }
        twain::MergeImageFiles(file("a.bmp"), file("b.bmp"), 1);
      });
  const double magick = bestMs(
      rounds, [] {},
      [&] {
        run({convert, file("front.bmp"), "-deskew", "40%", "-trim", "+repage", file("ma.bmp")});
        run({convert, file("back.bmp"), "-deskew", "40%", "-trim", "+repage", file("mb.bmp")});
        run({convert, file("ma.bmp"), file("mb.bmp"), "-append", file("m.bmp")});
      });
  std::printf(
      "  ours %.1f ms   ImageMagick %.1f ms   ImageMagick / ours %.1fx   (goal: under 50 ms, 2x)\n",
      ours, magick, magick / ours);

  std::printf("600-dpi grey card to black and white\n");
  const double bw = bestMs(
      rounds, [] {}, [&] { imaging::Gray2LineartFile(file("grey600.bmp"), file("bw.bmp")); });
  const double bwMagick = bestMs(
      rounds, [] {},
      [&] {
        run({convert, file("grey600.bmp"), "-threshold", "50%", "-type", "bilevel",
             file("mbw.bmp")});
      });
  std::printf("  ours %.1f ms   ImageMagick %.1f ms   ImageMagick / ours %.1fx\n", bw, bwMagick,
              bwMagick / bw);

  // Transfers of a 600-dpi colour 4 x 6 in image waiting for delivery.
  const std::size_t bytes = static_cast<std::size_t>(7200) * 3600;
  twain::DataSource source;
  source.setDeviceBinder(&twain::testing::FakeDevice::bind);
  TW_IDENTITY app{};
  app.Id = 1;
  app.ProtocolMajor = 2;
  TW_IDENTITY ds{};
  source.entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds);
  TW_USERINTERFACE ui{};
  auto waiting = [&] {
    std::filesystem::copy_file(file("photo.bmp"), *twain::imagePathName(0),
                               std::filesystem::copy_options::overwrite_existing);
    std::system("true");  // let the copy settle in the page cache like a fresh scan
    TW_PENDINGXFERS p{};
    source.entry(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
    source.entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    source.entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    source.job().gImagePathName[0] = *twain::imagePathName(0);
    source.job().gImageCount = 1;
    source.job().gImageTotal = 1;
  };
  // Two baselines: a copy into memory that is already mapped (warm), and a copy into freshly
  // mapped memory, which is what a transfer must hand the application: a new block of its own.
  std::vector<uint8_t> src(bytes, 7);
  std::vector<uint8_t> warmDst(bytes);
  const double copy = bestMs(
      rounds, [] {},
      [&] {
        std::memcpy(warmDst.data(), src.data(), bytes);
        sink = warmDst[bytes / 2];
      });
  const double freshCopy = bestMs(
      rounds, [] {},
      [&] {
        void* map =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto* dst = static_cast<uint8_t*>(map);
        std::memcpy(dst, src.data(), bytes);
        sink = dst[bytes / 2];
        munmap(map, bytes);
      });
  const double native = bestMs(rounds, waiting, [&] {
    void* handle = nullptr;
    source.entry(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
    std::free(handle);
  });
  std::vector<uint8_t> strip(7200 * 20);
  const double memory = bestMs(rounds, waiting, [&] {
    for (;;) {
      TW_IMAGEMEMXFER x{};
      x.Memory.Length = static_cast<TW_UINT32>(strip.size());
      x.Memory.TheMem = strip.data();
      if (source.entry(&app, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x) != TWRC_SUCCESS) break;
    }
  });
  std::printf("Transfers of a 600-dpi colour 4 x 6 in image (%.1f MB)\n", bytes / 1e6);
  std::printf("  memcpy into mapped memory %.1f ms, into new memory %.1f ms\n", copy, freshCopy);
  std::printf(
      "  native %.1f ms (%.2fx mapped, %.2fx new)   memory strips %.1f ms (%.2fx mapped, "
      "%.2fx new)   (goal: 2x)\n",
      native, native / copy, native / freshCopy, memory, memory / copy, memory / freshCopy);

  std::filesystem::remove_all(dir);
  return 0;
}
