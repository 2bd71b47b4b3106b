// The page's texts, one set per language slot. Slot 0 is English; slots 4 French, 5 German,
// 6 Italian, 9 Spanish, 10 Swedish, 11 Traditional Chinese, 12 Simplified Chinese and 13 Japanese
// hold translations (UTF-8); the other slots are empty and read as slot 0.
#pragma once

#include <cstddef>
#include <string_view>

class QLocale;

namespace orvel::wiapanel {

struct CalibrationTexts {
  std::string_view caption;  // message-box caption
  std::string_view success;
  std::string_view failure;
  std::string_view instruction;  // control 30001
  std::string_view button;       // control 1050
};

inline constexpr std::size_t kTextSlots = 18;

const CalibrationTexts& calibrationTexts(std::size_t slot);
// The slot of the locale's language (0 for languages without their own slot).
std::size_t slotForLocale(const QLocale& locale);

// Texts of the page's other boxes (string ids 40002 to 40005).
inline constexpr std::string_view kPropertyCaption = "Scanner Properties";  // 40002
inline constexpr std::string_view kPropertyWriteFailed =
    "The folder could not be saved in the scanner's settings.";  // 40003
inline constexpr std::string_view kNotAFolder =
    "The folder does not exist. Choose an existing folder.";                           // 40004
inline constexpr std::string_view kChooseFolderTitle = "Choose the scanner's folder";  // 40005

}  // namespace orvel::wiapanel
