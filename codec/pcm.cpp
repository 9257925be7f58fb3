// PCM encoders and decoders: every layout converts to and from signed 16-bit samples,
// keeping the most significant 16 bits of wider layouts.
#include "codec/pcm.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Carries G.711 decoding state from open to use: pcm_decode_init expands all 256 codes into the
// table once, and pcm_decode then turns each coded byte into a sample with one lookup. Encoders
// keep no private state and share two static compression tables, built by inverting the same
// expansion functions. Both directions get the bytes per sample from tq_pcm_sample_width, derive a
// sample count from it and switch on the codec id, so a layout must be known in all three places.
struct PcmDecodeState {
    int16_t table[256];    // G.711 expansion; unused by the linear layouts
};
static_assert(sizeof(PcmDecodeState) == 512);
// pcm_decode_init uses priv_state as this type by a plain cast, with no constructor or destructor
// run, so the type has to stay trivial.
static_assert(std::is_trivially_default_constructible_v<PcmDecodeState> &&
              std::is_trivially_destructible_v<PcmDecodeState>);

// Builds a table whose entry i is i with its eight bits mirrored, for example 0x12 becomes 0x48.
// It runs at compile time and serves only the S24DAUD layout.
constexpr std::array<uint8_t, 256> make_bit_reverse() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b))
                r |= 0x80 >> b;
        t[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> bit_reverse = make_bit_reverse();

// G.711 reference expansion of one code to a 16-bit linear value.
int ulaw_to_linear(int code) {
    // Mu-law codes are stored inverted. After inversion the low four bits are the step, the next
    // three the segment and the top bit the sign. The bias of 132 is added before the shift and
    // removed after it, so code 0xFF gives 0 and code 0x80 gives (120 + 132) << 7, less 132, which
    // is 32124.
    const int u = ~code & 0xFF;
    const int t = (((u & 0x0F) << 3) + 132) << ((u >> 4) & 7);
    return (u & 0x80) ? 132 - t : t - 132;
}

// A-law codes have their alternate bits inverted, hence the XOR with 0x55, and a set top bit means
// positive. Segment 0 is linear and the others add the implicit leading bit through the 33. There
// is no zero level: 0xD5 expands to 8 and 0x55 to -8, while the largest magnitude is 63 << 9 =
// 32256.
int alaw_to_linear(int code) {
    const int a = code ^ 0x55;
    int t = a & 0x0F;
    const int seg = (a >> 4) & 7;
    t = seg ? (2 * t + 33) << (seg + 2) : (2 * t + 1) << 3;
    return (a & 0x80) ? t : -t;
}

// The compression table maps (s >> 2) + 8192 to the code whose level lies nearest to s:
// each magnitude code owns the run up to the midpoint with the next level.
struct G711EncodeTable {
    uint8_t code[16384];
    explicit G711EncodeTable(bool alaw) : code{} {
        // XOR with the mask turns a magnitude index 0..127 into the positive code of that rank, so
        // levels rise with i.
        const int mask = alaw ? 0xD5 : 0xFF;
        auto expand = [alaw](int c) { return alaw ? alaw_to_linear(c) : ulaw_to_linear(c); };
        // j is not reset per code: each code continues where the previous one stopped, which
        // leaves no gap or overlap in the table.
        int j = 0;
        for (int i = 0; i < 128; i++) {
            // Half the sum of two neighbouring levels is their midpoint, and a further division by
            // 4 brings it to table units, hence the shift by 3 with 4 added for rounding. For
            // mu-law, levels 8 and 16 give 28 >> 3 = 3, so code 0xFE owns j = 1 and 2. The last
            // code has no upper neighbour, since i + 1 would flip the sign bit, and takes
            // everything up to 8192.
            int v = i == 127 ? 8192 : (expand(i ^ mask) + expand((i + 1) ^ mask) + 4) >> 3;
            if (v > 8192)
                v = 8192;
            for (; j < v; j++) {
                code[8192 + j] = static_cast<uint8_t>(i ^ mask);
                // The negative half mirrors the positive one with the sign bit flipped. Zero is
                // left out so that it keeps the positive code.
                if (j > 0)
                    code[8192 - j] = static_cast<uint8_t>(i ^ mask ^ 0x80);
            }
        }
        // The mirror reaches down to index 1 only, as j ends at 8191. Index 0, used by samples
        // -32768 to -32765, takes its neighbour's code.
        code[0] = code[1];
    }
};

// Shared by every encoder instance; built on the first open of its kind.
const G711EncodeTable& ulaw_encode_table() {
    // A function-local static is constructed once, even when several threads arrive together, and
    // is only read afterwards.
    static const G711EncodeTable t(false);
    return t;
}

const G711EncodeTable& alaw_encode_table() {
    static const G711EncodeTable t(true);
    return t;
}

// The id of the attached codec wins over the context's own field, which counts only while no codec
// is attached.
CodecID codec_id_of(const SonvidContext* ctx) {
    return ctx->codec ? ctx->codec->id : ctx->codec_id;
}

// Only the low 16 bits of v are stored, so negative values come out in two's complement: -2 is
// written as FE FF.
void put_le16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_be16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The bytes are joined as a non-negative int, and the cast restores the sign: 0x8000 becomes
// -32768.
int16_t get_le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

int16_t get_be16(const uint8_t* p) { return static_cast<int16_t>(p[0] << 8 | p[1]); }

// Inverting the top bit converts between signed and offset-binary samples, in either direction:
// signed -32768 has the unsigned pattern 0x0000 and signed 0 has 0x8000.
int16_t flip(int16_t v) { return static_cast<int16_t>(v ^ INT16_MIN); }

// Fails with -1 for an id that is not PCM. A last_coded_picture already present is reused,
// otherwise one is allocated and later freed by pcm_encode_close.
int pcm_encode_init(SonvidContext* ctx) noexcept {
    const int width = tq_pcm_sample_width(codec_id_of(ctx));
    if (!width)
        return -1;
    ctx->frame_size = 1;
    // Bytes of one sample across all channels, for instance 6 for stereo 24-bit.
    ctx->block_align = ctx->channels * width;
    if (!ctx->last_coded_picture) {
        ctx->last_coded_picture = sonvid_alloc_frame();
        if (!ctx->last_coded_picture)
            return ERR_NO_MEMORY;
    }
    ctx->last_coded_picture->is_keyframe = 1;
    // Touching the table here puts the cost of building it into the open instead of the first
    // encoded packet.
    if (codec_id_of(ctx) == CODEC_ID_PCM_MULAW)
        ulaw_encode_table();
    else if (codec_id_of(ctx) == CODEC_ID_PCM_ALAW)
        alaw_encode_table();
    return 0;
}

int pcm_encode_close(SonvidContext* ctx) noexcept {
    av_free(ctx->last_coded_picture);
    // Clearing the pointer lets a later pcm_encode_init allocate a new frame instead of using the
    // freed one.
    ctx->last_coded_picture = nullptr;
    return 0;
}

int pcm_encode(SonvidContext* ctx, uint8_t* buf, int buf_size, void* data) noexcept {
    const CodecID id = codec_id_of(ctx);
    const int width = tq_pcm_sample_width(id);
    if (!width || buf_size < 0)
        return -1;
    const int n = buf_size / width;
    if (n && (!buf || !data))
        return ERR_INVALID_DATA;
    const int16_t* s = static_cast<const int16_t*>(data);
    uint8_t* p = buf;
    switch (id) {
    case CODEC_ID_PCM_S16LE:
        // The internal samples are already this layout on a little-endian machine.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, s, size_t(n) * 2);
        } else {
            for (int i = 0; i < n; i++, p += 2)
                put_le16(p, s[i]);
        }
        break;
    case CODEC_ID_PCM_S16BE:
        for (int i = 0; i < n; i++, p += 2)
            put_be16(p, s[i]);
        break;
    case CODEC_ID_PCM_U16LE:
        for (int i = 0; i < n; i++, p += 2)
            put_le16(p, flip(s[i]));
        break;
    case CODEC_ID_PCM_U16BE:
        for (int i = 0; i < n; i++, p += 2)
            put_be16(p, flip(s[i]));
        break;
    case CODEC_ID_PCM_S8:
        for (int i = 0; i < n; i++)
            p[i] = static_cast<uint8_t>(s[i] >> 8);
        break;
    case CODEC_ID_PCM_U8:
        for (int i = 0; i < n; i++)
            p[i] = static_cast<uint8_t>((s[i] >> 8) + 128);
        break;
    case CODEC_ID_PCM_MULAW:
    case CODEC_ID_PCM_ALAW: {
        const uint8_t* t =
            (id == CODEC_ID_PCM_MULAW ? ulaw_encode_table() : alaw_encode_table()).code;
        for (int i = 0; i < n; i++)
            p[i] = t[(s[i] >> 2) + 8192];
        break;
    }
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_U32LE:
        for (int i = 0; i < n; i++, p += 4) {
            p[0] = p[1] = 0;
            put_le16(p + 2, id == CODEC_ID_PCM_U32LE ? flip(s[i]) : s[i]);
        }
        break;
    case CODEC_ID_PCM_S32BE:
    case CODEC_ID_PCM_U32BE:
        for (int i = 0; i < n; i++, p += 4) {
            put_be16(p, id == CODEC_ID_PCM_U32BE ? flip(s[i]) : s[i]);
            p[2] = p[3] = 0;
        }
        break;
    case CODEC_ID_PCM_S24LE:
    case CODEC_ID_PCM_U24LE:
        for (int i = 0; i < n; i++, p += 3) {
            p[0] = 0;
            put_le16(p + 1, id == CODEC_ID_PCM_U24LE ? flip(s[i]) : s[i]);
        }
        break;
    case CODEC_ID_PCM_S24BE:
    case CODEC_ID_PCM_U24BE:
        for (int i = 0; i < n; i++, p += 3) {
            put_be16(p, id == CODEC_ID_PCM_U24BE ? flip(s[i]) : s[i]);
            p[2] = 0;
        }
        break;
    case CODEC_ID_PCM_S24DAUD:
        // The 16 bits, reversed, sit in the middle of a big-endian 24-bit word.
        for (int i = 0; i < n; i++, p += 3) {
            const uint16_t v = static_cast<uint16_t>(s[i]);
            const uint32_t r = uint32_t{bit_reverse[v & 0xFF]} << 8 | bit_reverse[v >> 8];
            const uint32_t w = r << 4;
            p[0] = static_cast<uint8_t>(w >> 16);
            p[1] = static_cast<uint8_t>(w >> 8);
            p[2] = static_cast<uint8_t>(w);
        }
        break;
    default:
        return -1;
    }
    return n * width;
}

