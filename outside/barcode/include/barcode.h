/* barcode.h - barcodes and driver-licence data read from a scanned image (libbarcode.so).
 *
 * The data source loads the library by name from its barcode folder and calls
 * ReadImageBarcodes once for every finished image of a scan; the library hands the findings to
 * the user itself (results file, clipboard). The call's result is informative only.
 *
 * Image: `height` rows of `rowBytes` bytes each, top row first, no padding between rows beyond
 * rowBytes. `bitsPerPixel` is
 *   24: three bytes per pixel in the order blue, green, red;
 *    8: one grey level per pixel, 0 black to 255 white;
 *    1: packed, pixel x of a row is bit 7 - (x mod 8) of byte x div 8 (most significant bit
 *       first), a SET bit is BLACK (the data source's one-bit palette: entry 0 white, entry 1
 *       black). `width` may be rounded up to a multiple of 8.
 * The numeric arguments are 16-bit values widened to 32 bits: width and height 1 to 32767;
 * rowBytes at least the bytes `width` pixels take. `dpi` is only reported.
 *
 * What is read:
 *   licenceMode 1 or 2: PDF417 symbols; those carrying AAMVA driver-licence or ID-card data
 *     (versions 1 to 10) are written out as readable text: 1 - the holder's main data as
 *     labelled lines (name, date of birth, licence number, expiry, address, sex), 2 - every
 *     element as "ID=value", a tab and the element's meaning when known. Other values: no
 *     licence parsing.
 *   read2D non-zero: PDF417, QR and Micro QR, Data Matrix, Aztec, MaxiCode.
 *   read1D non-zero: Code 39, Code 93, Code 128, EAN-8, EAN-13, UPC-A, UPC-E, ITF, Codabar,
 *     DataBar.
 *   Every other code found is written as its symbology's name and its text.
 * When PDF417 is wanted and none is found, PDF417 is looked for again on a copy of the image
 * straightened by its estimated skew (up to 17 degrees either way).
 *
 * Where the findings go:
 *   toFile non-zero and `path` a non-empty file name (UTF-8, NUL-terminated; a relative name
 *     is taken from the current working folder): one block per call is appended to the file,
 *     which is created when missing. The block is UTF-8 text: a heading line
 *     "=== <local time>, image <w> x <h> pixels at <dpi> dpi: <n> barcodes ===", the findings
 *     (or "No barcode found."), an empty line.
 *   toClipboard non-zero: the findings (without the heading) replace the clipboard when codes
 *     were found: in a Qt host (Qt's GUI library and an application object in the process) the
 *     application's clipboard, through its event loop when called from another thread (needs
 *     libbarcode_qtclipboard.so beside this library, built when Qt 6 is there); otherwise the
 *     desktop clipboard when a desktop session with a clipboard helper is there (wl-copy under
 *     Wayland, xclip under X, each run with fixed arguments and fed through its standard
 *     input); silently nothing otherwise.
 *
 * Result: the number of codes found (0 or more), -1 when an argument is out of range (nothing is
 * read or written then), -2 when the reading failed inside (no memory). A results file or
 * clipboard that cannot be written does not change the result.
 *
 * Who owns what: the library only reads the caller's buffer and path during the call and keeps
 * no pointer to them; it cannot see how many bytes the buffer holds: rowBytes * height bytes
 * must be there. The library keeps no state (beyond the Qt module, once loaded, never
 * unloaded): calls may run on several threads at once.
 */
#ifndef BARCODE_H
#define BARCODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t ReadImageBarcodes(const uint8_t* buffer, int32_t height, int32_t width,
                          int32_t bitsPerPixel, int32_t rowBytes, int32_t dpi, int32_t licenceMode,
                          int32_t read2D, int32_t read1D, int32_t toClipboard, int32_t toFile,
                          const char* path);

#ifdef __cplusplus
}
#endif

#endif /* BARCODE_H */
