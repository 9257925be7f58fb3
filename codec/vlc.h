#pragma once
// Variable-length-code lookup tables.
//
// A table is a first level of 2^bits entries indexed by the next `bits` bits
// of the input, followed by sub-tables for codes longer than that. Entry
// meaning:
//   len > 0            a code of len bits (counted within this level); sym is its symbol
//   len == 0, sym -1   no code starts with these bits (invalid input)
//   len < 0            a sub-table: sym is its offset in `table`, -len its index bits
// A sub-table of a level with b index bits has at most b index bits itself, so a
// code of at most L bits is decoded in (L + bits - 1) / bits lookups.
#include <cstdint>

#include "codec/bitreader.h"

struct VlcEntry {
    int16_t sym;  // symbol, or sub-table offset
    int16_t len;  // code length, or minus the sub-table's index bits
};

struct VlcTable {
    int bits;             // index bits of the first level
    VlcEntry* table;      // av_malloc'd entries
    int table_size;       // entries in use
    int table_allocated;  // entries allocated
};

// Build once: a table that already has entries is kept as it is.
inline constexpr int VLC_FLAG_STATIC = 1;
// Codes are read least significant bit first: code value bit 0 is the first
// bit of the input. Decode such a table with a BitReaderLE.
inline constexpr int VLC_FLAG_LSB_FIRST = 2;

// Builds vlc (zero-initialised, or emptied by free_vlc; any entries it has
// are replaced) from nb_codes codes. bits, codes and symbols point at the first
// length, code and symbol; *_wrap is the distance in bytes between consecutive
// items and *_size their width in bytes (1, 2 or 4; lengths and codes are read
// unsigned). symbols may be null: a code's symbol is then its index. A code
// of length 0 is absent. nb_bits must be 1..15 and every symbol must fit in 16
// bits.
// Returns 0, or -1 (after a message at level 0, with vlc left empty) when
// the codes are not prefix-free, a code is longer than 32 bits, a code's value
// does not fit its length, the arguments are out of range, the table would
// need more than 32767 entries, or memory runs out.
int init_vlc_sparse(VlcTable* vlc, int nb_bits, int nb_codes, const void* bits, int bits_wrap,
                    int bits_size, const void* codes, int codes_wrap, int codes_size,
                    const void* symbols, int symbols_wrap, int symbols_size, int flags);

inline int init_vlc(VlcTable* vlc, int nb_bits, int nb_codes, const void* bits, int bits_wrap,
                    int bits_size, const void* codes, int codes_wrap, int codes_size, int flags) {
    return init_vlc_sparse(vlc, nb_bits, nb_codes, bits, bits_wrap, bits_size, codes, codes_wrap,
                           codes_size, nullptr, 0, 0, flags);
}

// Frees the entries and empties the table. Safe on an empty table.
void free_vlc(VlcTable* vlc);

// Decodes one code from gb with a table whose first level has `bits` index
// bits, following at most max_depth levels. Returns the symbol, or -1 for a
// bit pattern that is no code (or needs more levels than max_depth); the reader
// then stands somewhere inside the bad code. Past the end of the input the
// reader supplies zero bits, so decoding always stays in bounds.
template <bool Lsb>
inline int get_vlc2(BasicBitReader<Lsb>* gb, const VlcEntry* table, int bits, int max_depth) {
    int index = int(show_bits(gb, bits));
    int code = table[index].sym;
    int n = table[index].len;
    for (int depth = 1; n < 0; depth++) {
        if (depth >= max_depth)
            return -1;
        skip_shown_bits(gb, bits);
        bits = -n;
        index = int(show_bits(gb, bits)) + code;
        code = table[index].sym;
        n = table[index].len;
    }
    skip_shown_bits(gb, n);
    return n ? code : -1;
}

template <bool Lsb>
inline int get_vlc2(BasicBitReader<Lsb>* gb, const VlcTable* vlc, int max_depth) {
    return get_vlc2(gb, vlc->table, vlc->bits, max_depth);
}
