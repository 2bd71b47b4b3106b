/*
 * Reads and writes uncompressed BMP images of 1, 4, 8 or 24 bits per pixel through positioned file
 * I/O, so no call depends on a shared file position. Create lays out the file and info headers and
 * a greyscale palette, sizes the file, then hands over to Open. Open opens the file, retrying for
 * a time unless the flavour is Device, and has loadHeaders validate it and cache the palette, data
 * offset, padded stride and unpadded row length. Every row call needs an open file and uses those
 * cached values; callers number rows from the top while the file stores them bottom-up, which
 * storedRowOffset translates. Close and the move operations clear the cache through reset.
 */
#include "orvel/imaging/bmp_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>
#include <utility>

#include "orvel/platform/byte_order.h"
#include "orvel/platform/unique_fd.h"
#include "pixel_kernels.h"

namespace orvel::imaging {

using platform::loadLe16;
using platform::loadLe32;
using platform::storeLe16;
using platform::storeLe32;

namespace {

// Offsets inside the 54 header bytes (file header then info header).
constexpr std::size_t kTypeAt = 0;
constexpr std::size_t kFileSizeAt = 2;
constexpr std::size_t kDataOffsetAt = 10;
// Offsets inside the info header.
constexpr std::size_t kInfoSizeAt = 0;
constexpr std::size_t kWidthAt = 4;
constexpr std::size_t kHeightAt = 8;
constexpr std::size_t kPlanesAt = 12;
constexpr std::size_t kBitsAt = 14;
constexpr std::size_t kCompressionAt = 16;
constexpr std::size_t kImageSizeAt = 20;
constexpr std::size_t kXResolutionAt = 24;
constexpr std::size_t kYResolutionAt = 28;
constexpr std::size_t kColoursUsedAt = 32;
constexpr std::size_t kColoursImportantAt = 36;

constexpr std::uint16_t kTypeBm = 0x4D42;  // "BM"
// Padded rows longer than this are rejected, since row lengths are handed out as 16-bit values.
constexpr std::uint32_t kMaxRowBytes = 0xFFFF;

bool supportedDepth(std::uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 24;
}

// 2^bits entries for palette depths, none above 256.
std::uint16_t paletteCountFor(std::uint32_t bits) {
  // Gives 2, 16 or 256 for depths 1, 4 and 8, and 0 for 24 bits, which has no palette; callers
  // pass only supported depths.
  return bits <= 8 ? static_cast<std::uint16_t>(1u << bits) : 0;
}

// Unpadded row bytes without the 16-bit limit.
std::uint64_t unpaddedRowBytes(std::uint32_t bits, std::uint32_t width) {
  // Widened to 64 bits so 3 * width cannot overflow for any 32-bit width; unsupported depths give
  // 0.
  const std::uint64_t w = width;
  switch (bits) {
    case 1:
      return (w + 7) / 8;
    case 4:
      return (w + 1) / 2;
    case 8:
      return w;
    case 24:
      return 3 * w;
    default:
      return 0;
  }
}

// A block of rows after clipping: image rows first .. first + n - 1 in buffer rows
// bufferRow .. bufferRow + n - 1.
struct RowSpan {
  std::int64_t first = 0;
  std::int64_t bufferRow = 0;
  // Zero when nothing of the request lies inside the image; first and bufferRow are then 0 as
  // well.
  std::int64_t n = 0;
};

// A positive count asks for rows row .. row + count - 1. A negative count takes row as a distance
// up from the bottom edge and asks for up to -count rows starting there, never more than row of
// them; zero asks for none. The length is capped at the rows the buffer holds, then clipped to the
// image, and bufferRow skips buffer rows that fell above row 0. Example: height 100, row 10, count
// -5 gives rows 90 .. 94; row -3, count 10 gives first 0, bufferRow 3, n 7.
RowSpan resolveRows(std::int32_t row, std::int32_t count, std::int32_t height,
                    std::size_t bufferRows) {
  RowSpan span;
  std::int64_t first = 0;
  std::int64_t length = 0;
  if (count > 0) {
    first = row;
    length = count;
  } else if (count < 0) {
    first = static_cast<std::int64_t>(height) - row;
    length = std::min<std::int64_t>(-static_cast<std::int64_t>(count), row);
  }
  length = std::min<std::int64_t>(length, static_cast<std::int64_t>(bufferRows));
  const std::int64_t lo = std::max<std::int64_t>(first, 0);
  const std::int64_t hi = std::min<std::int64_t>(first + length, height);
  // An empty or negative length, or a block wholly outside rows 0 .. height - 1, gives the zeroed
  // span.
  if (length <= 0 || hi <= lo) return span;
  span.first = lo;
  span.bufferRow = lo - first;
  span.n = hi - lo;
  return span;
}

// Positioned scatter/gather transfer of a whole iovec list, continuing after partial transfers
// and stopping at end of file or on an error.
// True when every byte was transferred.
template <typename Op>
bool transferAll(Op op, int fd, std::vector<iovec>& iov, off_t offset) {
  std::size_t at = 0;
  while (at < iov.size()) {
    // preadv and pwritev take at most IOV_MAX entries per call, so long lists go in several calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX));
    const ssize_t done = op(fd, iov.data() + at, chunk, offset);
    // An interrupted call is retried with the same arguments.
    if (done < 0 && errno == EINTR) continue;
    // Zero bytes means end of file or nothing written; either way the transfer stops short.
    if (done <= 0) return false;
    offset += done;
    auto left = static_cast<std::size_t>(done);
    // Entries finished by this call are skipped, and a partly done entry is advanced in place, so
    // the caller's iovec list is altered.
    while (at < iov.size() && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      ++at;
    }
    if (left > 0) {
      iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

// Positioned transfer of exactly `size` bytes, continuing after partial transfers; false at end
// of file or on an error.
template <typename Op, typename Byte>
bool transferExact(Op op, int fd, Byte* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t done = op(fd, data, size, offset);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
    offset += done;
  }
  return true;
}

bool readExact(int fd, std::uint8_t* data, std::size_t size, off_t offset) {
  return transferExact(::pread, fd, data, size, offset);
}

bool writeExact(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  return transferExact(::pwrite, fd, data, size, offset);
}

}  // namespace

// Rows are padded to a multiple of four bytes; 0 flags an unsupported depth or a padded row over
// 0xFFFF bytes. Example: 24 bits at width 10 is 30 bytes, padded to 32; 1 bit at width 9 is 2
// bytes, padded to 4.
std::uint16_t RowBytes(std::uint32_t bitsPerPixel, std::uint32_t width) {
  if (!supportedDepth(bitsPerPixel)) return 0;
  const std::uint64_t padded = (unpaddedRowBytes(bitsPerPixel, width) + 3) & ~std::uint64_t{3};
  return padded <= kMaxRowBytes ? static_cast<std::uint16_t>(padded) : 0;
}

std::uint16_t PixelRowBytes(std::uint32_t bitsPerPixel, std::uint32_t width) {
  // RowBytes serves only as the validity check, so the unpadded length is 0 exactly when the
  // padded one is.
  if (RowBytes(bitsPerPixel, width) == 0) return 0;
  return static_cast<std::uint16_t>(unpaddedRowBytes(bitsPerPixel, width));
}

std::int32_t DpiToPixelsPerMetre(std::int32_t dpi) {
  // Truncates toward zero: 300 dpi gives 3000000 / 254 = 11811 pixels per metre.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(dpi) * 10000 / 254);
}

std::int32_t PixelsPerMetreToDpi(std::int32_t pixelsPerMetre) {
  // Adding 0.99 before truncating rounds up any fraction of 0.01 or more: 11811 gives 299.9994 +
  // 0.99, truncated to 300, recovering the dpi passed to DpiToPixelsPerMetre.
  return static_cast<std::int32_t>(std::trunc(pixelsPerMetre * 254.0 / 10000.0 + 0.99));
}

std::int32_t PixelsPerMetreToDpiRounded(std::int32_t pixelsPerMetre) {
  // Rounds to nearest with halves away from zero; 11811 also gives 300.
  return static_cast<std::int32_t>(std::lround(pixelsPerMetre * 254.0 / 10000.0));
}

BmpFile::BmpFile(BmpFlavour flavour) : flavour_(flavour) {}

BmpFile::~BmpFile() { Close(); }

// The flavour and retry limit are copied and stay set in the source, which loses only its header
// cache through reset.
BmpFile::BmpFile(BmpFile&& other) noexcept
    : flavour_(other.flavour_),
      openRetryLimit_(other.openRetryLimit_),
      fileHeader_(other.fileHeader_),
      infoHeader_(other.infoHeader_),
      fd_(std::move(other.fd_)),
      paletteCount_(other.paletteCount_),
      palette_(std::move(other.palette_)),
      dataOffset_(other.dataOffset_),
      stride_(other.stride_),
      pixelRowBytes_(other.pixelRowBytes_) {
  other.reset();
}

BmpFile& BmpFile::operator=(BmpFile&& other) noexcept {
  if (this != &other) {
    // Closing first releases this object's own descriptor before it takes over the other's.
    Close();
    flavour_ = other.flavour_;
    openRetryLimit_ = other.openRetryLimit_;
    fileHeader_ = other.fileHeader_;
    infoHeader_ = other.infoHeader_;
    fd_ = std::move(other.fd_);
    paletteCount_ = other.paletteCount_;
    palette_ = std::move(other.palette_);
    dataOffset_ = other.dataOffset_;
    stride_ = other.stride_;
    pixelRowBytes_ = other.pixelRowBytes_;
    other.reset();
  }
  return *this;
}

// Clears only the cached header state; the descriptor, flavour and retry limit are left alone.
void BmpFile::reset() {
  fileHeader_ = {};
  infoHeader_ = {};
  paletteCount_ = 0;
  palette_.clear();
  // Asks the vector to give back its storage rather than keep the capacity.
  palette_.shrink_to_fit();
  dataOffset_ = 0;
  stride_ = 0;
  pixelRowBytes_ = 0;
}

bool BmpFile::Close() {
  // Always succeeds; the descriptor is released before the cached state is cleared.
  fd_.reset();
  reset();
  return true;
}

std::int32_t BmpFile::width() const {
  // The accessors decode the raw little-endian info header, so after reset they all read 0.
  return static_cast<std::int32_t>(loadLe32(&infoHeader_[kWidthAt]));
}
std::int32_t BmpFile::height() const {
  return static_cast<std::int32_t>(loadLe32(&infoHeader_[kHeightAt]));
}
std::uint16_t BmpFile::bitsPerPixel() const { return loadLe16(&infoHeader_[kBitsAt]); }
std::int32_t BmpFile::xPixelsPerMetre() const {
  return static_cast<std::int32_t>(loadLe32(&infoHeader_[kXResolutionAt]));
}
std::int32_t BmpFile::yPixelsPerMetre() const {
  return static_cast<std::int32_t>(loadLe32(&infoHeader_[kYResolutionAt]));
}

bool BmpFile::Create(const std::string& fileName, std::uint32_t bitsPerPixel, std::int32_t dpi,
                     std::int32_t width, std::int32_t height, bool fill) {
  // Only positive sizes; a negative height, which BMP uses for top-down rows, is refused here and
  // in loadHeaders alike.
  if (width <= 0 || height <= 0) return false;
  const std::uint16_t stride = RowBytes(bitsPerPixel, static_cast<std::uint32_t>(width));
  if (stride == 0) return false;
  const std::uint16_t paletteCount = paletteCountFor(bitsPerPixel);
  // Pixel data starts right after the headers and a palette of four bytes per entry, 1024 palette
  // bytes for 8 bits.
  const std::uint32_t dataOffset = kBmpHeadersSize + 4u * paletteCount;
  const std::uint64_t imageSize = static_cast<std::uint64_t>(height) * stride;
  // Both sizes are 32-bit fields of the file header.
  if (imageSize + dataOffset > 0xFFFFFFFFu) return false;
  const auto fileSize = static_cast<std::uint32_t>(imageSize + dataOffset);

  // The whole head starts zeroed, so unset fields and the fourth byte of each palette entry stay
  // 0.
  std::vector<std::uint8_t> head(dataOffset, 0);
  storeLe16(&head[kTypeAt], kTypeBm);
  storeLe32(&head[kFileSizeAt], fileSize);
  storeLe32(&head[kDataOffsetAt], dataOffset);
  std::uint8_t* info = head.data() + kBmpFileHeaderSize;
  storeLe32(info + kInfoSizeAt, kBmpInfoHeaderSize);
  storeLe32(info + kWidthAt, static_cast<std::uint32_t>(width));
  storeLe32(info + kHeightAt, static_cast<std::uint32_t>(height));
  storeLe16(info + kPlanesAt, 1);
  storeLe16(info + kBitsAt, static_cast<std::uint16_t>(bitsPerPixel));
  storeLe32(info + kCompressionAt, 0);
  storeLe32(info + kImageSizeAt, static_cast<std::uint32_t>(imageSize));
  const auto ppm = static_cast<std::uint32_t>(DpiToPixelsPerMetre(dpi));
  storeLe32(info + kXResolutionAt, ppm);
  storeLe32(info + kYResolutionAt, ppm);
  storeLe32(info + kColoursUsedAt, paletteCount);
  storeLe32(info + kColoursImportantAt, paletteCount);

  std::uint8_t* entry = head.data() + kBmpHeadersSize;
  auto setEntry = [&](unsigned i, std::uint8_t grey) {
    entry[4 * i] = entry[4 * i + 1] = entry[4 * i + 2] = grey;
  };
  switch (bitsPerPixel) {
    case 1: {
      // DataSource files map a set bit to black (entry 0 is 255, entry 1 is 0); other flavours use
      // the reverse.
      const bool setBitIsBlack = flavour_ == BmpFlavour::DataSource;
      setEntry(0, setBitIsBlack ? 255 : 0);
      setEntry(1, setBitIsBlack ? 0 : 255);
      break;
    }
    case 4:
      // Sixteen grey levels 0, 16, ..., 224, with a top entry of 255 rather than 240.
      for (unsigned i = 0; i < 15; ++i) setEntry(i, static_cast<std::uint8_t>(16 * i));
      setEntry(15, 255);
      break;
    case 8:
      // Entry i is grey level i, so 8-bit pixel values read directly as grey levels.
      for (unsigned i = 0; i < 256; ++i) setEntry(i, static_cast<std::uint8_t>(i));
      break;
    default:
      break;
  }

  // O_TRUNC discards any existing contents; a failed open falls through to Open, which reports it.
  if (const platform::UniqueFd out(
          ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      out) {
    bool ok = writeExact(out.get(), head.data(), head.size(), 0);
    // Only DataSource files are filled with white; under other flavours fill is ignored and the
    // file is just sized.
    if (ok && fill && flavour_ == BmpFlavour::DataSource) {
      // White under this flavour's palettes: bit 0 for one bit, the top level otherwise.
      const std::uint8_t white = bitsPerPixel == 1 ? 0x00 : 0xFF;
      // Writes go out in chunks of at most 1 MiB, so a large image never needs a buffer of its
      // full size.
      constexpr std::size_t kChunk = 1 << 20;
      std::vector<std::uint8_t> chunk(
          static_cast<std::size_t>(std::min<std::uint64_t>(imageSize, kChunk)), white);
      for (std::uint64_t done = 0; ok && done < imageSize; done += chunk.size()) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), imageSize - done));
        ok = writeExact(out.get(), chunk.data(), size, static_cast<off_t>(dataOffset + done));
      }
    } else if (ok) {
      // ftruncate extends the file with zero bytes up to fileSize, so the size check in
      // loadHeaders passes without writing any pixels.
      ok = ::ftruncate(out.get(), fileSize) == 0;
    }
    (void)ok;  // as with a failed write later, the Open below decides the outcome
  }
  return Open(fileName);
}

