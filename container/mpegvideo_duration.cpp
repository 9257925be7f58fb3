// The duration of a bare MPEG video stream from its GOP time codes: the last GOP header's time
// code, less the first one's, plus the pictures after it, read from the two ends of the file.
// The sequence header's bit rate gives no duration for a variable-rate stream (its field holds
// the 0x3FFFF marker) and a poor one when the stream stays far below its announced rate.
#include "container/mpegvideo_duration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/mpeg12_tables.h"
#include "container/byteio.h"
#include "util/rational.h"

namespace {

// As much as the program stream's end scan reads of each end.
constexpr int64_t SCAN_BYTES = 250000;
constexpr int VARIABLE_RATE_MARKER = 0x3FFFF;

struct SequenceInfo {
    AVRatio rate{0, 0};     // pictures per second (num/den)
    int64_t bit_rate = 0;   // bit/s; 0 for the variable-rate marker or none
    bool progressive = true;
};

// A GOP time code as a picture count at the nominal rate (drop-frame counting for 29.97).
int64_t time_code_frames(const uint8_t* p, int fps) {
    const bool drop = p[0] & 0x80;
    const int hours = (p[0] >> 2) & 31;
    const int minutes = ((p[0] & 3) << 4) | (p[1] >> 4);
    const int seconds = ((p[1] & 7) << 3) | (p[2] >> 5);
    const int pictures = ((p[2] & 31) << 1) | (p[3] >> 7);
    const int64_t total_minutes = int64_t{60} * hours + minutes;
    int64_t frames = (total_minutes * 60 + seconds) * fps + pictures;
    if (drop && fps == 30)
        frames -= 2 * (total_minutes - total_minutes / 10);
    return frames;
}

std::vector<uint8_t> read_at(AVByteIO* pb, int64_t offset, int64_t size) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (url_fseek(pb, offset, SEEK_SET) < 0)
        return {};
    const int got = get_buffer(pb, data.data(), static_cast<int>(size));
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return data;
}