int pcm_decode_init(SonvidContext* ctx) noexcept {
    auto* st = static_cast<PcmDecodeState*>(ctx->priv_state);
    const CodecID id = codec_id_of(ctx);
    // Linear layouts need no table. Missing private state is no error here, but pcm_decode then
    // refuses the G.711 layouts.
    if (!st || (id != CODEC_ID_PCM_MULAW && id != CODEC_ID_PCM_ALAW))
        return 0;
    for (int c = 0; c < 256; c++)
        st->table[c] = static_cast<int16_t>(id == CODEC_ID_PCM_MULAW ? ulaw_to_linear(c)
                                                                     : alaw_to_linear(c));
    return 0;
}

// On entry *outdata_size is the room in bytes, on return the bytes written, which is 0 on every
// failure. The return value is the input consumed. It can be less than buf_size when the room is
// short, so a caller has to continue from there.
int pcm_decode(SonvidContext* ctx, void* outdata, int* outdata_size, const uint8_t* buf,
               int buf_size) noexcept {
    const CodecID id = codec_id_of(ctx);
    const int width = tq_pcm_sample_width(id);
    if (!outdata_size)
        return ERR_INVALID_DATA;
    const int capacity = *outdata_size;
    *outdata_size = 0;
    if (!width)
        return -1;
    // Unlike the encoder, which ignores a remainder, the decoder rejects a packet that ends inside
    // a sample.
    if (buf_size < 0 || buf_size % width) {
        av_log(ctx, AV_LOG_ERROR, "invalid PCM packet\n");
        return -1;
    }
    // Half the capacity bounds the input examined, so even the 8-bit layouts fit.
    const int limit = buf_size < capacity / 2 ? buf_size : (capacity > 0 ? capacity / 2 : 0);
    const int n = limit / width;
    if (n && (!buf || !outdata))
        return ERR_INVALID_DATA;
    int16_t* out = static_cast<int16_t*>(outdata);
    const uint8_t* p = buf;
    switch (id) {
    case CODEC_ID_PCM_S16LE:
        for (int i = 0; i < n; i++, p += 2)
            out[i] = get_le16(p);
        break;
    case CODEC_ID_PCM_S16BE:
        for (int i = 0; i < n; i++, p += 2)
            out[i] = get_be16(p);
        break;
    case CODEC_ID_PCM_U16LE:
        for (int i = 0; i < n; i++, p += 2)
            out[i] = flip(get_le16(p));
        break;
    case CODEC_ID_PCM_U16BE:
        for (int i = 0; i < n; i++, p += 2)
            out[i] = flip(get_be16(p));
        break;
    case CODEC_ID_PCM_S8:
        for (int i = 0; i < n; i++)
            out[i] = static_cast<int16_t>(static_cast<int8_t>(p[i]) * 256);
        break;
    case CODEC_ID_PCM_U8:
        for (int i = 0; i < n; i++)
            out[i] = static_cast<int16_t>((p[i] - 128) * 256);
        break;
    case CODEC_ID_PCM_MULAW:
    case CODEC_ID_PCM_ALAW: {
        if (!ctx->priv_state)
            return ERR_INVALID_DATA;
        const int16_t* t = static_cast<const PcmDecodeState*>(ctx->priv_state)->table;
        for (int i = 0; i < n; i++)
            out[i] = t[p[i]];
        break;
    }
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_U32LE:
        for (int i = 0; i < n; i++, p += 4)
            out[i] = id == CODEC_ID_PCM_U32LE ? flip(get_le16(p + 2)) : get_le16(p + 2);
        break;
    case CODEC_ID_PCM_S32BE:
    case CODEC_ID_PCM_U32BE:
        for (int i = 0; i < n; i++, p += 4)
            out[i] = id == CODEC_ID_PCM_U32BE ? flip(get_be16(p)) : get_be16(p);
        break;
    case CODEC_ID_PCM_S24LE:
    case CODEC_ID_PCM_U24LE:
        for (int i = 0; i < n; i++, p += 3)
            out[i] = id == CODEC_ID_PCM_U24LE ? flip(get_le16(p + 1)) : get_le16(p + 1);
        break;
    case CODEC_ID_PCM_S24BE:
    case CODEC_ID_PCM_U24BE:
        for (int i = 0; i < n; i++, p += 3)
            out[i] = id == CODEC_ID_PCM_U24BE ? flip(get_be16(p)) : get_be16(p);
        break;
    case CODEC_ID_PCM_S24DAUD:
        for (int i = 0; i < n; i++, p += 3) {
            // Undoes the encoder's packing: the middle 16 bits are picked out across byte borders
            // and mirrored back, while the outer four bits at each end are ignored. From 02 C4 80
            // this reads 0x48 and 0x2C, which mirror to 0x12 and 0x34.
            const int hi = bit_reverse[(p[1] << 4 | p[2] >> 4) & 0xFF];
            const int lo = bit_reverse[(p[0] << 4 | p[1] >> 4) & 0xFF];
            out[i] = static_cast<int16_t>(hi << 8 | lo);
        }
        break;
    default:
        return -1;
    }
    *outdata_size = 2 * n;
    return n * width;
}

}  // namespace

