// MSB-first bit writer: the slow paths (buffer end, flushing, rewinding, bulk copies).
#include "codec/bitwriter.h"

#include <cstring>

#include "util/error.h"

void init_put_bits(BitWriter* pb, uint8_t* buffer, int64_t size) {
    if (!buffer || size < 0)
        size = 0;
    pb->buf = buffer;
    pb->buf_end = size ? buffer + size : buffer;
    pb->buf_ptr = buffer;
    pb->bit_buf = 0;
    pb->bit_left = 32;
    pb->overflow = 0;
    pb->lost_bytes = 0;
}

// Stores as many bytes of the word as fit; the rest are counted as lost.
void tq_put_bits_store(BitWriter* pb, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (pb->buf_ptr < pb->buf_end) {
            *pb->buf_ptr++ = uint8_t(word >> shift);
        } else {
            pb->lost_bytes++;
            pb->overflow = 1;
        }
    }
}

void flush_put_bits(BitWriter* pb) {
    int pending = 32 - pb->bit_left;
    if (pending == 0)
        return;
    // Left-align the pending bits; shifting by 32 is avoided by the early return.
    uint32_t word = pb->bit_left == 0 ? pb->bit_buf : pb->bit_buf << pb->bit_left;
    while (pending > 0) {
        if (pb->buf_ptr < pb->buf_end) {
            *pb->buf_ptr++ = uint8_t(word >> 24);
        } else {
            pb->lost_bytes++;
            pb->overflow = 1;
        }
        word <<= 8;
        pending -= 8;
    }
    pb->bit_buf = 0;
    pb->bit_left = 32;
}

int skip_put_bytes(BitWriter* pb, int64_t n) {
    if (n < 0 || pb->bit_left != 32)
        return ERR_INVALID_DATA;
    const int64_t room = pb->buf_end - pb->buf_ptr;
    if (n > room) {
        pb->lost_bytes += n - room;
        pb->overflow = 1;
        n = room;
    }
    pb->buf_ptr += n;
    return 0;
}

int rewind_put_bits(BitWriter* pb, int64_t bit_count) {
    if (bit_count < 0 || bit_count > put_bits_count(pb))
        return ERR_INVALID_DATA;
    // With every written bit in memory (or counted as lost) the kept bits can be read back.
    flush_put_bits(pb);
    const int64_t capacity = pb->buf_end - pb->buf;
    const int64_t whole = bit_count / 8;
    const int partial = int(bit_count & 7);
    if (whole >= capacity) {
        pb->buf_ptr = pb->buf_end;
        pb->lost_bytes = whole - capacity;
        pb->overflow = 1;
        if (partial)
            write_bits(pb, partial, 0);  // these bits were dropped; only their count is kept
        return 0;
    }
    const uint8_t last = partial ? uint8_t(pb->buf[whole] >> (8 - partial)) : 0;
    pb->buf_ptr = pb->buf + whole;
    pb->lost_bytes = 0;
    pb->overflow = 0;  // everything kept is stored
    if (partial)
        write_bits(pb, partial, last);
    return 0;
}

void tq_put_string(BitWriter* pb, const char* text, int put_zero) {
    while (*text)
        write_bits(pb, 8, uint8_t(*text++));
    if (put_zero)
        write_bits(pb, 8, 0);
}

void tq_copy_bits(BitWriter* pb, const uint8_t* src, int64_t length) {
    if (length <= 0)
        return;
    const int64_t words = length >> 4;
    const int bits = int(length & 15);
    int64_t i = 0;
    if (length < 256 || (put_bits_count(pb) & 7)) {
        for (; i < words; i++)
            write_bits(pb, 16, uint32_t(src[2 * i] << 8 | src[2 * i + 1]));
    } else {
        // Byte aligned: reach a word boundary of the output, then copy in bulk.
        int64_t byte = 0;
        while (pb->bit_left != 32 && byte < 2 * words)
            write_bits(pb, 8, src[byte++]);
        const int64_t want = 2 * words - byte;
        const int64_t room = pb->buf_end - pb->buf_ptr;
        const int64_t n = want < room ? want : room;
        if (n > 0)
            std::memcpy(pb->buf_ptr, src + byte, size_t(n));
        pb->buf_ptr += n;
        if (n < want) {
            pb->lost_bytes += want - n;
            pb->overflow = 1;
        }
        i = words;
    }
    if (bits) {
        // Only the bytes that hold the last bits are read.
        uint32_t w = uint32_t(src[2 * i]) << 8;
        if (bits > 8)
            w |= src[2 * i + 1];
        write_bits(pb, bits, w >> (16 - bits));
    }
}
