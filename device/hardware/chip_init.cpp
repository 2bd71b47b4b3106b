// Chip initialisation after every open.
#include <algorithm>
#include <vector>

#include "hardware/chip.h"
#include "hardware/chip_registers.h"
#include "hardware/chip_tables.h"
#include "hardware/product_variants.h"
#include "orvel/platform/byte_order.h"

namespace orvel::device {
namespace {

// Auxiliary clock registers and their value for the 30 MHz pixel clock; register 0x0B gets
// + 32 in its clock field for that rate.
constexpr uint8_t kAuxClockA = 0x10;
constexpr uint8_t kAuxClockB = 0x13;
constexpr uint8_t kAuxClock30MHz = 11;
constexpr uint8_t kClock30MHz = 32;

// One line of shading samples covers 8.75 inches of the 1200 dpi grid.
constexpr uint32_t kShadingPixels = static_cast<uint32_t>(Chip::kOpticalResolution * 8.75);
static_assert(kShadingPixels == 10500);
// Buffer pages of the three colours: 10, then one step of a pages each, where a is the pages a
// shading line of 16-bit pairs takes in 252-word units of 1024-word pages, rounded to 4.
constexpr uint32_t kBufferPageFirst = 10;
constexpr uint32_t kBufferPageStep =
    static_cast<uint32_t>(kShadingPixels * 2 * 256 / 252 / 1024) / 4 + 1;
static_assert(kBufferPageStep == 6);

// Unity shading: dark 0 and gain 0x4000 (61440 x 0x4000 / (61440 - dark)) per pixel, after four
// leading words.
constexpr uint16_t kUnityGain = 0x4000;
constexpr std::size_t kShadingLeadWords = 4;

// Stores 16-bit word `word` of `out`, least significant byte first.
void putWord(std::vector<uint8_t>& out, std::size_t word, uint16_t value) {
  platform::storeLe16(&out.at(2 * word), value);
}

std::vector<uint8_t> identityGamma() {
  std::vector<uint8_t> table(256 * 2);
  for (std::size_t i = 0; i < 256; ++i)
    putWord(table, i, i < 255 ? static_cast<uint16_t>((i + 1) * 256) : uint16_t{0xFFFF});
  return table;
}

std::vector<uint8_t> unityShading() {
  std::vector<uint8_t> block((kShadingLeadWords + 2 * kShadingPixels) * 2, 0);
  for (std::size_t p = 0; p < kShadingPixels; ++p) {
    putWord(block, kShadingLeadWords + 2 * p, 0);
    putWord(block, kShadingLeadWords + 2 * p + 1, kUnityGain);
  }
  return block;
}

}  // namespace

bool Chip::Initialise(uint16_t productId) {
  Transport& t = transport_;
  // Initialisation list, outputs, AFE set-up.
  if (!t.WriteRegisterList(kChipInitialisation) || !t.SetRegisterBits(0x34, 1, 1, 1) ||
      !t.SetRegisterBits(0x31, 1, 1, 0) || !t.SetRegisterBits(0x35, 5, 1, 1) ||
      !t.SetRegisterBits(0x32, 5, 1, isModel060B(productId) ? 0 : 1))
    return false;
  for (const AfeValue& a : kAfeSetup)
    if (!WriteAfe(a.address, a.value)) return false;
  // Buffer segment size, segment multiplier 1, pixel clock.
  if (!t.SetRegisterBits(reg::kClock, 0, 3, 1) ||
      !t.SetRegisterBits(reg::kBufferControl, 7, 1, 0) ||
      !t.SetRegisterBits(reg::kBufferControl, 1, 1, 0) ||
      !t.WriteRegister(reg::kClock,
                       static_cast<uint8_t>((t.Shadow(reg::kClock) & 0x1F) + kClock30MHz)) ||
      !t.WriteAuxRegister(kAuxClockA, kAuxClock30MHz) ||
      !t.WriteAuxRegister(kAuxClockB, kAuxClock30MHz))
    return false;
  // 8-bit samples.
  if (!t.SetRegisterBits(0x14, 0, 1, 0) ||
      !t.SetRegisterBits(reg::kSampleFormat, 5, 3, reg::kSampleFormat8Bit) ||
      !t.WriteRegister(0x0D, 2) || !t.SetRegisterBits(reg::kBufferControl, 6, 1, 1))
    return false;
  // Buffer pages.
  std::array<uint32_t, 3> pages{};
  std::array<RegisterValue, 3> pageList{};
  for (uint16_t i = 0; i < 3; ++i) {
    pages[i] = kBufferPageFirst + i * kBufferPageStep;
    pageList[i] = {static_cast<uint16_t>(reg::kBufferPages + i), static_cast<uint8_t>(pages[i])};
  }
  if (!t.WriteRegisterList(pageList)) return false;
  const uint32_t imageFirst = *std::max_element(pages.begin(), pages.end()) + (pages[1] - pages[0]);
  imageBufferBytes_ =
      uint64_t{reg::kBufferMemoryPages - std::min(imageFirst, reg::kBufferMemoryPages)} *
      reg::kBufferPageBytes;
  // Identity gamma for the three colours; the tone curve is applied in software.
  const std::vector<uint8_t> gamma = identityGamma();
  for (uint32_t i = 0; i < 3; ++i)
    if (!t.WriteChipMemory(reg::kGammaAddress + i * reg::kGammaStride, gamma)) return false;
  if (!t.WriteRegister16(0xC5, 0) || !t.WriteRegister16(0xC7, 0) || !t.WriteRegister16(0xC9, 0) ||
      !t.WriteRegister(0xBD, 0) || !t.WriteRegister(0xBE, 7))
    return false;
  // Unity hardware shading; shading is corrected in software.
  const std::vector<uint8_t> shading = unityShading();
  for (uint32_t page : pages)
    if (!t.WriteChipMemory(reg::kShadingBase + reg::kShadingPageBytes * page, shading))
      return false;
  return t.SetRegisterBits(reg::kScanControl, 1, 1, 0);
}

}  // namespace orvel::device
