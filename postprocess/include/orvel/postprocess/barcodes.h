// Barcodes read from finished images through the outside barcode library (libbarcode.so), which
// hands its findings to the user itself (results file, clipboard).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::postprocess {

// Option bits of a barcode request, as the data source's settings store them.
inline constexpr std::int32_t kBarcodeLicence = 1 << 0;
inline constexpr std::int32_t kBarcode2D = 1 << 1;
inline constexpr std::int32_t kBarcode1D = 1 << 2;
inline constexpr std::int32_t kBarcodePrimaryInfo = 1 << 8;
inline constexpr std::int32_t kBarcodeRawElements = 1 << 9;
inline constexpr std::int32_t kBarcodeClipboard = 1 << 16;
inline constexpr std::int32_t kBarcodeFile = 1 << 17;

// The driver-licence mode of an option set: 0 off, 1 primary cardholder data, 2 raw elements.
std::int32_t licenceMode(std::int32_t options);

// The machine's barcode folder: "BaseDir" of the maker's registry key plus "Bin", when BaseDir
// names a folder (ending with a slash) whose Bin/libbarcode.so can be opened for reading.
std::optional<std::string> barcodeFolder();

// Reads the image file and calls ReadImageBarcodes of the library file `library` with `options`
// and the result file `resultPath`, which is used as given. False when the library or the image
// cannot be had; what the library finds (or fails to) is its own business.
bool readImageFileBarcodes(const std::string& imageFile, const std::string& library,
                           std::int32_t options, const std::string& resultPath);

}  // namespace orvel::postprocess