bool BmpFile::Open(const std::string& fileName) {
  // Closing first means any failure below leaves this object closed.
  Close();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    fd_.reset(::open(fileName.c_str(), O_RDWR | O_CLOEXEC));
    // Device files get a single attempt; others are retried every kOpenRetryInterval until
    // openRetryLimit_ has passed since the first try.
    if (fd_.valid() || flavour_ == BmpFlavour::Device) break;
    if (std::chrono::steady_clock::now() - start > openRetryLimit_) break;
    std::this_thread::sleep_for(kOpenRetryInterval);
  }
  if (!fd_.valid()) return false;
  if (loadHeaders()) return true;
  // A file that fails validation is closed again, so no half-read header state remains.
  Close();
  return false;
}

bool BmpFile::loadHeaders() {
  struct stat st {};
  // A device or pipe could block a read forever; only plain files hold images.
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The file header is read and checked first, so a file without the BM type is refused before its
  // info header is read.
  if (!readExact(fd_.get(), fileHeader_.data(), fileHeader_.size(), 0)) return false;
  if (loadLe16(&fileHeader_[kTypeAt]) != kTypeBm) return false;
  if (!readExact(fd_.get(), infoHeader_.data(), infoHeader_.size(), kBmpFileHeaderSize))
    return false;

  const std::uint16_t bits = bitsPerPixel();
  const std::int32_t w = width();
  const std::int32_t h = height();
  if (!supportedDepth(bits) || w <= 0 || h <= 0) return false;
  const std::uint16_t stride = RowBytes(bits, static_cast<std::uint32_t>(w));
  // Zero here means the padded row exceeds 0xFFFF bytes.
  if (stride == 0) return false;

  const std::uint16_t count = paletteCountFor(bits);
  std::vector<std::uint8_t> palette(4u * count);
  // The palette is read from the fixed spot right after the headers, and the data offset below is
  // computed the same way rather than taken from the header's offset field.
  if (count > 0 && !readExact(fd_.get(), palette.data(), palette.size(), kBmpHeadersSize))
    return false;
  const std::uint32_t dataOffset = kBmpHeadersSize + 4u * count;
  const std::uint64_t end = dataOffset + static_cast<std::uint64_t>(h) * stride;
  // The file must hold every padded row, height * stride bytes past the palette, or it is refused.
  if (static_cast<std::uint64_t>(st.st_size) < end) return false;

  // Members are set only after every check has passed.
  paletteCount_ = count;
  palette_ = std::move(palette);
  dataOffset_ = dataOffset;
  stride_ = stride;
  pixelRowBytes_ = PixelRowBytes(bits, static_cast<std::uint32_t>(w));
  return true;
}

