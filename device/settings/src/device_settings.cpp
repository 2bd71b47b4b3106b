/*
 * Builds the USB vendor and product identifiers the probe may open, from the build's vendor and
 * the settings file. parseIdList splits text at commas, blanks and tabs, and parseId turns each
 * token into a 16-bit number; configuredScannerIds joins the lists.
 */
#include "orvel/device/device_settings.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "orvel/platform/folders.h"
#include "orvel/platform/ini.h"

namespace orvel::device {
namespace {

constexpr const char* kSettingsFileName = "ORV450dr.ini";
constexpr const char* kUsbSection = "usb";
constexpr const char* kVendorKey = "vendor";
constexpr const char* kProductKey = "product";
// No identifier list could be this long; marks a key that is absent.
constexpr const char* kAbsent = "\x01";

bool parseId(std::string_view token, uint16_t& id) {
  int base = 10;
  // The size check keeps a bare "0x" in base 10, where it fails; "0x060b" gives 0x060B, while
  // "70000" (over 0xFFFF) and "12ab" (not fully read) are rejected.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    token.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  if (ec != std::errc() || end != token.data() + token.size() || value > 0xFFFF) return false;
  id = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::filesystem::path deviceSettingsFile() { return platform::systemFolder() / kSettingsFileName; }

bool ScannerIds::matches(uint16_t vendorId, uint16_t productId) const {
  return std::find(vendors.begin(), vendors.end(), vendorId) != vendors.end() &&
         std::find(products.begin(), products.end(), productId) != products.end();
}

std::vector<uint16_t> parseIdList(std::string_view text) {
  std::vector<uint16_t> ids;
  constexpr std::string_view kSeparators = ", \t";
  while (!text.empty()) {
    const auto start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // On the last token find_first_of gives npos, which min clips to the remaining size.
    const auto length = std::min(text.find_first_of(kSeparators), text.size());
    uint16_t id = 0;
    if (parseId(text.substr(0, length), id)) ids.push_back(id);
    text.remove_prefix(length);
  }
  return ids;
}

ScannerIds configuredScannerIds(const std::filesystem::path& settingsFile, uint16_t buildVendor) {
  ScannerIds ids;
  // Duplicates of the same vendor may be added; matches() only looks for one hit, so they do no
  // harm.
  if (buildVendor != 0) ids.vendors.push_back(buildVendor);
  const auto vendors =
      parseIdList(platform::profileGetString(kUsbSection, kVendorKey, "", settingsFile));
  ids.vendors.insert(ids.vendors.end(), vendors.begin(), vendors.end());
  const std::string products =
      platform::profileGetString(kUsbSection, kProductKey, kAbsent, settingsFile);
  // The marker tells a missing key from an empty one: "product=" gives no products, so no device
  // matches.
  if (products == kAbsent)
    ids.products.assign(std::begin(kKnownProducts), std::end(kKnownProducts));
  else
    ids.products = parseIdList(products);
  return ids;
}

}  // namespace orvel::device
