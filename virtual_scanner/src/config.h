// scanner.ini of a virtual scanner folder: the [scanner] settings and the [faults] injections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel::vscan {

inline constexpr uint16_t kDefaultProduct = 0x0609;

// Every fault is off unless its key is present with a valid value.
struct Faults {
  std::optional<int64_t> controlFailAfter;   // control transfers after the first N time out
  std::optional<int64_t> badAckAfter;        // register reads after the first N answer 0x54
  std::optional<int64_t> bulkReadHangAfter;  // bulk reads after the first N never complete
  std::optional<int64_t> unplugAtLine;       // the scanner is pulled when a scan reaches line N
  bool failFirstInit = false;                // the first register write after power-up fails
  bool cardStuck = false;                    // a card never clears the paper sensor
};

struct Config {
  uint16_t product = kDefaultProduct;
  int speed = 0;  // 0: no mechanical delays; 1: real time
  uint32_t seed = 1;
  Faults faults;
};

inline constexpr std::string_view kIniName = "scanner.ini";
inline constexpr std::string_view kSectionScanner = "scanner";
inline constexpr std::string_view kSectionFaults = "faults";
inline constexpr std::string_view kKeyProduct = "product";
inline constexpr std::string_view kKeySpeed = "speed";
inline constexpr std::string_view kKeySeed = "seed";
inline constexpr std::string_view kKeyControlFailAfter = "control_fail_after";
inline constexpr std::string_view kKeyBadAckAfter = "bad_ack_after";
inline constexpr std::string_view kKeyBulkReadHangAfter = "bulk_read_hang_after";
inline constexpr std::string_view kKeyUnplugAtLine = "unplug_at_line";
inline constexpr std::string_view kKeyFailFirstInit = "fail_first_init";
inline constexpr std::string_view kKeyCardStuck = "card_stuck";

// Number in decimal or, with a 0x prefix, hexadecimal; nullopt for anything else.
std::optional<int64_t> parseNumber(std::string_view text);

// A missing file or key gives the defaults; an unreadable value is ignored like a missing one.
Config readConfig(const std::filesystem::path& dir);

}  // namespace orvel::vscan
