/*
 * Encodes text as a Code 128 code set B symbol, given as a sequence of bar and space widths. Each
 * symbol value indexes a table of width-digit strings. The start value comes first, then one value
 * per character, then a check value, then the stop pattern. The check value is a position-weighted
 * sum modulo 103. code128Pattern exposes one table entry with a bounds check, and code128Widths
 * validates the text before encoding any of it.
 */
#include "code128.h"

#include <array>

namespace orvel::pelliton {

namespace {

// Symbol value -> bar/space widths. Values 0..94 are the characters space..'~' in code set B.
constexpr std::array<std::string_view, 107> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312",  //   0
    "132212", "221213", "221312", "231212", "112232", "122132", "122231", "113222",  //   8
    "123122", "123221", "223211", "221132", "221231", "213212", "223112", "312131",  //  16
    "311222", "321122", "321221", "312212", "322112", "322211", "212123", "212321",  //  24
    "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",  //  32
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121",  //  40
    "313121", "211331", "231131", "213113", "213311", "213131", "311123", "311321",  //  48
    "331121", "312113", "312311", "332111", "314111", "221411", "431111", "111224",  //  56
    "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",  //  64
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",  //  72
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112",  //  80
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113",  //  88
    "114311", "411113", "411311", "113141", "114131", "311141", "411131", "211412",  //  96
    "211214", "211232", "2331112",                                                   // 104
};

// A set B character's value is its distance from the space: 'A' is 33.
constexpr char kFirstCharB = ' ';
constexpr char kLastCharB = '~';

// Each digit character becomes the numeric width of one bar or space.
void appendPattern(std::vector<std::uint8_t>& widths, int value) {
  for (char digit : kPatterns[static_cast<std::size_t>(value)]) {
    widths.push_back(static_cast<std::uint8_t>(digit - '0'));
  }
}

}  // namespace

std::string_view code128Pattern(int value) {
  // Out-of-range values give an empty view rather than indexing past the table.
  if (value < 0 || value >= static_cast<int>(kPatterns.size())) return {};
  return kPatterns[static_cast<std::size_t>(value)];
}

int code128CheckValue(std::string_view text) {
  int sum = kCode128StartB;
  int position = 1;
  // Weights start at 1 for the first character. "AB" adds 33 × 1 + 34 × 2 to the start value.
  for (char c : text) sum += (c - kFirstCharB) * position++;
  return sum % 103;
}

std::optional<std::vector<std::uint8_t>> code128Widths(std::string_view text) {
  for (char c : text) {
    // One character outside space..'~' rejects the whole text, and a negative char on a signed
    // platform is rejected too.
    if (c < kFirstCharB || c > kLastCharB) return std::nullopt;
  }
  std::vector<std::uint8_t> widths;
  // Characters plus start, check and stop make size + 3 symbols of six widths; the +1 covers the
  // last table entry's extra digit.
  widths.reserve((text.size() + 3) * 6 + 1);
  appendPattern(widths, kCode128StartB);
  for (char c : text) appendPattern(widths, c - kFirstCharB);
  appendPattern(widths, code128CheckValue(text));
  appendPattern(widths, kCode128Stop);
  return widths;
}

}  // namespace orvel::pelliton
