#include "image_readers.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "orvel/imaging/bmp_file.h"

namespace orvel::pelliton::testing {

namespace {

std::vector<LoadedImage> fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return {};
}

void clearTailBits(PageImage& page) {
  const unsigned used = page.width % 8;
  if (page.type != PixelType::BlackWhite1 || used == 0) return;
  for (std::uint32_t y = 0; y < page.height; ++y) page.row(y).back() &= static_cast<std::uint8_t>(0xFF << (8 - used));
}

std::vector<LoadedImage> loadBmp(const std::string& path, std::string* error) {
  imaging::BmpFile file(imaging::BmpFlavour::Device);
  if (!file.Open(path)) return fail(error, "BmpFile::Open failed for " + path);
  PixelType type;
  switch (file.bitsPerPixel()) {
    case 1: type = PixelType::BlackWhite1; break;
    case 8: type = PixelType::Gray8; break;
    case 24: type = PixelType::Rgb24; break;
    default: return fail(error, "unexpected depth " + std::to_string(file.bitsPerPixel()));
  }
  LoadedImage image;
  image.page = makePage(static_cast<std::uint32_t>(file.width()), static_cast<std::uint32_t>(file.height()), type, 0);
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
  const png_size_t rowBytes = png_get_rowbytes(png, info);
  out->pixels.resize(rowBytes * out->height);
  for (png_uint_32 y = 0; y < out->height; ++y) png_read_row(png, out->pixels.data() + y * rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::vector<LoadedImage> loadPng(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(error, "cannot open " + path);
  PngRead read;
  const bool ok = readPngFile(file, &read);
  std::fclose(file);
  if (!ok) return fail(error, "libpng cannot read " + path);
  if (read.unit != PNG_RESOLUTION_METER) return fail(error, "no pHYs in metres");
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
  image.xResolution = read.xPpm;
  image.yResolution = read.yPpm;
  return {image};
}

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
    } else if (samples == 1 && bits == 1 && photometric == PHOTOMETRIC_MINISBLACK) {
      type = PixelType::BlackWhite1;
    } else {
      TIFFClose(tiff);
      return fail(error, "unexpected TIFF layout");
    }
    LoadedImage image;
    image.page = makePage(width, height, type, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff, image.page.row(y).data(), y, 0) < 0) {
        TIFFClose(tiff);
        return fail(error, "cannot read TIFF row " + std::to_string(y));
      }
    }
    image.xResolution = xres;
    image.yResolution = yres;
    image.resolutionUnit = unit;
    images.push_back(std::move(image));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return images;
}

// A parser for the PDF the tool writes, strict where the writer promises something: the
// cross-reference offsets must point at their objects and every stream length must hold.
class PdfReader {
 public:
  explicit PdfReader(std::string bytes) : bytes_(std::move(bytes)) {}

  std::vector<LoadedImage> pages(std::string* error) {
    error_ = error;
    if (!bytes_.starts_with("%PDF-1.")) return failed("no PDF header");
    if (!readXref()) return {};
    std::smatch m;
    const std::string trailer = bytes_.substr(bytes_.rfind("trailer"));
    if (!std::regex_search(trailer, m, std::regex(R"(/Root (\d+) 0 R)"))) return failed("no /Root");
    const std::string catalog = object(std::stoi(m[1]));
    if (!std::regex_search(catalog, m, std::regex(R"(/Pages (\d+) 0 R)"))) return failed("no /Pages");
    const std::string tree = object(std::stoi(m[1]));
    if (!std::regex_search(tree, m, std::regex(R"(/Kids \[([^\]]*)\] /Count (\d+))"))) return failed("no /Kids");
    const std::string kids = m[1];
    const int count = std::stoi(m[2]);
    std::vector<LoadedImage> images;
    const std::regex ref(R"((\d+) 0 R)");
    for (auto it = std::sregex_iterator(kids.begin(), kids.end(), ref); it != std::sregex_iterator(); ++it) {
      auto image = page(std::stoi((*it)[1]));
      if (!image) return {};
      images.push_back(std::move(*image));
    }
    if (static_cast<int>(images.size()) != count) return failed("/Count differs from /Kids");
    return images;
  }

 private:
  std::vector<LoadedImage> failed(const std::string& why) {
    bad(why);
    return {};
  }
  bool bad(const std::string& why) {
    if (error_) *error_ = "PDF: " + why;
    return false;
  }

