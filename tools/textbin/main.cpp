// textbin: black-and-white conversion of a text image with the adaptive threshold of
// libtextbin.so. Reads an 8-bit grey BMP (a 24-bit colour one is turned to grey first) and
// writes a one-bit BMP whose set bits are black, at the input's resolution.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "heapkit.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/imaging/line_ops.h"
#include "textbin.h"

namespace {

using orvel::imaging::BmpFile;

// A malformed command line exits with 2, and any other failure exits with 1.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int32_t kMaxSide = 32767;  // the library's sizes are 16-bit

void PrintUsage(std::FILE* to) {
  std::fputs(
      "Usage: textbin [--region TOP BOTTOM LEFT RIGHT] INPUT.bmp OUTPUT.bmp\n"
      "Converts an 8-bit grey or 24-bit colour BMP into a one-bit BMP, choosing the\n"
      "black/white threshold from the image (from its central 70 %, or from the region).\n"
      "Only whole bytes are kept: the output is 8 * (width div 8) pixels wide.\n"
      "--region  converts only rows TOP..BOTTOM and columns LEFT..RIGHT (inclusive, from 0);\n"
      "          its left and right edges move to the nearest multiples of 8 first.\n",
      to);
}

// The region is kept as parsed; only its bottom row is checked against the image here, and the
// library checks the rest.
struct Options {
  std::string input;
  std::string output;
  std::optional<std::array<int32_t, 4>> region;  // top, bottom, left, right
};

// The whole text must be a decimal number from 0 to kMaxSide, so "12x", "" and "-1" are refused; a
// number too large for long comes back as LONG_MAX and fails the range test.
std::optional<int32_t> ParseCoordinate(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > kMaxSide) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// File names may come before or after --region, a repeated --region replaces the earlier one, a
// lone "-" counts as a file name, and exactly two file names are required.
std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--region") {
      // With --region at index i, argv[i + 1] to argv[i + 4] must all exist, so i + 4 must be
      // below argc.
      if (i + 4 >= argc) {
        return std::nullopt;
      }
      std::array<int32_t, 4> region{};
      for (int32_t& value : region) {
        const std::optional<int32_t> parsed = ParseCoordinate(argv[++i]);
        if (!parsed) {
          return std::nullopt;
        }
        value = *parsed;
      }
      options.region = region;
    } else if (argument.starts_with("-") && argument != "-") {
      return std::nullopt;
    } else {
      files.push_back(argument);
    }
  }
  if (files.size() != 2) {
    return std::nullopt;
  }
  options.input = files[0];
  options.output = files[1];
  return options;
}

// After ReadGrey, pixels holds exactly width * height grey bytes.
struct GreyImage {
  std::vector<uint8_t> pixels;  // rows of `width` bytes, top row first
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;
};

