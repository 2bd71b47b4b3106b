// Uncompressed Windows bitmap files with a 40-byte info header, moved in blocks of rows.
//
// Rows are top-down in memory (buffer row 0 is the top image row) and bottom-up in the file.
// 24-bit pixels are blue, green, red in the file; ReadPixelRows delivers red, green, blue.
//
// Two build flavours share this code and differ only where their callers expect it; the flavour
// is chosen per object with the constructor argument:
//
//   item                           BmpFlavour::DataSource      BmpFlavour::Device
//   1-bit palette written by       entry 0 white, 1 black      entry 0 black, 1 white
//     Create
//   Create fill flag               honoured                    ignored (never fills)
//   Open                           retries for up to 10 s      one attempt
//   WritePixelRows on 24 bits      buffer is red, green, blue  buffer is already blue, green,
//                                  (swapped in place to blue,  red and is stored as given
//                                  green, red before writing)
//
// So a one-bit image made by the device library shows a set bit as white, one made by the data
// source shows a set bit as black.
//
// Ownership: the object owns its file descriptor and palette; destruction closes. Buffers are
// always the caller's and are never kept. Row operations never touch bytes outside the span they
// are given nor outside the file's pixel area: blocks are clipped to the image and to the number
// of whole rows that fit in the span.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvel/platform/unique_fd.h"

namespace orvel::imaging {

enum class BmpFlavour : std::uint8_t { DataSource, Device };

inline constexpr std::size_t kBmpFileHeaderSize = 14;
inline constexpr std::size_t kBmpInfoHeaderSize = 40;
inline constexpr std::uint32_t kBmpHeadersSize = kBmpFileHeaderSize + kBmpInfoHeaderSize;  // 54

// Bytes of one stored row, padded to a multiple of 4, for 1, 4, 8 or 24 bits per pixel.
// 0 for any other depth, and also when the row would not fit the 16-bit row size the file
// object works with (more than 65535 bytes), so no caller sees a wrapped-around stride.
std::uint16_t RowBytes(std::uint32_t bitsPerPixel, std::uint32_t width);

// Bytes of one unpadded row: (width + 7) div 8 for 1 bit, (width + 1) div 2 for 4 bits,
// width for 8 bits, 3 * width for 24 bits; 0 for other depths or when RowBytes is 0.
std::uint16_t PixelRowBytes(std::uint32_t bitsPerPixel, std::uint32_t width);

// Resolution in the file is pixels per metre. dpi -> ppm truncates: dpi * 10000 div 254.
std::int32_t DpiToPixelsPerMetre(std::int32_t dpi);
// ppm -> dpi when a file operation gives its output its input's resolution:
// trunc(ppm * 254 / 10000 + 0.99), so 11811 ppm (written for 300 dpi) gives 300 again.
std::int32_t PixelsPerMetreToDpi(std::int32_t pixelsPerMetre);
// ppm -> dpi rounded to the nearest integer, used by post-processing steps.
std::int32_t PixelsPerMetreToDpiRounded(std::int32_t pixelsPerMetre);

class BmpFile {
 public:
  // The data-source flavour keeps retrying a file that cannot be opened for this long, 100 ms
  // apart, because another component may have just written it and not yet released it.
  static constexpr std::chrono::milliseconds kOpenRetryLimit{10000};
  static constexpr std::chrono::milliseconds kOpenRetryInterval{100};

  explicit BmpFile(BmpFlavour flavour = BmpFlavour::DataSource);
  ~BmpFile();
  BmpFile(const BmpFile&) = delete;
  BmpFile& operator=(const BmpFile&) = delete;
  BmpFile(BmpFile&& other) noexcept;
  BmpFile& operator=(BmpFile&& other) noexcept;

  // Creates (replaces) a file of the final size with headers and palette, then opens it.
  // bitsPerPixel 1, 4, 8 or 24; dpi is stored as pixels per metre in both directions.
  // Palette: 1 bit per the flavour table; 4 bits entries 16*i grey for i < 15 and white at 15;
  // 8 bits entry i = grey i. With `fill` (data-source flavour only) every pixel byte is written
  // white (0x00 for 1 bit under the data-source palette, 0xFF otherwise); otherwise the file is
  // only extended, reading back as zero bytes. Returns false without touching the file for an
  // unsupported depth or a width or height that is not positive or gives an oversized row;
  // when the file cannot be created the result is that of Open on the same name.
  bool Create(const std::string& fileName, std::uint32_t bitsPerPixel, std::int32_t dpi,
              std::int32_t width, std::int32_t height, bool fill = false);

