/*
 * Loads feeder card images into three planes of levels mapped through a `LevelMap`. A card that
 * cannot be opened, is too large or has an unsupported format falls back to a uniform grey card
 * under its own name. `loadCard` then applies the placement read from the card's sibling `.ini`
 * file by turning and shifting the card inside a larger box filled with the path's reflectance.
 * The rest lists the feeder in name order, moves cards to `ejected/` by renaming, and stacks two
 * cards into one for a double feed.
 */
#include "card.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <system_error>

#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/ini.h"
#include "orvel/platform/trace.h"

namespace orvel::vscan {
namespace fs = std::filesystem;

namespace {

constexpr int32_t kDefaultDpi = 600;
constexpr int32_t kMaxDpi = 9600;

int32_t dpiFromFile(int32_t pixelsPerMetre) {
  // An unset resolution (zero or negative pixels per metre) and a rounded value outside 1 to 9600
  // both fall back to 600 dpi.
  if (pixelsPerMetre <= 0) return kDefaultDpi;
  const int32_t dpi = imaging::PixelsPerMetreToDpiRounded(pixelsPerMetre);
  return dpi >= 1 && dpi <= kMaxDpi ? dpi : kDefaultDpi;
}

Card greyCard(const std::string& name, const LevelMap& levels) {
  Card card;
  card.name = name;
  card.width = kUnreadableCardWidth;
  card.height = kUnreadableCardHeight;
  card.xDpi = card.yDpi = kUnreadableCardDpi;
  for (auto& plane : card.planes) {
    // Every plane gets the same fixed size and is filled with the level the map gives channel c
    // for the unreadable-card level.
    plane.resize(static_cast<std::size_t>(card.width) * card.height);
  }
  for (int c = 0; c < 3; ++c)
    std::fill(card.planes[c].begin(), card.planes[c].end(), levels[c][kUnreadableCardLevel]);
  return card;
}

bool readPixels(imaging::BmpFile& bmp, Card& card, const LevelMap& levels) {
  const auto width = static_cast<std::size_t>(card.width);
  const uint16_t bits = bmp.bitsPerPixel();
  // Only 24-bit and 8-bit files are read; any other depth makes `readCard` feed a grey card.
  if (bits != 24 && bits != 8) return false;
  std::vector<uint8_t> row(bmp.pixelRowBytes());
  const auto palette = bmp.palette();
  for (int32_t y = 0; y < card.height; ++y) {
    // A short read of any row fails the whole card rather than leaving part of it unset.
    if (bmp.ReadPixelRows(y, 1, row) != 1) return false;
    const std::size_t base = static_cast<std::size_t>(y) * width;
    for (std::size_t x = 0; x < width; ++x) {
      if (bits == 24) {
        for (int c = 0; c < 3; ++c) card.planes[c][base + x] = levels[c][row[3 * x + c]];
      } else {
        // Palette entries are stored blue, green, red, 0.
        const std::size_t entry = std::min<std::size_t>(row[x], bmp.paletteCount() - 1) * 4;
        for (int c = 0; c < 3; ++c) card.planes[c][base + x] = levels[c][palette[entry + 2 - c]];
      }
    }
  }
  return true;
}

// A decimal number such as "-7.5"; nullopt for anything else.
std::optional<double> parseReal(const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed and the value finite. Trailing text, a leading '+' or blank,
  // NaN and infinity all count as absent.
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> readReal(const fs::path& ini, std::string_view key, double limit,
                               double low) {
  const auto value = parseReal(platform::profileGetString(kPlacementSection, key, "", ini));
  if (!value) return std::nullopt;
  // Both bounds are inclusive. An out-of-range value is traced and then treated like a missing
  // key, so that field stays 0.
  if (*value < low || *value > limit) {
    ORV_TRACE(1, "vscan: ", "%s: %s out of range, ignored", ini.filename().c_str(),
              std::string(key).c_str());
    return std::nullopt;
  }
  return value;
}

// Bilinear sample of a plane at a continuous position (pixel centres at i + 0.5), the nearest
// edge pixel standing in beyond the edges.
double samplePlane(const std::vector<uint16_t>& plane, int32_t width, int32_t height, double x,
                   double y) {
  // Centres sit at i + 0.5, so the half-pixel shift maps them onto whole indices. For example, x =
  // 0.2 clamps to pixel 0 alone, while x = 1.0 mixes pixels 0 and 1 half and half.
  x = std::clamp(x - 0.5, 0.0, width - 1.0);
  y = std::clamp(y - 0.5, 0.0, height - 1.0);
  const auto x0 = static_cast<int32_t>(x);
  const auto y0 = static_cast<int32_t>(y);
  const int32_t x1 = std::min(x0 + 1, width - 1);
  const int32_t y1 = std::min(y0 + 1, height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  auto at = [&](int32_t px, int32_t py) {
    return static_cast<double>(plane[static_cast<std::size_t>(py) * width + px]);
  };
  const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
  const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
  return top + (bottom - top) * fy;
}

}  // namespace

fs::path placementFile(const fs::path& cardFile) {
  fs::path ini = cardFile;
  // `replace_extension` swaps only the last extension, so "a.bmp" gives "a.ini".
  return ini.replace_extension(".ini");
}

CardPlacement readPlacement(const fs::path& cardFile) {
  CardPlacement placement;
  const fs::path ini = placementFile(cardFile);
  std::error_code ec;
  // Without the file the card lies straight against the border. Otherwise each key is read on its
  // own, and a bad angle does not discard a good offset.
  if (!fs::is_regular_file(ini, ec)) return placement;
  if (auto angle = readReal(ini, kPlacementAngle, kMaxPlacementAngle, -kMaxPlacementAngle))
    placement.angleDegrees = *angle;
  if (auto offset = readReal(ini, kPlacementOffset, kMaxPlacementOffset, 0.0))
    placement.offsetInches = *offset;
  return placement;
}

void placeCard(Card& card, const CardPlacement& placement, uint16_t pathReflectance) {
  // The offset becomes card pixels: 0.5 inches at 600 dpi is 300 pixels. A placement that rounds
  // to no turn and no shift leaves the card untouched.
  const auto shift = static_cast<int32_t>(std::lround(placement.offsetInches * card.xDpi));
  if ((placement.angleDegrees == 0.0 && shift == 0) || card.width <= 0 || card.height <= 0) return;
  // Card coordinates are in card pixels with the card's corners at (0, 0) and (w, h); the
  // card turns about its centre. Turning counter-clockwise on the image (rows run down) takes
  // a direction (x, y) to (x cos + y sin, -x sin + y cos).
  const double radians = placement.angleDegrees * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  const double w = card.width;
  const double h = card.height;
  // Axis-aligned box around the turned card. For example, a 1000 x 600 card at 90 degrees needs a
  // 600 x 1000 box.
  const double boxWidth = w * std::abs(c) + h * std::abs(s);
  const double boxHeight = w * std::abs(s) + h * std::abs(c);
  // Room for the card and the offset; the card's right-most point touches the box's right
  // edge less the offset, its top-most point the box's top edge.
  const auto width = static_cast<int32_t>(std::ceil(boxWidth)) + shift;
  const auto height = static_cast<int32_t>(std::ceil(boxHeight));
  // Up to twice the loaded-card limit is allowed, since turning grows the box. Beyond that the
  // card is fed unturned and unshifted rather than failing.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > 2 * kMaxCardPixels) {
    ORV_TRACE(1, "vscan: ", "card %s placed would be too large; fed straight", card.name.c_str());
    return;
  }
  // The box's right edge less the shift is where the card's right-most point lies. For example, a
  // 1000-pixel box with a 300-pixel shift gives width 1300 and centre 1300 - 300 - 500 = 500.
  const double centreX = width - shift - boxWidth / 2.0;
  const double centreY = boxHeight / 2.0;
  Card placed;
  placed.name = card.name;
  placed.width = width;
  placed.height = height;
  placed.xDpi = card.xDpi;
  placed.yDpi = card.yDpi;
  for (auto& plane : placed.planes)
    plane.assign(static_cast<std::size_t>(width) * height, pathReflectance);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Back from the box to the card: the inverse turn.
      const double dx = x + 0.5 - centreX;
      const double dy = y + 0.5 - centreY;
      // This is the transpose of the forward turn in the comment above, which undoes it. The
      // result is then moved back to card coordinates with the corner at (0, 0).
      const double cardX = dx * c - dy * s + w / 2.0;
      const double cardY = dx * s + dy * c + h / 2.0;
      // Share of the pixel the card covers, from its distance to the nearest card edge.
      const double inside = std::min(std::min(cardX, w - cardX), std::min(cardY, h - cardY));
      // A box pixel whose centre lies on a card edge is half covered. Its centre 0.2 pixels
      // outside gives cover 0.3, and 0.5 or more outside keeps the path's reflectance.
      const double cover = std::clamp(inside + 0.5, 0.0, 1.0);
      if (cover <= 0.0) continue;
      const std::size_t at = static_cast<std::size_t>(y) * width + x;
      for (int ch = 0; ch < 3; ++ch) {
        const double level = samplePlane(card.planes[ch], card.width, card.height, cardX, cardY);
        // Edge pixels blend linearly toward the path. For example, level 800 on path 1000 with
        // cover 0.3 gives 1000 - 200 x 0.3 = 940.
        placed.planes[ch][at] =
            static_cast<uint16_t>(std::lround(pathReflectance + (level - pathReflectance) * cover));
      }
    }
  }
  // The card is replaced only once the turned copy is complete, so every early return leaves it as
  // loaded.
  card = std::move(placed);
}

