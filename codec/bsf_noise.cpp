// "noise": damages packets on purpose, to test how decoders and muxers cope with errors.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/sonvid.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

constexpr unsigned DEFAULT_MODULUS = 10000;

struct NoiseState {
    uint32_t sum;    // running sum of (byte + 1) over every packet so far
};

// The modulus from the argument text: a positive decimal number, or the default without one.
bool parse_modulus(const char* args, uint32_t* modulus) {
    if (!args || !args[0]) {
        *modulus = DEFAULT_MODULUS;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(args, &end, 10);
    if (end == args || *end || errno || v < 1 || v > UINT32_MAX)
        return false;
    *modulus = static_cast<uint32_t>(v);
    return true;
}

int noise(AVBitFilterContext* bsf, SonvidContext*, const char* args, uint8_t** out,
          int* out_size, const uint8_t* in, int in_size, int) noexcept {
    uint32_t modulus;
    // A modulus of 0 would divide by zero; any unusable text is refused.
    if (!parse_modulus(args, &modulus))
        return ERR_INVALID_DATA;
    if (in_size > INT32_MAX - SONVID_INPUT_PADDING_SIZE)
        return ERR_INVALID_DATA;
    auto* block = static_cast<uint8_t*>(
        av_malloc(static_cast<size_t>(in_size) + SONVID_INPUT_PADDING_SIZE));
    if (!block)
        return ERR_NO_MEMORY;
    if (in_size > 0)
        std::memcpy(block, in, static_cast<size_t>(in_size));
    std::memset(block + in_size, 0, SONVID_INPUT_PADDING_SIZE);
    auto* st = static_cast<NoiseState*>(bsf->priv_data);
    for (int i = 0; i < in_size; i++) {
        st->sum += block[i] + 1u;
        if (st->sum % modulus == 0)
            block[i] = static_cast<uint8_t>(st->sum);
    }
    *out = block;
    *out_size = in_size;
    return 1;
}

}  // namespace

constinit AVBitFilterDef noise_bsf = {
    .name = "noise",
    .priv_size = sizeof(NoiseState),
    .filter = noise,
};
