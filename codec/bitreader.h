#pragma once
// Bounded bit reader. Bits are taken from a 64-bit cache that is refilled
// with one unaligned 64-bit load while at least 8 bytes remain, and byte by
// byte, padded with zeros, near the end. The reader never touches memory
// outside its buffer: reads past the end return zero bits and leave
// get_bits_left negative, which is how callers detect truncated input.
//
// BitReader reads most significant bit first (MPEG, AC-3). BitReaderLE reads
// least significant bit first and returns the first bit read in bit 0; it
// serves VLC tables built for codes sent LSB first.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "util/error.h"

template <bool LsbFirst>
struct BasicBitReader {
    const uint8_t* buffer;
    int64_t size_in_bytes;
    int64_t size_in_bits;
    int64_t index;   // next byte to load into the cache (may pass the end)
    uint64_t cache;  // MSB first: valid bits at the top; LSB first: at the bottom
    int cache_bits;  // valid bits in the cache, 0..64
};

using BitReader = BasicBitReader<false>;
using BitReaderLE = BasicBitReader<true>;

namespace tq_bitreader_detail {
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Tops the cache up to at least 57 bits.
template <bool Lsb>
inline void refill(BasicBitReader<Lsb>* gb) {
    const int nbytes = (64 - gb->cache_bits) >> 3;
    const int total = gb->cache_bits + 8 * nbytes;  // 57..64
    if (gb->index >= 0 && gb->index <= gb->size_in_bytes - 8) {
        if constexpr (Lsb) {
            const uint64_t v = load_le64(gb->buffer + gb->index) << gb->cache_bits;
            gb->cache |= v & (~uint64_t(0) >> (64 - total));
        } else {
            const uint64_t v = load_be64(gb->buffer + gb->index) >> gb->cache_bits;
            gb->cache |= v & (~uint64_t(0) << (64 - total));
        }
        gb->index += nbytes;
    } else {
        for (int i = 0; i < nbytes; i++, gb->index++) {
            const uint64_t byte =
                gb->index >= 0 && gb->index < gb->size_in_bytes ? gb->buffer[gb->index] : 0;
            if constexpr (Lsb)
                gb->cache |= byte << (gb->cache_bits + 8 * i);
            else
                gb->cache |= byte << (56 - gb->cache_bits - 8 * i);
        }
    }
    gb->cache_bits = total;
}
}  // namespace tq_bitreader_detail

// Reads from buffer, whose first bit_size bits are the input. A negative
// size, a size whose byte count overflows, or a null buffer with a non-zero
// size gives an empty reader and ERR_INVALID_DATA (-22); otherwise 0.
template <bool Lsb>
inline int init_get_bits(BasicBitReader<Lsb>* gb, const uint8_t* buffer, int64_t bit_size) {
    int ret = 0;
    if (bit_size < 0 || bit_size > INT64_MAX - 64 || (!buffer && bit_size > 0)) {
        buffer = nullptr;
        bit_size = 0;
        ret = ERR_INVALID_DATA;
    }
    gb->buffer = buffer;
    gb->size_in_bits = bit_size;
    gb->size_in_bytes = (bit_size + 7) >> 3;
    gb->index = 0;
    gb->cache = 0;
    gb->cache_bits = 0;
    return ret;
}

template <bool Lsb>
inline int init_get_bits8(BasicBitReader<Lsb>* gb, const uint8_t* buffer, int64_t byte_size) {
    if (byte_size < 0 || byte_size > (INT64_MAX >> 4))
        return init_get_bits(gb, buffer, -1);
    return init_get_bits(gb, buffer, byte_size * 8);
}

// Bits consumed so far.
template <bool Lsb>
inline int64_t get_bits_count(const BasicBitReader<Lsb>* gb) {
    return gb->index * 8 - gb->cache_bits;
}

// Bits left before the end; negative once the reader has gone past it.
template <bool Lsb>
inline int64_t get_bits_left(const BasicBitReader<Lsb>* gb) {
    return gb->size_in_bits - get_bits_count(gb);
}

