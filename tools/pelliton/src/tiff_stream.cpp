#include "tiff_stream.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace orvel::pelliton {

namespace {

// Deflate pages are compressed here, strip by strip, and handed to libtiff as raw strips: the
// horizontal predictor is PNG's Sub filter, and zlib's run-length matching on it came within
// 8 % of libpng's default size at over ten times its speed (bench/pelliton), where libtiff's
// own codec offers only zlib's levels and at level 1 is two to three times slower.
constexpr int kDeflateLevel = 1;
constexpr int kDeflateStrategy = Z_RLE;
// Rows of a Deflate strip: about this many bytes each.
constexpr std::size_t kStripBytes = std::size_t{1} << 18;

}  // namespace

// What libtiff's file procedures work on. While `discarding`, writes are swallowed: that is how
// a page being written is forgotten (libtiff would otherwise write its directory on closing).
struct TiffStream::Client {
  int fd = -1;
  std::uint64_t position = 0;
  bool discarding = false;
  TIFF* tiff = nullptr;
  std::string name;
  std::string lastError;
};

namespace {

using Client = TiffStream::Client;

Client* clientOf(thandle_t handle) { return static_cast<Client*>(handle); }

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
  Client* c = clientOf(handle);
  const ssize_t n =
      ::pread(c->fd, buffer, static_cast<std::size_t>(size), static_cast<off_t>(c->position));
  if (n > 0) c->position += static_cast<std::uint64_t>(n);
  return n;
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
  Client* c = clientOf(handle);
  if (c->discarding) return size;
  auto* bytes = static_cast<const char*>(buffer);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(c->fd, bytes + done, static_cast<std::size_t>(size - done),
                               static_cast<off_t>(c->position));
    if (n <= 0) return done > 0 ? done : -1;
    done += n;
    c->position += static_cast<std::uint64_t>(n);
  }
  return done;
}

toff_t sizeProc(thandle_t handle) {
  struct stat st {};
  return ::fstat(clientOf(handle)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
  Client* c = clientOf(handle);
  switch (whence) {
    case SEEK_SET:
      c->position = offset;
      break;
    case SEEK_CUR:
      c->position += offset;
      break;
    case SEEK_END:
      c->position = sizeProc(handle) + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return c->position;
}

int closeProc(thandle_t) { return 0; }  // the descriptor is the caller's
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

int onTiffError(TIFF*, void* userData, const char* module, const char* format, va_list args) {
  auto* c = static_cast<Client*>(userData);
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  c->lastError = module != nullptr ? std::string(module) + ": " + text : std::string(text);
  return 1;
}

// Warnings concern reading; a writer has nothing to say about them.
int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffStream::DeflateStrips::~DeflateStrips() {
  if (open) deflateEnd(&z);
}

TiffStream::TiffStream() : client_(std::make_unique<Client>()) {}

TiffStream::~TiffStream() {
  if (client_->tiff != nullptr) {
    client_->discarding = true;
    TIFFClose(client_->tiff);
  }
}

bool TiffStream::fail(const std::string& why) {
  if (error_.empty()) {
    error_ = "cannot write " + client_->name + ": " + why;
    if (!client_->lastError.empty()) error_ += " (" + client_->lastError + ")";
  }
  return false;
}

bool TiffStream::open(int fd, const std::string& name) {
  client_->fd = fd;
  client_->name = name;
  return reopen("w");
}

bool TiffStream::reopen(const char* mode) {
  client_->position = 0;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, client_.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, client_.get());
  client_->tiff = TIFFClientOpenExt(client_->name.c_str(), mode, client_.get(), readProc, writeProc,
                                    seekProc, closeProc, sizeProc, mapProc, unmapProc, options);
  TIFFOpenOptionsFree(options);
  return client_->tiff != nullptr || fail("cannot open the file");
}

bool TiffStream::beginPage(const PageLayout& layout) {
  TIFF* tiff = client_->tiff;
  if (tiff == nullptr) return fail("the file is not open");
  layout_ = layout;
  row_ = 0;
  pageStart_ = sizeProc(client_.get());
  const bool colour = layout.type == PixelType::Rgb24;
  const bool oneBit = layout.type == PixelType::BlackWhite1;
  const std::size_t rowBytes = layout.rowBytes();
  // One-bit pages are one strip: Group 4 codes each row against the one above, so one strip
  // keeps that chain whole (and a PDF takes the strip as it is).
  const auto stripRows =
      oneBit ? static_cast<std::uint32_t>(-1)
             : static_cast<std::uint32_t>(std::max<std::size_t>(1, kStripBytes / rowBytes));
  bool ok = TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
            TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width) &&
            // libtiff extends the length with every row written past it.
            TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1) &&
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, oneBit ? 1 : 8) &&
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1) &&
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                         colour   ? PHOTOMETRIC_RGB
                         : oneBit ? PHOTOMETRIC_MINISWHITE
                                  : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, stripRows) &&
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(layout.dpi)) &&
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(layout.dpi)) &&
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
            TIFFSetField(tiff, TIFFTAG_SOFTWARE, "pelliton");
  if (ok && oneBit) {
    ok = TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  } else if (ok) {
    ok = TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    strip_ = std::make_unique<DeflateStrips>();
    strip_->rows = stripRows;
    strip_->index = 0;
    strip_->used = 0;
    strip_->predicted.resize(std::size_t{stripRows} * rowBytes);
    ok = ok && deflateInit2(&strip_->z, kDeflateLevel, Z_DEFLATED, 15, 9, kDeflateStrategy) == Z_OK;
    strip_->open = ok;
  }
  return ok || fail("cannot describe the page");
}

