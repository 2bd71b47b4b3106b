/*
 * Finishes each scanned page before it reaches the real writer. begin creates a page work file,
 * write appends rows to it, and commit closes it and runs finishPage (straighten, crop, black and
 * white), then moves the result under this side's image name in images_. With separate pages that
 * image is delivered at once; otherwise each side is passed to mergeAfterImage and finish delivers
 * the first image file once the job ends. Delivery reads the BMP back as a PageImage, writes it to
 * `out` and optionally reads its barcodes. Every work file carries the process id and is unlinked
 * by the destructor.
 */
#include "finishing_sink.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/dynamic_library.h"
#include "orvel/postprocess/barcodes.h"

namespace orvel::pelliton {

namespace {

// What `--barcodes` reads: driver-licence data (the holder's main data), 2D and 1D codes, into
// a results file.
constexpr std::int32_t kBarcodeOptions =
    postprocess::kBarcodeLicence | postprocess::kBarcodePrimaryInfo | postprocess::kBarcode2D |
    postprocess::kBarcode1D | postprocess::kBarcodeFile;

// Text for each failing result; MarginFailed and CropFailed share one message. Done yields an
// empty string, but commit only calls this for failures.
std::string finishFailure(postprocess::FinishResult result) {
  switch (result) {
    case postprocess::FinishResult::StraightenFailed:
      return "the image could not be straightened";
    case postprocess::FinishResult::MarginFailed:
    case postprocess::FinishResult::CropFailed:
      return "the image could not be cropped to the card";
    case postprocess::FinishResult::LineartFailed:
      return "the image could not be made black and white";
    case postprocess::FinishResult::Done:
      break;
  }
  return {};
}

}  // namespace

bool loadFinishedImage(const std::string& path, std::int32_t dpi, PageImage& page) {
  imaging::BmpFile file(imaging::BmpFlavour::DataSource);
  if (!file.Open(path)) return false;
  const std::uint32_t bits = file.bitsPerPixel();
  // The type is picked before the depth is checked; an unsupported depth returns false on the next
  // line, before `page` is touched.
  const PixelType type = bits == 24  ? PixelType::Rgb24
                         : bits == 8 ? PixelType::Gray8
                                     : PixelType::BlackWhite1;
  if (bits != 24 && bits != 8 && bits != 1) return false;
  page = makePage(static_cast<std::uint32_t>(file.width()),
                  static_cast<std::uint32_t>(file.height()), type, dpi);
  // A row size that differs from the page's own would put every row after the first at the wrong
  // offset, so the image is refused.
  if (file.pixelRowBytes() != page.rowBytes()) return false;
  if (file.ReadPixelRows(0, file.height(), page.pixels) !=
      static_cast<std::uint32_t>(file.height()))
    return false;
  if (type == PixelType::BlackWhite1) {
    // The work file's palette shows a set bit as black; the page's convention is the opposite.
    const std::size_t rowBytes = page.rowBytes();
    // Inverting also sets the padding bits past the width; the mask clears them again. Width 13:
    // used = 5, mask = 0xFF << 3 = 0xF8, so the last byte keeps five pixels. Width 16: used = 0,
    // and the whole byte is kept.
    const unsigned used = page.width % 8;
    const auto lastMask = static_cast<std::uint8_t>(used == 0 ? 0xFF : 0xFF << (8 - used));
    for (std::uint32_t y = 0; y < page.height; ++y) {
      std::span<std::uint8_t> row = page.row(y);
      for (std::uint8_t& b : row) b = static_cast<std::uint8_t>(~b);
      row[rowBytes - 1] &= lastMask;
    }
  }
  return true;
}

FinishingSink::FinishingSink(const ScanJob& job, std::string workFolder, RowSink& out,
                             Console& console)
    : job_(job), folder_(std::move(workFolder)), out_(out), console_(console) {
  // All names are fixed up front, with one image name per image of the job, so the destructor can
  // remove them all.
  pagePath_ = workFile("page");
  workPath_ = workFile("work");
  mergedPath_ = workFile("merged");
  for (int i = 0; i < job.images(); ++i) images_.push_back(workFile("image" + std::to_string(i)));
}

FinishingSink::~FinishingSink() {
  page_.close();
  // The page file is closed before it is unlinked; every name is unlinked whether or not it was
  // ever created.
  for (const std::string& path : {pagePath_, workPath_, mergedPath_}) ::unlink(path.c_str());
  for (const std::string& path : images_) ::unlink(path.c_str());
}

std::string FinishingSink::workFile(const std::string& name, const char* extension) const {
  // Folder "/tmp", pid 4321, name "image0" gives "/tmp/pelliton-4321-image0.bmp".
  return folder_ + "/pelliton-" + std::to_string(::getpid()) + "-" + name + extension;
}

bool FinishingSink::begin(const PageLayout& layout) {
  layout_ = layout;
  // Rows the card does not reach keep the page file's first content: the dark of the paper
  // path when the page is cropped (the margin finder takes it for background), else white.
  if (!page_.create(pagePath_, static_cast<std::int32_t>(bitsPerPixel(layout.type)), layout.dpi,
                    static_cast<std::int32_t>(layout.width),
                    static_cast<std::int32_t>(layout.mostRows), !job_.crop)) {
    error_ = "cannot create the work file " + pagePath_;
    return false;
  }
  return true;
}

bool FinishingSink::write(std::span<const std::uint8_t> rows) {
  if (page_.append(rows)) return true;
  error_ = "cannot write the work file " + pagePath_;
  return false;
}

bool FinishingSink::commit() {
  // The page file is closed first, so finishPage reads it complete.
  page_.close();
  const bool blackAndWhite = job_.mode == ScanMode::Lineart || job_.mode == ScanMode::Halftone;
  const postprocess::FinishResult result = postprocess::finishPage(
      pagePath_, workPath_,
      {.straighten = job_.straighten, .crop = job_.crop, .blackAndWhite = blackAndWhite});
  if (result != postprocess::FinishResult::Done) {
    error_ = finishFailure(result);
    return false;
  }
  // scanned_ counts committed sides and indexes images_; a side beyond job.images() has no name
  // and fails.
  const int index = scanned_;
  if (index >= static_cast<int>(images_.size()) ||
      !postprocess::replaceFile(pagePath_, images_[static_cast<std::size_t>(index)])) {
    error_ = "cannot keep the finished image";
    return false;
  }
  ++scanned_;
  // Separate pages go out at once; otherwise each side is merged as it comes, and finish hands
  // over the result.
  if (job_.merge == postprocess::Merge::Separate)
    return deliver(images_[static_cast<std::size_t>(index)]);
  postprocess::mergeAfterImage(images_, index, job_.duplex, job_.merge, mergedPath_);
  return true;
}

// The half-written page is removed. scanned_ is unchanged, so the next page reuses the same image
// index.
void FinishingSink::abort() {
  page_.close();
  ::unlink(pagePath_.c_str());
}

bool FinishingSink::finish() {
  // finished_ makes a second call return true without writing again.
  if (finished_ || job_.merge == postprocess::Merge::Separate) return true;
  finished_ = true;
  // Two sides: only whole cards count; the front of a card whose back never came is left out.
  const int complete = job_.duplex ? scanned_ / 2 * 2 : scanned_;
  if (complete == 0) return true;
  return deliver(images_[0]);
}

bool FinishingSink::deliver(const std::string& image) {
  PageImage page;
  // The image is read back at the dpi of the last begin.
  if (!loadFinishedImage(image, layout_.dpi, page)) {
    error_ = "cannot read the finished image " + image;
    return false;
  }
  if (!writePage(out_, page)) {
    error_ = out_.error();
    return false;
  }
  // Barcodes are read only after a successful write, and a barcode failure does not fail delivery.
  if (!job_.barcodes.empty()) readBarcodes(image);
  return true;
}

void FinishingSink::readBarcodes(const std::string& image) {
  std::string library;
  // The library comes from barcodeFolder when it gives one, otherwise by bare file name.
  if (auto folder = postprocess::barcodeFolder())
    library = *folder + "/" + platform::libraryFileName("Barcode.dll");
  else
    library = platform::libraryFileName("Barcode.dll");  // beside the tool
  // "-" sends the results to the console through a temporary work file that is echoed line by line
  // and then removed; any other value is the results file's path.
  const bool toOutput = job_.barcodes == "-";
  const std::string results = toOutput ? workFile("barcodes", ".txt") : job_.barcodes;
  if (!postprocess::readImageFileBarcodes(image, library, kBarcodeOptions, results)) {
    console_.say("pelliton: barcodes are not read: the barcode library " + library +
                 " cannot be loaded");
    return;
  }
  if (!toOutput) return;
  std::ifstream in(results);
  for (std::string line; std::getline(in, line);) console_.result(line);
  in.close();
  ::unlink(results.c_str());
}

}  // namespace orvel::pelliton