std::int64_t BmpFile::storedRowOffset(std::int64_t imageRow) const {
  // Image row 0 is the top and is stored last: with height 100, row 0 maps to stored row 99 and
  // row 99 to stored row 0.
  return static_cast<std::int64_t>(dataOffset_ +
                                   (height() - 1 - imageRow) * static_cast<std::int64_t>(stride_));
}

std::uint32_t BmpFile::readBlock(std::int32_t row, std::int32_t count,
                                 std::span<std::uint8_t> buffer, std::uint16_t rowBytes,
                                 std::size_t* firstByte) {
  // A rowBytes of 0 also covers a file whose cached pixel row length was never set.
  if (!fd_.valid() || rowBytes == 0) return 0;
  const RowSpan rows = resolveRows(row, count, height(), buffer.size() / rowBytes);
  if (rows.n == 0) return 0;
  // The file holds the block's rows bottom-up: walk the buffer rows backwards, dropping the
  // (at most 3) padding bytes of each stored row into a scratch area.
  std::array<std::uint8_t, 4> padding{};
  const std::size_t skip = stride_ - rowBytes;
  std::vector<iovec> iov;
  // Each row needs at most two entries: its pixel bytes and its padding.
  iov.reserve(static_cast<std::size_t>(rows.n) * 2);
  for (std::int64_t k = rows.n - 1; k >= 0; --k) {
    iov.push_back({buffer.data() + (rows.bufferRow + k) * rowBytes, rowBytes});
    if (skip > 0) iov.push_back({padding.data(), skip});
  }
  // The bottom-most row of the block has the lowest offset, so one transfer starting there covers
  // the block as a contiguous run.
  transferAll(::preadv, fd_.get(), iov, storedRowOffset(rows.first + rows.n - 1));
  // firstByte tells the caller where in the buffer the first delivered row begins, past any rows
  // clipped above the image.
  if (firstByte != nullptr) *firstByte = static_cast<std::size_t>(rows.bufferRow) * rowBytes;
  return static_cast<std::uint32_t>(rows.n);
}

