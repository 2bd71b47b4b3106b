#include "device_errors.h"

#include "../core/message_box.h"
#include "../core/source_strings.h"

namespace orvel::twain {
namespace {

struct ErrorText {
  uint16_t code;
  std::string_view text;
};

constexpr ErrorText kDeviceErrors[] = {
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
    {110,
     "Unable to communicate with the scanner.\nPlease check the scanner and cable connections."},
    {111, "Scan image thread error!"},
    {112, "Windows system error!"},
    {113, "Power cable not connect!"},
};

}  // namespace

std::string_view deviceErrorText(uint16_t code) {
  for (const auto& e : kDeviceErrors)
    if (e.code == code) return e.text;
  return "unknow error!";
}

void ShowDeviceError(uint16_t code) {
  BoxRequest box;
  box.caption = kDeviceCaption;
  box.text = deviceErrorText(code);
  showMessageBox(box);
}

}  // namespace orvel::twain