// Reads the input as grey levels; prints why and returns nothing when it cannot.
std::optional<GreyImage> ReadGrey(const std::string& path) {
  BmpFile file;
  file.setOpenRetryLimit(std::chrono::milliseconds(0));  // a missing file is an error at once
  if (!file.Open(path)) {
    std::fprintf(stderr, "textbin: cannot read %s as a BMP file\n", path.c_str());
    return std::nullopt;
  }
  const uint16_t bits = file.bitsPerPixel();
  if (bits != 8 && bits != 24) {
    std::fprintf(stderr, "textbin: %s has %u bits per pixel; 8 (grey) or 24 (colour) needed\n",
                 path.c_str(), unsigned(bits));
    return std::nullopt;
  }
  GreyImage image;
  image.width = file.width();
  image.height = file.height();
  // Only the horizontal density is read, and the output is created with this one value.
  image.dpi = orvel::imaging::PixelsPerMetreToDpi(file.xPixelsPerMetre());
  // Checked before any pixel memory is allocated.
  if (image.width > kMaxSide || image.height > kMaxSide) {
    std::fprintf(stderr, "textbin: %s is %d x %d pixels; at most %d in each direction\n",
                 path.c_str(), image.width, image.height, kMaxSide);
    return std::nullopt;
  }
  const size_t rows = size_t(image.height);
  // Sized by the file's own row length so that it holds the rows exactly as ReadPixelRows delivers
  // them.
  image.pixels.resize(rows * file.pixelRowBytes());
  if (file.ReadPixelRows(0, image.height, image.pixels) != rows) {
    std::fprintf(stderr, "textbin: %s is shorter than its header says\n", path.c_str());
    return std::nullopt;
  }
  if (bits == 24) {
    orvel::imaging::LineProcessor().ColorToGray(image.pixels, uint32_t(image.width),
                                                uint32_t(image.height), 24);
    // Keeps width bytes per row, the size of the grey result, and drops the colour remainder.
    image.pixels.resize(rows * size_t(image.width));
  } else {
    // An 8-bit file's levels are palette indices; the driver's own files have a grey palette.
    const std::span<const uint8_t> palette = file.palette();  // blue, green, red, 0
    uint8_t level[256];
    for (size_t i = 0; i < 256; ++i) {
      // Each grey level is the truncated mean of the entry's three channels; for example (30, 60,
      // 90) gives 60.
      level[i] = uint8_t((palette[4 * i] + palette[4 * i + 1] + palette[4 * i + 2]) / 3);
    }
    for (uint8_t& pixel : image.pixels) {
      pixel = level[pixel];
    }
  }
  return image;
}

// Blocks returned by the library are released with hfreeMem when packed is reset or goes out of
// scope.
struct HeapkitFree {
  void operator()(uint8_t* block) const { hfreeMem(block); }
};

int Run(const Options& options) {
  const std::optional<GreyImage> grey = ReadGrey(options.input);
  if (!grey) {
    return kExitFailure;
  }
  // Both are filled in by the library call that succeeds.
  int16_t outHeight = 0;
  int16_t outWidth = 0;
  std::unique_ptr<uint8_t, HeapkitFree> packed;
  if (options.region) {
    const auto [top, bottom, left, right] = *options.region;
    // Only the bottom row is tested here, and the library refuses the other bad cases with a null
    // result.
    if (bottom >= grey->height) {
      std::fprintf(stderr, "textbin: the region's bottom row %d is outside the %d rows\n", bottom,
                   grey->height);
      return kExitFailure;
    }
    packed.reset(ThreshTextImageRegion(grey->pixels.data(), 0, grey->width, top, bottom, left,
                                       right, &outHeight, &outWidth));
    if (!packed) {
      std::fputs(
          "textbin: region refused: it must lie inside the image and be at least 8 x 8 pixels "
          "after its edges move to multiples of 8\n",
          stderr);
      return kExitFailure;
    }
  } else {
    packed.reset(
        ThresholdTextImage(grey->pixels.data(), grey->height, grey->width, &outHeight, &outWidth));
    if (!packed) {
      std::fputs("textbin: the image must be at least 8 pixels wide and 5 high\n", stderr);
      return kExitFailure;
    }
  }

  BmpFile output;
  if (!output.Create(options.output, 1, grey->dpi, outWidth, outHeight)) {
    std::fprintf(stderr, "textbin: cannot create %s\n", options.output.c_str());
    return kExitFailure;
  }
  // Packed rows are whole bytes, set bit black: the layout of this package's one-bit files.
  const std::span<uint8_t> rows(packed.get(), size_t(outHeight) * size_t(outWidth / 8));
  // The run succeeds only if every row is written.
  if (output.WritePixelRows(0, 0, outHeight, outWidth, rows) != uint32_t(outHeight)) {
    std::fprintf(stderr, "textbin: cannot write %s\n", options.output.c_str());
    return kExitFailure;
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is given only when it is the sole argument; elsewhere "-h" is refused by the parser, so
  // the usage text goes to stderr with exit code 2.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    PrintUsage(stdout);
    return EXIT_SUCCESS;
  }
  const std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  try {
    return Run(*options);
  } catch (const std::exception& error) {  // memory for a very large image
    std::fprintf(stderr, "textbin: %s\n", error.what());
    return kExitFailure;
  }
}
