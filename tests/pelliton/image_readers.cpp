/*
 * Reads back BMP, PNG, TIFF, JPEG and PDF files into LoadedImage records, each holding packed
 * pixel rows and the resolution the format stores, so tests can check what the tool wrote.
 * loadImages dispatches on the given format. PDF is read through poppler's pdfinfo and pdfimages,
 * run as child processes with a fixed environment. 1-bit images are normalised so that a set bit
 * is white, and the padding bits past the width are cleared. The file also builds smooth and
 * patterned test pages and measures byte differences between two pages.
 */
#include "image_readers.h"

#include <png.h>
#include <tiffio.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/test/temp_dir.h"

namespace orvel::pelliton::testing {

namespace {

// Stores the reason when the caller asked for one and returns no images, which is how every loader
// signals failure.
std::vector<LoadedImage> fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return {};
}

// Inverting a 1-bit row also sets the padding bits past the width in its last byte, and this
// clears them so pages compare byte for byte. With width 13, used is 5 and the mask 0xF8 keeps the
// five real pixels.
void clearTailBits(PageImage& page) {
  const unsigned used = page.width % 8;
  if (page.type != PixelType::BlackWhite1 || used == 0) return;
  for (std::uint32_t y = 0; y < page.height; ++y)
    page.row(y).back() &= static_cast<std::uint8_t>(0xFF << (8 - used));
}

// Accepts only 1, 8 and 24 bits per pixel. The resolutions are copied in pixels per metre, as the
// BMP stores them.
std::vector<LoadedImage> loadBmp(const std::string& path, std::string* error) {
  imaging::BmpFile file(imaging::BmpFlavour::Device);
  if (!file.Open(path)) return fail(error, "BmpFile::Open failed for " + path);
  PixelType type;
  switch (file.bitsPerPixel()) {
    case 1:
      type = PixelType::BlackWhite1;
      break;
    case 8:
      type = PixelType::Gray8;
      break;
    case 24:
      type = PixelType::Rgb24;
      break;
    default:
      return fail(error, "unexpected depth " + std::to_string(file.bitsPerPixel()));
  }
  LoadedImage image;
  image.page = makePage(static_cast<std::uint32_t>(file.width()),
                        static_cast<std::uint32_t>(file.height()), type, 0);
  file.ReadPixelRows(0, file.height(), image.page.pixels);
  if (type == PixelType::BlackWhite1 && file.palette()[0] == 0xFF) {
    // Entry 0 white: a set bit is black in this file.
    for (auto& byte : image.page.pixels) byte = static_cast<std::uint8_t>(~byte);
    clearTailBits(image.page);
  }
  image.xResolution = file.xPixelsPerMetre();
  image.yResolution = file.yPixelsPerMetre();
  return {image};
}

struct PngRead {
  png_uint_32 width = 0, height = 0, xPpm = 0, yPpm = 0;
  int bitDepth = 0, colourType = 0, unit = -1;
  std::vector<std::uint8_t> pixels;
};

// libpng leaves with longjmp on an error: only plain values in this frame.
bool readPngFile(std::FILE* file, PngRead* out) {
  // The structures are created before setjmp so the error branch can destroy them. An error
  // anywhere below jumps back there and returns false.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  out->colourType = png_get_color_type(png, info);
  png_get_pHYs(png, info, &out->xPpm, &out->yPpm, &out->unit);
  // No transforms are set, so rows come as stored, with 1-bit rows packed eight pixels to a byte,
  // and rowBytes times height bytes hold the image.
  const png_size_t rowBytes = png_get_rowbytes(png, info);
  out->pixels.resize(rowBytes * out->height);
  for (png_uint_32 y = 0; y < out->height; ++y)
    png_read_row(png, out->pixels.data() + y * rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The FILE is closed on both outcomes before the result is checked. Only 8-bit RGB, 8-bit grey and
// 1-bit grey are accepted, so palette and alpha images are refused.
std::vector<LoadedImage> loadPng(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(error, "cannot open " + path);
  PngRead read;
  const bool ok = readPngFile(file, &read);
  std::fclose(file);
  if (!ok) return fail(error, "libpng cannot read " + path);
  PixelType type;
  if (read.colourType == PNG_COLOR_TYPE_RGB && read.bitDepth == 8) {
    type = PixelType::Rgb24;
  } else if (read.colourType == PNG_COLOR_TYPE_GRAY && read.bitDepth == 8) {
    type = PixelType::Gray8;
  } else if (read.colourType == PNG_COLOR_TYPE_GRAY && read.bitDepth == 1) {
    type = PixelType::BlackWhite1;
  } else {
    return fail(error, "unexpected PNG colour type " + std::to_string(read.colourType));
  }
  LoadedImage image;
  image.page.width = read.width;
  image.page.height = read.height;
  image.page.type = type;
  image.page.pixels = std::move(read.pixels);
  // Left 0 without a pHYs chunk in metres.
  if (read.unit == PNG_RESOLUTION_METER) {
    image.xResolution = read.xPpm;
    image.yResolution = read.yPpm;
  }
  return {image};
}

// Reads every directory of the file and returns one LoadedImage for each. Tags absent from a
// directory keep the defaults set below, such as one sample per pixel.
std::vector<LoadedImage> loadTiff(const std::string& path, std::string* error) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return fail(error, "libtiff cannot open " + path);
  std::vector<LoadedImage> images;
  do {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 1, photometric = 0, unit = 0;
    float xres = 0, yres = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    PixelType type;
    if (samples == 3 && bits == 8 && photometric == PHOTOMETRIC_RGB) {
      type = PixelType::Rgb24;
    } else if (samples == 1 && bits == 8 && photometric == PHOTOMETRIC_MINISBLACK) {
      type = PixelType::Gray8;
    } else if (samples == 1 && bits == 1 &&
               (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
      type = PixelType::BlackWhite1;
    } else {
      TIFFClose(tiff);
      return fail(error, "unexpected TIFF layout");
    }
    LoadedImage image;
    image.page = makePage(width, height, type, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
      // A failed row closes the file before returning, as an unknown layout does.
      if (TIFFReadScanline(tiff, image.page.row(y).data(), y, 0) < 0) {
        TIFFClose(tiff);
        return fail(error, "cannot read TIFF row " + std::to_string(y));
      }
    }
    // A MINISWHITE 1-bit page is inverted so that a set bit is white, matching the other readers.
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      for (auto& byte : image.page.pixels) byte = static_cast<std::uint8_t>(~byte);
      clearTailBits(image.page);
    }
    image.xResolution = xres;
    image.yResolution = yres;
    // The resolutions mean per inch or per centimetre according to this TIFF unit code.
    image.resolutionUnit = unit;
    images.push_back(std::move(image));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return images;
}

// libjpeg leaves with longjmp on an error: only plain values in this frame.
struct JpegError {
  // pub is the first member so that the library's error manager pointer can be cast back to the
  // whole struct in onJpegError.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces the library's exit on a fatal error with a jump back into readJpegFile.
void onJpegError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Level -1 is a warning about the data; the others are traces.
void countJpegWarning(j_common_ptr cinfo, int level) {
  // Warnings are counted and nothing is printed.
  if (level < 0) ++cinfo->err->num_warnings;
}

struct JpegRead {
  unsigned width = 0, height = 0, components = 0, xDensity = 0, yDensity = 0, unit = 0;
  long warnings = 0;
  std::vector<std::uint8_t> pixels;
};

// cinfo and err are plain zeroed structs, so the jump back leaves nothing to unwind. The handlers
// are installed before any library call can fail.
bool readJpegFile(std::FILE* file, JpegRead* out) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onJpegError;
  err.pub.emit_message = countJpegWarning;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->components = static_cast<unsigned>(cinfo.output_components);
  out->unit = cinfo.density_unit;
  out->xDensity = cinfo.X_density;
  out->yDensity = cinfo.Y_density;
  const std::size_t rowBytes = std::size_t{out->width} * out->components;
  out->pixels.resize(rowBytes * out->height);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each row is decoded straight into the vector at the current output scanline, one row per
    // call.
    JSAMPROW row = out->pixels.data() + rowBytes * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // Warnings: corrupt data, too few or too many coded rows, a premature end.
  out->warnings = err.pub.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::vector<LoadedImage> loadJpeg(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(error, "cannot open " + path);
  JpegRead read;
  const bool ok = readJpegFile(file, &read);
  std::fclose(file);
  if (!ok) return fail(error, "libjpeg cannot read " + path);
  // Only unit 1, dots per inch, is accepted, since the densities are copied as the page's
  // resolution.
  if (read.unit != 1) return fail(error, "JPEG density is not in dots per inch");
  LoadedImage image;
  image.page.width = read.width;
  image.page.height = read.height;
  // Three components give RGB, and any other count is taken as grey.
  image.page.type = read.components == 3 ? PixelType::Rgb24 : PixelType::Gray8;
  image.page.pixels = std::move(read.pixels);
  image.xResolution = read.xDensity;
  image.yResolution = read.yDensity;
  image.warnings = static_cast<int>(read.warnings);
  return {image};
}

// Runs a poppler tool; its standard output, or nullopt when it fails.
std::optional<std::string> runTool(const std::string& program,
                                   const std::vector<std::string>& args) {
  // Runs from the root folder with only PATH and LC_ALL=C set, so the tool prints in the C locale
  // whatever the caller's environment holds. Any non-zero exit counts as failure, and that
  // includes the -1 of a run ended by a signal or the 60 s limit.
  const Finished f =
      runProcess(program, args, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, "/", std::chrono::seconds(60));
  if (f.exitCode != 0) return std::nullopt;
  return f.out;
}

// Splits at whitespace, so runs of spaces give no empty words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs poppler three times. pdfinfo gives the page count and sizes, pdfimages -list gives each
// image's page, colour, depth, encoding and resolution, and pdfimages -png gives the pixels. Each
// page must hold exactly one image, which lets the i-th extracted PNG stand for page i+1.
std::vector<LoadedImage> loadPdf(const std::string& path, std::string* error) {
  const auto info = pdfInfo(path);
  const auto pagesText = info.find("Pages");
  if (pagesText == info.end()) return fail(error, "pdfinfo cannot read " + path);
  const int pages = std::stoi(pagesText->second);
  // Page sizes: "Page    1 size: 259.2 x 148.32 pts".
  const auto sizes = runTool("/usr/bin/pdfinfo", {"-f", "1", "-l", std::to_string(pages), path});
  const auto list = runTool("/usr/bin/pdfimages", {"-list", path});
  if (!sizes || !list) return fail(error, "poppler cannot read " + path);
  std::vector<LoadedImage> images(static_cast<std::size_t>(pages));
  std::smatch m;
  const std::regex sizeLine(R"(Page\s+(\d+) size:\s+([\d.]+) x ([\d.]+) pts)");
  for (auto it = std::sregex_iterator(sizes->begin(), sizes->end(), sizeLine);
       it != std::sregex_iterator(); ++it) {
    // Page numbers are 1-based. A 0 would wrap to the largest size_t and be refused by the check
    // below.
    const std::size_t page = std::stoul((*it)[1]) - 1;
    if (page >= images.size()) return fail(error, "pdfinfo: a page beyond the count");
    images[page].pageWidthPoints = std::stod((*it)[2]);
    images[page].pageHeightPoints = std::stod((*it)[3]);
  }
  // "page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio"
  std::istringstream lines(*list);
  std::vector<int> imagesOnPage(images.size(), 0);
  for (std::string line; std::getline(lines, line);) {
    const auto w = words(line);
    // Skips the header, its dashed rule, and any line shorter than a full row.
    if (w.size() < 14 || w[0] == "page" || w[0].starts_with("-")) continue;
    const std::size_t page = std::stoul(w[0]) - 1;
    if (page >= images.size()) return fail(error, "pdfimages: an image beyond the pages");
    ++imagesOnPage[page];
    LoadedImage& image = images[page];
    // Columns follow the header above: 5 is colour, 7 bits per component, 8 encoding, and 12 and
    // 13 the x and y resolution.
    image.encoding = w[8];
    image.xResolution = std::stod(w[12]);
    image.yResolution = std::stod(w[13]);
    const int bits = std::stoi(w[7]);
    const std::string colour = w[5];
    image.page.type = colour == "rgb" ? PixelType::Rgb24
                      : bits == 1     ? PixelType::BlackWhite1
                                      : PixelType::Gray8;
  }
  for (int count : imagesOnPage) {
    if (count != 1) return fail(error, "a page without exactly one image");
  }
  // The pixels, decoded by poppler: pdfimages -png writes img-000.png, img-001.png, ...
  const orvel::test::TempDir dir;
  // pdfimages appends -000.png, -001.png and so on to this prefix. The loop below relies on image
  // i belonging to page i+1.
  const std::string prefix = dir.file("img");
  if (!runTool("/usr/bin/pdfimages", {"-png", path, prefix}))
    return fail(error, "pdfimages -png failed");
  for (std::size_t i = 0; i < images.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "-%03u.png", static_cast<unsigned>(i));
    auto decoded = loadPng(prefix + name, error);
    // loadPng has already set the reason when it returns no image.
    if (decoded.size() != 1) return {};
    const PixelType listed = images[i].page.type;
    images[i].page = std::move(decoded[0].page);
    // The depth from the listing must match the decoded PNG, or the page is refused.
    if (images[i].page.type != listed)
      return fail(error, "pdfimages -list and -png disagree on the depth");
  }
  return images;
}

}  // namespace

// Dispatches on the format the caller names, not on the file's extension. A value outside the
// switch gives no images and leaves error untouched.
std::vector<LoadedImage> loadImages(const std::string& path, ImageFormat format,
                                    std::string* error) {
  switch (format) {
    case ImageFormat::Bmp:
      return loadBmp(path, error);
    case ImageFormat::Png:
      return loadPng(path, error);
    case ImageFormat::Tiff:
      return loadTiff(path, error);
    case ImageFormat::Pdf:
      return loadPdf(path, error);
    case ImageFormat::Jpeg:
      return loadJpeg(path, error);
  }
  return {};
}

// Splits each output line at its first colon, so values that contain colons stay whole, and drops
// the value's leading spaces. Lines without a colon are skipped. A failed run gives an empty map,
// which loadPdf treats as unreadable.
std::map<std::string, std::string> pdfInfo(const std::string& path) {
  std::map<std::string, std::string> fields;
  const auto out = runTool("/usr/bin/pdfinfo", {"-isodates", path});
  if (!out) return fields;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// Returns SIZE_MAX when size or type differ. On packed 1-bit rows, one changed pixel can make a
// byte differ by as much as 128.
std::size_t largestDifference(const PageImage& a, const PageImage& b) {
  if (a.width != b.width || a.height != b.height || a.type != b.type) return SIZE_MAX;
  std::size_t most = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    most =
        std::max<std::size_t>(most, static_cast<std::size_t>(std::abs(a.pixels[i] - b.pixels[i])));
  }
  return most;
}

// 1e9 stands for pages of different byte counts or empty ones, so any tolerance rejects them.
double meanDifference(const PageImage& a, const PageImage& b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

// Fills the page with slow gradients that lossy codecs can keep close. In 1-bit it leaves clear
// bits for a ring between 0.2 and 0.3 of the page from the centre and for bars 7 pixels wide every
// 50. It sets bits everywhere else.
PageImage smoothPage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi) {
  PageImage page = makePage(width, height, type, dpi);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto row = page.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      switch (type) {
        case PixelType::Rgb24:
          row[3 * x] = static_cast<std::uint8_t>(40 + 180 * u);
          row[3 * x + 1] = static_cast<std::uint8_t>(30 + 200 * v);
          row[3 * x + 2] = static_cast<std::uint8_t>(120 + 100 * std::sin(6 * u + 4 * v));
          break;
        case PixelType::Gray8:
          row[x] = static_cast<std::uint8_t>(30 + 100 * u + 90 * v);
          break;
        case PixelType::BlackWhite1: {
          // A ring and a bar: runs of both colours on most rows.
          const double r = std::hypot(u - 0.5, v - 0.5);
          const bool white = !(r > 0.2 && r < 0.3) && !(x % 50 < 7);
          if (white) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
          break;
        }
      }
    }
  }
  return page;
}

// Builds sharp changes from pixel to pixel, so a misplaced row or byte changes the result. In
// 1-bit it sets bits in runs of three whose phase flips on each row.
PageImage patternPage(std::uint32_t width, std::uint32_t height, PixelType type, std::int32_t dpi) {
  PageImage page = makePage(width, height, type, dpi);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto row = page.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      switch (type) {
        case PixelType::Rgb24:
          row[3 * x] = static_cast<std::uint8_t>(x * 7 + y);
          row[3 * x + 1] = static_cast<std::uint8_t>(x + y * 3);
          row[3 * x + 2] = static_cast<std::uint8_t>(x ^ y);
          break;
        case PixelType::Gray8:
          row[x] = static_cast<std::uint8_t>(x * 5 + y * 11);
          break;
        case PixelType::BlackWhite1:
          if ((x / 3 + y) % 2 == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
          break;
      }
    }
  }
  return page;
}

}  // namespace orvel::pelliton::testing