  // Opens an existing file for reading and writing. The pixel data offset is computed from the
  // depth (54 + 4 * palette entries); the file's own offset field is not consulted. Fails when
  // the file is not a regular file, is too short for its headers or palette, does not start
  // with "BM", has a depth other than 1, 4, 8 or 24, a width or height that is not positive, a
  // row longer than 65535 bytes, or a pixel area that ends beyond the end of the file.
  // A failed Open leaves the object closed.
  bool Open(const std::string& fileName);

  // Releases the file and palette; harmless when already closed. Always true.
  bool Close();

  bool isOpen() const { return fd_.valid(); }
  BmpFlavour flavour() const { return flavour_; }

  std::uint16_t GetStride() const { return stride_; }
  std::uint16_t pixelRowBytes() const { return pixelRowBytes_; }
  std::uint32_t dataOffset() const { return dataOffset_; }
  std::uint16_t paletteCount() const { return paletteCount_; }
  // Entries as stored: blue, green, red, 0.
  std::span<const std::uint8_t> palette() const { return palette_; }

  // Header fields (valid while open; 0 when closed).
  std::int32_t width() const;
  std::int32_t height() const;
  std::uint16_t bitsPerPixel() const;
  std::int32_t xPixelsPerMetre() const;
  std::int32_t yPixelsPerMetre() const;
  const std::array<std::uint8_t, kBmpFileHeaderSize>& fileHeader() const { return fileHeader_; }
  const std::array<std::uint8_t, kBmpInfoHeaderSize>& infoHeader() const { return infoHeader_; }

  // Row addressing, the same for every row operation (rows top-down from 0):
  //   count > 0: the block starts at image row `row`;
  //   count < 0: `row` counts image rows from the block's top row to the bottom of the image,
  //              so the block starts at row height - `row` (row == height is the top) and a
  //              loop with `row` running from height down to 0 walks the image top to bottom;
  //   count == 0: nothing.
  // Buffer row k always holds image row (first row + k). Rows of the block outside the image or
  // beyond the whole rows of the buffer are left out; the others keep their buffer positions.
  // Each returns the number of rows transferred. A short read leaves the rest of the buffer as
  // it was; a write that fails (a full disk) returns 0.

  // Stored rows of GetStride() bytes each, padding included.
  std::uint32_t ReadRows(std::int32_t row, std::int32_t count, std::span<std::uint8_t> buffer);
  // Rows of pixelRowBytes() bytes each, padding skipped; 24-bit pixels red, green, blue.
  std::uint32_t ReadPixelRows(std::int32_t row, std::int32_t count, std::span<std::uint8_t> buffer);
  // Stored rows of GetStride() bytes each.
  std::uint32_t WriteRows(std::int32_t row, std::int32_t count,
                          std::span<const std::uint8_t> buffer);
  // Writes `pixelWidth` pixels of each row starting at pixel column `firstColumn` (a multiple
  // of 8 for one-bit images). Buffer rows are packed, (pixelWidth * bitsPerPixel + 7) div 8
  // bytes each. Bytes that would fall beyond the stored row are
  // not written. Data-source flavour, 24 bits: the buffer is red, green, blue and is left blue,
  // green, red (swapped in place) for the rows written.
  std::uint32_t WritePixelRows(std::int32_t row, std::int32_t firstColumn, std::int32_t count,
                               std::int32_t pixelWidth, std::span<std::uint8_t> buffer);

  // For tests: how long the data-source flavour retries Open.
  void setOpenRetryLimit(std::chrono::milliseconds limit) { openRetryLimit_ = limit; }

 private:
  bool loadHeaders();
  void reset();
  std::int64_t storedRowOffset(std::int64_t imageRow) const;
  std::uint32_t readBlock(std::int32_t row, std::int32_t count, std::span<std::uint8_t> buffer,
                          std::uint16_t rowBytes, std::size_t* firstByte);

  BmpFlavour flavour_;
  std::chrono::milliseconds openRetryLimit_{kOpenRetryLimit};
  std::array<std::uint8_t, kBmpFileHeaderSize> fileHeader_{};
  std::array<std::uint8_t, kBmpInfoHeaderSize> infoHeader_{};
  platform::UniqueFd fd_;
  std::uint16_t paletteCount_ = 0;
  std::vector<std::uint8_t> palette_;
  std::uint32_t dataOffset_ = 0;
  std::uint16_t stride_ = 0;
  std::uint16_t pixelRowBytes_ = 0;
};

}  // namespace orvel::imaging
