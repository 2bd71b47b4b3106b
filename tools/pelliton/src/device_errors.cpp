#include "device_errors.h"

namespace orvel::pelliton {

namespace {

struct ErrorText {
  std::uint16_t code;
  std::string_view text;
};

// The scanner's own messages, word for word as the scanner's other programs show them.
constexpr ErrorText kErrorTexts[] = {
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

constexpr std::string_view kUnknownError = "unknow error!";

}  // namespace

std::string_view deviceErrorText(std::uint16_t code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return kUnknownError;
}

}  // namespace orvel::pelliton
