#include "card.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "orvel/imaging/bmp_file.h"
#include "orvel/platform/trace.h"

namespace orvel::vscan {
namespace fs = std::filesystem;

namespace {

constexpr int32_t kDefaultDpi = 600;
constexpr int32_t kMaxDpi = 9600;

int32_t dpiFromFile(int32_t pixelsPerMetre) {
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
    plane.resize(static_cast<std::size_t>(card.width) * card.height);
  }
  for (int c = 0; c < 3; ++c) std::fill(card.planes[c].begin(), card.planes[c].end(), levels[c][kUnreadableCardLevel]);
  return card;
}

bool readPixels(imaging::BmpFile& bmp, Card& card, const LevelMap& levels) {
  const auto width = static_cast<std::size_t>(card.width);
  const uint16_t bits = bmp.bitsPerPixel();
  if (bits != 24 && bits != 8) return false;
  std::vector<uint8_t> row(bmp.pixelRowBytes());
  const auto palette = bmp.palette();
  for (int32_t y = 0; y < card.height; ++y) {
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

}  // namespace

Card loadCard(const fs::path& file, const LevelMap& levels) {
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

std::vector<std::string> listCards(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name.size() < 4) continue;
    std::string suffix = name.substr(name.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (suffix != ".bmp") continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    names.push_back(name);
  }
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
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    ORV_TRACE(2, "vscan: ", "card %s was already gone from the feeder (errno %d)", name.c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace orvel::vscan
