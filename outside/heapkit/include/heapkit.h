/* heapkit.h - memory blocks that cross library boundaries (libheapkit.so).
 *
 * A block obtained from hallocMem belongs to whoever receives it last and is released with
 * hfreeMem, never with free() or delete: the allocator behind the two is this library's own
 * business. Both functions may be called from any thread.
 */
#ifndef HEAPKIT_H
#define HEAPKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of hallocMem. */
#define HEAPKIT_ZEROINIT 1u /* every byte of the new block is 0 */

/* Returns a block of size bytes, or 0 when size is 0 or the memory cannot be obtained.
 * Flag bits other than HEAPKIT_ZEROINIT are ignored; without it the content is undefined. */
void* hallocMem(uint32_t size, uint32_t flags);

/* Releases a block from hallocMem; 0 is accepted and does nothing. */
void hfreeMem(void* block);

#ifdef __cplusplus
}
#endif

#endif /* HEAPKIT_H */
