/*
 * Forwards the barcode folder lookup to the shared post-processing library.
 */
#include "barcode_folder.h"

#include "orvel/postprocess/barcodes.h"

namespace orvel::twain {

// The device library supplies the text; this only narrows the namespace.
std::optional<std::string> BarcodeFolder() { return postprocess::barcodeFolder(); }

}  // namespace orvel::twain
