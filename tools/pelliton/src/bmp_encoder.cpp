// BMP stores rows bottom-up, so where a row goes depends on the page's height, known only when
// the card has ended. Rows are placed for a page of mostRows; a page that ends earlier occupies
// the last stored rows and is moved down to the pixel area's start when it ends.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "image_formats.h"
#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/byte_order.h"

namespace orvel::pelliton {

namespace {

// Header fields the shortening corrects, as file offsets.
constexpr std::uint64_t kFileSizeAt = 2;
constexpr std::uint64_t kHeightAt = imaging::kBmpFileHeaderSize + 8;
constexpr std::uint64_t kImageSizeAt = imaging::kBmpFileHeaderSize + 20;
constexpr std::size_t kMoveChunk = std::size_t{1} << 20;

std::array<std::uint8_t, 4> le32(std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  platform::storeLe32(bytes.data(), value);
  return bytes;
}

class BmpEncoder final : public FormatEncoder {
 public:
  bool beginFile(OutputFile& file) override {
    file_ = &file;
    return true;
  }

  bool beginPage(const PageLayout& layout) override {
    // The device flavour's one-bit palette has entry 1 white, so the page's bits go out as they
    // are; for 24 bits the data-source flavour takes red, green, blue rows as the page holds them.
    bmp_ = imaging::BmpFile(layout.type == PixelType::Rgb24 ? imaging::BmpFlavour::DataSource
                                                            : imaging::BmpFlavour::Device);
    layout_ = layout;
    if (!bmp_.Create(file_->temporaryPath(), bitsPerPixel(layout.type), layout.dpi,
                     static_cast<std::int32_t>(layout.width),
                     static_cast<std::int32_t>(layout.mostRows))) {
      return fail("cannot create " + file_->finalPath() + " (a BMP row holds at most 65535 bytes)");
    }
    return true;
  }

  bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) override {
    // WritePixelRows turns red, green, blue into blue, green, red in place: a copy goes in.
    scratch_.assign(rows.begin(), rows.end());
    const auto written = bmp_.WritePixelRows(static_cast<std::int32_t>(rowsWritten_), 0,
                                             static_cast<std::int32_t>(count),
                                             static_cast<std::int32_t>(layout_.width), scratch_);
    rowsWritten_ += count;
    return written == count || fail("cannot write " + file_->finalPath());
  }

  bool endPage(std::uint32_t rows) override {
    const std::uint64_t dataOffset = bmp_.dataOffset();
    const std::uint64_t stride = bmp_.GetStride();
    bmp_.Close();
    file_->adopt(dataOffset + stride * layout_.mostRows);
    if (rows == layout_.mostRows) return true;
    const int fd = file_->descriptor();
    std::vector<std::uint8_t> chunk(kMoveChunk);
    // The page's stored rows are the last `rows` of the area; the move runs front to back, the
    // destination before the source, so no byte is read after it has been overwritten.
    const std::uint64_t from = dataOffset + stride * (layout_.mostRows - rows);
    const std::uint64_t bytes = stride * rows;
    for (std::uint64_t done = 0; done < bytes;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
      if (::pread(fd, chunk.data(), n, static_cast<off_t>(from + done)) !=
              static_cast<ssize_t>(n) ||
          ::pwrite(fd, chunk.data(), n, static_cast<off_t>(dataOffset + done)) !=
              static_cast<ssize_t>(n)) {
        return fail("cannot write " + file_->finalPath());
      }
      done += n;
    }
    const std::uint64_t fileSize = dataOffset + bytes;
    return (file_->truncate(fileSize) &&
            file_->patch(kFileSizeAt, le32(static_cast<std::uint32_t>(fileSize))) &&
            file_->patch(kHeightAt, le32(rows)) &&
            file_->patch(kImageSizeAt, le32(static_cast<std::uint32_t>(bytes)))) ||
           fail(file_->error());
  }

  bool dropPage() override { return fail("a BMP file holds one page"); }
  bool endFile() override { return !file_->failed() || fail(file_->error()); }

 private:
  OutputFile* file_ = nullptr;
  imaging::BmpFile bmp_;
  PageLayout layout_;
  std::uint32_t rowsWritten_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<FormatEncoder> makeBmpEncoder() { return std::make_unique<BmpEncoder>(); }

}  // namespace orvel::pelliton