// Compresses the strip's rows and appends them as the page's next strip.
bool TiffStream::flushStrip() {
  DeflateStrips& d = *strip_;
  if (d.used == 0) return true;
  const std::size_t bytes = d.used * layout_.rowBytes();
  d.compressed.resize(deflateBound(&d.z, bytes));
  deflateReset(&d.z);
  d.z.next_in = d.predicted.data();
  d.z.avail_in = static_cast<uInt>(bytes);
  d.z.next_out = d.compressed.data();
  d.z.avail_out = static_cast<uInt>(d.compressed.size());
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return fail("cannot compress a strip");
  const auto size = static_cast<tmsize_t>(d.compressed.size() - d.z.avail_out);
  if (TIFFWriteRawStrip(client_->tiff, d.index, d.compressed.data(), size) != size) {
    return fail("cannot write a strip");
  }
  ++d.index;
  d.used = 0;
  return true;
}

bool TiffStream::writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) {
  TIFF* tiff = client_->tiff;
  if (tiff == nullptr) return fail("the file is not open");
  const std::size_t rowBytes = layout_.rowBytes();
  if (strip_) {
    // Horizontal differencing: each sample less the same sample of the pixel to its left.
    const std::size_t samples = layout_.type == PixelType::Rgb24 ? 3 : 1;
    for (std::uint32_t y = 0; y < count; ++y) {
      const std::uint8_t* row = rows.data() + y * rowBytes;
      std::uint8_t* out = strip_->predicted.data() + strip_->used * rowBytes;
      for (std::size_t i = 0; i < samples && i < rowBytes; ++i) out[i] = row[i];
      for (std::size_t i = samples; i < rowBytes; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - row[i - samples]);
      }
      ++row_;
      if (++strip_->used == strip_->rows && !flushStrip()) return false;
    }
    return true;
  }
  // libtiff changes the rows it is given (predictor, bit order); min-is-white one-bit rows are
  // the page's rows inverted.
  scratch_.resize(rowBytes);
  const std::uint8_t flip = layout_.type == PixelType::BlackWhite1 ? 0xFF : 0x00;
  for (std::uint32_t y = 0; y < count; ++y) {
    const std::uint8_t* row = rows.data() + y * rowBytes;
    std::transform(row, row + rowBytes, scratch_.begin(),
                   [flip](std::uint8_t b) { return b ^ flip; });
    if (TIFFWriteScanline(tiff, scratch_.data(), row_, 0) < 0) return fail("cannot write a row");
    ++row_;
  }
  return true;
}

bool TiffStream::endPage() {
  if (client_->tiff == nullptr) return fail("the file is not open");
  if (strip_) {
    // Raw strips do not extend the length as rows do: it is set once they are all in.
    const bool ok = flushStrip() && TIFFSetField(client_->tiff, TIFFTAG_IMAGELENGTH, row_);
    strip_.reset();
    if (!ok) return fail("cannot finish the page");
  }
  if (!TIFFWriteDirectory(client_->tiff)) return fail("cannot finish the page");
  ++pages_;
  return true;
}

bool TiffStream::dropPage() {
  if (client_->tiff == nullptr) return fail("the file is not open");
  strip_.reset();
  client_->discarding = true;
  TIFFClose(client_->tiff);
  client_->tiff = nullptr;
  client_->discarding = false;
  if (::ftruncate(client_->fd, static_cast<off_t>(pageStart_)) != 0)
    return fail("cannot cut the page off");
  // Appending reads the directories already there and links the next one after them.
  return reopen(pages_ > 0 ? "a" : "w");
}

bool TiffStream::close(std::uint64_t* size) {
  TIFF* tiff = client_->tiff;
  if (tiff == nullptr) return fail("the file is not open");
  client_->tiff = nullptr;
  // TIFFClose reports nothing; a flush first tells whether the last bytes reached the file.
  const bool flushed = TIFFFlush(tiff) != 0;
  TIFFClose(tiff);
  if (size != nullptr) *size = sizeProc(client_.get());
  return flushed || fail("cannot complete the file");
}

bool TiffStream::groupFourData(std::vector<std::uint8_t>* data) {
  TIFF* tiff = client_->tiff;
  if (tiff == nullptr || !TIFFFlushData(tiff)) return fail("cannot finish the Group 4 data");
  const std::uint64_t offset = TIFFGetStrileOffset(tiff, 0);
  const std::uint64_t bytes = TIFFGetStrileByteCount(tiff, 0);
  data->resize(bytes);
  if (bytes == 0) return fail("no Group 4 data");
  return ::pread(client_->fd, data->data(), bytes, static_cast<off_t>(offset)) ==
             static_cast<ssize_t>(bytes) ||
         fail("cannot read the Group 4 data back");
}

}  // namespace orvel::pelliton
