#pragma once
// Table-driven CRCs of 8 to 32 bits.
//
// A table is 257 words (one byte per step; entry 256 is 1) or 1024 words (four
// bytes per step; entry 256 is 0, which is how av_crc tells them apart). With
// a most-significant-bit-first table the running CRC is held byte-swapped:
// start from the byte-swapped initial value and byte-swap the result back
// (for bits < 32 the CRC is then in the top bits).
#include <cstddef>
#include <cstdint>

using AVCRC = uint32_t;

// Fills table (table_bytes is 1028 or 4096) for poly in its normal
// (le = 0, most significant bit first) or reflected (le = 1) form.
// 0, or -1 with the table untouched when bits is outside 8..32, poly does not
// fit in bits bits, or table_bytes is neither size.
int av_crc_init(AVCRC* table, int le, int bits, uint32_t poly, int table_bytes);
// Continues crc over length bytes and returns it.
uint32_t av_crc(const AVCRC* table, uint32_t crc, const uint8_t* data, size_t length);

// Shared 257-word tables, null until tq_crc_init_shared has run. All are
// most significant bit first except av_crcEDB88320, which nothing fills.
extern const AVCRC* av_crc04C11DB7;   // 32 bits
extern const AVCRC* av_crc8005;       // 16 bits
extern const AVCRC* av_crc07;         // 8 bits
extern const AVCRC* av_crcEDB88320;   // reflected 32 bits

// Fills the first three shared tables as static allocations; idempotent, and
// av_free_static resets them to null. 0, or ERR_NO_MEMORY (the tables not filled
// yet stay null).
// Part of the codec library, beside the static-allocation registry.
int tq_crc_init_shared();
