// MPEG audio decoder records: header search and parsing, frame dispatch to the layers, the
// synthesis of the decoded subband samples, ADUs and the multichannel mp3on4 wrapping.
#include "codec/mpegaudio_dec.h"

#include "codec/mpegaudio_info.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "util/log.h"
#include "util/mem.h"

namespace {

// One window serves every decoder in the process. It is filled under tables_once and only read
// afterwards.
TqMpaSynthWindow synth_window;
std::once_flag tables_once;

// States live in raw zeroed memory: mp3on4_init takes them from av_mallocz and mp3on4_close hands
// them to av_free, so no constructor or destructor would ever run.
static_assert(std::is_trivially_default_constructible_v<MpaDecoderState> &&
              std::is_trivially_destructible_v<MpaDecoderState>);

uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Samples per channel of a frame.
int frame_samples(const MpaDecoderState* s) {
    // Half rate (lsf) shortens only layer III frames, to 576 samples; layer II keeps 1152 at every
    // rate.
    if (s->layer == 1)
        return 384;
    if (s->layer == 2 || !s->lsf)
        return 1152;
    return 576;
}

// The sample rate is left out on purpose of the callers' order: they store it in ctx only once a
// frame has decoded or an info frame was recognised.
void set_context_params(SonvidContext* ctx, const MpaDecoderState* s) {
    ctx->channels = s->nb_channels;
    ctx->bit_rate = s->bit_rate;
    ctx->sub_id = s->layer;
    ctx->frame_size = frame_samples(s);
}

// Decodes the frame in buf (size bytes, header included) and synthesises it into out.
// Returns the bytes written, or -1 when the frame is damaged or out cannot hold it.
int decode_frame(MpaDecoderState* s, int16_t* out, int capacity, const uint8_t* buf, int size) {
    const int nch = s->nb_channels;
    const int out_bytes = frame_samples(s) * nch * 2;
    if (out_bytes > capacity) {
        av_log(s->avctx, AV_LOG_ERROR, "output buffer too small for %d bytes\n", out_bytes);
        return -1;
    }
    init_get_bits8(&s->gb, buf, size);
    // s already holds the parsed header, so these bits are passed over unread. In ADU streams they
    // need not even carry a sync word, as the callers patch only their own copy of the header.
    skip_bits(&s->gb, 32);
    if (s->error_protection)
        skip_bits(&s->gb, 16);    // the CRC is not checked
    int blocks;
    switch (s->layer) {
    case 1: blocks = tq_mpa_decode_layer1(s); break;
    case 2: blocks = tq_mpa_decode_layer2(s); break;
    default: blocks = tq_mpa_decode_layer3(s, buf, size); break;
    }
    if (blocks < 0)
        return -1;
    // Each channel's synthesis buffer, offset and remainder carry over to its next frame, so
    // frames have to arrive here in stream order.
    if (nch == 2) {
        double* const bufs[2] = {s->synth_buf[0], s->synth_buf[1]};
        const int32_t (*const samples[2])[32] = {s->sb_samples[0], s->sb_samples[1]};
        tq_mpa_synth_stereo(bufs, s->synth_offset, &synth_window, s->synth_rem, out, samples,
                            blocks);
    } else {
        tq_mpa_synth_blocks(s->synth_buf[0], &s->synth_offset[0], &synth_window,
                            &s->synth_rem[0], out, 1, s->sb_samples[0], blocks);
    }
    // The size follows from the blocks the layer produced: 36 blocks in stereo make 36 * 32 * 2 *
    // 2 = 4608 bytes.
    return blocks * 32 * 2 * nch;
}

// Expects s to be zeroed: only the fields that differ from zero are set here, while the reservoir,
// filter history and trimming counters rely on starting at 0.
int mpa_init_state(SonvidContext* ctx, MpaDecoderState* s, int adu) {
    tq_mpa_decoder_tables_init();
    s->avctx = ctx;
    s->use_float_antialias = ctx->antialias == 3;
    s->is_adu = adu;
    return 0;
}

int mpa_decode_init(SonvidContext* ctx) noexcept {
    auto* s = static_cast<MpaDecoderState*>(ctx->priv_state);
    ctx->sample_format = 1;
    return mpa_init_state(ctx, s, ctx->codec && ctx->codec->id == CODEC_ID_MP3ADU);
}

int mpa_decode_close(SonvidContext*) noexcept { return 0; }

void mpa_flush(SonvidContext* ctx) noexcept {
    auto* s = static_cast<MpaDecoderState*>(ctx->priv_state);
    // Layer III frames may refer back to main data of earlier frames; after a jump that data
    // belongs to another place in the stream.
    s->reservoir_len = 0;
    // After a seek the frame count no longer says where the stream stands.
    s->first_checked = 1;
    // With 0 counted frames, every index in trim_frame is past the count, so output passes whole
    // even though frames_seen keeps its old value.
    s->counted_frames = 0;
}

// An info frame opens the stream: trimming starts from what its encoder tag records, as
// gapless decoders do. Without a tag only the frame itself is dropped.
void start_gapless(MpaDecoderState* s, const MpaInfoFrame& info) {
    if (info.encoder_delay < 0)
        return;
    // The decoder's own delay is added because decoded sound comes out that much later than the
    // encoder placed it.
    s->trim_start = int64_t{info.encoder_delay} + TQ_MPA_DECODER_DELAY;
    if (info.frames > 0) {
        const int64_t total = info.frames * info.samples_per_frame;
        s->counted_frames = info.frames;
        // For 100 frames of 1152 samples and a padding of 1000, the end is 115200 - 1000 plus the
        // decoder delay. When the padding is smaller than that delay the sum would pass the last
        // counted sample, hence the cap at total.
        s->trim_end = std::min(total, total - info.encoder_padding + TQ_MPA_DECODER_DELAY);
    } else {
        // Without a frame count only the start can be trimmed. The maximum keeps every later frame
        // counted, so a trim_start longer than one frame still works.
        s->counted_frames = INT64_MAX;
        s->trim_end = INT64_MAX;
    }
}

// Keeps the part of a decoded frame (n bytes at out) that lies inside the trimmed range;
// returns the bytes kept.
int trim_frame(MpaDecoderState* s, int16_t* out, int n) {
    // The index advances before the early return, so a frame that passes whole still takes its
    // place in the count.
    const int64_t index = s->frames_seen++;
    if (index >= s->counted_frames || n <= 0)
        return n;
    const int nch = s->nb_channels;
    const int64_t m = n / (2 * nch);
    // Positions are samples per channel since the first audio frame. With trim_start 1105, frame 0
    // of 1152 samples gets lo = 1105 and hi = 1152: 47 samples are kept, 188 bytes in stereo.
    // Frame 1 starts at 1152, so its lo clamps to 0.
    const int64_t first = index * frame_samples(s);
    const int64_t lo = std::clamp<int64_t>(s->trim_start - first, 0, m);
    // Using lo as the lower bound keeps hi - lo from going negative; a frame wholly behind
    // trim_end yields 0 bytes. An INT64_MAX end cannot overflow here, since first is never
    // negative.
    const int64_t hi = std::clamp<int64_t>(s->trim_end - first, lo, m);
    // Source and destination can overlap, so memmove is needed. Cutting the tail takes no copy,
    // just a smaller returned size.
    if (lo > 0)
        std::memmove(out, out + lo * nch, size_t(hi - lo) * size_t(nch) * 2);
    return int(hi - lo) * nch * 2;
}

// Decodes at most one frame per call and returns the bytes used, counting any skipped ahead of the
// header, so the caller can continue from there. On -1 *out_size is 0.
int mpa_decode(SonvidContext* ctx, void* outdata, int* out_size, const uint8_t* buf,
               int size) noexcept {
    auto* s = static_cast<MpaDecoderState*>(ctx->priv_state);
    // *out_size is both input and output: the capacity has to be saved before it is cleared.
    const int capacity = *out_size;
    *out_size = 0;
    if (!buf || size < TQ_MPA_HEADER_SIZE)
        return -1;
    // The search for a header stays inside the packet.
    int pos = 0;
    while (!tq_mpa_header_valid(read_be32(buf + pos))) {
        av_log(ctx, AV_LOG_ERROR, "Header missing skipping one byte.\n");
        if (++pos > size - TQ_MPA_HEADER_SIZE)
            return -1;
    }
    if (tq_mpegaudio_decode_header(s, read_be32(buf + pos)) == 1)
        return -1;    // free format is not supported
    set_context_params(ctx, s);
    const int avail = size - pos;
    if (s->frame_size <= 0 || avail < s->frame_size) {
        av_log(ctx, AV_LOG_ERROR, "incomplete frame\n");
        return -1;
    }
    // Surplus bytes are only logged. The return value stops at the end of this frame, which leaves
    // them to the caller.
    if (avail > s->frame_size)
        av_log(ctx, AV_LOG_ERROR, "incorrect frame size\n");
    if (!s->first_checked) {
        // Set before the look, so only the first complete frame is ever tested. An incomplete one
        // returned earlier and does not use up the check.
        s->first_checked = 1;
        MpaInfoFrame info;
        if (s->layer == 3 && tq_mpa_read_info_frame(buf + pos, s->frame_size, &info)) {
            // The info frame does not pass through trim_frame, so index 0 belongs to the first
            // audio frame after it.
            start_gapless(s, info);
            ctx->sample_rate = s->sample_rate;
            return pos + s->frame_size;   // the info frame carries no sound
        }
    }
    if (!ctx->parse_only) {
        // Checked ahead of decode_frame so that a small buffer gives -1 with frames_seen
        // untouched. Left to decode_frame, it would be handled like a damaged frame and skipped.
        if (frame_samples(s) * s->nb_channels * 2 > capacity) {
            av_log(ctx, AV_LOG_ERROR, "output buffer too small for %d bytes\n",
                   frame_samples(s) * s->nb_channels * 2);
            return -1;
        }
        const int n = decode_frame(s, static_cast<int16_t*>(outdata), capacity, buf + pos,
                                   s->frame_size);
        if (n < 0) {
            av_log(ctx, AV_LOG_DEBUG, "Error while decoding MPEG audio frame.\n");
            // A damaged frame still occupies its span of the stream. Without this count every
            // later frame would be placed one frame too early and trim_end would fall too late.
            s->frames_seen++;
        } else {
            *out_size = trim_frame(s, static_cast<int16_t*>(outdata), n);
            ctx->sample_rate = s->sample_rate;
        }
    }
    return pos + s->frame_size;
}

// A unit is taken to start at buf, with no header search. One that cannot be decoded is consumed
// whole with *out_size 0, so a bad unit costs its own sound but does not stop the stream.
int mp3adu_decode(SonvidContext* ctx, void* outdata, int* out_size, const uint8_t* buf,
                  int size) noexcept {
    auto* s = static_cast<MpaDecoderState*>(ctx->priv_state);
    const int capacity = *out_size;
    *out_size = 0;
    if (!buf || size < TQ_MPA_HEADER_SIZE)
        return size < 0 ? -1 : size;
    // The sync bits of a unit carry no meaning; force them.
    const uint32_t header = read_be32(buf) | 0xFFE00000u;
    if (!tq_mpa_header_valid(header) || tq_mpegaudio_decode_header(s, header) == 1 ||
        s->layer != 3)
        return size;
    set_context_params(ctx, s);
    const int len = std::min(size, TQ_MPA_MAX_CODED_FRAME_SIZE);
    // Replaces the length that the header parser derived from the bit rate, since a unit is as
    // long as its packet. It must follow tq_mpegaudio_decode_header, which writes the same field.
    s->frame_size = len;
    if (!ctx->parse_only) {
        const int n = decode_frame(s, static_cast<int16_t*>(outdata), capacity, buf, len);
        if (n >= 0) {
            *out_size = n;
            ctx->sample_rate = s->sample_rate;
        }
    }
    return size;
}

// ---- mp3on4: up to five ADU-like sub-frames per packet ---------------------------------------
constexpr int MP3ON4_MAX_FRAMES = 5;
// The three tables are indexed by chan_cfg, which mp3on4_init limits to 1..8; row 0 only fills the
// place.
constexpr uint8_t mp3on4_frames[9] = {0, 1, 1, 2, 3, 3, 4, 5, 2};
constexpr uint8_t mp3on4_channels[9] = {0, 1, 2, 3, 4, 5, 6, 8, 4};
// First output channel of each sub-frame. In configuration 6 the sub-frames start at channels 4,
// 0, 2 and 5, so the first one in the packet does not land in channel 0.
constexpr uint8_t mp3on4_offsets[9][MP3ON4_MAX_FRAMES] = {
    {0}, {0}, {0}, {2, 0}, {2, 0, 3}, {4, 0, 2}, {4, 0, 2, 5}, {4, 0, 2, 6, 5}, {0, 2},
};

// Every sub-frame position has a full decoder of its own, because reservoir, overlap and synthesis
// history must follow the same channels from packet to packet. The decoders are owned here and
// released by mp3on4_close.
struct Mp3On4State {
    int frames;
    int chan_cfg;
    MpaDecoderState* dec[MP3ON4_MAX_FRAMES];
};
static_assert(std::is_trivially_default_constructible_v<Mp3On4State>);

int mp3on4_close(SonvidContext* ctx) noexcept {
    auto* s = static_cast<Mp3On4State*>(ctx->priv_state);
    // Also runs after an init that failed halfway, so it covers all slots rather than s->frames.
    // Clearing the pointers keeps a repeated close from freeing them twice.
    for (auto*& d : s->dec) {
        av_free(d);
        d = nullptr;
    }
    return 0;
}

int mp3on4_init(SonvidContext* ctx) noexcept {
    auto* s = static_cast<Mp3On4State*>(ctx->priv_state);
    if (!ctx->extradata || ctx->extradata_size < 2) {
        av_log(ctx, AV_LOG_ERROR, "Codec extradata missing or too short.\n");
        return -1;
    }
    // The configuration is the four bits above the lowest three of the second byte: 0x30 gives 6,
    // meaning 4 sub-frames and 6 channels.
    s->chan_cfg = (ctx->extradata[1] >> 3) & 0x0F;
    if (s->chan_cfg < 1 || s->chan_cfg > 8) {
        av_log(ctx, AV_LOG_ERROR, "Invalid channel config number.\n");
        return -1;
    }
    s->frames = mp3on4_frames[s->chan_cfg];
    ctx->channels = mp3on4_channels[s->chan_cfg];
    ctx->sample_format = 1;
    for (int i = 0; i < s->frames; i++) {
        // The zeroed allocation matters: the synthesis filter requires its buffer, offset and
        // remainder to be 0 before the first block.
        s->dec[i] = static_cast<MpaDecoderState*>(av_mallocz(sizeof(MpaDecoderState)));
        if (!s->dec[i]) {
            mp3on4_close(ctx);
            return ERR_NO_MEMORY;
        }
        mpa_init_state(ctx, s->dec[i], 1);
    }
    return 0;
}

void mp3on4_flush(SonvidContext* ctx) noexcept {
    auto* s = static_cast<Mp3On4State*>(ctx->priv_state);
    for (int i = 0; i < s->frames; i++)
        if (s->dec[i])
            s->dec[i]->reservoir_len = 0;
}

// Splits the packet into sub-frames, decodes each with its own decoder into tmp and copies the
// channels to their places in the interleaved output. The first sub-frame fixes the samples per
// channel for the whole packet.
int mp3on4_decode(SonvidContext* ctx, void* outdata, int* out_size, const uint8_t* buf,
                  int size) noexcept {
    auto* s = static_cast<Mp3On4State*>(ctx->priv_state);
    const int capacity = *out_size;
    *out_size = 0;
    if (!buf || size < TQ_MPA_HEADER_SIZE)
        return size < 0 ? -1 : size;
    auto* out = static_cast<int16_t*>(outdata);
    const int channels = mp3on4_channels[s->chan_cfg];
    // Room for the largest frame, 1152 stereo samples, so the capacity check in decode_frame
    // passes for every sub-frame.
    int16_t tmp[1152 * 2];
    int samples = 0;
    int bit_rate = 0;
    int pos = 0;
    for (int k = 0; k < s->frames && size - pos >= TQ_MPA_HEADER_SIZE; k++) {
        const uint8_t* p = buf + pos;
        // A 12-bit length stands in place of the sync word.
        int len = (p[0] << 4) | (p[1] >> 4);
        // The length counts the sub-frame from its own first byte: 0x1A 0x3F gives 0x1A3 = 419. It
        // is cut to what the packet still holds and to the largest coded frame.
        len = std::min({len, size - pos, TQ_MPA_MAX_CODED_FRAME_SIZE});
        // The length bits are overwritten with ones to restore a sync word. This also sets bit 20,
        // so the parser never takes its mpeg25 branch here, unlike in mp3adu_decode, whose mask
        // leaves that bit alone.
        const uint32_t header = read_be32(p) | 0xFFF00000u;
        MpaDecoderState* d = s->dec[k];
        // One unusable header drops the whole packet, including channels already copied, because
        // the position of the following sub-frames depends on this length.
        if (len < TQ_MPA_HEADER_SIZE || !tq_mpa_header_valid(header) ||
            tq_mpegaudio_decode_header(d, header) == 1 || d->layer != 3) {
            *out_size = 0;
            return size;
        }
        const int n = frame_samples(d);
        if (k == 0) {
            samples = n;
            ctx->frame_size = n;
            // The check covers all output channels, not just those of this sub-frame, and must
            // precede the memset, which writes that full size.
            if (int64_t(samples) * channels * 2 > capacity) {
                av_log(ctx, AV_LOG_ERROR, "output buffer too small\n");
                return -1;
            }
            // Starting from silence covers channels whose sub-frame fails to decode or is absent
            // from a short packet.
            std::memset(out, 0, size_t(samples) * channels * 2);
        }
        bit_rate += d->bit_rate;
        d->frame_size = len;
        const int got = decode_frame(d, tmp, int(sizeof(tmp)), p, len);
        if (got > 0) {
            const int nch = d->nb_channels;
            const int off = mp3on4_offsets[s->chan_cfg][k];
            // Later sub-frames may differ in length from the first: a longer one is cut, a shorter
            // one leaves silence at its end. The channel test in the loop drops the second channel
            // of a stereo sub-frame placed at the last output channel.
            const int m = std::min(n, samples);
            for (int c = 0; c < nch && off + c < channels; c++)
                for (int i = 0; i < m; i++)
                    out[i * channels + off + c] = tmp[i * nch + c];
            ctx->sample_rate = d->sample_rate;
        }
        pos += len;
    }
    // The packet's rate is the sum over its sub-frames, including those that failed after their
    // header was read.
    ctx->bit_rate = bit_rate;
    *out_size = samples * channels * 2;
    return size;
}
}  // namespace

