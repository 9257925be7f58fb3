// Table-driven CRCs.
#include "util/crc.h"

// Builds CRC lookup tables and runs data through them. av_crc_init fills 256 byte entries and, for
// the larger size, derives three more sub-tables from them; entry 256 then tells av_crc whether it
// can take four bytes per step before finishing bytewise. The shared pointers start out null.
const AVCRC* av_crc04C11DB7 = nullptr;
const AVCRC* av_crc8005 = nullptr;
const AVCRC* av_crc07 = nullptr;
const AVCRC* av_crcEDB88320 = nullptr;

namespace {

constexpr int CRC_TABLE_BYTES_1 = 257 * sizeof(AVCRC);
constexpr int CRC_TABLE_BYTES_4 = 1024 * sizeof(AVCRC);

uint32_t bswap32(uint32_t x) { return __builtin_bswap32(x); }

}  // namespace

int av_crc_init(AVCRC* table, int le, int bits, uint32_t poly, int table_bytes) {
    // The 64-bit shift keeps the limit defined at bits = 32, where a 32-bit shift would not be.
    if (bits < 8 || bits > 32 || poly >= (uint64_t{1} << bits))
        return -1;
    if (table_bytes != CRC_TABLE_BYTES_1 && table_bytes != CRC_TABLE_BYTES_4)
        return -1;

    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c;
        if (le) {
            c = i;
            for (int j = 0; j < 8; j++)
                c = (c >> 1) ^ (poly & (0u - (c & 1)));
            table[i] = c;
        } else {
            // Aligns the polynomial with bit 31: bits 8 and poly 0x07 give 0x07000000.
            const uint32_t top = poly << (32 - bits);
            c = i << 24;
            for (int j = 0; j < 8; j++)
                c = (c << 1) ^ (top & (0u - (c >> 31)));
            // Swapped so that the right-shifting step in av_crc serves both bit orders.
            table[i] = bswap32(c);
        }
    }
    // Overwritten below for the large table: table[0] is 0, so sub-table 1 also starts with 0.
    table[256] = 1;

    if (table_bytes == CRC_TABLE_BYTES_4) {
        // Sub-table k advances the CRC over a byte followed by k zero bytes.
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 256; i++) {
                const uint32_t v = table[256 * j + i];
                table[256 * (j + 1) + i] = (v >> 8) ^ table[v & 0xFF];
            }
    }
    return 0;
}

uint32_t av_crc(const AVCRC* table, uint32_t crc, const uint8_t* data, size_t length) {
    if (!table[256]) {
        for (; length >= 4; length -= 4, data += 4) {
            crc ^= uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                   uint32_t{data[3]} << 24;
            crc = table[3 * 256 + (crc & 0xFF)] ^ table[2 * 256 + ((crc >> 8) & 0xFF)] ^
                  table[256 + ((crc >> 16) & 0xFF)] ^ table[crc >> 24];
        }
    }
    for (; length > 0; length--, data++)
        crc = table[(crc & 0xFF) ^ *data] ^ (crc >> 8);
    return crc;
}
