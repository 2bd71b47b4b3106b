/*
 * Stores registry-style values in one ini file per hive: the key path becomes a section name and
 * the value name a key. LocalMachine lives under the system folder, other hives under the user's
 * config folder, each in Orvel/registry.ini.
 */
#include "orvel/platform/registry.h"

#include <algorithm>
#include <cctype>

#include "orvel/platform/folders.h"
#include "orvel/platform/ini.h"

namespace orvel::platform {
namespace {

// Reads build the path without creating folders, so a missing file reads as absent; writes first
// create the Orvel folder with mode 0755.
std::optional<std::filesystem::path> registryFile(Hive hive, bool create) {
  std::filesystem::path base = hive == Hive::LocalMachine ? systemFolder() : appDataFolder();
  if (create) {
    auto dir = orvelFolder(base, false);
    if (!dir) return std::nullopt;
    return *dir / "registry.ini";
  }
  return base / "Orvel" / "registry.ini";
}

// Key paths are kept with backslashes, as Windows writes them; either slash is accepted.
std::string normaliseKey(std::string_view keyPath) {
  // "Software/Orvel/" becomes "Software\Orvel"; all trailing separators go, so a path of only
  // slashes is empty.
  std::string k(keyPath);
  std::replace(k.begin(), k.end(), '/', '\\');
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k;
}

}  // namespace

std::optional<std::string> registryReadString(Hive hive, std::string_view keyPath,
                                              std::string_view valueName) {
  auto file = registryFile(hive, false);
  if (!file) return std::nullopt;
  // A missing value is told from an empty one by a default no stored value can have.
  static constexpr std::string_view kMissing = "\x01missing\x01";
  std::string v = profileGetString(normaliseKey(keyPath), valueName, kMissing, *file);
  if (v == kMissing) return std::nullopt;
  return v;
}

bool registryWriteString(Hive hive, std::string_view keyPath, std::string_view valueName,
                         std::string_view value) {
  auto file = registryFile(hive, true);
  return file && profileWriteString(normaliseKey(keyPath), valueName, value, *file);
}

bool registryDeleteKey(Hive hive, std::string_view keyPath) {
  auto file = registryFile(hive, false);
  if (!file) return false;
  const std::string key = normaliseKey(keyPath);
  // An empty path is refused rather than matched against sections.
  if (key.empty()) return false;
  return profileRemoveSections(
      [&key](std::string_view section) {
        if (section.size() < key.size()) return false;
        const bool prefix = std::equal(key.begin(), key.end(), section.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        });
        // Removes the key and its subkeys: with key "A\B", sections "a\b" and "A\B\C" go, but
        // "A\BC" stays because the next character must be a backslash.
        return prefix && (section.size() == key.size() || section[key.size()] == '\\');
      },
      *file);
}

}  // namespace orvel::platform
