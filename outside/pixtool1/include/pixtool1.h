/* pixtool1.h - grey to one-bit packing at a threshold (libpixtool1.so).
 *
 * Grey images: one byte per pixel, 0 black to 255 white, rows of `stride` bytes one after the
 * other (for ThreshAndPackByteIntoBinImage the stride is the width).
 *
 * One-bit images: rows of `bytesPerRow` bytes one after the other, no padding beyond that.
 * Pixel x of a row is bit 7 - (x mod 8) of byte x div 8 (most significant bit first) and a SET
 * bit is BLACK: a pixel is black when its grey level is below the threshold (strictly), so
 * threshold 0 makes every pixel white and threshold 255 leaves only level 255 white. This is
 * the layout of the driver's own one-bit BMP files, whose palette has entry 0 white and entry 1
 * black, so packed rows can be written to such a file as they are.
 *
 * Columns and rows are 0-based; `bottom` and `right` are inclusive. The functions return 1 when
 * they did their work and 0, having written nothing, when an argument is out of range (a null
 * pointer, a negative size or coordinate, an inverted region, a region wider than the stride).
 * They cannot check that the caller's buffers hold the rows they name: that is the caller's
 * part. Every function may be called from several threads at once.
 */
#ifndef PIXTOOL1_H
#define PIXTOOL1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Side codes of FindNearestByteCol: the character codes of 'L' and 'R'. */
#define PIXTOOL1_LEFT_BOUND 76
#define PIXTOOL1_RIGHT_BOUND 82

/* Moves a region bound to the nearest column at which whole bytes of a packed row begin
 * (left bound: a multiple of 8) or end (right bound: 7 more than a multiple of 8); an exact
 * tie moves outwards. The result stays inside the whole bytes of a grey row of `stride`
 * pixels: a left bound is at most 8 * (stride div 8), a right bound at most
 * 8 * (stride div 8) - 1, which is -1 when the stride is below 8. Returns -1 when col is not in
 * 0 .. stride - 1, the stride not in 1 .. 32767 or the side neither code. */
int16_t FindNearestByteCol(int32_t col, int32_t stride, int32_t side);

/* Packs a whole image: height rows of width pixels (stride = width) into height rows of
 * bytesPerRow bytes. Pixels beyond 8 * bytesPerRow are dropped; bits beyond width are 0. */
int32_t ThreshAndPackByteIntoBinImage(const uint8_t* image, int32_t height, int32_t width,
                                      uint8_t* dest, int32_t bytesPerRow, uint8_t threshold);

/* Packs rowCount rows of 8 * bytesPerRow pixels starting at (top, left) of a grey image into
 * rowCount rows of bytesPerRow bytes; the region must fit in the stride. */
int32_t ThreshByteRegionIntoBinImage(const uint8_t* image, int32_t stride, int32_t top,
                                     int32_t left, uint8_t* dest, int32_t rowCount,
                                     int32_t bytesPerRow, uint8_t threshold);

/* Packs the region top .. bottom, left .. right of a grey image into the same rows and columns
 * of a one-bit image of destBytesPerRow bytes per row. Only the region's bits change: with
 * left a multiple of 8 and right + 1 a multiple of 8 the region is whole bytes and no other
 * byte is touched; otherwise the bits around it in its first and last byte of each row keep
 * their values. The region must lie within both the stride and 8 * destBytesPerRow columns. */
int32_t ThreshByteRegionIntoFullBinImage(const uint8_t* image, int32_t stride, int32_t top,
                                         int32_t left, int32_t bottom, int32_t right, uint8_t* dest,
                                         int32_t destBytesPerRow, uint8_t threshold);

#ifdef __cplusplus
}
#endif

#endif /* PIXTOOL1_H */
