#include "barcode_reading.h"

#include "orvel/platform/dynamic_library.h"
#include "orvel/postprocess/barcodes.h"

namespace orvel::twain {

int32_t licenceMode(int32_t bcodeParam) { return postprocess::licenceMode(bcodeParam); }

void readImageFileBarcodes(const std::string& imageFile, const std::string& folder,
                           int32_t bcodeParam, const std::string& bcodePath) {
  // A relative result file lands in the barcode folder, where the library would write it.
  const std::string path =
      (!bcodePath.empty() && bcodePath.front() != '/') ? folder + "/" + bcodePath : bcodePath;
  // Loaded by its full path, so no change of the process's working folder is needed to find it.
  postprocess::readImageFileBarcodes(
      imageFile, folder + "/" + platform::libraryFileName("Barcode.dll"), bcodeParam, path);
}

}  // namespace orvel::twain
