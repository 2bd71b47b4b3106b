// The device settings file "ORV450dr.ini" in the system folder, and the scanners it lets the
// probe open.
//
// libusb sees every USB device on the machine, so the probe only considers devices whose vendor
// and product identifiers are configured; nothing else is opened or sent a request:
//   vendors:  the build's ScannerVendorId (none when the build left it empty), plus the
//             identifiers of key `vendor` in section `usb`;
//   products: the identifiers of key `product` in section `usb` when the key is present,
//             else the product identifiers of the known scanner models.
// Both keys take a list of identifiers, hexadecimal with "0x" or decimal, separated by commas or
// blanks, for example:
//   [usb]
//   vendor=0x1234
//   product=0x0609, 0x060b
// A device is a candidate when its vendor is one of the vendors and its product one of the
// products.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "orvel/device/build_ids.h"

namespace orvel::device {

std::filesystem::path deviceSettingsFile();

struct ScannerIds {
  std::vector<uint16_t> vendors;
  std::vector<uint16_t> products;
  bool matches(uint16_t vendorId, uint16_t productId) const;
};

// Tokens that are not a 16-bit identifier are skipped.
std::vector<uint16_t> parseIdList(std::string_view text);

// `buildVendor` is the build's ScannerVendorId, 0 for none.
ScannerIds configuredScannerIds(const std::filesystem::path& settingsFile, uint16_t buildVendor);

}  // namespace orvel::device
