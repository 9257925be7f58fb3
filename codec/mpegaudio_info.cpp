// Info frames of MPEG audio layer III: the tag sits where the first granule's main data
// would start, behind the header, the CRC and the side information.
#include "codec/mpegaudio_info.h"

#include <cstring>

namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The encoder tag's CRC-16 (reflected polynomial 0xA001, starting from 0).
uint16_t tag_crc(const uint8_t* p, int n) {
    unsigned crc = 0;
    for (int i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return uint16_t(crc);
}

constexpr uint32_t FLAG_FRAMES = 1, FLAG_BYTES = 2, FLAG_TOC = 4, FLAG_QUALITY = 8;
constexpr int TOC_BYTES = 100;
constexpr int ENCODER_TAG_BYTES = 36;   // version text to the tag's CRC

}  // namespace

int tq_mpa_read_info_frame(const uint8_t* frame, int size, MpaInfoFrame* info) {
    if (!frame || size < 4 || !info)
        return 0;
    const uint32_t h = be32(frame);
    // Sync, a known version, layer III, a sample rate and a bit rate that is not free or bad.
    const int version = (h >> 19) & 3;
    const int br_index = (h >> 12) & 15;
    const int sr_index = (h >> 10) & 3;
    if ((h & 0xFFE00000u) != 0xFFE00000u || version == 1 || ((h >> 17) & 3) != 1 ||
        br_index == 0 || br_index == 15 || sr_index == 3)
        return 0;
    const bool mpeg1 = version == 3;
    const bool mono = ((h >> 6) & 3) == 3;
    const bool crc = !((h >> 16) & 1);
    const int side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    int at = 4 + (crc ? 2 : 0) + side_info;
    if (size < at + 8)
        return 0;
    const uint8_t* tag = frame + at;
    if (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0)
        return 0;
    static const int rates[3] = {44100, 48000, 32000};
    info->sample_rate = rates[sr_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    info->samples_per_frame = mpeg1 ? 1152 : 576;
    info->frames = info->bytes = -1;
    info->encoder_delay = info->encoder_padding = -1;

    const uint32_t flags = be32(tag + 4);
    at += 8;
    if (flags & FLAG_FRAMES) {
        if (size < at + 4)
            return 1;
        info->frames = be32(frame + at);
        at += 4;
    }
    if (flags & FLAG_BYTES) {
        if (size < at + 4)
            return 1;
        info->bytes = be32(frame + at);
        at += 4;
    }
    at += (flags & FLAG_TOC) ? TOC_BYTES : 0;
    at += (flags & FLAG_QUALITY) ? 4 : 0;
    if (size < at + ENCODER_TAG_BYTES)
        return 1;
    const uint8_t* enc = frame + at;
    const bool named = std::memcmp(enc, "LAME", 4) == 0;
    const bool checked = tag_crc(frame, at + 34) == (enc[34] << 8 | enc[35]);
    if (named || checked) {
        info->encoder_delay = enc[21] << 4 | enc[22] >> 4;
        info->encoder_padding = (enc[22] & 0x0F) << 8 | enc[23];
    }
    return 1;
}
