// Writing scanned pages to image files: BMP and PNG hold one image per file, TIFF and PDF hold
// every page of a job in one file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_image.h"

namespace orvel::pelliton {

enum class ImageFormat : std::uint8_t { Bmp, Png, Tiff, Pdf };

std::string_view formatExtension(ImageFormat format);  // "bmp", "png", "tiff", "pdf"
// "bmp", "png", "tiff" or "tif", "pdf", any case.
std::optional<ImageFormat> formatFromName(std::string_view name);
// The format named by the extension of the file name in `path`, if any.
std::optional<ImageFormat> formatFromPath(std::string_view path);
bool holdsSeveralPages(ImageFormat format);

// "dir/card.png", 2 -> "dir/card-2.png"; a name without an extension gets "-2" at its end.
std::string numberedPath(std::string_view path, int number);

// Where finished pages go, one at a time, in scan order.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // False when the page could not be kept; the sink's error() says why.
  virtual bool add(const PageImage& page) = 0;
  virtual const std::string& error() const = 0;
};

class ImageWriter : public PageSink {
 public:
  // `expectedPages` decides the file names of one-image formats: `path` itself for a single
  // page, numbered names (path-1, path-2, ...) when a job has several.
  static std::unique_ptr<ImageWriter> create(ImageFormat format, std::string path,
                                             int expectedPages);
  ~ImageWriter() override = default;

  // Completes a multi-page file; nothing is left on disk when no page came. Idempotent.
  virtual bool finish() = 0;
  // Files written so far, in order.
  const std::vector<std::string>& files() const { return files_; }
  const std::string& error() const override { return error_; }

 protected:
  std::vector<std::string> files_;
  std::string error_;
};

}  // namespace orvel::pelliton
