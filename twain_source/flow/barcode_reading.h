// Barcodes read from each finished image through the outside barcode library, which hands its
// findings to the user itself (results file, clipboard).
#pragma once

#include <cstdint>
#include <string>

namespace orvel::twain {

// The arguments the library receives for one image, in its order (for tests).
struct BarcodeCall {
  int32_t height, width, bitsPerPixel, rowBytes, dpi, licenceMode, read2D, read1D, toClipboard,
      toFile;
  std::string path;
};

// Reads the image file and calls ReadImageBarcodes of `folder`/libbarcode.so with `bcodeParam`
// and `bcodePath`. A relative result path is taken from the barcode folder, as the library's
// own working folder. Failures are not reported: the images are delivered anyway.
void readImageFileBarcodes(const std::string& imageFile, const std::string& folder,
                           int32_t bcodeParam, const std::string& bcodePath);

// The driver-licence mode of an option set: 0 off, 1 primary cardholder data, 2 raw elements.
int32_t licenceMode(int32_t bcodeParam);

}  // namespace orvel::twain
