// Straightening side by side, same images, same run: this library against Leptonica
// (pixFindSkew on the page thresholded to one bit, then pixRotate with area mapping) and
// ImageMagick (`convert -deskew 40%` as a process, as users run it). Images: a 300-dpi colour
// card window of 1080 x 660 and a 600-dpi colour 4 x 6 in photo of 2400 x 3600, scanned turned
// on the virtual scanner. Prints per image and angle the processor time each takes (median of
// several runs: the thread's time for the two libraries, the child's user and system time for
// ImageMagick, so that other work on a shared machine does not skew the ratios) and the angle
// errors, then the time ratios and worst errors.
//
// Goals: the card under 10 ms, the photo under 100 ms; at least twice as fast as the faster of
// the other two, with a smaller worst angle error.
#include <leptonica/allheaders.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alignit.h"
#include "alignit_scans.h"

#ifndef ORV_IMAGEMAGICK_CONVERT
#error "ORV_IMAGEMAGICK_CONVERT names ImageMagick's convert program"
#endif

namespace {

using namespace orvel;
using namespace orvel::alignit_testing;
// Processor time of the calling thread, in ms.
double threadMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An image cut or padded (with the dark path's level) to exactly width x height.
Image fitTo(const Image& page, int32_t width, int32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  out.channels = 3;
  out.stride = imaging::RowBytes(24, static_cast<uint32_t>(width));
  out.bytes.assign(static_cast<std::size_t>(out.stride) * height, 0);
  const uint8_t path = page.row(0)[0];
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = out.row(y);
    std::fill(row, row + width * 3, path);
    if (y < page.height) {
      const int32_t cut = std::max(0, page.width - width);  // keep the slot's border side
      std::copy_n(page.row(y) + cut * 3, std::min(width, page.width) * 3, row);
    }
  }
  return out;
}

struct Result {
  double ms = 0.0;
  double degrees = 0.0;
  bool ok = false;
};

Result ours(const Image& image, int repeats) {
  Result r;
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    Image work = image;
    float angle = 0.0f;
    const double start = threadMs();
    DetectAndDeSkewImage_InPlace(work.bytes.data(), work.height, work.width, 24, work.stride,
                                 &angle);
    times.push_back(threadMs() - start);
    r.degrees = angle;
  }
  r.ms = median(times);
  r.ok = true;
  return r;
}

Result leptonica(const Image& image, int repeats) {
  Result r;
  PIX* colour = pixCreate(image.width, image.height, 32);
  if (colour == nullptr) return r;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.row(y) + x * 3;
      pixSetRGBPixel(colour, x, y, p[0], p[1], p[2]);
    }
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const double start = threadMs();
    PIX* grey = pixConvertRGBToLuminance(colour);
    PIX* binary = pixThresholdToBinary(grey, 128);
    l_float32 angle = 0.0f;
    l_float32 confidence = 0.0f;
    pixFindSkew(binary, &angle, &confidence);
    // Leptonica's angle is the clockwise turn that straightens, as ours is.
    PIX* turned = pixRotate(colour, static_cast<l_float32>(angle * std::acos(-1.0) / 180.0),
                            L_ROTATE_AREA_MAP, L_BRING_IN_BLACK, image.width, image.height);
    times.push_back(threadMs() - start);
    r.degrees = angle;
    pixDestroy(&turned);
    pixDestroy(&binary);
    pixDestroy(&grey);
  }
  pixDestroy(&colour);
  r.ms = median(times);
  r.ok = true;
  return r;
}

// convert IN -deskew 40% -print "%[deskew:angle]\n" OUT, with a fixed argument vector and no
// shell; the angle comes back on its standard output.
Result imageMagick(const Image& image, const std::filesystem::path& folder, int repeats) {
  Result r;
  const std::string in = (folder / "im-in.bmp").string();
  const std::string out = (folder / "im-out.bmp").string();
  {
    imaging::BmpFile bmp(imaging::BmpFlavour::DataSource);
    if (!bmp.Create(in, 24, 300, image.width, image.height)) return r;
    if (bmp.WriteRows(0, image.height, image.bytes) != static_cast<uint32_t>(image.height))
      return r;
  }
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return r;
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      const char* argv[] = {ORV_IMAGEMAGICK_CONVERT, in.c_str(),  "-deskew", "40%", "-print",
                            "%[deskew:angle]\n",     out.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return r;
    }
    times.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    // ImageMagick's angle has the same sense as ours.
    r.degrees = std::atof(text.c_str());
  }
  r.ms = median(times);
  r.ok = true;
  return r;
}

