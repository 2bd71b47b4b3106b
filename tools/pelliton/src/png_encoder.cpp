// PNG written as rows arrive: the row filters and zlib's deflate feed IDAT chunks straight into
// the file. PNG libraries (libpng, libspng) need the height before the first row and cannot end
// an image before it, while a page's height is known only when its card has ended; so the
// chunks are written here and the height in IHDR is filled in at the end, its CRC with it.
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_formats.h"
#include "orvel/imaging/bmp_file.h"

namespace orvel::pelliton {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kIhdrData = 13;
// Offsets in the file: the IHDR chunk follows the signature; its height is the second field.
constexpr std::uint64_t kIhdrAt = kSignature.size();
constexpr std::uint64_t kHeightAt = kIhdrAt + 8 + 4;
constexpr std::size_t kIdatBytes = std::size_t{1} << 17;
constexpr std::uint8_t kColourGrey = 0;
constexpr std::uint8_t kColourRgb = 2;

void putBe32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Filters one row into `out` (its filter type byte first). `previous` is the row above, all
// zero for the first row; `bpp` the bytes of one pixel (1 for one-bit rows, as PNG defines).
void filterRow(PngFilter filter, const std::uint8_t* row, const std::uint8_t* previous,
               std::size_t bytes, std::size_t bpp, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(filter);
  std::uint8_t* o = out + 1;
  switch (filter) {
    case PngFilter::None:
    case PngFilter::Adaptive:
      std::memcpy(o, row, bytes);
      return;
    case PngFilter::Sub:
      for (std::size_t i = 0; i < bpp && i < bytes; ++i) o[i] = row[i];
      for (std::size_t i = bpp; i < bytes; ++i)
        o[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
      return;
    case PngFilter::Up:
      for (std::size_t i = 0; i < bytes; ++i)
        o[i] = static_cast<std::uint8_t>(row[i] - previous[i]);
      return;
    case PngFilter::Average:
      for (std::size_t i = 0; i < bpp && i < bytes; ++i) {
        o[i] = static_cast<std::uint8_t>(row[i] - (previous[i] >> 1));
      }
      for (std::size_t i = bpp; i < bytes; ++i) {
        o[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + previous[i]) >> 1));
      }
      return;
    case PngFilter::Paeth:
      for (std::size_t i = 0; i < bpp && i < bytes; ++i)
        o[i] = static_cast<std::uint8_t>(row[i] - previous[i]);
      for (std::size_t i = bpp; i < bytes; ++i) {
        const int a = row[i - bpp], b = previous[i], c = previous[i - bpp];
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        o[i] = static_cast<std::uint8_t>(row[i] - predictor);
      }
      return;
  }
}

// libpng's heuristic: the filter whose output, read as signed bytes, sums smallest.
std::size_t signedSum(const std::uint8_t* bytes, std::size_t count) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < count; ++i)
    sum += static_cast<std::size_t>(std::abs(static_cast<std::int8_t>(bytes[i])));
  return sum;
}

class PngEncoder final : public FormatEncoder {
 public:
  explicit PngEncoder(PngSettings settings) : settings_(settings) {}
  ~PngEncoder() override {
    if (zlibOpen_) deflateEnd(&z_);
  }

  bool beginFile(OutputFile& file) override {
    file_ = &file;
    return true;
  }

  bool beginPage(const PageLayout& layout) override {
    layout_ = layout;
    rowBytes_ = layout.rowBytes();
    bpp_ = layout.type == PixelType::Rgb24 ? 3 : 1;
    // Filters do nothing useful on one-bit rows (libpng leaves them unfiltered too).
    filter_ = layout.type == PixelType::BlackWhite1 ? PngFilter::None : settings_.filter;
    previous_.assign(rowBytes_, 0);

    std::array<std::uint8_t, kIhdrData> ihdr{};
    putBe32(&ihdr[0], layout.width);
    putBe32(&ihdr[4], layout.mostRows);  // the real height replaces it at the end
    ihdr[8] = layout.type == PixelType::BlackWhite1 ? 1 : 8;
    ihdr[9] = layout.type == PixelType::Rgb24 ? kColourRgb : kColourGrey;
    const auto ppm = static_cast<std::uint32_t>(imaging::DpiToPixelsPerMetre(layout.dpi));
    std::array<std::uint8_t, 9> phys{};
    putBe32(&phys[0], ppm);
    putBe32(&phys[4], ppm);
    phys[8] = 1;  // unit: metre
    if (!file_->write(kSignature) || !chunk("IHDR", ihdr) || !chunk("pHYs", phys)) {
      return fail(file_->error());
    }
    if (deflateInit2(&z_, settings_.level, Z_DEFLATED, 15, 9, settings_.strategy) != Z_OK) {
      return fail("cannot start the PNG compressor");
    }
    zlibOpen_ = true;
    idat_.resize(kIdatBytes);
    return true;
  }

  bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) override {
    filtered_.resize((rowBytes_ + 1) * count);
    for (std::uint32_t y = 0; y < count; ++y) {
      const std::uint8_t* row = rows.data() + y * rowBytes_;
      std::uint8_t* out = filtered_.data() + y * (rowBytes_ + 1);
      const std::uint8_t* above = y == 0 ? previous_.data() : row - rowBytes_;
      if (filter_ == PngFilter::Adaptive) {
        adaptive(row, above, out);
      } else {
        filterRow(filter_, row, above, rowBytes_, bpp_, out);
      }
    }
    std::memcpy(previous_.data(), rows.data() + (count - 1) * rowBytes_, rowBytes_);
    return compress(filtered_, Z_NO_FLUSH);
  }

  bool endPage(std::uint32_t rows) override {
    if (!compress({}, Z_FINISH) || !chunk("IEND", {})) return false;
    std::array<std::uint8_t, 4 + kIhdrData> ihdr{'I', 'H', 'D', 'R'};
    putBe32(&ihdr[4], layout_.width);
    putBe32(&ihdr[8], rows);
    ihdr[12] = layout_.type == PixelType::BlackWhite1 ? 1 : 8;
    ihdr[13] = layout_.type == PixelType::Rgb24 ? kColourRgb : kColourGrey;
    std::array<std::uint8_t, 4> height{}, crc{};
    putBe32(height.data(), rows);
    putBe32(crc.data(), static_cast<std::uint32_t>(crc32(0, ihdr.data(), ihdr.size())));
    return (file_->patch(kHeightAt, height) && file_->patch(kHeightAt + kIhdrData - 4, crc)) ||
           fail(file_->error());
  }

  bool dropPage() override { return fail("a PNG file holds one page"); }
  bool endFile() override { return !file_->failed() || fail(file_->error()); }

 private:
  bool chunk(const char* type, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 8> head{};
    putBe32(&head[0], static_cast<std::uint32_t>(data.size()));
    std::memcpy(&head[4], type, 4);
    uLong crc = crc32(0, &head[4], 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    std::array<std::uint8_t, 4> tail{};
    putBe32(tail.data(), static_cast<std::uint32_t>(crc));
    return (file_->write(head) && file_->write(data) && file_->write(tail)) || fail(file_->error());
  }

  bool compress(std::span<const std::uint8_t> input, int flush) {
    z_.next_in = const_cast<Bytef*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      z_.next_out = idat_.data() + idatUsed_;
      z_.avail_out = static_cast<uInt>(idat_.size() - idatUsed_);
      const int status = deflate(&z_, flush);
      if (status == Z_STREAM_ERROR) return fail("the PNG compressor failed");
      idatUsed_ = idat_.size() - z_.avail_out;
      const bool done =
          flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0;
      if (idatUsed_ == idat_.size() || (done && flush == Z_FINISH && idatUsed_ > 0)) {
        if (!chunk("IDAT", std::span(idat_).first(idatUsed_))) return false;
        idatUsed_ = 0;
      }
      if (done) return true;
    }
  }

  void adaptive(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out) {
    trial_.resize(rowBytes_ + 1);
    std::size_t best = SIZE_MAX;
    for (PngFilter f :
         {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Average, PngFilter::Paeth}) {
      filterRow(f, row, above, rowBytes_, bpp_, trial_.data());
      const std::size_t sum = signedSum(trial_.data() + 1, rowBytes_);
      if (sum < best) {
        best = sum;
        std::memcpy(out, trial_.data(), rowBytes_ + 1);
      }
    }
  }

  PngSettings settings_;
  OutputFile* file_ = nullptr;
  PageLayout layout_;
  std::size_t rowBytes_ = 0;
  std::size_t bpp_ = 1;
  PngFilter filter_ = PngFilter::None;
  std::vector<std::uint8_t> previous_, filtered_, trial_, idat_;
  std::size_t idatUsed_ = 0;
  z_stream z_{};
  bool zlibOpen_ = false;
};

}  // namespace

// Measured on a scanned 600-dpi colour photo (bench/pelliton): run-length matching on Up-filtered
// rows comes within 6 % of libpng's default size (level 6, adaptive filters) at about 11 times
// its speed. Scanned rows are noisy, so long matches are rare and deeper searches buy little;
// Paeth is 1 % smaller still but a third slower.
PngSettings defaultPngSettings() { return {1, Z_RLE, PngFilter::Up}; }

std::unique_ptr<FormatEncoder> makePngEncoder(PngSettings settings) {
  return std::make_unique<PngEncoder>(settings);
}

}  // namespace orvel::pelliton
