// The text a reading leaves for the user: one block per image.
#pragma once

#include <string>
#include <vector>

#include "reader.h"

namespace orvel::barcode {

enum class LicenceMode { Off = 0, Cardholder = 1, Elements = 2 };

// The findings, one entry per code: licence data in the chosen mode, anything else as
// "Symbology: text". Empty when nothing was found. Every line ends with a line feed.
std::string DescribeCodes(const std::vector<FoundCode>& codes, LicenceMode mode);

// The block for the results file: a heading line with the local time, the image's size and
// resolution and the number of codes, then the findings (or a line saying there were none),
// then an empty line.
std::string ImageBlock(const std::string& findings, std::size_t count, int width, int height,
                       int dpi);

// Outside text as it may stand in a UTF-8 report: line breaks ("\r\n", "\r" or "\n") become
// "\n", other control characters U+FFFD; the rest is kept.
std::string CleanText(const std::string& utf8);

}  // namespace orvel::barcode