struct Sample {
  const char* what;
  CardKind card;
  double widthIn, heightIn;  // 0: the card's own size
  int dpi;
  int16_t window;  // hundredths of an inch
  int32_t width, height;
  std::vector<double> angles;
  double goalMs;
};

}  // namespace

int main() {
  ScannerSession session("alignit-bench");
  if (!session.ready()) {
    std::fprintf(stderr, "alignit_bench: cannot load the device library or make the scanner\n");
    return 1;
  }
  const auto& lib = session.lib();
  const auto& scanner = session.scanner();
  const auto tmp = session.work();
  const Sample samples[] = {
      {"300-dpi card 1080x660",
       CardKind::Text,
       0,
       0,
       300,
       360,
       1080,
       660,
       {-12.5, -6.0, -2.0, 3.5, 8.0, 14.0},
       10.0},
      {"600-dpi photo 2400x3600",
       CardKind::Photo,
       4.0,
       6.0,
       600,
       400,
       2400,
       3600,
       {-5.0, 1.5, 3.0},
       100.0},
  };
  std::printf("%-24s %6s | %8s %8s %8s | %8s %8s %8s\n", "image", "angle", "alignit", "lept",
              "magick", "err", "err lept", "err magick");
  std::printf("%-24s %6s | %8s %8s %8s |\n", "", "deg", "cpu ms", "cpu ms", "cpu ms");
  double worst[3] = {0, 0, 0};
  bool goalsMet = true;
  for (const Sample& s : samples) {
    const vscan::CardImage card =
        s.widthIn > 0 ? makePhoto(s.widthIn, s.heightIn) : makeCard(s.card);
    double sum[3] = {0, 0, 0};
    for (double truth : s.angles) {
      const Image page = scanTurned(lib, scanner, card, truth, s.dpi, 0.0, s.window);
      if (page.bytes.empty()) {
        std::fprintf(stderr, "alignit_bench: scan failed\n");
        return 1;
      }
      const Image image = fitTo(page, s.width, s.height);
      const Result a = ours(image, 9);
      const Result l = leptonica(image, 3);
      const Result m = imageMagick(image, tmp, 2);
      const double errors[3] = {a.degrees - truth, l.degrees - truth, m.degrees - truth};
      for (int k = 0; k < 3; ++k) worst[k] = std::max(worst[k], std::abs(errors[k]));
      sum[0] += a.ms;
      sum[1] += l.ms;
      sum[2] += m.ms;
      std::printf("%-24s %6.1f | %8.2f %8.2f %8.2f | %+8.3f %+8.3f %+8.3f%s\n", s.what, truth, a.ms,
                  l.ms, m.ms, errors[0], errors[1], errors[2],
                  l.ok && m.ok ? "" : "  (a tool failed)");
      std::fflush(stdout);
    }
    const double n = static_cast<double>(s.angles.size());
    const double faster = std::min(sum[1], sum[2]);
    std::printf(
        "%-24s mean %.2f ms (goal %.0f ms); Leptonica / alignit %.1fx, ImageMagick / alignit "
        "%.1fx\n\n",
        s.what, sum[0] / n, s.goalMs, sum[1] / sum[0], sum[2] / sum[0]);
    goalsMet = goalsMet && sum[0] / n < s.goalMs && faster >= 2.0 * sum[0];
  }
  std::printf("worst angle error: alignit %.3f, Leptonica %.3f, ImageMagick %.3f degrees\n",
              worst[0], worst[1], worst[2]);
  goalsMet = goalsMet && worst[0] < std::min(worst[1], worst[2]);
  std::printf("goals %s\n", goalsMet ? "met" : "NOT met");
  return 0;
}
