/*
 * Turns lengths and scan areas typed by the user into hundredths of an inch. unitSuffix recognises
 * and strips a trailing "mm" or "in" in any letter case. parseLength trims blanks, takes the
 * suffix, admits only digits and one point, converts with from_chars, scales to hundredths and
 * rounds. parseArea splits on commas, decides whether a lone trailing "mm" sets the unit of all
 * four values, and parses each value with that default. It then requires a positive width and
 * height. Every failure is nullopt, with a reason in `error` when one is given.
 */
#include "area.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace orvel::pelliton {

namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr std::int32_t kLargestLength = 32767;  // 16-bit record fields, 1/100 inch

std::optional<LengthUnit> unitSuffix(std::string_view& text) {
  auto ends = [&](std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      // OR-ing 0x20 lowers ASCII capitals, so "MM" and "In" match the lower-case suffixes.
      if ((tail[i] | 0x20) != suffix[i]) return false;
    }
    return true;
  };
  if (ends("mm")) {
    text.remove_suffix(2);
    return LengthUnit::Millimetre;
  }
  if (ends("in")) {
    text.remove_suffix(2);
    return LengthUnit::Inch;
  }
  return std::nullopt;
}

// Keeps empty parts: "1,,2" gives three parts with an empty middle, and text without commas gives
// one part.
std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::int32_t> parseLength(std::string_view text, LengthUnit unit,
                                        std::string* error) {
  // Copied before trimming, so the error quotes the text as typed.
  const std::string original(text);
  auto fail = [&](const std::string& why) -> std::optional<std::int32_t> {
    if (error) *error = "'" + original + "' " + why;
    return std::nullopt;
  };
  // Blanks around the number and before the unit are allowed: "0, 0, 91, 55 mm".
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // An explicit suffix overrides the unit the caller passed in.
  if (auto suffix = unitSuffix(text)) unit = *suffix;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Digits with at most one decimal point; no sign, exponent, or words such as "inf".
  bool digits = false;
  int points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.') {
      ++points;
    } else {
      return fail("is not a length (a number of inches, or millimetres with mm)");
    }
  }
  // Rejects a bare "." and "1.2.3" before from_chars sees them.
  if (!digits || points > 1) return fail("is not a length (a number of inches, or millimetres with mm)");
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return fail("is not a number");
  // "91mm" gives 91 / 25.4 × 100 = 358.27, stored as 358.
  const double hundredths =
      (unit == LengthUnit::Millimetre ? value / kMillimetresPerInch : value) * 100.0;
  // Compared before rounding, so 327.674 inches (32767.4) is refused although it would round to
  // 32767.
  if (hundredths > kLargestLength) return fail("is too long");
  return static_cast<std::int32_t>(std::lround(hundredths));
}

std::optional<ScanArea> parseArea(std::string_view text, std::string* error) {
  const std::vector<std::string_view> parts = splitCommas(text);
  if (parts.size() != 4) {
    if (error) *error = "the area needs four values LEFT,TOP,WIDTH,HEIGHT, not '" + std::string(text) + "'";
    return std::nullopt;
  }
  // One "mm" at the very end, with no unit on the other values, names the unit of all four.
  LengthUnit unit = LengthUnit::Inch;
  {
    std::string_view last = parts[3];
    bool othersPlain = true;
    for (int i = 0; i < 3; ++i) {
      std::string_view part = parts[static_cast<std::size_t>(i)];
      // `part` is a copy, so the suffix test leaves `parts` unchanged.
      if (unitSuffix(part)) othersPlain = false;
    }
    // "0,0,91,55mm" reads all four in millimetres. "0,0,91in,55mm" keeps inches as the default,
    // and only the last value takes millimetres, through its own suffix.
    if (othersPlain && unitSuffix(last) == LengthUnit::Millimetre) unit = LengthUnit::Millimetre;
  }
  std::int32_t values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // The first value that fails stops the parse and leaves its own reason in `error`.
    auto value = parseLength(parts[i], unit, error);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  // Checked after rounding, so 0.004 inch becomes 0 and is refused, while left and top may be
  // zero.
  if (values[2] <= 0 || values[3] <= 0) {
    if (error) *error = "the area's width and height must be larger than zero";
    return std::nullopt;
  }
  return ScanArea{values[0], values[1], values[2], values[3]};
}

}  // namespace orvel::pelliton
