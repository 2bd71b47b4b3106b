// Writing scanned pages to image files as their rows arrive: BMP, PNG and JPEG hold one image
// per file, TIFF and PDF every page of a job in one file. Every file is written under a
// temporary name beside its own and renamed when complete, so a stopped scan leaves no
// half-written file under the name asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "row_sink.h"

namespace orvel::pelliton {

enum class ImageFormat : std::uint8_t { Bmp, Png, Tiff, Pdf, Jpeg };

inline constexpr int kDefaultJpegQuality = 90;

struct WriterOptions {
  int jpegQuality = kDefaultJpegQuality;  // JPEG files and JPEG images in PDF, 1..100
  // PDF document information: the title (default: the file's name without its extension) and
  // the creation time (seconds since 1970; default: now).
  std::string title;
  std::optional<std::int64_t> creationTime;
};

std::string_view formatExtension(ImageFormat format);  // "bmp", "png", "tiff", "pdf", "jpg"
// "bmp", "png", "tiff" or "tif", "pdf", "jpeg" or "jpg", any case.
std::optional<ImageFormat> formatFromName(std::string_view name);
// The format named by the extension of the file name in `path`, if any.
std::optional<ImageFormat> formatFromPath(std::string_view path);
bool holdsSeveralPages(ImageFormat format);

// "dir/card.png", 2 -> "dir/card-2.png"; a name without an extension gets "-2" at its end.
std::string numberedPath(std::string_view path, int number);

class ImageWriter : public RowSink {
 public:
  // `expectedPages` decides the file names of one-image formats: `path` itself for a single
  // page, numbered names (path-1, path-2, ...) when a job has several.
  static std::unique_ptr<ImageWriter> create(ImageFormat format, std::string path,
                                             int expectedPages, const WriterOptions& options = {});
  ~ImageWriter() override = default;

  // Completes a multi-page file with the pages committed so far and gives it its name; nothing
  // is left on disk when no page was committed. One-image files are complete at each commit.
  // Idempotent. Pages not committed by then are dropped.
  virtual bool finish() = 0;
  // Files in place so far, in order.
  const std::vector<std::string>& files() const { return files_; }
  const std::string& error() const override { return error_; }

 protected:
  std::vector<std::string> files_;
  std::string error_;
};

}  // namespace orvel::pelliton
