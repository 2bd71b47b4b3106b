// The scanner's own words for the device library's error codes, as every program of the package
// shows them to a user.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::device {

struct ErrorText {
  std::uint16_t code;
  std::string_view text;
};

inline constexpr ErrorText kErrorTexts[] = {
    {100, "Test scanner DRAM failed!"},
    {101, "No paper source in scanner!"},
    {102, "Scanner busy!"},
    {103, "Allocation memory failed!"},
    {104, "User parameter out of define!"},
    {105, "Calibration scanner failed!"},
    {106, "Need calibration first!"},
    {107, "Paper feed failed!"},
    {108, "Function error!"},
    {109, "GAMMA table error!"},
    {110, "Unable to communicate with the scanner.\nPlease check the scanner and cable connections."},
    {111, "Scan image thread error!"},
    {112, "Windows system error!"},
    {113, "Power cable not connect!"},
};

// Every code outside the table has this one text.
inline constexpr std::string_view kUnknownErrorText = "unknow error!";

constexpr std::string_view errorText(std::uint16_t code) {
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == code) return entry.text;
  return kUnknownErrorText;
}

}  // namespace orvel::device