// The next n bits (0 <= n <= 32) without consuming them.
template <bool Lsb>
inline uint32_t show_bits(BasicBitReader<Lsb>* gb, int n) {
    assert(n >= 0 && n <= 32);
    if (gb->cache_bits < n)
        tq_bitreader_detail::refill(gb);
    if constexpr (Lsb)
        return uint32_t(gb->cache & ((uint64_t(1) << n) - 1));
    else
        return uint32_t((gb->cache >> 32) >> (32 - n));
}

// Consumes n bits already shown (n <= 32 and not more than the cache holds,
// which show_bits of at least n guarantees).
template <bool Lsb>
inline void skip_shown_bits(BasicBitReader<Lsb>* gb, int n) {
    assert(n >= 0 && n <= gb->cache_bits);
    if constexpr (Lsb)
        gb->cache >>= n;
    else
        gb->cache <<= n;
    gb->cache_bits -= n;
}

// Reads n bits (0 <= n <= 32).
template <bool Lsb>
inline uint32_t get_bits(BasicBitReader<Lsb>* gb, int n) {
    const uint32_t v = show_bits(gb, n);
    skip_shown_bits(gb, n);
    return v;
}

template <bool Lsb>
inline uint32_t get_bits1(BasicBitReader<Lsb>* gb) {
    return get_bits(gb, 1);
}

template <bool Lsb>
inline uint32_t show_bits1(BasicBitReader<Lsb>* gb) {
    return show_bits(gb, 1);
}

// The same as get_bits; kept for code that reads fields of up to 32 bits.
template <bool Lsb>
inline uint32_t get_bits_long(BasicBitReader<Lsb>* gb, int n) {
    return get_bits(gb, n);
}

// Reads n bits (1 <= n <= 32) as a two's complement number.
template <bool Lsb>
inline int32_t get_sbits(BasicBitReader<Lsb>* gb, int n) {
    assert(n >= 1);
    const uint32_t v = get_bits(gb, n) << (32 - n);
    return int32_t(v) >> (32 - n);
}

// Reads n bits (0 <= n <= 31) coded the MPEG way: a leading 1 means the value
// itself, a leading 0 means the value minus 2^n + 1 (a negative number).
template <bool Lsb>
inline int32_t get_xbits(BasicBitReader<Lsb>* gb, int n) {
    assert(n >= 0 && n <= 31);
    if (n == 0)
        return 0;
    const int32_t v = int32_t(get_bits(gb, n));
    return (v >> (n - 1)) ? v : v - int32_t((uint32_t(1) << n) - 1);
}

// Moves to bit position pos (clamped at 0; positions past the end read zeros).
template <bool Lsb>
inline void seek_bits(BasicBitReader<Lsb>* gb, int64_t pos) {
    if (pos < 0)
        pos = 0;
    if (pos > (INT64_MAX >> 4))
        pos = INT64_MAX >> 4;  // still past any end, and index * 8 cannot overflow
    gb->index = pos >> 3;
    gb->cache = 0;
    gb->cache_bits = 0;
    if (pos & 7) {
        tq_bitreader_detail::refill(gb);
        skip_shown_bits(gb, int(pos & 7));
    }
}

// Skips n bits; a negative n moves back.
template <bool Lsb>
inline void skip_bits(BasicBitReader<Lsb>* gb, int64_t n) {
    if (n >= 0 && n <= gb->cache_bits) {
        if (n == 64) {
            gb->cache = 0;
            gb->cache_bits = 0;
        } else {
            skip_shown_bits(gb, int(n));
        }
        return;
    }
    const int64_t pos = get_bits_count(gb);
    if (n > 0 && pos > INT64_MAX - n)
        n = INT64_MAX - pos;
    seek_bits(gb, pos + n);
}

template <bool Lsb>
inline void skip_bits1(BasicBitReader<Lsb>* gb) {
    skip_bits(gb, 1);
}

// Skips to the next byte boundary and returns a pointer to that byte, or null
// when the reader is at or past the end.
template <bool Lsb>
inline const uint8_t* align_get_bits(BasicBitReader<Lsb>* gb) {
    const int64_t pad = (-get_bits_count(gb)) & 7;
    if (pad)
        skip_bits(gb, pad);
    const int64_t byte = get_bits_count(gb) >> 3;
    return byte < gb->size_in_bytes ? gb->buffer + byte : nullptr;
}
