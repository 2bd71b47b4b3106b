// A barcode library for tests: it writes the arguments it was called with, one per line, to the
// file its path argument names, so a test can check what the data source passes.
#include <cstdint>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int32_t ReadImageBarcodes(
    const uint8_t* buffer, int32_t height, int32_t width, int32_t bitsPerPixel, int32_t rowBytes,
    int32_t dpi, int32_t licenceMode, int32_t read2D, int32_t read1D, int32_t toClipboard,
    int32_t toFile, const char* path) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return -1;
  std::fprintf(f, "%d %d %d %d %d %d %d %d %d %d first=%d\n", height, width, bitsPerPixel, rowBytes,
               dpi, licenceMode, read2D, read1D, toClipboard, toFile,
               buffer != nullptr ? buffer[0] : -1);
  std::fclose(f);
  return 0;
}
