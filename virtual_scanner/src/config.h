// scanner.ini of a virtual scanner folder: the [scanner] settings and the [faults] injections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel::vscan {

inline constexpr uint16_t kDefaultProduct = 0x0609;

// A fault at one request or line: once at number `at` ("N"), or at it and every one after it
// ("N..").
struct FaultPoint {
  int64_t at = 0;
  bool permanent = false;
  bool hits(int64_t count) const { return permanent ? count >= at : count == at; }
};

// Every fault is off unless its key is present with a valid value.
struct Faults {
  std::optional<int64_t> controlFailAfter;   // control transfers after the first N time out
  std::optional<int64_t> badAckAfter;        // register reads after the first N answer 0x54
  std::optional<int64_t> bulkReadHangAfter;  // bulk reads after the first N never complete
  std::optional<int64_t> unplugAtLine;       // the scanner is pulled when a scan reaches line N
  bool failFirstInit = false;                // the first register write after power-up fails
  bool cardStuck = false;                    // a card never clears the paper sensor
  // Counted per handle from 0: control transfers, bulk reads, bulk writes.
  std::optional<FaultPoint> controlFailAt;      // Timeout, nothing reaches the chip
  std::optional<FaultPoint> resetAt;            // the chip resets (registers lost), Error
  std::optional<FaultPoint> bulkStallAt;        // Stall, nothing transferred or lost
  std::optional<FaultPoint> bulkPartialAt;      // half the bytes, then Timeout
  std::optional<FaultPoint> bulkFailAt;         // Error, nothing transferred or lost
  std::optional<FaultPoint> memoryWriteFailAt;  // Timeout, nothing stored
  std::optional<int64_t> latencyMs;             // every transfer takes this much longer
  // Colour lines of a scan, counted from 0 at each scan start.
  std::optional<FaultPoint> jamAtLine;       // the card stops moving until its scan ends
  std::optional<FaultPoint> pullCardAtLine;  // the card is pulled out of the slot by hand
  // Cards drawn in, counted from 0 per open.
  std::optional<FaultPoint> doubleFeedAt;  // the next card of the feeder comes in with it
};

struct Config {
  uint16_t product = kDefaultProduct;
  // 0: no mechanical delays; otherwise real time scaled by this factor (1: real time, 0.1:
  // ten times faster).
  double speed = 0;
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
inline constexpr std::string_view kKeyControlFailAt = "control_fail_at";
inline constexpr std::string_view kKeyResetAt = "reset_at_request";
inline constexpr std::string_view kKeyBulkStallAt = "bulk_stall_at";
inline constexpr std::string_view kKeyBulkPartialAt = "bulk_partial_at";
inline constexpr std::string_view kKeyBulkFailAt = "bulk_fail_at";
inline constexpr std::string_view kKeyMemoryWriteFailAt = "memory_write_fail_at";
inline constexpr std::string_view kKeyLatencyMs = "usb_latency_ms";
inline constexpr std::string_view kKeyJamAtLine = "jam_at_line";
inline constexpr std::string_view kKeyPullCardAtLine = "pull_card_at_line";
inline constexpr std::string_view kKeyDoubleFeedAt = "double_feed_at";

// A time scale: a decimal number from 0 to kMaxSpeed ("0.1", "1"); nullopt for anything else.
inline constexpr double kMaxSpeed = 100.0;
std::optional<double> parseSpeed(std::string_view text);

// Number in decimal or, with a 0x prefix, hexadecimal; nullopt for anything else.
std::optional<int64_t> parseNumber(std::string_view text);

// "N" or "N.." with N a number as above, not negative; nullopt for anything else.
std::optional<FaultPoint> parseFaultPoint(std::string_view text);

// A missing file or key gives the defaults; an unreadable value is ignored like a missing one.
Config readConfig(const std::filesystem::path& dir);

}  // namespace orvel::vscan
