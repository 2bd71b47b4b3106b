/* Straightening of scanned card images (libalignit.so).
 *
 * DetectAndDeSkewImage_InPlace finds how far the card in an image is turned and turns the
 * image back, in place, without changing its size.
 *
 * Buffer: `rows` rows of `width` pixels, top-down, the first row at `buffer`, each row `stride`
 * bytes after the one before (stride at least the row's bytes; bytes past a row's pixels are
 * neither read nor written). Pixels are 8-bit grey (levels, 0 black) or 24-bit colour (three
 * bytes per pixel in any fixed channel order, as BMP rows are). One-bit images are accepted and
 * left unchanged (result 0): pages are straightened before they are made black and white.
 *
 * Angle: degrees, positive when the card is turned counter-clockwise as the image is shown
 * (rows top-down). The image is turned clockwise by that angle about its centre, with bilinear
 * interpolation. Angles are found up to 15 degrees either way (15.25 is still taken for a
 * card at 15 measured a little off), to within about 0.1 degree; the angle comes from the
 * card's edges against the scanner's dark paper path wherever they are visible, and otherwise
 * from text lines and other straight structure of the card's face.
 *
 * Untouched: when no angle is found with confidence (a blank or structureless page), when the
 * card is turned by more than 15 degrees, when it is straight already (below 0.05 degree) and
 * for anything but 8- or 24-bit images; *angle is then 0 and the result 0.
 *
 * Corners: the parts of the image that the turn uncovers are filled with the background around
 * the card (the level of the dark paper path as the image shows it; black when the image shows
 * none), so that a later crop can still trim them.
 *
 * Result: non-zero when the image was straightened; *angle (when `angle` is not null) holds
 * the angle corrected. Bad arguments (null buffer, sizes not positive or above 30000, a stride
 * too small for the row) leave everything untouched and return 0, as does a lack of memory.
 *
 * Thread-safe: calls share no state; the work memory (one copy of the image) is taken and
 * freed within the call.
 */
#ifndef ALIGNIT_H
#define ALIGNIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ALIGNIT_API __attribute__((visibility("default")))
#else
#define ALIGNIT_API
#endif

ALIGNIT_API int32_t DetectAndDeSkewImage_InPlace(uint8_t* buffer, int32_t rows, int32_t width,
                                                 int32_t bitsPerPixel, int32_t stride,
                                                 float* angle);

typedef int32_t (*DetectAndDeSkewImage_InPlaceFn)(uint8_t*, int32_t, int32_t, int32_t, int32_t,
                                                  float*);

#ifdef __cplusplus
}
#endif

#endif /* ALIGNIT_H */