// Besides finding the sync bits, this rejects the field values that tq_mpegaudio_decode_header
// cannot use: layer bits 0 would become layer 4, and the top bit rate and sample rate indices have
// no rate. A bit rate index of 0 passes and is reported there as free format.
bool tq_mpa_header_valid(uint32_t h) {
    if ((h & 0xFFE00000u) != 0xFFE00000u)
        return false;
    if (((h >> 17) & 3) == 0)    // layer
        return false;
    if (((h >> 12) & 15) == 15)    // bit rate
        return false;
    if (((h >> 10) & 3) == 3)    // sample rate
        return false;
    // Version 01 is reserved: no decoder can know its rates.
    if (((h >> 19) & 3) == 1)
        return false;
    return true;
}

int tq_mpegaudio_decode_header(MpaDecoderState* s, uint32_t h) {
    if (h & (1u << 20)) {
        s->lsf = (h & (1u << 19)) ? 0 : 1;
        s->mpeg25 = 0;
    } else {
        s->lsf = 1;
        s->mpeg25 = 1;
    }
    const int sr_index = (h >> 10) & 3;
    // Each of the two flags halves the rate: a base of 44100 becomes 22050 with lsf alone and
    // 11025 with both. rate_index moves by 3 per step in the same way, giving 0..8.
    s->sample_rate = tq_mpa_freq_tab[sr_index] >> (s->lsf + s->mpeg25);
    s->rate_index = sr_index + 3 * (s->lsf + s->mpeg25);
    // The layer bits count downwards: 3 is layer 1, 2 is layer 2 and 1 is layer 3.
    s->layer = 4 - int((h >> 17) & 3);
    // The header bit is inverted: clear means that a CRC follows the header.
    s->error_protection = ((h >> 16) & 1) ^ 1;
    const int br_index = (h >> 12) & 15;
    s->free_format = br_index == 0;
    if (br_index == 0) {
        s->bit_rate = 0;
        // Mode, channel count and frame size still hold the values of an earlier header at this
        // point, so callers must not go on to decode.
        return 1;
    }
    const int kbps = tq_mpa_bitrate_tab[s->lsf][s->layer - 1][br_index];
    s->bit_rate = kbps * 1000;
    const int padding = (h >> 9) & 1;
    s->mode = (h >> 6) & 3;
    s->mode_ext = (h >> 4) & 3;
    s->nb_channels = s->mode == TQ_MPA_MONO ? 1 : 2;
    switch (s->layer) {
    case 1: s->frame_size = (kbps * 12000 / s->sample_rate + padding) * 4; break;
    case 2: s->frame_size = kbps * 144000 / s->sample_rate + padding; break;
    default: s->frame_size = kbps * 144000 / (s->sample_rate << s->lsf) + padding; break;
    }
    return 0;
}

