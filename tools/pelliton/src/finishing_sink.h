// Pages finished before they are written: each page is scanned into a work file, straightened,
// cropped to its card and made black and white by the shared post-processing library (the TWAIN
// source's own steps), merged with the other sides and cards when asked, its barcodes read, and
// only then handed to the image writer. The writer sees whole finished images, so its files
// are still complete or absent, never half-written.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "image_writer.h"
#include "orvel/postprocess/page_finishing.h"
#include "row_sink.h"
#include "scan_job.h"

namespace orvel::pelliton {

class FinishingSink : public RowSink {
 public:
  // `workFolder` holds the work files (named after this process, removed again); `out` receives
  // the finished images.
  FinishingSink(const ScanJob& job, std::string workFolder, RowSink& out, Console& console);
  ~FinishingSink() override;
  FinishingSink(const FinishingSink&) = delete;
  FinishingSink& operator=(const FinishingSink&) = delete;

  bool begin(const PageLayout& layout) override;
  bool write(std::span<const std::uint8_t> rows) override;
  bool commit() override;
  void abort() override;
  const std::string& error() const override { return error_; }

  // Hands a merged image over once the job has ended (with all its cards, or with the complete
  // cards before a stop); false with error() when it cannot be written.
  bool finish();

 private:
  std::string workFile(const std::string& name, const char* extension = ".bmp") const;
  bool deliver(const std::string& image);
  void readBarcodes(const std::string& image);

  const ScanJob& job_;
  std::string folder_;
  RowSink& out_;
  Console& console_;
  PageLayout layout_;
  postprocess::PageFile page_;
  std::string pagePath_, workPath_, mergedPath_;
  std::vector<std::string> images_;  // one per side scanned, by job order
  int scanned_ = 0;
  bool finished_ = false;
  std::string error_;
};

// The finished image in a BMP work file (data-source flavour) as a page in pelliton's
// convention (one-bit rows: a set bit is white); false when it cannot be read.
bool loadFinishedImage(const std::string& path, std::int32_t dpi, PageImage& page);

}  // namespace orvel::pelliton
