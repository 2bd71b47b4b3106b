// Page operations of the data source's scan-to-file flow: finding the card on the scanner's
// dark background, cropping it out, and converting a grey page to black and white.
//
// All work file to file through BmpFile (data-source flavour) and hold only a bounded block of
// the image in memory. None edits its source: the destination is a second file, created or
// replaced; on failure it may remain incomplete and the caller discards it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvel::imaging {

// Card rectangle in pixels, rows top-down from 0: `left` and `top` are the first column and row
// kept, `right` and `bottom` the column and row after the last ones kept.
struct MarginRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const MarginRect&) const = default;
};

// Finds the card in a scanned 8- or 24-bit page. Rows (and, for colour, columns) are compared
// by their mean levels per channel; from each border inward, the scan follows gradual shading of
// the background and stops at a line that is bright (a mean above 128), colourful (channel
// means more than 30 apart), steps by more than 30 (10 for grey) from the line before, or, for
// grey rows, has its most frequent level (from the mean up) more than 10 above the mean. Up to
// 10 such stops are stepped over per edge. The row or column where the bottom or right search
// stops is the first one cut away. Grey pages are cropped only at the top and bottom; pages of
// fewer than 8 bits, or when memory runs out, give the whole image. False only when the file
// cannot be opened as an image.
bool FindBMPMargin(const std::string& fileName, MarginRect& margin);

// Copies the rectangle of an 8- or 24-bit page into a new file of the same depth and
// resolution. Each destination row takes its full stride from the source row (so its padding
// may carry source pixels right of the rectangle, and zeros past the source row's end). False
// when the source cannot be opened, has another depth, the rectangle is empty or not inside the
// page, or the destination cannot be created.
bool CropImageFile(const std::string& sourceName, const std::string& destinationName,
                   std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

// Converts an 8-bit grey page into a one-bit page of the same size and resolution at level 128:
// levels 0..127 become set bits (black under the data source's palette), 128..255 white. Moves
// the page in blocks of at most 2 MiB. False when the source cannot be opened or is not 8-bit,
// or when the destination cannot be created.
bool Gray2LineartFile(const std::string& sourceName, const std::string& destinationName);

// Packs `rowCount` stored grey rows (RowBytes(8, width) bytes each) into one-bit rows
// (RowBytes(1, width) bytes each): a bit is set when the grey level is below `threshold`;
// padding bits and bytes are 0. Rows that do not fit whole in either span are left out.
void PackLineartRows(std::span<const std::uint8_t> grey, std::span<std::uint8_t> packed,
                     std::uint32_t width, std::uint32_t rowCount, std::uint8_t threshold);

}  // namespace orvel::imaging
