/* textbin.h - adaptive black-and-white conversion of grey text images (libtextbin.so).
 *
 * Each function chooses a threshold from the image itself (from a quarter of the pixels of the
 * area it converts: every second row and column) and packs the grey pixels into one bit each.
 *
 * Grey input: one byte per pixel, 0 black to 255 white, rows of `stride` bytes one after the
 * other (ThresholdTextImage: stride = width). Coordinates are 0-based; `bottom` and `right` are
 * inclusive. All sizes and coordinates are 16-bit values: anything above 32767 is refused.
 *
 * One-bit output: rows of bytesPerRow bytes one after the other, no padding. Pixel x of a row
 * is bit 7 - (x mod 8) of byte x div 8 (most significant bit first); a SET bit is BLACK (the
 * grey level was below the threshold). Only whole bytes are produced, so an output is
 * 8 * (width div 8) pixels wide: the last width mod 8 columns are dropped.
 *
 * Region edges: the left and right columns of a region are first moved to the nearest byte
 * boundary (FindNearestByteCol of libpixtool1.so: the left edge to a multiple of 8, the right
 * edge to 7 more than one, by at most 4 columns, outwards on a tie); an edge past the last
 * whole byte of a row of `stride` pixels stops there. A region that is then under 8 rows or 8
 * columns is refused.
 *
 * Who frees what: the images returned by ThresholdTextImage and ThreshTextImageRegion belong to
 * the caller, who releases them with hfreeMem of libheapkit.so (heapkit.h), never with free().
 * No function keeps a pointer to its arguments after it returns.
 *
 * Failure: a function returns 0 and writes nothing when a pointer is null, a size is not
 * positive or above 32767, a region is inverted or reaches past the stride (or past the
 * destination's width), or the destination's width exceeds the stride. ThresholdTextImage and
 * ThreshTextImageRegion also return 0, after writing the out sizes, when no memory is
 * available. The functions cannot see how many rows a caller's buffer holds: a region's rows
 * must exist in the grey image (and in the destination of ThreshTextImageRegionIntoBinImg).
 *
 * The library keeps no state: calls may run on several threads at once.
 */
#ifndef TEXTBIN_H
#define TEXTBIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Converts a whole image of height rows of width pixels (at least 5 x 5; smaller gives 0). The
 * threshold comes from the central 70 % of the rows and columns. On success *outHeight = height,
 * *outWidth = 8 * (width div 8) and the result holds height rows of width div 8 bytes. A width
 * of 5 to 7 has no whole byte: the result is 0 with *outWidth = 0. */
uint8_t* ThresholdTextImage(const uint8_t* image, int32_t height, int32_t width, int16_t* outHeight,
                            int16_t* outWidth);

/* Converts the region top .. bottom, left .. right of a grey image into a new one-bit image of
 * (bottom - top + 1) rows of (right' - left' + 1) div 8 bytes, right' and left' being the edges
 * after alignment; *outHeight and *outWidth give its size in pixels. The threshold comes from
 * the region without its last row and column. `reserved` is accepted and not used. */
uint8_t* ThreshTextImageRegion(const uint8_t* image, int32_t reserved, int32_t stride, int32_t top,
                               int32_t bottom, int32_t left, int32_t right, int16_t* outHeight,
                               int16_t* outWidth);

/* Converts the region top .. bottom, left .. right of a grey image into the same rows and
 * columns of the caller's one-bit image `dest` of destWidth pixels per row (destWidth div 8
 * bytes, at least bottom + 1 rows); the region must lie within destWidth, and destWidth within
 * the stride. Only the bytes of the aligned region change (the right edge is also kept within
 * the destination's whole bytes). Returns 1 when the region was written, 0 when it was too
 * small or the arguments were refused. `reserved` is accepted and not used. */
int32_t ThreshTextImageRegionIntoBinImg(const uint8_t* image, int32_t reserved, int32_t stride,
                                        int32_t top, int32_t bottom, int32_t left, int32_t right,
                                        uint8_t* dest, int32_t destWidth);

#ifdef __cplusplus
}
#endif

#endif /* TEXTBIN_H */
