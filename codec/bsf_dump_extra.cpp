// "dump_extra": puts the codec's global header (extradata) in front of packets, for
// players that join a stream in the middle.
#include <cstring>

#include "codec/sonvid.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Builds a new packet from the extradata followed by the input when the first character of args
// selects it. With no argument or 'k' that means key frames, with 'a' key frames while the local
// header flag is set, with 'e' every packet; other letters select none. A return of 0 leaves the
// output as the caller set it.
bool wants_header(const SonvidContext* avctx, char cmd, int is_key_frame) {
    switch (cmd) {
    case '\0':
    case 'k': return is_key_frame;
    case 'a': return is_key_frame && (avctx->flags2 & CODEC_FLAG2_LOCAL_HEADER);
    case 'e': return true;
    default: return false;
    }
}

int dump_extradata(AVBitFilterContext*, SonvidContext* avctx, const char* args, uint8_t** out,
                   int* out_size, const uint8_t* in, int in_size, int is_key_frame) noexcept {
    const char cmd = args ? args[0] : '\0';
    if (!avctx->extradata || avctx->extradata_size <= 0 ||
        !wants_header(avctx, cmd, is_key_frame))
        return 0;
    // Summed in 64 bits because two int sizes can exceed an int; the limit leaves room for the
    // padding too.
    const int64_t size = int64_t{avctx->extradata_size} + in_size;
    if (size > INT32_MAX - SONVID_INPUT_PADDING_SIZE)
        return ERR_INVALID_DATA;
    auto* block = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) +
                                                  SONVID_INPUT_PADDING_SIZE));
    if (!block)
        return ERR_NO_MEMORY;
    std::memcpy(block, avctx->extradata, static_cast<size_t>(avctx->extradata_size));
    if (in_size > 0)
        std::memcpy(block + avctx->extradata_size, in, static_cast<size_t>(in_size));
    std::memset(block + size, 0, SONVID_INPUT_PADDING_SIZE);
    *out = block;
    *out_size = static_cast<int>(size);
    // 1 marks a newly allocated block, which is not freed here.
    return 1;
}

}  // namespace

constinit AVBitFilterDef dump_extradata_bsf = {
    .name = "dump_extra",
    .priv_size = 0,
    .filter = dump_extradata,
};