std::uint32_t BmpFile::ReadRows(std::int32_t row, std::int32_t count,
                                std::span<std::uint8_t> buffer) {
  // Whole padded rows, so skip is 0 and buffer rows lie stride_ bytes apart.
  return readBlock(row, count, buffer, stride_, nullptr);
}

std::uint32_t BmpFile::ReadPixelRows(std::int32_t row, std::int32_t count,
                                     std::span<std::uint8_t> buffer) {
  std::size_t firstByte = 0;
  // Unpadded rows, pixelRowBytes_ apart in the buffer, with each stored row's padding dropped.
  const std::uint32_t n = readBlock(row, count, buffer, pixelRowBytes_, &firstByte);
  if (n > 0 && bitsPerPixel() == 24) {
    // The file stores 24-bit pixels blue first; the swap gives red first, over n * width pixels of
    // the delivered rows only.
    detail::swapRedBlue(buffer.data() + firstByte, std::size_t{n} * pixelRowBytes_ / 3);
  }
  return n;
}

std::uint32_t BmpFile::WriteRows(std::int32_t row, std::int32_t count,
                                 std::span<const std::uint8_t> buffer) {
  if (!fd_.valid()) return 0;
  // Buffer rows lie stride_ bytes apart and include padding; the open check above comes first
  // because stride_ is nonzero only once a file is open.
  const RowSpan rows = resolveRows(row, count, height(), buffer.size() / stride_);
  if (rows.n == 0) return 0;
  std::vector<iovec> iov;
  iov.reserve(static_cast<std::size_t>(rows.n));
  // Built bottom-up like readBlock, so the rows form one contiguous run in the file.
  for (std::int64_t k = rows.n - 1; k >= 0; --k) {
    // pwritev takes non-const iovecs but does not write through them.
    iov.push_back(
        {const_cast<std::uint8_t*>(buffer.data()) + (rows.bufferRow + k) * stride_, stride_});
  }
  // A failed write (a full disk) is reported as nothing written: the file is then unusable.
  if (!transferAll(::pwritev, fd_.get(), iov, storedRowOffset(rows.first + rows.n - 1))) return 0;
  return static_cast<std::uint32_t>(rows.n);
}

