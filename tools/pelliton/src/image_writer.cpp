#include "image_writer.h"

#include <cctype>
#include <filesystem>

#include "bmp_writer.h"
#include "image_formats.h"

namespace orvel::pelliton {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Position of the extension's dot in the last component of `path`, or npos.
std::size_t extensionDot(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot <= nameStart) return std::string_view::npos;
  return dot;
}

// BMP and PNG: every page its own file.
class OneImagePerFile final : public ImageWriter {
 public:
  OneImagePerFile(ImageFormat format, std::string path, int expectedPages)
      : format_(format), path_(std::move(path)), numbered_(expectedPages > 1) {}

  bool add(const PageImage& page) override {
    const std::string file =
        numbered_ ? numberedPath(path_, static_cast<int>(files_.size()) + 1) : path_;
    const bool ok = format_ == ImageFormat::Bmp ? writeBmp(file, page, &error_)
                                                : writePng(file, page, &error_);
    if (!ok) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      return false;
    }
    files_.push_back(file);
    return true;
  }

  bool finish() override { return true; }

 private:
  ImageFormat format_;
  std::string path_;
  bool numbered_;
};

// TIFF and PDF: one file, opened when the first page arrives so that a job without a page
// leaves nothing behind.
class PagesInOneFile final : public ImageWriter {
 public:
  PagesInOneFile(std::unique_ptr<MultiPageFile> format, std::string path)
      : path_(std::move(path)), format_(std::move(format)) {}
  ~PagesInOneFile() override { finish(); }

  bool add(const PageImage& page) override {
    if (failed_) return false;
    if (!opened_) {
      if (!format_->open(path_, &error_)) return fail();
      opened_ = true;
      files_.push_back(path_);
    }
    return format_->addPage(page, &error_) || fail();
  }

  bool finish() override {
    if (!opened_ || failed_) return !failed_;
    opened_ = false;
    return format_->close(&error_) || fail();
  }

 private:
  bool fail() {
    failed_ = true;
    std::string ignoredError;
    if (opened_) format_->close(&ignoredError);
    opened_ = false;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    files_.clear();
    return false;
  }

  std::string path_;
  std::unique_ptr<MultiPageFile> format_;
  bool opened_ = false;
  bool failed_ = false;
};

}  // namespace

std::string_view formatExtension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Bmp:
      return "bmp";
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Tiff:
      return "tiff";
    case ImageFormat::Pdf:
      return "pdf";
  }
  return "";
}

std::optional<ImageFormat> formatFromName(std::string_view name) {
  for (ImageFormat format :
       {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Pdf}) {
    if (equalsIgnoringCase(name, formatExtension(format))) return format;
  }
  if (equalsIgnoringCase(name, "tif")) return ImageFormat::Tiff;
  return std::nullopt;
}

std::optional<ImageFormat> formatFromPath(std::string_view path) {
  const std::size_t dot = extensionDot(path);
  if (dot == std::string_view::npos) return std::nullopt;
  return formatFromName(path.substr(dot + 1));
}

bool holdsSeveralPages(ImageFormat format) {
  return format == ImageFormat::Tiff || format == ImageFormat::Pdf;
}

std::string numberedPath(std::string_view path, int number) {
  const std::size_t dot = extensionDot(path);
  const std::string suffix = "-" + std::to_string(number);
  if (dot == std::string_view::npos) return std::string(path) + suffix;
  return std::string(path.substr(0, dot)) + suffix + std::string(path.substr(dot));
}

std::unique_ptr<ImageWriter> ImageWriter::create(ImageFormat format, std::string path,
                                                 int expectedPages) {
  switch (format) {
    case ImageFormat::Bmp:
    case ImageFormat::Png:
      return std::make_unique<OneImagePerFile>(format, std::move(path), expectedPages);
    case ImageFormat::Tiff:
      return std::make_unique<PagesInOneFile>(makeTiffFile(), std::move(path));
    case ImageFormat::Pdf:
      return std::make_unique<PagesInOneFile>(makePdfFile(), std::move(path));
  }
  return nullptr;
}

}  // namespace orvel::pelliton
