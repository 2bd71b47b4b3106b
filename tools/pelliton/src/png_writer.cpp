/*
 * Writes one page image to a PNG file in a single call through libpng. writePng opens the file and
 * hands it to writePngStream. That function sets up libpng with an error callback that stores the
 * message in a PngErrorState and jumps back out. It then writes the header with the pHYs
 * resolution, every row and the end. Finally writePng checks the stream and fclose and builds the
 * error text, preferring libpng's own message over errno. Warnings are dropped.
 */
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "image_formats.h"
#include "orvel/imaging/bmp_file.h"

namespace orvel::pelliton {

namespace {

// Zero-initialised, so an empty message means libpng reported nothing and writePng falls back to
// errno.
struct PngErrorState {
  char message[256] = {};
};

// A libpng error callback must not return. This one copies the message, truncated to 255
// characters, then jumps to the setjmp in writePngStream.
void onPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

int pngColourType(PixelType type) {
  return type == PixelType::Rgb24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
}

int pngBitDepth(PixelType type) { return type == PixelType::BlackWhite1 ? 1 : 8; }

// libpng leaves this frame with longjmp on an error, so only plain C values may live in it.
bool writePngStream(std::FILE* file, const PageImage& page, PngErrorState* state) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, state, onPngError, onPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // setjmp returns nonzero when onPngError jumps back here. Only the libpng structures are freed
  // on this path; the FILE stays open for writePng to close.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, page.width, page.height, pngBitDepth(page.type),
               pngColourType(page.type), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const auto ppm = static_cast<png_uint_32>(imaging::DpiToPixelsPerMetre(page.dpi));
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const std::size_t rowBytes = page.rowBytes();
  for (std::uint32_t y = 0; y < page.height; ++y) {
    png_write_row(png, page.pixels.data() + y * rowBytes);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writePng(const std::string& path, const PageImage& page, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  PngErrorState state;
  bool ok = writePngStream(file, page, &state);
  // The stream error flag and errno are read before fclose, because the FILE can no longer be
  // queried after it, and fclose may change errno.
  const bool streamOk = std::ferror(file) == 0;
  const int savedErrno = errno;
  ok = std::fclose(file) == 0 && ok && streamOk;
  if (!ok && error) {
    *error = "cannot write " + path + ": " +
             (state.message[0] != '\0' ? std::string(state.message) : std::strerror(savedErrno));
  }
  return ok;
}

}  // namespace orvel::pelliton
