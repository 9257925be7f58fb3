// The one-line stream description behind every "Stream #" listing.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/log.h"

namespace {

// Appends to a bounded, always terminated text.
class Line {
public:
    // A size of zero or less becomes 0, and buf is then never touched. Otherwise the text is
    // terminated at once, because add finds its end with strlen.
    Line(char* buf, int size) : buf_(buf), size_(size > 0 ? static_cast<size_t>(size) : 0) {
        if (size_)
            buf_[0] = '\0';
    }

    // The implicit this counts as argument 1, so the format is argument 2 and its values start at
    // 3.
    __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
        const size_t used = size_ ? std::strlen(buf_) : 0;
        // Once only the terminator fits, further text is dropped silently: "Video: " has 7
        // characters, so a buffer of 8 is already full.
        if (used + 1 >= size_)
            return;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf_ + used, size_ - used, fmt, ap);
        va_end(ap);
    }

private:
    char* buf_;
    size_t size_;
};

bool printable(uint32_t byte) { return byte >= 0x20 && byte < 0x7F; }

// May return scratch itself, so scratch must live until the text has been used.
const char* channel_text(int channels, char* scratch, size_t size) {
    switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 6: return "5:1";
    default: std::snprintf(scratch, size, "%d channels", channels); return scratch;
    }
}

// Euclid's algorithm on absolute values: 40 and 1000 give 40, which turns 40/1000 into 1/25. It
// returns 0 when both are 0, so callers test the result before dividing.
int64_t gcd64(int64_t a, int64_t b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

// Takes the first name available: the registered codec, the MPEG2TS id, the context's label, and
// last the numeric tag.
void sonvid_codec_name(char* buf, int buf_size, const SonvidContext* ctx, int encode) {
    Line line(buf, buf_size);
    const Sonvid* codec = encode ? sonvid_find_encoder(ctx->codec_id)
                                 : sonvid_find_decoder(ctx->codec_id);
    char tag_text[sizeof(ctx->codec_label) + 8];
    const char* name;
    if (codec) {
        name = codec->name;
        // One decoder serves every MPEG audio layer; the layer tells the listing apart.
        if (!encode && ctx->codec_id == CODEC_ID_MP3) {
            // Any other sub_id, 0 included, keeps the decoder's own name.
            if (ctx->sub_id == 2)
                name = "mp2";
            else if (ctx->sub_id == 1)
                name = "mp1";
        }
    } else if (ctx->codec_id == CODEC_ID_MPEG2TS) {
        name = "mpeg2ts";
    } else if (ctx->codec_label[0]) {
        // The label may fill all 32 bytes without a terminator.
        std::snprintf(tag_text, sizeof(tag_text), "%.*s",
                      static_cast<int>(sizeof(ctx->codec_label)), ctx->codec_label);
        name = tag_text;
    } else {
        // The lowest byte is the first character: 0x31637661 prints as "avc1 / 0x31637661". One
        // unprintable byte is enough to leave just the number, so 0x55 gives "0x0055".
        const uint32_t tag = ctx->codec_tag;
        if (printable(tag & 0xFF) && printable((tag >> 8) & 0xFF) &&
            printable((tag >> 16) & 0xFF) && printable(tag >> 24))
            std::snprintf(tag_text, sizeof(tag_text), "%c%c%c%c / 0x%04X",
                          static_cast<char>(tag & 0xFF), static_cast<char>((tag >> 8) & 0xFF),
                          static_cast<char>((tag >> 16) & 0xFF), static_cast<char>(tag >> 24),
                          static_cast<unsigned>(tag));
        else
            std::snprintf(tag_text, sizeof(tag_text), "0x%04x", static_cast<unsigned>(tag));
        name = tag_text;
    }
    // Passed as an argument, not as the format, so a percent sign in a label is printed literally.
    line.add("%s", name ? name : "");
}

// PCM rates are computed from the sample layout: 16 bits * 44100 Hz * 2 channels = 1411200. The
// range test relies on the PCM ids lying together in the enumeration, from S16LE to S24DAUD.
int64_t sonvid_bit_rate(const SonvidContext* ctx) {
    if (ctx->codec_type == CODEC_TYPE_AUDIO && ctx->codec_id >= CODEC_ID_PCM_S16LE &&
        ctx->codec_id <= CODEC_ID_PCM_S24DAUD)
        return int64_t{av_get_bits_per_sample(ctx->codec_id)} * ctx->sample_rate * ctx->channels;
    return ctx->bit_rate;
}

// Appends the pieces in listing order; a short buffer cuts off the end, and the text stays
// terminated.
void sonvid_string(char* buf, int buf_size, const SonvidContext* ctx, int encode) {
    Line line(buf, buf_size);

    char name[sizeof(ctx->codec_label) + 8];
    sonvid_codec_name(name, sizeof(name), ctx, encode);

    int64_t bit_rate = 0;
    switch (ctx->codec_type) {
    case CODEC_TYPE_VIDEO:
        line.add("Video: %s%s", name, ctx->mbd ? " (hq)" : "");
        if (ctx->pix_fmt != PIX_FMT_NONE)
            line.add(", %s", sonvid_get_pix_fmt_name(ctx->pix_fmt));
        if (ctx->width) {
            line.add(", %dx%d", ctx->width, ctx->height);
            // The time base, in lowest terms, appears only at log levels above AV_LOG_INFO.
            if (av_log_level > AV_LOG_INFO) {
                const int64_t g = gcd64(ctx->time_base.num, ctx->time_base.den);
                const int64_t num = g ? ctx->time_base.num / g : ctx->time_base.num;
                const int64_t den = g ? ctx->time_base.den / g : ctx->time_base.den;
                line.add(", %lld/%lld", static_cast<long long>(num), static_cast<long long>(den));
            }
        }
        if (encode)
            line.add(", q=%d-%d", ctx->qmin, ctx->qmax);
        bit_rate = ctx->bit_rate;
        break;
    case CODEC_TYPE_AUDIO:
        line.add("Audio: %s", name);
        if (ctx->sample_rate) {
            char scratch[24];
            line.add(", %d Hz, %s", ctx->sample_rate,
                     channel_text(ctx->channels, scratch, sizeof(scratch)));
        }
        bit_rate = sonvid_bit_rate(ctx);
        break;
    case CODEC_TYPE_DATA:
        line.add("Data: %s", name);
        bit_rate = ctx->bit_rate;
        break;
    case CODEC_TYPE_SUBTITLE:
        line.add("Subtitle: %s", name);
        bit_rate = ctx->bit_rate;
        break;
    default:
        line.add("Invalid Codec type %d", ctx->codec_type);
        // Returning here keeps the pass and rate suffixes off an unknown type.
        return;
    }
    if (encode) {
        if (ctx->flags & CODEC_FLAG_PASS1)
            line.add(", pass 1");
        if (ctx->flags & CODEC_FLAG_PASS2)
            line.add(", pass 2");
    }
    // A zero rate is left out. The division truncates, so 1411200 shows as 1411 kb/s and 900 as 0
    // kb/s.
    if (bit_rate != 0)
        line.add(", %lld kb/s", static_cast<long long>(bit_rate / 1000));
}