  bool readXref() {
    const std::size_t start = bytes_.rfind("startxref\n");
    if (start == std::string::npos) return bad("no startxref");
    const std::size_t xref = std::stoul(bytes_.substr(start + 10));
    std::istringstream in(bytes_.substr(xref));
    std::string word;
    int first = 0, count = 0;
    in >> word >> first >> count;
    if (word != "xref" || first != 0) return bad("bad xref");
    in.get();  // end of the subsection line
    const std::size_t entries = xref + static_cast<std::size_t>(in.tellg());
    for (int i = 0; i < count; ++i) {
      const std::string entry = bytes_.substr(entries + 20 * static_cast<std::size_t>(i), 20);
      if (entry.size() != 20 || (entry[18] != '\r' && entry[18] != ' ')) return bad("xref entry is not 20 bytes");
      offsets_[i] = std::stoul(entry.substr(0, 10));
    }
    for (int i = 1; i < count; ++i) {
      const std::string head = std::to_string(i) + " 0 obj";
      if (bytes_.compare(offsets_[i], head.size(), head) != 0) return bad("xref offset of object " + std::to_string(i) + " is wrong");
    }
    return true;
  }

  // The object's text up to "endobj", or up to "stream" for a stream object.
  std::string object(int number) {
    const std::size_t start = offsets_.at(number);
    const std::size_t end = std::min(bytes_.find("endobj", start), bytes_.find("stream\n", start));
    return bytes_.substr(start, end - start);
  }

  std::optional<LoadedImage> page(int number) {
    std::smatch m;
    const std::string pageObject = object(number);
    LoadedImage image;
    if (!std::regex_search(pageObject, m, std::regex(R"(/MediaBox \[0 0 ([\d.]+) ([\d.]+)\])"))) return none("no /MediaBox");
    image.pageWidthPoints = std::stod(m[1]);
    image.pageHeightPoints = std::stod(m[2]);
    if (!std::regex_search(pageObject, m, std::regex(R"(/Im0 (\d+) 0 R)"))) return none("no image on the page");
    const int imageNumber = std::stoi(m[1]);
    const std::string dict = object(imageNumber);
    auto number_of = [&](const char* key) -> long {
      std::smatch v;
      if (!std::regex_search(dict, v, std::regex(std::string(key) + R"( (\d+))"))) return -1;
      return std::stol(v[1]);
    };
    const long width = number_of("/Width"), height = number_of("/Height"), bits = number_of("/BitsPerComponent");
    const bool rgb = dict.find("/ColorSpace /DeviceRGB") != std::string::npos;
    const bool gray = dict.find("/ColorSpace /DeviceGray") != std::string::npos;
    if (dict.find("/Filter /FlateDecode") == std::string::npos) return none("image not Flate-compressed");
    if (!std::regex_search(dict, m, std::regex(R"(/Length (\d+) 0 R)"))) return none("no indirect /Length");
    const std::string lengthObject = object(std::stoi(m[1]));
    if (!std::regex_search(lengthObject, m, std::regex(R"(obj\s+(\d+))"))) return none("no length value");
    const std::size_t length = std::stoul(m[1]);
    PixelType type;
    if (rgb && bits == 8) type = PixelType::Rgb24;
    else if (gray && bits == 8) type = PixelType::Gray8;
    else if (gray && bits == 1) type = PixelType::BlackWhite1;
    else return none("unexpected colour space or depth");
    const std::size_t data = bytes_.find("stream\n", offsets_.at(imageNumber)) + 7;
    if (bytes_.compare(data + length, 10, "\nendstream") != 0) return none("stream length does not hold");
    image.page = makePage(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), type, 0);
    uLongf size = image.page.pixels.size();
    const int status = uncompress(image.page.pixels.data(), &size,
                                  reinterpret_cast<const Bytef*>(bytes_.data() + data), length);
    if (status != Z_OK || size != image.page.pixels.size()) return none("image data does not inflate to its size");
    return image;
  }

  std::optional<LoadedImage> none(const std::string& why) {
    bad(why);
    return std::nullopt;
  }

  std::string bytes_;
  std::map<int, std::size_t> offsets_;
  std::string* error_ = nullptr;
};

std::vector<LoadedImage> loadPdf(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return PdfReader(bytes.str()).pages(error);
}

}  // namespace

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
  }
  return {};
}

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
