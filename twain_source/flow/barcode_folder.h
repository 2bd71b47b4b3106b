// Where the barcode reader lives: the machine-wide "BaseDir" of the maker's registry key, with
// the library in its "Bin" folder.
#pragma once

#include <optional>
#include <string>

namespace orvel::twain {

// BaseDir + "Bin" when BaseDir names a folder (ending with a slash) whose Bin/libbarcode.so can
// be opened for reading; nullopt otherwise.
std::optional<std::string> BarcodeFolder();

}  // namespace orvel::twain