// The range comparisons depend on the order of the CodecID values: the 16-bit layouts come first,
// then the 8-bit ones with G.711, then 32-bit and last 24-bit. A layout inserted elsewhere would
// get the wrong width, and both conversion loops take their sample count from it.
int tq_pcm_sample_width(CodecID id) {
    if (id < CODEC_ID_PCM_S16LE || id > CODEC_ID_PCM_S24DAUD)
        return 0;
    if (id <= CODEC_ID_PCM_U16BE)
        return 2;
    if (id <= CODEC_ID_PCM_ALAW)
        return 1;
    if (id <= CODEC_ID_PCM_U32BE)
        return 4;
    return 3;
}

// Defines the encoder and decoder records of one layout, which share a name and an id. Constant
// initialization makes them usable before any dynamic initialization runs. Only the decoder asks
// for private state, and only the encoder has something to release on close.
#define PCM_CODEC(id_, name_)                                                                \
    constinit Sonvid name_##_encoder = {                                                     \
        .name = #name_,                                                                      \
        .type = CODEC_TYPE_AUDIO,                                                            \
        .id = id_,                                                                           \
        .priv_size = 0,                                                                      \
        .init = pcm_encode_init,                                                             \
        .encode = pcm_encode,                                                                \
        .close = pcm_encode_close,                                                           \
    };                                                                                       \
    constinit Sonvid name_##_decoder = {                                                     \
        .name = #name_,                                                                      \
        .type = CODEC_TYPE_AUDIO,                                                            \
        .id = id_,                                                                           \
        .priv_size = sizeof(PcmDecodeState),                                                 \
        .init = pcm_decode_init,                                                             \
        .decode = pcm_decode,                                                                \
    };