bool start_code_at(const std::vector<uint8_t>& d, size_t i) {
    return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

// The frame rate and bit rate of the first sequence header (and its extension) before a GOP.
bool read_sequence(const std::vector<uint8_t>& d, SequenceInfo* info) {
    int rate_index = 0, frn = 0, frd = 0, bit_rate = 0, rate_ext = 0;
    bool have_sequence = false;
    for (size_t i = 0; i + 12 <= d.size(); i++) {
        if (!start_code_at(d, i))
            continue;
        const uint8_t* p = &d[i + 4];
        if (d[i + 3] == 0xB3 && !have_sequence) {
            rate_index = p[3] & 15;
            bit_rate = (p[4] << 10) | (p[5] << 2) | (p[6] >> 6);
            have_sequence = true;
        } else if (d[i + 3] == 0xB5 && have_sequence && p[0] >> 4 == 1) {
            info->progressive = p[1] & 8;
            rate_ext = ((p[2] & 31) << 7) | (p[3] >> 1);
            frn = (p[5] >> 5) & 3;
            frd = p[5] & 31;
        } else if (d[i + 3] == 0xB8 && have_sequence) {
            if (rate_index < 1 || rate_index > 13)
                return false;
            const AVRatio base = tq_frame_rate_tab[rate_index];
            info->rate = AVRatio{base.num * (frn + 1), base.den * (frd + 1)};
            info->bit_rate = bit_rate == VARIABLE_RATE_MARKER || bit_rate == 0
                                 ? 0
                                 : ((int64_t{rate_ext} << 18) | bit_rate) * 400;
            return true;
        }
    }
    return false;
}

// What the GOP headers of a stretch of the stream say.
struct GopScan {
    int64_t first_tc = -1, first_offset = -1;  // the first GOP's time code and file offset
    int64_t last_tc = -1, last_offset = -1;    // the last GOP's
    int64_t end_frame = -1;   // the last GOP's time code plus the frames shown after it
    bool consistent = true;   // each GOP's time code follows the frames shown before it
};

GopScan scan_gops(const std::vector<uint8_t>& d, int64_t base, const SequenceInfo& info, int fps) {
    GopScan g;
    int64_t fields = 0;  // fields shown since the last GOP header (a frame is two)
    bool picture_open = false;
    int picture_fields = 2;
    for (size_t i = 0; i + 9 <= d.size(); i++) {
        if (!start_code_at(d, i))
            continue;
        const uint8_t code = d[i + 3];
        const uint8_t* p = &d[i + 4];
        if (code == 0x00 || code == 0xB8 || code == 0xB3 || code == 0xB7) {
            if (picture_open && g.last_tc >= 0)
                fields += picture_fields;
            picture_open = false;
        }
        if (code == 0xB8) {
            const int64_t tc = time_code_frames(p, fps);
            if (g.last_tc >= 0 && tc != g.last_tc + fields / 2)
                g.consistent = false;
            if (g.first_tc < 0) {
                g.first_tc = tc;
                g.first_offset = base + int64_t(i);
            }
            g.last_tc = tc;
            g.last_offset = base + int64_t(i);
            fields = 0;
        } else if (code == 0x00) {
            picture_open = true;
            picture_fields = 2;
        } else if (code == 0xB5 && p[0] >> 4 == 8 && picture_open) {
            // Picture coding extension: field pictures show one field, repeat_first_field
            // adds one (or, in a progressive sequence, one or two frames).
            const int structure = p[2] & 3;
            const bool top_first = p[3] & 0x80, repeat = p[3] & 0x02;
            if (structure != 3)
                picture_fields = 1;
            else if (repeat)
                picture_fields = info.progressive ? (top_first ? 6 : 4) : 3;
        }
    }
    if (picture_open && g.last_tc >= 0)
        fields += picture_fields;
    if (g.last_tc >= 0)
        g.end_frame = g.last_tc + (fields + 1) / 2;
    return g;
}

}  // namespace

int tq_mpegvideo_duration(AVByteIO* pb, int64_t* duration_us) {
    *duration_us = -1;
    if (pb->streamed)
        return -1;
    const int64_t size = url_fsize(pb);
    if (size <= 0)
        return -1;
    const int64_t where = url_ftell(pb);
    SequenceInfo info;
    const std::vector<uint8_t> head = read_at(pb, 0, std::min(size, SCAN_BYTES));
    GopScan first, last;
    if (read_sequence(head, &info) && info.rate.num > 0 && info.rate.den > 0) {
        const int fps = (info.rate.num + info.rate.den - 1) / info.rate.den;
        first = scan_gops(head, 0, info, fps);
        const int64_t tail_start = std::max<int64_t>(0, size - SCAN_BYTES);
        last = tail_start == 0 ? first
                               : scan_gops(read_at(pb, tail_start, size - tail_start), tail_start,
                                           info, fps);
    }
    url_fseek(pb, where, SEEK_SET);
    // Time codes that do not count the pictures between them (left at zero, restarted, cut
    // together) say nothing about the duration.
    if (first.first_tc < 0 || last.end_frame < 0 || !first.consistent || !last.consistent ||
        (last.last_offset > first.first_offset && last.last_tc <= first.first_tc) ||
        last.end_frame <= first.first_tc)
        return -1;
    const int64_t frames = last.end_frame - first.first_tc;
    const int64_t from_codes = av_rescale(frames * 1000000, info.rate.den, info.rate.num);
    if (info.bit_rate > 0) {
        // The header's rate stands unless it is further off than a twentieth.
        const int64_t from_rate = av_rescale(size * 8, 1000000, info.bit_rate);
        if (std::llabs(from_rate - from_codes) <= from_codes / 20)
            return -1;
    }
    *duration_us = from_codes;
    return 0;
}
