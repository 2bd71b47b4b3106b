// Code 128 bar patterns, code set B (printable ASCII), for the sample card's barcode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvel::pelliton {

// Each symbol is three bars and three spaces, 11 modules wide; the stop symbol adds a final
// two-module bar (13 modules).
inline constexpr int kCode128SymbolModules = 11;
inline constexpr int kCode128StopModules = 13;
inline constexpr int kCode128StartB = 104;
inline constexpr int kCode128Stop = 106;

// Widths in modules of the bars and spaces of symbol `value` (0..106), bar first, as digits.
std::string_view code128Pattern(int value);

// Check symbol: start value plus each data value times its position (from 1), modulo 103.
int code128CheckValue(std::string_view text);

// Bar and space widths in modules, bar first, of start B, the text, the check symbol and stop.
// nullopt when a character is outside code set B (space to '~').
std::optional<std::vector<std::uint8_t>> code128Widths(std::string_view text);

}  // namespace orvel::pelliton