// Each line defines two objects that tq_pcm_codecs must list by hand. A new layout also needs its
// width, a case in both conversion switches and its declarations in the header.
PCM_CODEC(CODEC_ID_PCM_S16LE, pcm_s16le)
PCM_CODEC(CODEC_ID_PCM_S16BE, pcm_s16be)
PCM_CODEC(CODEC_ID_PCM_U16LE, pcm_u16le)
PCM_CODEC(CODEC_ID_PCM_U16BE, pcm_u16be)
PCM_CODEC(CODEC_ID_PCM_S8, pcm_s8)
PCM_CODEC(CODEC_ID_PCM_U8, pcm_u8)
PCM_CODEC(CODEC_ID_PCM_MULAW, pcm_mulaw)
PCM_CODEC(CODEC_ID_PCM_ALAW, pcm_alaw)
PCM_CODEC(CODEC_ID_PCM_S32LE, pcm_s32le)
PCM_CODEC(CODEC_ID_PCM_S32BE, pcm_s32be)
PCM_CODEC(CODEC_ID_PCM_U32LE, pcm_u32le)
PCM_CODEC(CODEC_ID_PCM_U32BE, pcm_u32be)
PCM_CODEC(CODEC_ID_PCM_S24LE, pcm_s24le)
PCM_CODEC(CODEC_ID_PCM_S24BE, pcm_s24be)
PCM_CODEC(CODEC_ID_PCM_U24LE, pcm_u24le)
PCM_CODEC(CODEC_ID_PCM_U24BE, pcm_u24be)
PCM_CODEC(CODEC_ID_PCM_S24DAUD, pcm_s24daud)