namespace {

// The card as its file draws it, upright against the border.
Card readCard(const fs::path& file, const LevelMap& levels) {
  const std::string name = file.filename().string();
  imaging::BmpFile bmp(imaging::BmpFlavour::Device);
  if (!bmp.Open(file.string())) {
    ORV_TRACE(1, "vscan: ", "card %s cannot be read; fed as a grey card", name.c_str());
    return greyCard(name, levels);
  }
  Card card;
  card.name = name;
  card.width = bmp.width();
  card.height = bmp.height();
  card.xDpi = dpiFromFile(bmp.xPixelsPerMetre());
  card.yDpi = dpiFromFile(bmp.yPixelsPerMetre());
  // The product is taken in 64 bits so that large header dimensions cannot wrap before the size
  // check.
  const uint64_t pixels = static_cast<uint64_t>(card.width) * static_cast<uint64_t>(card.height);
  if (pixels > kMaxCardPixels) {
    ORV_TRACE(1, "vscan: ", "card %s is too large; fed as a grey card", name.c_str());
    return greyCard(name, levels);
  }
  for (auto& plane : card.planes) plane.resize(static_cast<std::size_t>(pixels));
  if (!readPixels(bmp, card, levels)) {
    ORV_TRACE(1, "vscan: ", "card %s has an unsupported format; fed as a grey card", name.c_str());
    return greyCard(name, levels);
  }
  return card;
}

}  // namespace

