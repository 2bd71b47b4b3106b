/*
 * Maps format names and file extensions to ImageFormat and builds StreamingWriter, the one
 * ImageWriter, which drives a FormatEncoder over an OutputFile. begin opens a file lazily at a
 * file's first page and starts the page, write checks that the rows fit and forwards them, and
 * commit ends the page; for one-image formats commit also closes the file. finish closes a
 * multi-page file. Any failure is sticky: it drops the open file and keeps the first error, so
 * every later call fails. The final path of each closed file is collected in files_.
 */
#include "image_writer.h"

#include <cctype>
#include <filesystem>

#include "image_formats.h"

namespace orvel::pelliton {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Characters go through unsigned char, because a negative char is undefined for std::tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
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

std::unique_ptr<FormatEncoder> makeEncoder(ImageFormat format, const WriterOptions& options) {
  switch (format) {
    case ImageFormat::Bmp:
      return makeBmpEncoder();
    case ImageFormat::Png:
      // PNG always uses its default settings; the options reach only JPEG quality and PDF.
      return makePngEncoder();
    case ImageFormat::Jpeg:
      return makeJpegEncoder(options.jpegQuality);
    case ImageFormat::Tiff:
      return makeTiffEncoder();
    case ImageFormat::Pdf:
      return makePdfEncoder(options);
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

// One writer for every format: a file is opened with its first page; one-image formats complete
// and name their file at each page's commit, multi-page formats at finish().
class StreamingWriter final : public ImageWriter {
 public:
  StreamingWriter(ImageFormat format, std::string path, int expectedPages, WriterOptions options)
      : format_(format),
        path_(std::move(path)),
        numbered_(!holdsSeveralPages(format) && expectedPages > 1),
        options_(std::move(options)) {
    // "dir/card.pdf" gets the title "card".
    if (options_.title.empty()) options_.title = std::filesystem::path(path_).stem().string();
  }
  // Destruction completes a multi-page file that holds committed pages and drops any page still
  // open.
  ~StreamingWriter() override { finish(); }

  bool begin(const PageLayout& layout) override {
    // Once failed, fail keeps the earlier error. A second begin while a page is open also fails
    // and drops the file.
    if (failed_ || pageOpen_) return fail(pageOpen_ ? "a page is already open" : error_);
    if (layout.width == 0 || layout.mostRows == 0) return fail("empty page layout");
    // A new file is opened for each page of a one-image format, and for the first page of a
    // multi-page one. After two files exist, a numbered third page goes to "card-3.png".
    if (!file_) {
      const std::string target =
          numbered_ ? numberedPath(path_, static_cast<int>(files_.size()) + 1) : path_;
      file_ = OutputFile::create(target, &error_);
      if (!file_) return fail(error_);
      encoder_ = makeEncoder(format_, options_);
      if (!encoder_->beginFile(*file_)) return fail(encoder_->error());
    }
    if (!encoder_->beginPage(layout)) return fail(encoder_->error());
    layout_ = layout;
    rows_ = 0;
    pageOpen_ = true;
    return true;
  }

  bool write(std::span<const std::uint8_t> rows) override {
    if (failed_ || !pageOpen_) return fail(error_.empty() ? "no page is open" : error_);
    const std::size_t rowBytes = layout_.rowBytes();
    const std::size_t count = rows.size() / rowBytes;
    // With rowBytes 100, a 250-byte span is not whole rows and fails, as do rows beyond mostRows.
    if (rows.size() % rowBytes != 0 || rows_ + count > layout_.mostRows) {
      return fail("rows do not fit the page");
    }
    if (count == 0) return true;
    if (!encoder_->writeRows(rows, static_cast<std::uint32_t>(count)))
      return fail(encoder_->error());
    rows_ += static_cast<std::uint32_t>(count);
    return true;
  }

  bool commit() override {
    if (failed_ || !pageOpen_) return fail(error_.empty() ? "no page is open" : error_);
    // Encoders require 1 to mostRows rows in endPage, so an empty page fails here.
    if (rows_ == 0) return fail("a page without rows");
    // Cleared before endPage, so a failure there leaves no open page for abort or finish to drop
    // again.
    pageOpen_ = false;
    if (!encoder_->endPage(rows_)) return fail(encoder_->error());
    if (holdsSeveralPages(format_)) {
      // pagesInFile_ tells abort whether earlier pages must be kept and tells finish whether the
      // file has any content.
      ++pagesInFile_;
      return true;
    }
    return closeFile();
  }

  void abort() override {
    if (!pageOpen_) return;
    pageOpen_ = false;
    if (failed_) return;
    // Only a multi-page file with committed pages drops just this page. A one-image file, or the
    // first page of a multi-page file, is removed entirely.
    if (holdsSeveralPages(format_) && pagesInFile_ > 0) {
      if (!encoder_->dropPage()) fail(encoder_->error());
      return;
    }
    dropFile();
  }

  bool finish() override {
    if (pageOpen_) abort();
    if (failed_) return false;
    if (!file_) return true;
    // A file with no committed page is removed rather than completed. finish is idempotent because
    // closeFile and dropFile both reset file_.
    if (pagesInFile_ == 0) {
      dropFile();
      return true;
    }
    return closeFile();
  }

 private:
  bool closeFile() {
    if (!encoder_->endFile()) return fail(encoder_->error());
    // The OutputFile's commit puts the file under its final name, which is recorded next.
    if (!file_->commit()) return fail(file_->error());
    files_.push_back(file_->finalPath());
    file_.reset();
    encoder_.reset();
    pagesInFile_ = 0;
    return true;
  }

  void dropFile() {
    // The encoder is released before the file it writes into.
    encoder_.reset();
    file_.reset();  // removes the temporary file
    pagesInFile_ = 0;
  }

  // A failure gives up the file being written; files already in place stay.
  bool fail(const std::string& why) {
    // A failure with an empty reason gets the message "cannot write <path>".
    if (!failed_) error_ = why.empty() ? "cannot write " + path_ : why;
    failed_ = true;
    dropFile();
    return false;
  }

  ImageFormat format_;
  std::string path_;
  bool numbered_;
  WriterOptions options_;
  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<FormatEncoder> encoder_;
  PageLayout layout_;
  std::uint32_t rows_ = 0;
  int pagesInFile_ = 0;
  bool pageOpen_ = false;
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
    case ImageFormat::Jpeg:
      return "jpg";
  }
  return "";
}

std::optional<ImageFormat> formatFromName(std::string_view name) {
  for (ImageFormat format : {ImageFormat::Bmp, ImageFormat::Png, ImageFormat::Tiff,
                             ImageFormat::Pdf, ImageFormat::Jpeg}) {
    if (equalsIgnoringCase(name, formatExtension(format))) return format;
  }
  // Aliases besides the canonical extensions: "scan.TIF" gives Tiff.
  if (equalsIgnoringCase(name, "tif")) return ImageFormat::Tiff;
  if (equalsIgnoringCase(name, "jpeg")) return ImageFormat::Jpeg;
  return std::nullopt;
}

std::optional<ImageFormat> formatFromPath(std::string_view path) {
  const std::size_t dot = extensionDot(path);
  // "scan" has no extension. "scan." yields an empty name that matches nothing, so it also gives
  // nullopt.
  if (dot == std::string_view::npos) return std::nullopt;
  return formatFromName(path.substr(dot + 1));
}

bool holdsSeveralPages(ImageFormat format) {
  return format == ImageFormat::Tiff || format == ImageFormat::Pdf;
}

std::string numberedPath(std::string_view path, int number) {
  const std::size_t dot = extensionDot(path);
  const std::string suffix = "-" + std::to_string(number);
  // "a.b/scan", 3 gives "a.b/scan-3".
  if (dot == std::string_view::npos) return std::string(path) + suffix;
  return std::string(path.substr(0, dot)) + suffix + std::string(path.substr(dot));
}

std::unique_ptr<ImageWriter> ImageWriter::create(ImageFormat format, std::string path,
                                                 int expectedPages, const WriterOptions& options) {
  return std::make_unique<StreamingWriter>(format, std::move(path), expectedPages, options);
}

bool writePage(RowSink& sink, const PageImage& page) {
  // mostRows is the page's height, so the single write fills the page exactly.
  const PageLayout layout{page.width, page.type, page.dpi, page.height};
  if (!sink.begin(layout)) return false;
  if (!sink.write(page.pixels) || !sink.commit()) {
    // Only a failed write or commit is aborted; a failed begin leaves nothing open.
    sink.abort();
    return false;
  }
  return true;
}

}  // namespace orvel::pelliton
