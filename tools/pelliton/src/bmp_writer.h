// Writes a page as an uncompressed BMP file through the imaging library's BmpFile.
#pragma once

#include <string>

#include "page_image.h"

namespace orvel::pelliton {

// Creates (replaces) `path`. The resolution goes into the file as pixels per metre. False with
// a reason in `error` when the file cannot be created or written.
bool writeBmp(const std::string& path, const PageImage& page, std::string* error);

}  // namespace orvel::pelliton
