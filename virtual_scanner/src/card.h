// Cards: images waiting in <dir>/feeder/, the card inside the paper path, and the moves between
// the folders, which are the state every process using the folder shares.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvel/vscan/virtual_scanner.h"

namespace orvel::vscan {

inline constexpr std::string_view kFeederFolder = "feeder";
inline constexpr std::string_view kEjectedFolder = "ejected";

// What a card's pixel levels are to the sensor, per channel (red, green, blue): the sensor
// works on the mapped values, so cards are stored mapped.
using LevelMap = std::array<std::array<uint16_t, 256>, 3>;

struct Card {
  std::string name;  // file name in feeder/
  int32_t width = 0;
  int32_t height = 0;
  int32_t xDpi = 600;
  int32_t yDpi = 600;
  // Red, green, blue; rows top-down, width x height; levels through the LevelMap.
  std::array<std::vector<uint16_t>, 3> planes;
  // Cards drawn in stuck to this one (a double feed): their files leave the feeder with it.
  std::vector<std::string> companions;
};

// A double feed: `second` follows `first` with no gap, both against the slot's border, as one
// piece of paper at the first card's resolution (the second resampled to it, nearest pixel);
// the width is the wider one's, the narrower padded with the empty path `pathReflectance`.
Card stackCards(const Card& first, const Card& second, uint16_t pathReflectance);

// A file that is not a readable 8-bit (palette) or 24-bit BMP still is a piece of paper: it is
// fed as a plain mid-grey card of kUnreadableCard size so that nothing downstream hangs.
inline constexpr int32_t kUnreadableCardDpi = 100;
inline constexpr int32_t kUnreadableCardWidth = 350;   // 3.5 in
inline constexpr int32_t kUnreadableCardHeight = 200;  // 2 in
inline constexpr uint8_t kUnreadableCardLevel = 128;
// Bigger images are treated as unreadable rather than loaded (a 4.1 x 9 in card at 1200 dpi
// still fits).
inline constexpr uint64_t kMaxCardPixels = uint64_t{64} << 20;

// CardPlacement (public header) comes from "<card>.ini" beside the card file, section [card],
// keys `angle` and `offset`. A missing file or key, or a value out of range, leaves that
// setting at 0.
inline constexpr std::string_view kPlacementSection = "card";
inline constexpr std::string_view kPlacementAngle = "angle";
inline constexpr std::string_view kPlacementOffset = "offset";
inline constexpr double kMaxPlacementAngle = 45.0;
inline constexpr double kMaxPlacementOffset = 4.1;  // the bed's width

// "<dir>/<stem>.ini" for "<dir>/<stem>.bmp".
std::filesystem::path placementFile(const std::filesystem::path& cardFile);
CardPlacement readPlacement(const std::filesystem::path& cardFile);

// The card as it passes the sensor: turned about its centre and moved away from the border,
// drawn into the smallest upright rectangle that holds it, at the card's own resolution. Card
// pixels are resampled bilinearly; pixels along its edges mix card and paper path by how much
// of them the card covers, as the sensor's optics would; the rest is the empty paper path of
// reflectance `pathReflectance`. A straight card at the border is left as it is.
void placeCard(Card& card, const CardPlacement& placement, uint16_t pathReflectance);

// Reads the card and, when "<card>.ini" is there, places it.
Card loadCard(const std::filesystem::path& file, const LevelMap& levels, uint16_t pathReflectance);

// Card file names in a folder in name order: regular files ending in ".bmp" (any case), hidden
// files (leading '.') left out, as a card being written appears under a hidden name first.
std::vector<std::string> listCards(const std::filesystem::path& folder);
std::optional<std::string> firstCard(const std::filesystem::path& dir);

// Moves feeder/<name> to ejected/<name> with one rename, so two processes ejecting the same
// card cannot both succeed or leave a half-moved file. False when it was no longer there.
bool ejectCard(const std::filesystem::path& dir, const std::string& name);

}  // namespace orvel::vscan
