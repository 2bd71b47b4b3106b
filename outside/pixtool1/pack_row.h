// Packing of grey pixels into one-bit rows, shared by the exports of this library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixtool1 {

// Bits of `count` (at most 8) pixels, first pixel in bit 7; set where the level is below the
// threshold. Bits after the last pixel are 0.
uint8_t PackByte(const uint8_t* grey, size_t count, uint8_t threshold) noexcept;

// Packs `pixels` pixels into (pixels + 7) div 8 bytes, with the widest vectors the processor
// offers.
void PackRow(const uint8_t* grey, size_t pixels, uint8_t* packed, uint8_t threshold) noexcept;

// The same with the x86-64 baseline (SSE2) only, and with AVX2 where HasAvx2(); both give
// exactly PackByte's bits. Apart for tests, which hold each against PackByte.
void PackRowBaseline(const uint8_t* grey, size_t pixels, uint8_t* packed,
                     uint8_t threshold) noexcept;
#ifdef __x86_64__
bool HasAvx2() noexcept;
void PackRowAvx2(const uint8_t* grey, size_t pixels, uint8_t* packed, uint8_t threshold) noexcept;
#endif

// Packs pixels first .. end - 1 of a grey row (all inside one byte of the packed row) into that
// byte and leaves its other bits as they were.
void MergeBits(const uint8_t* greyRow, size_t first, size_t end, uint8_t* packedRow,
               uint8_t threshold) noexcept;

}  // namespace pixtool1