#undef PCM_CODEC

Sonvid* const tq_pcm_codecs[] = {
    &pcm_s16le_encoder,   &pcm_s16le_decoder,   &pcm_s16be_encoder, &pcm_s16be_decoder,
    &pcm_u16le_encoder,   &pcm_u16le_decoder,   &pcm_u16be_encoder, &pcm_u16be_decoder,
    &pcm_s8_encoder,      &pcm_s8_decoder,      &pcm_u8_encoder,    &pcm_u8_decoder,
    &pcm_mulaw_encoder,   &pcm_mulaw_decoder,   &pcm_alaw_encoder,  &pcm_alaw_decoder,
    &pcm_s32le_encoder,   &pcm_s32le_decoder,   &pcm_s32be_encoder, &pcm_s32be_decoder,
    &pcm_u32le_encoder,   &pcm_u32le_decoder,   &pcm_u32be_encoder, &pcm_u32be_decoder,
    &pcm_s24le_encoder,   &pcm_s24le_decoder,   &pcm_s24be_encoder, &pcm_s24be_decoder,
    &pcm_u24le_encoder,   &pcm_u24le_decoder,   &pcm_u24be_encoder, &pcm_u24be_decoder,
    &pcm_s24daud_encoder, &pcm_s24daud_decoder, nullptr,
};