std::uint32_t BmpFile::WritePixelRows(std::int32_t row, std::int32_t firstColumn,
                                      std::int32_t count, std::int32_t pixelWidth,
                                      std::span<std::uint8_t> buffer) {
  if (!fd_.valid() || pixelWidth <= 0 || firstColumn < 0) return 0;
  const std::uint16_t bits = bitsPerPixel();
  // Rounded up for every depth: an odd width of a 4-bit image keeps its last pixel.
  const std::int64_t rowBytes = (static_cast<std::int64_t>(pixelWidth) * bits + 7) / 8;
  // The column becomes a byte offset rounded down: at 4 bits, columns 6 and 7 both start at byte
  // 3; at 24 bits, column 10 starts at byte 30.
  const std::int64_t column = static_cast<std::int64_t>(firstColumn) * bits / 8;
  // A start at or past the end of the stored row writes nothing.
  if (rowBytes == 0 || column >= stride_) return 0;
  const RowSpan rows =
      resolveRows(row, count, height(), buffer.size() / static_cast<std::size_t>(rowBytes));
  if (rows.n == 0) return 0;
  std::uint8_t* first = buffer.data() + rows.bufferRow * rowBytes;
  if (bits == 24 && flavour_ == BmpFlavour::DataSource) {
    // The swap happens in the caller's buffer itself, so after the call its 24-bit rows are in
    // file order.
    detail::swapRedBlue(first, static_cast<std::size_t>(rows.n * rowBytes / 3));
  }
  // Each row is cut at the end of the stored row, which can still reach into its padding bytes.
  const auto put = static_cast<std::size_t>(std::min<std::int64_t>(rowBytes, stride_ - column));
  // Rows are written one at a time because each covers only part of a stored row.
  for (std::int64_t k = 0; k < rows.n; ++k) {
    if (!writeExact(fd_.get(), first + k * rowBytes, put,
                    storedRowOffset(rows.first + k) + static_cast<off_t>(column)))
      return 0;  // a failed write (a full disk): the file is unusable
  }
  return static_cast<std::uint32_t>(rows.n);
}

}  // namespace orvel::imaging