Card loadCard(const fs::path& file, const LevelMap& levels, uint16_t pathReflectance) {
  Card card = readCard(file, levels);
  // Placement applies to the loaded pixels, grey cards included, since it is read from the card's
  // path and not from the image.
  placeCard(card, readPlacement(file), pathReflectance);
  return card;
}

std::vector<std::string> listCards(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory error ends the loop, and the names found so far are still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names starting with a dot or shorter than four characters are skipped. The suffix compares
    // without case, so "A.BMP" counts while placement ".ini" files do not.
    if (name.empty() || name[0] == '.' || name.size() < 4) continue;
    std::string suffix = name.substr(name.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (suffix != ".bmp") continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    names.push_back(name);
  }
  // Byte-wise order decides feeding, so "card10.bmp" comes before "card2.bmp".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> firstCard(const fs::path& dir) {
  auto names = listCards(dir / kFeederFolder);
  if (names.empty()) return std::nullopt;
  return names.front();
}

bool ejectCard(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir / kEjectedFolder, ec);
  const fs::path from = dir / kFeederFolder / name;
  const fs::path to = dir / kEjectedFolder / name;
  // Renaming is the move. When several processes share the folder, only the one whose rename
  // succeeds has ejected the card, and the others get false.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    ORV_TRACE(2, "vscan: ", "card %s was already gone from the feeder (errno %d)", name.c_str(),
              errno);
    return false;
  }
  // The card's placement goes with it; it is only read while the card is in the feeder.
  const fs::path ini = placementFile(from);
  // A failure to move the placement file is not reported; the card's own move already counts as
  // the ejection.
  if (fs::exists(ini, ec)) std::rename(ini.c_str(), placementFile(to).c_str());
  return true;
}

Card stackCards(const Card& first, const Card& second, uint16_t pathReflectance) {
  Card out;
  out.name = first.name;
  // The companion list holds the first card's companions, then the second card's name, then its
  // companions, so a stack made from stacks keeps every name.
  out.companions = first.companions;
  out.companions.push_back(second.name);
  out.companions.insert(out.companions.end(), second.companions.begin(), second.companions.end());
  out.xDpi = first.xDpi;
  out.yDpi = first.yDpi;
  // The second card is scaled to the first card's resolution. A 150 x 90 card at 300 dpi under a
  // 600 dpi card becomes 300 x 180.
  const int64_t secondWidth = int64_t{second.width} * first.xDpi / std::max(1, second.xDpi);
  const int64_t secondHeight = int64_t{second.height} * first.yDpi / std::max(1, second.yDpi);
  out.width = static_cast<int32_t>(std::max<int64_t>(first.width, secondWidth));
  out.height = static_cast<int32_t>(first.height + secondHeight);
  for (int c = 0; c < 3; ++c) {
    std::vector<uint16_t>& plane = out.planes[c];
    plane.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height),
                 pathReflectance);
    // Both lie against the border: their last columns meet the card's last column.
    for (int32_t y = 0; y < first.height; ++y) {
      const auto* src = first.planes[c].data() + static_cast<std::size_t>(y) * first.width;
      std::copy(src, src + first.width,
                plane.begin() +
                    static_cast<std::ptrdiff_t>(int64_t{y} * out.width + out.width - first.width));
    }
    for (int64_t y = 0; y < secondHeight; ++y) {
      const int64_t sy =
          std::min<int64_t>(second.height - 1, y * second.yDpi / std::max(1, first.yDpi));
      // Each output row of the second card is right-aligned like the first card's rows. Pixels
      // come from the nearest lower source pixel, for example sx = x x 300 / 600 in the example
      // above.
      const int64_t row = (first.height + y) * out.width + out.width - secondWidth;
      for (int64_t x = 0; x < secondWidth; ++x) {
        const int64_t sx =
            std::min<int64_t>(second.width - 1, x * second.xDpi / std::max(1, first.xDpi));
        plane[static_cast<std::size_t>(row + x)] =
            second.planes[c][static_cast<std::size_t>(sy * second.width + sx)];
      }
    }
  }
  return out;
}

}  // namespace orvel::vscan
