// Builder of multi-level variable-length-code lookup tables.
#include "codec/vlc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/mem.h"

namespace {

constexpr int VLC_MAX_ENTRIES = 32768;  // sub-table offsets are stored in 16 bits

// Below the first level, code and len describe just the bits left after the prefix that led there.
struct Code {
    uint32_t code;  // right-aligned, first bit read in the most significant position
    int len;
    int16_t sym;
};

// wrap is the distance in bytes between items, which lets the values sit inside larger structs.
// memcpy allows unaligned items. Sizes other than 1 and 2 are read as four bytes, so the caller
// checks them with valid_width first.
uint32_t read_item(const void* base, int wrap, int size, int i) {
    const uint8_t* p = static_cast<const uint8_t*>(base) + int64_t(i) * wrap;
    switch (size) {
    case 1:
        return *p;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

// Reverses the low n bits and drops the rest: 110 with n = 3 becomes 011.
uint32_t reverse_bits(uint32_t v, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; i++, v >>= 1)
        r = (r << 1) | (v & 1);
    return r;
}

// Appends levels to one growing array and links them by offset, since the array can move. An entry
// with positive len holds a symbol; len 0 means no code leads there; a negative len marks a link,
// with the sub-table's offset in sym and its index width in -len.
class Builder {
public:
    Builder(VlcTable* vlc, bool lsb_first) : vlc_(vlc), lsb_first_(lsb_first) {}

    // Builds one level of b index bits from codes and returns its offset, or -1.
    int build_level(std::vector<Code>& codes, int b) {
        // Space is taken before any sub-level is built, so the first level of an emptied table
        // starts at offset 0.
        const int off = alloc(1 << b);
        if (off < 0)
            return -1;
        std::vector<std::pair<uint32_t, Code>> longer;  // (prefix, remainder)
        for (const Code& c : codes) {
            if (c.len <= b) {
                // A short code fills every index that begins with it. With b = 3, code 10 of
                // length 2 gives first = 4 and count = 2, so entries 4 and 5 both get the symbol
                // with len 2.
                const uint32_t first = c.code << (b - c.len);
                const uint32_t count = uint32_t(1) << (b - c.len);
                for (uint32_t k = 0; k < count; k++) {
                    VlcEntry& e = vlc_->table[off + first + k];
                    // A nonzero len means another code already ends here or a longer one passes
                    // through, so the set is not prefix-free.
                    if (e.len != 0)
                        return incorrect();
                    e.sym = c.sym;
                    e.len = int16_t(c.len);
                }
            } else {
                // With b = 3, code 10110 has excess 2: its prefix 101 picks entry 5, and the
                // remainder 10 goes to the sub-level.
                const int excess = c.len - b;
                const uint32_t prefix = c.code >> excess;
                VlcEntry& e = vlc_->table[off + prefix];
                if (e.len > 0)
                    return incorrect();
                // Until the sub-level is built, the negative len records the longest remainder
                // seen under this prefix.
                if (-e.len < excess)
                    e.len = int16_t(-std::min(excess, 32767));
                longer.push_back(
                    {prefix, Code{c.code & ((uint32_t(1) << excess) - 1), excess, c.sym}});
            }
        }
        // Brings codes with equal prefixes together, so that each prefix gets exactly one
        // sub-level.
        std::stable_sort(longer.begin(), longer.end(),
                         [](const auto& a, const auto& z) { return a.first < z.first; });
        std::vector<Code> group;
        for (size_t i = 0; i < longer.size();) {
            const uint32_t prefix = longer[i].first;
            group.clear();
            for (; i < longer.size() && longer[i].first == prefix; i++)
                group.push_back(longer[i].second);
            // A sub-level is never wider than its parent. With b = 3 and a longest remainder of 5,
            // it takes 3 bits and the last 2 go one level deeper.
            const int sub_bits = std::min(b, int(-vlc_->table[off + prefix].len));
            const int sub = build_level(group, sub_bits);  // may move vlc_->table
            if (sub < 0)
                return -1;
            // The entry is looked up afresh because the recursion may have moved the array. The
            // offset fits in 16 bits, as alloc keeps the table within VLC_MAX_ENTRIES.
            vlc_->table[off + prefix].sym = int16_t(sub);
            vlc_->table[off + prefix].len = int16_t(-sub_bits);
        }
        // This has to come last, as the steps above index by the unreversed prefix. Links move as
        // whole entries, so their offsets stay valid.
        if (lsb_first_) {
            // An LSB-first reader presents the first bit read in bit 0 of the
            // index, so each level is laid out by bit-reversed index.
            VlcEntry* t = vlc_->table + off;
            for (uint32_t i = 0; i < (uint32_t(1) << b); i++) {
                const uint32_t r = reverse_bits(i, b);
                // Swaps each pair once: for b = 3, entries 1 and 4 change places while 2 stays.
                if (r > i)
                    std::swap(t[i], t[r]);
            }
        }
        return off;
    }

private:
    int alloc(int n) {
        const int off = vlc_->table_size;
        if (off + n > VLC_MAX_ENTRIES) {
            av_log(nullptr, AV_LOG_ERROR, "VLC table needs more than %d entries\n",
                   VLC_MAX_ENTRIES);
            return -1;
        }
        // The growth step depends on vlc_->bits, so build sets it before the first level is
        // allocated.
        if (off + n > vlc_->table_allocated) {
            // Grow by whole first-level sizes so that rebuilding sub-tables stays amortised.
            const int step = 1 << vlc_->bits;
            int want = vlc_->table_allocated;
            while (want < off + n)
                want += step;
            void* grown = av_realloc(vlc_->table, size_t(want) * sizeof(VlcEntry));
            if (!grown) {
                av_log(nullptr, AV_LOG_ERROR, "out of memory building a VLC table\n");
                return -1;
            }
            vlc_->table = static_cast<VlcEntry*>(grown);
            vlc_->table_allocated = want;
        }
        // av_realloc does not clear the new space, and build_level relies on len 0 to recognise a
        // free entry.
        for (int i = 0; i < n; i++)
            vlc_->table[off + i] = VlcEntry{-1, 0};
        vlc_->table_size = off + n;
        return off;
    }

    int incorrect() {
        av_log(nullptr, AV_LOG_ERROR, "incorrect codes\n");
        return -1;
    }

    VlcTable* vlc_;
    bool lsb_first_;
};

bool valid_width(int size) {
    return size == 1 || size == 2 || size == 4;
}

int build(VlcTable* vlc, int nb_bits, int nb_codes, const void* bits, int bits_wrap, int bits_size,
          const void* codes, int codes_wrap, int codes_size, const void* symbols, int symbols_wrap,
          int symbols_size, int flags);

}  // namespace

void free_vlc(VlcTable* vlc) {
    av_freep(&vlc->table);
    vlc->table_size = 0;
    vlc->table_allocated = 0;
}

int init_vlc_sparse(VlcTable* vlc, int nb_bits, int nb_codes, const void* bits, int bits_wrap,
                    int bits_size, const void* codes, int codes_wrap, int codes_size,
                    const void* symbols, int symbols_wrap, int symbols_size, int flags) {
    // A static table that already has entries is kept as it is, without looking at the other
    // arguments.
    if ((flags & VLC_FLAG_STATIC) && vlc->table && vlc->table_size > 0)
        return 0;
    // At 15 index bits the first level alone takes all 32768 entries. Zero codes are accepted and
    // give a table of empty entries.
    if (nb_bits < 1 || nb_bits > 15 || nb_codes < 0 || nb_codes > VLC_MAX_ENTRIES ||
        (nb_codes > 0 && (!bits || !codes)) || !valid_width(bits_size) ||
        !valid_width(codes_size) || (symbols && !valid_width(symbols_size))) {
        av_log(nullptr, AV_LOG_ERROR, "invalid VLC table parameters\n");
        return -1;
    }
    // The vectors used while building throw when memory runs out; this turns that into the -1
    // callers get for other failures and leaves the table empty.
    try {
        return build(vlc, nb_bits, nb_codes, bits, bits_wrap, bits_size, codes, codes_wrap,
                     codes_size, symbols, symbols_wrap, symbols_size, flags);
    } catch (const std::bad_alloc&) {
        av_log(nullptr, AV_LOG_ERROR, "out of memory building a VLC table\n");
        free_vlc(vlc);
        return -1;
    }
}

namespace {
int build(VlcTable* vlc, int nb_bits, int nb_codes, const void* bits, int bits_wrap, int bits_size,
          const void* codes, int codes_wrap, int codes_size, const void* symbols, int symbols_wrap,
          int symbols_size, int flags) {
    // Every code is checked into this list before the old table is freed, so a rejected code
    // leaves that table untouched.
    std::vector<Code> list;
    list.reserve(size_t(nb_codes));
    for (int i = 0; i < nb_codes; i++) {
        const uint32_t len = read_item(bits, bits_wrap, bits_size, i);
        if (len == 0)
            continue;  // sparse tables leave unused codes at length 0
        const uint32_t code = read_item(codes, codes_wrap, codes_size, i);
        if (len > 32) {
            av_log(nullptr, AV_LOG_ERROR, "VLC code %d is %u bits long, more than 32\n", i, len);
            return -1;
        }
        // A shift by 32 would be undefined, so full-length codes skip the test. Code 101 with
        // length 2 is rejected, since 5 >> 2 is 1.
        if (len < 32 && code >> len) {
            av_log(nullptr, AV_LOG_ERROR, "VLC code %d (0x%x) does not fit in %u bits\n", i, code,
                   len);
            return -1;
        }
        // Without a symbol array, the symbol is the code's position in the input, with skipped
        // entries counted.
        int32_t sym = i;
        if (symbols) {
            const uint32_t raw = read_item(symbols, symbols_wrap, symbols_size, i);
            // Two-byte symbols are taken bit for bit (signed or not); wider ones must fit.
            if (symbols_size == 1)
                sym = int32_t(raw);
            else if (symbols_size == 2)
                sym = int16_t(uint16_t(raw));
            else
                sym = int32_t(raw);
        }
        // Only four-byte symbols can fail here: the narrower ones fit, and so does an index below
        // VLC_MAX_ENTRIES.
        if (sym < INT16_MIN || sym > INT16_MAX) {
            av_log(nullptr, AV_LOG_ERROR, "VLC symbol %d does not fit in 16 bits\n", int(sym));
            return -1;
        }
        const bool lsb = flags & VLC_FLAG_LSB_FIRST;
        // Builder splits codes from the first bit read, so LSB-first codes are turned round here:
        // 011 is stored as 110.
        list.push_back(Code{lsb ? reverse_bits(code, int(len)) : code, int(len), int16_t(sym)});
    }

    // Resets table_size to 0, so the first level lands at the start of the array.
    free_vlc(vlc);
    vlc->bits = nb_bits;
    Builder builder(vlc, flags & VLC_FLAG_LSB_FIRST);
    if (builder.build_level(list, nb_bits) < 0) {
        free_vlc(vlc);
        return -1;
    }
    return 0;
}
}  // namespace