void tq_mpa_decoder_tables_init() {
    // Every decoder init comes through here. call_once makes concurrent first callers wait until
    // all tables are filled.
    std::call_once(tables_once, [] {
        tq_mpa_synth_init(&synth_window);
        tq_mpa_layer12_tables_init();
        tq_mpa_layer3_tables_init();
    });
}

constinit Sonvid mp2_decoder = {
    .name = "mp2",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_MP2,
    .priv_size = sizeof(MpaDecoderState),
    .init = mpa_decode_init,
    .encode = nullptr,
    .close = mpa_decode_close,
    .decode = mpa_decode,
    .capabilities = CAP_PARSE_ONLY,
};

constinit Sonvid mp3_decoder = {
    .name = "mp3",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_MP3,
    .priv_size = sizeof(MpaDecoderState),
    .init = mpa_decode_init,
    .encode = nullptr,
    .close = mpa_decode_close,
    .decode = mpa_decode,
    .capabilities = CAP_PARSE_ONLY,
    .next = nullptr,
    .flush = mpa_flush,
};

// Shares init with the plain decoders; mpa_decode_init recognises this codec id and sets is_adu
// for the layer III code.
constinit Sonvid mp3adu_decoder = {
    .name = "mp3adu",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_MP3ADU,
    .priv_size = sizeof(MpaDecoderState),
    .init = mpa_decode_init,
    .encode = nullptr,
    .close = mpa_decode_close,
    .decode = mp3adu_decode,
    .capabilities = CAP_PARSE_ONLY,
    .next = nullptr,
    .flush = mpa_flush,
};

// CAP_PARSE_ONLY is not offered because mp3on4_decode does not look at ctx->parse_only and decodes
// every packet.
constinit Sonvid mp3on4_decoder = {
    .name = "mp3on4",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_MP3ON4,
    .priv_size = sizeof(Mp3On4State),
    .init = mp3on4_init,
    .encode = nullptr,
    .close = mp3on4_close,
    .decode = mp3on4_decode,
    .capabilities = 0,
    .next = nullptr,
    .flush = mp3on4_flush,
};
