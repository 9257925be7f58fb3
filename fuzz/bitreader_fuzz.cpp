// Drives both bit readers with fuzz-chosen reads, peeks, skips and seeks and
// checks every result against a bit-by-bit model.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/bitreader.h"

namespace {

// Builds the expected value one bit at a time. Positions outside the buffer count as 0, so reads
// that run past the end still have a defined answer.
uint32_t model(const std::vector<uint8_t>& buf, int64_t pos, int n, bool lsb) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        const int64_t p = pos + i;
        uint32_t bit = 0;
        if (p >= 0 && p / 8 < int64_t(buf.size()))
            bit =
                lsb ? (buf[size_t(p / 8)] >> (p % 8)) & 1 : (buf[size_t(p / 8)] >> (7 - p % 8)) & 1;
        // The first bit read lands lowest for lsb and highest otherwise: bits 1, 0, 0 with n = 3
        // give 1 or 4.
        v |= lsb ? bit << i : bit << (n - 1 - i);
    }
    return v;
}

template <bool Lsb>
void run(const uint8_t* ops, size_t nops, const std::vector<uint8_t>& buf) {
    BasicBitReader<Lsb> gb;
    init_get_bits8(&gb, buf.data(), int64_t(buf.size()));
    int64_t pos = 0;
    for (size_t i = 0; i < nops; i++) {
        // One byte picks both width and action: 133 gives 133 % 33 = 1 and 133 >> 6 = 2, so it
        // peeks at 1 bit, then skips 7.
        const int n = ops[i] % 33;
        switch (ops[i] >> 6) {
        case 0:
        case 1:
            if (get_bits(&gb, n) != model(buf, pos, n, Lsb))
                std::abort();
            pos += n;
            break;
        case 2:
            if (show_bits(&gb, n) != model(buf, pos, n, Lsb))
                std::abort();
            skip_bits(&gb, n * 7);
            pos += n * 7;
            break;
        default:
            // An absolute position from 0 to 315, possibly past the end; the bits left are then
            // expected to be negative.
            pos = int64_t(ops[i] & 0x3F) * 5;
            seek_bits(&gb, pos);
            break;
        }
        if (get_bits_count(&gb) != pos || get_bits_left(&gb) != int64_t(buf.size()) * 8 - pos)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // For size 6 this gives two op bytes and leaves three for the buffer.
    const size_t nops = (size - 1) / 2;
    // The buffer is an exact-size copy, so that a sanitizer sees any access beyond it.
    const std::vector<uint8_t> buf(data + 1 + nops, data + size);
    if (data[0] & 1)
        run<true>(data + 1, nops, buf);
    else
        run<false>(data + 1, nops, buf);
    return 0;
}
