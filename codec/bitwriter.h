#pragma once
// MSB-first bit writer. Bits are collected in a 32-bit accumulator and stored
// as big-endian 32-bit words, most significant bit first. The writer never
// stores past the end of its buffer: bits that do not fit are dropped and the
// overflow flag is raised, so an encoder can test it once per frame instead of
// checking every write.
#include <cassert>
#include <cstdint>

struct BitWriter {
    uint8_t* buf;        // start of the output buffer
    uint8_t* buf_end;    // one past its last byte
    uint8_t* buf_ptr;    // next byte to store
    uint32_t bit_buf;    // accumulator; its low (32 - bit_left) bits are pending
    int bit_left;        // free bits in the accumulator, 32 when empty
    int overflow;        // set once bits were dropped for lack of space
    int64_t lost_bytes;  // bytes that did not fit; keeps put_bits_count honest
};

// Starts writing at buffer. A negative size or a null buffer gives a writer of
// capacity 0 (every write then overflows).
void init_put_bits(BitWriter* pb, uint8_t* buffer, int64_t size);

// Out-of-line part of write_bits: stores one full accumulator word.
void tq_put_bits_store(BitWriter* pb, uint32_t word);

// Appends the n low bits of value, most significant first (0 <= n <= 32).
inline void write_bits(BitWriter* pb, int n, uint32_t value) {
    assert(n >= 0 && n <= 32);
    if (n < 32)
        value &= (uint32_t(1) << n) - 1;  // stray high bits would corrupt earlier ones
    if (n < pb->bit_left) {
        pb->bit_buf = (pb->bit_buf << n) | value;
        pb->bit_left -= n;
        return;
    }
    // The accumulator fills up: its free bits take the top bits of value.
    const int rest = n - pb->bit_left;  // 0..31
    const uint32_t word = uint32_t((uint64_t(pb->bit_buf) << pb->bit_left) | (value >> rest));
    if (pb->buf_end - pb->buf_ptr >= 4) {
        pb->buf_ptr[0] = uint8_t(word >> 24);
        pb->buf_ptr[1] = uint8_t(word >> 16);
        pb->buf_ptr[2] = uint8_t(word >> 8);
        pb->buf_ptr[3] = uint8_t(word);
        pb->buf_ptr += 4;
    } else {
        tq_put_bits_store(pb, word);
    }
    // Bits above the low `rest` ones are already stored; shifting drops them later.
    pb->bit_buf = value;
    pb->bit_left = 32 - rest;
}

// The name most encoders use for write_bits.
inline void put_bits(BitWriter* pb, int n, uint32_t value) {
    write_bits(pb, n, value);
}

// Appends the n low bits of a signed value (two's complement).
inline void put_sbits(BitWriter* pb, int n, int32_t value) {
    write_bits(pb, n, uint32_t(value));
}

// Bits written so far, including any that overflow dropped.
inline int64_t put_bits_count(const BitWriter* pb) {
    return (int64_t(pb->buf_ptr - pb->buf) + pb->lost_bytes) * 8 + 32 - pb->bit_left;
}

// Bits that still fit in the buffer (negative after an overflow).
inline int64_t put_bits_left(const BitWriter* pb) {
    return int64_t(pb->buf_end - pb->buf) * 8 - put_bits_count(pb);
}

inline bool put_bits_overflowed(const BitWriter* pb) {
    return pb->overflow != 0;
}

// Pads with zero bits to the next byte boundary.
inline void align_put_bits(BitWriter* pb) {
    const int pad = pb->bit_left & 7;
    if (pad)
        write_bits(pb, pad, 0);
}

// Stores the pending bits as whole bytes, the last one padded with zero bits,
// and empties the accumulator. Writing may continue afterwards.
void flush_put_bits(BitWriter* pb);

// The byte at which the next flushed byte goes. Only meaningful after
// flush_put_bits (or while the accumulator is empty).
inline uint8_t* put_bits_ptr(BitWriter* pb) {
    return pb->buf_ptr;
}

// Leaves n bytes untouched (for data the caller fills in later, such as a
// length or a checksum). The writer must be flushed. Skipping past the end
// raises the overflow flag. Returns 0, or ERR_INVALID_DATA for a negative n or
// an unflushed writer.
int skip_put_bytes(BitWriter* pb, int64_t n);

// Truncates the output to its first bit_count bits (0 <= bit_count <=
// put_bits_count) so that it can be rewritten, as a trial encoding or a dropped
// slice needs. Bits lost to an earlier overflow cannot come back: rewinding to
// a point past the buffer end keeps the overflow flag. Returns 0 or
// ERR_INVALID_DATA for a position outside the written range.
int rewind_put_bits(BitWriter* pb, int64_t bit_count);

// Writes each byte of text as 8 bits, then a zero byte when put_zero is set.
void tq_put_string(BitWriter* pb, const char* text, int put_zero);

// Appends the first length bits of the big-endian bit string src.
void tq_copy_bits(BitWriter* pb, const uint8_t* src, int64_t length);
