// Scan areas and lengths as the user types them: inches, or millimetres with an "mm" suffix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::pelliton {

// A scan area in 1/100 inch, in the scanner's coordinates: `left` is measured from the slot's
// right-hand border, which the card rests against, so a card's own area starts at 0,0.
struct ScanArea {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScanArea&) const = default;
};

enum class LengthUnit : std::uint8_t { Inch, Millimetre };

// A non-negative decimal number with an optional "in" or "mm" suffix (`unit` when it has none),
// rounded to the nearest 1/100 inch. nullopt with a reason in `error` otherwise, also above
// 327.67 inches (the scanner's records hold 16-bit lengths).
std::optional<std::int32_t> parseLength(std::string_view text, LengthUnit unit,
                                        std::string* error);

// "LEFT,TOP,WIDTH,HEIGHT": each value a length; values without a suffix are inches, except that
// one "mm" on the last value alone applies to all four ("0,0,91,55mm"). Width and height must
// not round to zero.
std::optional<ScanArea> parseArea(std::string_view text, std::string* error);

}  // namespace orvel::pelliton
