/*
 * Adapts TiffStream to the FormatEncoder interface. Each call forwards to the stream, and a stream
 * failure is reported through fail with the stream's error text.
 */
#include "image_formats.h"
#include "tiff_stream.h"

namespace orvel::pelliton {

namespace {

class TiffEncoder final : public FormatEncoder {
 public:
  bool beginFile(OutputFile& file) override {
    file_ = &file;
    return tiff_.open(file.descriptor(), file.finalPath()) || fail(tiff_.error());
  }
  bool beginPage(const PageLayout& layout) override {
    return tiff_.beginPage(layout) || fail(tiff_.error());
  }
  bool writeRows(std::span<const std::uint8_t> rows, std::uint32_t count) override {
    return tiff_.writeRows(rows, count) || fail(tiff_.error());
  }
  // The row count is ignored: the stream counts rows itself.
  bool endPage(std::uint32_t) override { return tiff_.endPage() || fail(tiff_.error()); }
  bool dropPage() override { return tiff_.dropPage() || fail(tiff_.error()); }
  // Needs beginFile first, which sets file_. The size close reports is handed to the output file
  // through adopt.
  bool endFile() override {
    std::uint64_t size = 0;
    if (!tiff_.close(&size)) return fail(tiff_.error());
    file_->adopt(size);
    return true;
  }

 private:
  OutputFile* file_ = nullptr;
  TiffStream tiff_;
};

}  // namespace

std::unique_ptr<FormatEncoder> makeTiffEncoder() { return std::make_unique<TiffEncoder>(); }

}  // namespace orvel::pelliton
