// Builds a VLC table from fuzz-chosen code lengths (canonical codes, or raw
// codes that may well be invalid) and decodes the rest of the input with it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/bitreader.h"
#include "codec/vlc.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    av_log_set_level(-1);  // rejections are expected; keep the output quiet
    const int nb_bits = 1 + data[0] % 15;
    const bool raw_codes = data[1] & 0x80;
    const bool lsb = data[1] & 0x40;
    const size_t n = std::min<size_t>(data[2], (size - 3) / (raw_codes ? 3 : 1));
    const uint8_t* p = data + 3;
    std::vector<uint8_t> lens(n);
    std::vector<uint32_t> codes(n, 0);
    for (size_t i = 0; i < n; i++)
        lens[i] = uint8_t(*p++ % 34);  // 33 is too long on purpose
    if (raw_codes) {
        for (size_t i = 0; i < n; i++, p += 2)
            codes[i] = uint32_t(p[0] << 8 | p[1]);
    } else {
        // Canonical codes in index order, valid while the Kraft sum allows it.
        uint64_t code = 0;
        int prev = 0;
        for (int len = 1; len <= 33; len++)
            for (size_t i = 0; i < n; i++)
                if (lens[i] == len) {
                    code <<= (len - prev);
                    prev = len;
                    codes[i] = uint32_t(code++);
                }
    }
    VlcTable vlc{};
    const int ret = init_vlc(&vlc, nb_bits, int(n), lens.data(), 1, 1, codes.data(), 4, 4,
                             lsb ? VLC_FLAG_LSB_FIRST : 0);
    if (ret < 0) {
        if (vlc.table)
            std::abort();  // a failed build leaves nothing behind
        return 0;
    }
    const std::vector<uint8_t> rest(p, data + size);
    const int depth = (33 + nb_bits - 1) / nb_bits;
    auto decode = [&](auto& gb) {
        init_get_bits8(&gb, rest.data(), int64_t(rest.size()));
        for (int i = 0; i < 100000 && get_bits_left(&gb) > 0; i++)
            if (get_vlc2(&gb, &vlc, depth) < 0)
                skip_bits(&gb, 1);
    };
    if (lsb) {
        BitReaderLE gb;
        decode(gb);
    } else {
        BitReader gb;
        decode(gb);
    }
    free_vlc(&vlc);
    return 0;
}
