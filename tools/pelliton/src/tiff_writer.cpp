#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "image_formats.h"

namespace orvel::pelliton {

namespace {

struct TiffState {
  TIFF* tiff = nullptr;
  std::string path;
  std::string lastError;
};

int onTiffError(TIFF*, void* userData, const char* module, const char* format, va_list args) {
  auto* state = static_cast<TiffState*>(userData);
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  state->lastError = module != nullptr ? std::string(module) + ": " + text : std::string(text);
  return 1;
}

// Warnings (unknown tags and the like) concern reading; a writer has nothing to say about them.
int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool failed(TiffState& state, std::string* error, const char* what) {
  if (error) {
    *error = "cannot write " + state.path + ": " + what;
    if (!state.lastError.empty()) *error += " (" + state.lastError + ")";
  }
  return false;
}

class TiffFile final : public MultiPageFile {
 public:
  ~TiffFile() override {
    if (state_->tiff != nullptr) TIFFClose(state_->tiff);
  }
  bool open(const std::string& path, std::string* error) override;
  bool addPage(const PageImage& page, std::string* error) override;
  bool close(std::string* error) override;

 private:
  // Behind a pointer: libtiff's handlers keep its address.
  std::unique_ptr<TiffState> state_ = std::make_unique<TiffState>();
};

bool TiffFile::open(const std::string& path, std::string* error) {
  state_->path = path;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, state_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, state_.get());
  state_->tiff = TIFFOpenExt(path.c_str(), "w", options);
  TIFFOpenOptionsFree(options);
  if (state_->tiff == nullptr) return failed(*state_, error, "cannot create the file");
  return true;
}

bool TiffFile::addPage(const PageImage& page, std::string* error) {
  TIFF* tiff = state_->tiff;
  if (tiff == nullptr) return failed(*state_, error, "the file is not open");
  const bool colour = page.type == PixelType::Rgb24;
  const auto bitsPerSample = static_cast<std::uint16_t>(page.type == PixelType::BlackWhite1 ? 1 : 8);
  const bool fieldsSet =
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width) &&
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height) &&
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bitsPerSample) &&
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1) &&
      // A set bit is white in one-bit pages, so every grey page is min-is-black.
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0)) &&
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(page.dpi)) &&
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(page.dpi)) &&
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
      TIFFSetField(tiff, TIFFTAG_SOFTWARE, "pelliton");
  if (!fieldsSet) return failed(*state_, error, "cannot describe the page");
  // libtiff may rearrange the bytes of a row it is given (byte order, predictors), so each row
  // goes through a copy of its own.
  std::vector<std::uint8_t> row(page.rowBytes());
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const auto source = page.row(y);
    std::copy(source.begin(), source.end(), row.begin());
    if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0) {
      return failed(*state_, error, "cannot write a row");
    }
  }
  if (!TIFFWriteDirectory(tiff)) return failed(*state_, error, "cannot finish the page");
  return true;
}

bool TiffFile::close(std::string* error) {
  TIFF* tiff = state_->tiff;
  if (tiff == nullptr) return true;
  state_->tiff = nullptr;
  // TIFFClose reports nothing; a flush first tells whether the last bytes reached the file.
  const bool flushed = TIFFFlush(tiff) != 0;
  TIFFClose(tiff);
  return flushed || failed(*state_, error, "cannot complete the file");
}

}  // namespace

std::unique_ptr<MultiPageFile> makeTiffFile() { return std::make_unique<TiffFile>(); }

}  // namespace orvel::pelliton
