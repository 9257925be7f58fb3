// -json: the description of every input file as one JSON document, for scripts. It holds
// what the text description shows, with the numbers unrounded: times in seconds, rates in
// bits, samples or pictures per second.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "frontend/frontend_state.h"
#include "util/rational.h"

namespace {

// The length of the UTF-8 sequence that starts at p (at most n bytes), or 0 when it is not
// a valid one.
size_t utf8_sequence(const unsigned char* p, size_t n) {
    size_t len;
    uint32_t cp;
    if (p[0] < 0x80)
        return 1;
    if ((p[0] & 0xE0) == 0xC0) {
        len = 2;
        cp = p[0] & 0x1F;
    } else if ((p[0] & 0xF0) == 0xE0) {
        len = 3;
        cp = p[0] & 0x0F;
    } else if ((p[0] & 0xF8) == 0xF0) {
        len = 4;
        cp = p[0] & 0x07;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are no characters.
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// A JSON string. File names are bytes: a byte that is not part of valid UTF-8 becomes
// U+FFFD, so that the document stays valid JSON whatever the name.
std::string quoted(const char* text, size_t size) {
    std::string out = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            i++;
        } else if (c < 0x20) {
            char esc[8];
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                std::snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            }
            i++;
        } else if (const size_t len = utf8_sequence(p + i, size - i)) {
            out.append(text + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    return out + "\"";
}

std::string quoted(const char* text) { return quoted(text, text ? std::strlen(text) : 0); }

// Microseconds as seconds, exactly (six decimals), or null when unknown.
std::string seconds(int64_t us) {
    if (us == NO_TIMESTAMP)
        return "null";
    char buf[40];
    const uint64_t mag = us < 0 ? 0 - uint64_t(us) : uint64_t(us);
    std::snprintf(buf, sizeof(buf), "%s%" PRIu64 ".%06" PRIu64, us < 0 ? "-" : "", mag / 1000000,
                  mag % 1000000);
    return buf;
}

std::string number(int64_t v) { return std::to_string(v); }

// "num/den" in lowest terms.
std::string ratio(AVRatio q) {
    const int64_t g = tq_gcd(q.num, q.den);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "\"%lld/%lld\"", static_cast<long long>(g ? q.num / g : q.num),
                  static_cast<long long>(g ? q.den / g : q.den));
    return buf;
}

const char* type_name(int type) {
    switch (type) {
    case CODEC_TYPE_VIDEO: return "video";
    case CODEC_TYPE_AUDIO: return "audio";
    case CODEC_TYPE_DATA: return "data";
    case CODEC_TYPE_SUBTITLE: return "subtitle";
    default: return "unknown";
    }
}

std::string stream_json(const ConmuxContext* ic, uint32_t i) {
    const AVElemStream* st = ic->streams[i];
    const SonvidContext* c = st->codec;
    std::string s = "{\"index\": " + number(i);
    if (ic->demuxer && (ic->demuxer->flags & FMT_SHOW_IDS))
        s += ", \"id\": " + number(st->id);
    if (st->language[0])
        s += ", \"language\": " + quoted(st->language, strnlen(st->language, sizeof(st->language)));
    s += ", \"type\": " + quoted(type_name(c->codec_type));
    char name[64];
    sonvid_codec_name(name, sizeof(name), c, 0);
    s += ", \"codec\": " + quoted(name);
    s += ", \"time_base\": " + ratio(st->time_base);
    if (c->codec_type == CODEC_TYPE_VIDEO) {
        s += ", \"pix_fmt\": ";
        s += c->pix_fmt != PIX_FMT_NONE ? quoted(sonvid_get_pix_fmt_name(c->pix_fmt)) : "null";
        if (c->width)
            s += ", \"width\": " + number(c->width) + ", \"height\": " + number(c->height);
        // The rate the text shows: the stream's guessed one, else the codec's.
        AVRatio rate = {0, 0};
        if (st->frame_rate_guess.num && st->frame_rate_guess.den)
            rate = st->frame_rate_guess;
        else if (c->time_base.num)
            rate = AVRatio{c->time_base.den, c->time_base.num};
        if (rate.den) {
            char fps[32];
            std::snprintf(fps, sizeof(fps), "%.9g", av_q2d(rate));
            s += ", \"frame_rate\": " + std::string(fps) + ", \"frame_rate_ratio\": " + ratio(rate);
        }
    } else if (c->codec_type == CODEC_TYPE_AUDIO && c->sample_rate) {
        s += ", \"sample_rate\": " + number(c->sample_rate) + ", \"channels\": " +
             number(c->channels);
    }
    const int64_t bit_rate = sonvid_bit_rate(c);
    s += ", \"bit_rate\": " + (bit_rate ? number(bit_rate) : std::string("null"));
    return s + "}";
}

std::string input_json(int index) {
    const ConmuxContext* ic = input_files[index];
    std::string s = "{\"index\": " + number(index);
    const std::string& name = input_file_names[size_t(index)];
    s += ", \"filename\": " + quoted(name.data(), name.size());
    s += ", \"format\": " + quoted(ic->demuxer ? ic->demuxer->name : "");
    if (ic->demuxer && ic->demuxer->long_name)
        s += ", \"format_long_name\": " + quoted(ic->demuxer->long_name);
    s += ", \"duration\": " + seconds(ic->duration);
    s += ", \"start\": " + seconds(ic->start_time);
    s += ", \"bit_rate\": " + (ic->bit_rate ? number(ic->bit_rate) : std::string("null"));
    s += ", \"streams\": [";
    for (uint32_t i = 0; i < ic->stream_count; i++)
        s += std::string(i ? "," : "") + "\n    " + stream_json(ic, i);
    return s + "]}";
}

}  // namespace

void print_inputs_json(FILE* out) {
    std::string doc = "{\"inputs\": [";
    for (int i = 0; i < nb_input_files; i++)
        doc += std::string(i ? "," : "") + "\n  " + input_json(i);
    doc += "\n]}\n";
    std::fputs(doc.c_str(), out);
    std::fflush(out);
}
