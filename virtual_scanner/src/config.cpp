/*
 * Turns the text of scanner.ini into a Config. The three parse functions check single values;
 * readConfig reads each [scanner] and [faults] key through the platform profile reader, with an
 * empty default, and keeps a value only when it parses and is in range. A missing or unreadable
 * key leaves the default from config.h, and a negative count reads as off.
 */
#include "config.h"

#include <charconv>
#include <string>

#include "orvel/platform/ini.h"

namespace orvel::vscan {

std::optional<int64_t> parseNumber(std::string_view text) {
  int base = 10;
  // The size test needs a digit after the prefix: "0x" alone stays base 10, parses as "0" with 'x'
  // left over, and is rejected.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Requiring the whole text to be consumed rejects trailing junk ("12abc" gives nullopt, not 12);
  // a value too large for int64_t fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<FaultPoint> parseFaultPoint(std::string_view text) {
  FaultPoint point;
  // "5.." gives at 5, permanent; ".." alone is too short to count as a suffix and then fails as a
  // number.
  if (text.size() > 2 && text.substr(text.size() - 2) == "..") {
    point.permanent = true;
    text.remove_suffix(2);
  }
  const auto at = parseNumber(text);
  if (!at || *at < 0) return std::nullopt;
  point.at = *at;
  return point;
}

std::optional<double> parseSpeed(std::string_view text) {
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negated test also rejects NaN and infinity, which fail both comparisons.
  if (!(value >= 0 && value <= kMaxSpeed)) return std::nullopt;
  return value;
}

namespace {

std::optional<int64_t> readNumber(std::string_view section, std::string_view key,
                                  const std::filesystem::path& file) {
  return parseNumber(platform::profileGetString(section, key, "", file));
}

// Counts of requests or lines: negative values mean "off".
std::optional<int64_t> readCount(std::string_view key, const std::filesystem::path& file) {
  auto value = readNumber(kSectionFaults, key, file);
  // A negative value becomes nullopt, the same as a missing key, so that fault stays off.
  if (value && *value < 0) return std::nullopt;
  return value;
}

std::optional<FaultPoint> readPoint(std::string_view key, const std::filesystem::path& file) {
  return parseFaultPoint(platform::profileGetString(kSectionFaults, key, "", file));
}

bool readFlag(std::string_view key, const std::filesystem::path& file) {
  auto value = readNumber(kSectionFaults, key, file);
  // Any nonzero number turns the flag on; a missing or unparseable value leaves it off.
  return value && *value != 0;
}

}  // namespace

Config readConfig(const std::filesystem::path& dir) {
  Config config;
  const auto file = dir / kIniName;
  // A product outside 0-0xFFFF is ignored rather than truncated, keeping kDefaultProduct.
  if (auto product = readNumber(kSectionScanner, kKeyProduct, file);
      product && *product >= 0 && *product <= 0xFFFF) {
    config.product = static_cast<uint16_t>(*product);
  }
  if (auto speed = parseSpeed(platform::profileGetString(kSectionScanner, kKeySpeed, "", file))) {
    config.speed = *speed;
  }
  if (auto seed = readNumber(kSectionScanner, kKeySeed, file); seed) {
    // No range check here: the cast keeps the low 32 bits, so -1 becomes 0xFFFFFFFF.
    config.seed = static_cast<uint32_t>(*seed);
  }
  config.faults.controlFailAfter = readCount(kKeyControlFailAfter, file);
  config.faults.badAckAfter = readCount(kKeyBadAckAfter, file);
  config.faults.bulkReadHangAfter = readCount(kKeyBulkReadHangAfter, file);
  config.faults.unplugAtLine = readCount(kKeyUnplugAtLine, file);
  config.faults.failFirstInit = readFlag(kKeyFailFirstInit, file);
  config.faults.cardStuck = readFlag(kKeyCardStuck, file);
  config.faults.controlFailAt = readPoint(kKeyControlFailAt, file);
  config.faults.resetAt = readPoint(kKeyResetAt, file);
  config.faults.bulkStallAt = readPoint(kKeyBulkStallAt, file);
  config.faults.bulkPartialAt = readPoint(kKeyBulkPartialAt, file);
  config.faults.bulkFailAt = readPoint(kKeyBulkFailAt, file);
  config.faults.memoryWriteFailAt = readPoint(kKeyMemoryWriteFailAt, file);
  config.faults.latencyMs = readCount(kKeyLatencyMs, file);
  config.faults.jamAtLine = readPoint(kKeyJamAtLine, file);
  config.faults.pullCardAtLine = readPoint(kKeyPullCardAtLine, file);
  config.faults.doubleFeedAt = readPoint(kKeyDoubleFeedAt, file);
  return config;
}

}  // namespace orvel::vscan
