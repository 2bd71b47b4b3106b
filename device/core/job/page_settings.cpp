#include "core/job/page_settings.h"

#include "hardware/older/older_chip.h"
#include "hardware/product_variants.h"
#include "hardware/sensor_geometry.h"

namespace orvel::device {

PageRequest pageSettingsFor(const ScanParameter& p, const DeviceFacts& device) {
  PageRequest request;
  PageSettings& page = request.settings;
  // Sizes come from these values; a window off the bed or without width would make buffers of
  // negative or unbounded size.
  if (p.left < 0 || p.width <= 0 || p.left + p.width > kBedWidth || p.top < 0 || p.xDpi <= 0 ||
      p.xDpi > kMaxPageResolution) {
    request.error = PageSettingsError::Window;
    return request;
  }

  ChipSettings& chip = page.chip;
  const bool colour = p.mode == QDX450_MODE_COLOR || !scansOneChannel(device.productId);
  chip.oneChannel = !colour;
  chip.bitsPerPixel = colour ? 24 : 8;

  const int32_t resolution = (chip.bitsPerPixel == 8 || p.xDpi > 300) ? 600 : 300;
  // The window is measured from the bed's left edge, the sensor from the card's edge on the
  // right. The older generation's 600 dpi sensor starts at 148 to 244 pixels and takes even
  // windows.
  const bool older = device.generation == Generation::Older;
  const int32_t pixelStart = older ? static_cast<int32_t>(older::pixelStartFor(
                                         device.productId, resolution, p.left, p.width))
                                   : (kBedWidth - p.left - p.width) * 1200 / 100 +
                                         static_cast<int32_t>(bedEdgePixelStart(resolution));
  chip.pixelStart = static_cast<uint32_t>(pixelStart);
  chip.xRes = chip.yRes = static_cast<uint16_t>(resolution);
  chip.pixels = static_cast<uint32_t>(p.width * resolution / 100);
  if (older) chip.pixels = older::evenUp(chip.pixels);
  chip.yStart = 0;
  chip.lines = 0xFFFF;  // the page end stops the scan
  page.topSkipLines = p.top * resolution / 100;

  if (colour) {
    chip.channel = 0;
  } else {
    // The caller numbers grey channels green 0, red 1, blue 2; the chip red 0, green 1, blue 2.
    switch (p.grayChannel) {
      case 0:
        chip.channel = 1;
        break;
      case 1:
        chip.channel = 0;
        break;
      case 2:
        chip.channel = 2;
        break;
      default:
        request.error = PageSettingsError::GreyChannel;
        return request;
    }
  }

  chip.bitsPerChannel = 8;
  chip.linePeriod = static_cast<float>(resolution * 1.0 / 600);
  chip.exposureRed = chip.exposureGreen = static_cast<float>(resolution * 0.7 / 600);
  chip.exposureBlue = static_cast<float>(resolution * 0.4 / 600);
  chip.stepDivider = static_cast<uint8_t>((resolution == 600 ? 2 : 4) / (older ? 2 : 1));
  chip.lampMode = 1;
  chip.sheetMode = true;
  page.chipLineBytes = chip.pixels * chip.bitsPerPixel / 8;
  return request;
}

}  // namespace orvel::device
