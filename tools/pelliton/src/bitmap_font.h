// A tiny 5 x 7 bitmap font for the sample card's text: capitals, digits and the punctuation of
// addresses. Lower-case letters are drawn as capitals; characters it lacks are left blank.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvel::pelliton {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
// Advance from one character to the next, in glyph cells (one blank column between letters).
inline constexpr int kGlyphAdvance = kGlyphWidth + 1;

// Rows top to bottom; bit 4 of each row is the leftmost column. nullptr for a character the
// font lacks.
const std::array<std::uint8_t, kGlyphHeight>* glyphRows(char c);

// Pixel width of `text` drawn with cells of `scale` x `scale` pixels.
int textWidth(std::string_view text, int scale);

}  // namespace orvel::pelliton
