/*
 * Puts two BMP work files of equal depth side by side or one above the other, and decides after
 * each scanned image which such merges a job needs. mergeImageFiles writes into a separate work
 * file and only at the end renames it over the first input, so a merge that fails before that
 * leaves both inputs as they were. mergeAfterImage chains it so that a card's back goes into its
 * front before that front goes below the earlier cards in images[0].
 */
#include <algorithm>
#include <vector>

#include "orvel/imaging/bmp_file.h"
#include "orvel/postprocess/page_finishing.h"

namespace orvel::postprocess {

using imaging::BmpFile;
using imaging::BmpFlavour;

bool mergeImageFiles(const std::string& a, const std::string& b, Merge arrangement,
                     const std::string& mergedWork) {
  const bool vertical = arrangement == Merge::Vertical || arrangement == Merge::BackFirstVertical;
  const bool aFirst = arrangement == Merge::Vertical || arrangement == Merge::Horizontal;
  if (arrangement == Merge::Separate) return false;
  BmpFile first(BmpFlavour::DataSource);
  BmpFile second(BmpFlavour::DataSource);
  if (!first.Open(aFirst ? a : b) || !second.Open(aFirst ? b : a)) return false;
  const std::uint32_t bits = first.bitsPerPixel();
  if (second.bitsPerPixel() != bits) return false;
  const std::int32_t w1 = first.width(), h1 = first.height();
  const std::int32_t w2 = second.width(), h2 = second.height();
  // Example: 100×60 above 80×50 gives 100×110; side by side it gives 180×60.
  std::int32_t width = vertical ? std::max(w1, w2) : w1 + w2;
  const std::int32_t height = vertical ? h1 + h2 : std::max(h1, h2);
  // One-bit rows side by side are rounded up to whole bytes: widths 13 and 10 give 24.
  if (bits == 1 && !vertical) width = ((w1 + w2 + 7) / 8) * 8;

  // The work file is removed first so Create starts from nothing; if it cannot be removed the
  // merge is given up.
  if (!deleteFile(mergedWork)) return false;
  BmpFile out(BmpFlavour::DataSource);
  // Grey and colour start white; one-bit images start with every bit clear, white too.
  if (!out.Create(mergedWork, bits, imaging::PixelsPerMetreToDpi(first.xPixelsPerMetre()), width,
                  height, bits != 1))
    return false;

  bool ok = true;
  // The second image starts at bit w1, which need not fall on a byte boundary, so one-bit pixels
  // are copied bit by bit: with w1 = 13 its first pixel lands in byte 1 under mask 0x04.
  if (bits == 1 && !vertical) {
    std::vector<std::uint8_t> img1(static_cast<std::size_t>(first.GetStride()) * h1);
    std::vector<std::uint8_t> img2(static_cast<std::size_t>(second.GetStride()) * h2);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(out.GetStride()) * height, 0);
    first.ReadRows(0, h1, img1);
    second.ReadRows(0, h2, img2);
    auto bit = [](const std::uint8_t* row, std::int32_t x) {
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    };
    for (std::int32_t y = 0; y < height; ++y) {
      std::uint8_t* dst = rows.data() + static_cast<std::size_t>(y) * out.GetStride();
      auto place = [&](const std::vector<std::uint8_t>& img, std::uint16_t stride, std::int32_t w,
                       std::int32_t h, std::int32_t at) {
        // Rows below a shorter image stay clear, which is white.
        if (y >= h) return;
        const std::uint8_t* src = img.data() + static_cast<std::size_t>(y) * stride;
        for (std::int32_t x = 0; x < w; ++x)
          if (bit(src, x)) dst[(at + x) >> 3] |= static_cast<std::uint8_t>(0x80 >> ((at + x) & 7));
      };
      place(img1, first.GetStride(), w1, h1, 0);
      place(img2, second.GetStride(), w2, h2, w1);
    }
    ok = out.WriteRows(0, height, rows) == static_cast<std::uint32_t>(height);
  } else {
    // One row at a time, each with its own image's width; the rest stays white.
    std::vector<std::uint8_t> row(std::max(first.pixelRowBytes(), second.pixelRowBytes()));
    auto copy = [&](BmpFile& src, std::int32_t h, std::int32_t w, std::int32_t rowAt,
                    std::int32_t columnAt) {
      for (std::int32_t y = 0; y < h && ok; ++y) {
        if (src.ReadPixelRows(y, 1, row) != 1 ||
            out.WritePixelRows(rowAt + y, columnAt, 1, w, row) != 1)
          ok = false;
      }
    };
    copy(first, h1, w1, 0, 0);
    copy(second, h2, w2, vertical ? h1 : 0, vertical ? 0 : w1);
  }
  // All three files are closed before the work file is deleted or renamed over a.
  first.Close();
  second.Close();
  out.Close();
  if (!ok) {
    deleteFile(mergedWork);
    return false;
  }
  return replaceFile(mergedWork, a);
}

void mergeAfterImage(std::span<const std::string> images, int index, bool twoSides, Merge merge,
                     const std::string& mergedWork) {
  const int finished = index + 1;
  const bool merging = merge != Merge::Separate;
  if (merging && twoSides && finished % 2 == 0)
    mergeImageFiles(images[index - 1], images[index], merge, mergedWork);
  // The front's file now holds the card; it goes below the cards before it.
  int card = -1;
  // Example with two merged sides: after image 3 (finished 4), card 2, just merged from images 2
  // and 3, goes below images[0]. The one-sided rule below comes second and overrides this one for
  // one-sided jobs.
  if (finished > 3 && finished % 2 == 0 && merging) card = index - 1;
  if (finished > 1 && !twoSides) card = index;
  if (card >= 0) mergeImageFiles(images[0], images[card], Merge::Vertical, mergedWork);
}

int imagesAfterMerges(int scanned, bool twoSides, Merge merge) {
  if (scanned <= 0) return 0;
  return (twoSides && merge == Merge::Separate) ? scanned : 1;
}

}  // namespace orvel::postprocess
