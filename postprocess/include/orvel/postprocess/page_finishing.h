// Post-processing of scanned pages, shared by every front end (the TWAIN data source, the
// `pelliton` tool and the SANE backend), so one card with the same settings gives the same
// pixels through each of them.
//
// The steps work on BMP work files of the data-source flavour (imaging::BmpFile): a page is
// scanned into a file whose rows beyond the card's end keep their initial content (black when
// the page is to be cropped, so the margin finder sees the paper path; white otherwise), then
// finished in place with a second work file, then merged with other sides and cards. No step
// touches the device: front ends hand over files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvel/imaging/bmp_file.h"

namespace orvel::postprocess {

// Which steps a page goes through, in this order: straightening (the card's angle found and
// turned back by the outside library libalignit.so), cropping to the card, conversion of an
// 8-bit grey page to one bit per pixel at level 128.
struct PageSteps {
  bool straighten = true;
  bool crop = true;
  bool blackAndWhite = false;
};

enum class FinishResult : std::uint8_t {
  Done,
  StraightenFailed,
  MarginFailed,
  CropFailed,
  LineartFailed
};

// Finishes `page` in place, using `work` for each step's output (it is replaced and renamed over
// `page` after each step). On failure `page` and `work` may hold anything and the caller
// discards them.
FinishResult finishPage(const std::string& page, const std::string& work, const PageSteps& steps);

// `from` takes the place of `to`: `to` is deleted, then `from` renamed to it, each retried every
// 100 ms while it fails (another program may hold the file for a moment), for at most 5 s.
bool replaceFile(const std::string& from, const std::string& to);
// Deletes a file, retrying like replaceFile; true when it is gone (or was never there).
bool deleteFile(const std::string& path);

// Creates (replaces) a page file of the given depth (1, 4, 8 or 24), resolution and size:
// white pixels with `fill`, else a file only extended to its size, whose zero bytes read black.
bool createPageFile(const std::string& path, std::int32_t bitsPerPixel, std::int32_t dpi,
                    std::int32_t width, std::int32_t height, bool fill);

// A page being scanned into its work file: device lines go to their final rows as they arrive,
// so the file is a complete image at every moment.
class PageFile {
 public:
  // createPageFile, then the file is kept open for the lines.
  bool create(const std::string& path, std::int32_t bitsPerPixel, std::int32_t dpi,
              std::int32_t width, std::int32_t height, bool fill);
  // Stores `lines` (whole device lines, packed, red-green-blue for colour) as the next rows;
  // false when they do not fit the page or cannot be written.
  bool append(std::span<const std::uint8_t> lines);
  std::int32_t rows() const { return rows_; }
  void close() { file_.Close(); }

 private:
  imaging::BmpFile file_{imaging::BmpFlavour::DataSource};
  std::vector<std::uint8_t> scratch_;
  std::int32_t rows_ = 0;
};

// Straightens the image of `source` into `destination` (same size, depth and resolution). The
// whole image is held in memory once.
bool straightenFile(const std::string& source, const std::string& destination);

// How two sides, or two cards, are put together: the data source's DuplexMode values.
enum class Merge : std::int32_t {
  Separate = 0,
  Vertical = 1,             // front above back
  Horizontal = 2,           // front left of back
  BackFirstVertical = 3,    // back above front
  BackFirstHorizontal = 4,  // back left of front
};

// Merges images a and b (arrangement 1: a above b, 2: a left of b, 3: b above a, 4: b left of
// a) into `mergedWork`, which then replaces a. Both must have the same depth. Grey and colour
// outputs start white, one-bit outputs with every bit clear (white under the data source's
// palette); each image keeps its own width and height, the rest stays white.
bool mergeImageFiles(const std::string& a, const std::string& b, Merge arrangement,
                     const std::string& mergedWork);

// The merges due once image `index` of a job (`images[index]`, counted from 0) is finished:
// with two sides and a merge, the card's back into its front (`merge` says how); then the newest
// card below everything before it in images[0] (with two sides only when merged). So a job of
// one side always ends as one image of all cards, as does one of two sides with a merge; two
// sides without one stay separate images. A front end that keeps the cards of a one-sided job
// apart does not call this. Merge failures leave the files as they were.
void mergeAfterImage(std::span<const std::string> images, int index, bool twoSides, Merge merge,
                     const std::string& mergedWork);

// How many finished images the merges of mergeAfterImage leave of `scanned` images.
int imagesAfterMerges(int scanned, bool twoSides, Merge merge);

}  // namespace orvel::postprocess
