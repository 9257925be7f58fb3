// The info frame reader on hand-made frames: where the tag sits for each version, channel
// mode and CRC, which fields the flags bring, and when the encoder tag is believed. (Whole
// files from lame against mpg123 are in cli/mp3_info.sh.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/mpegaudio_info.h"

namespace {

struct Shape {
    const char* what;
    uint32_t header;    // a layer III header
    int tag_offset;     // where the tag must be
    int rate, samples;
};

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        f[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

uint16_t crc16(const uint8_t* p, size_t n) {
    unsigned crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return uint16_t(crc);
}

// A frame with the tag at `at`, all four fields present, and an encoder tag named `name`
// recording delay 576 and padding 1234 (with its CRC right when crc_ok).
std::vector<uint8_t> info_frame(uint32_t header, size_t at, const char* tag = "Info",
                                uint32_t flags = 15, const char* name = "LAME",
                                bool crc_ok = true) {
    std::vector<uint8_t> f(600, 0);
    put32(f, 0, header);
    std::memcpy(f.data() + at, tag, 4);
    put32(f, at + 4, flags);
    size_t p = at + 8;
    if (flags & 1) {
        put32(f, p, 285);
        p += 4;
    }
    if (flags & 2) {
        put32(f, p, 123456);
        p += 4;
    }
    p += (flags & 4) ? 100 : 0;
    p += (flags & 8) ? 4 : 0;
    std::memcpy(f.data() + p, name, 4);
    f[p + 21] = 576 >> 4;
    f[p + 22] = uint8_t((576 & 15) << 4 | 1234 >> 8);
    f[p + 23] = 1234 & 0xFF;
    const uint16_t crc = crc16(f.data(), p + 34) ^ (crc_ok ? 0 : 1);
    f[p + 34] = uint8_t(crc >> 8);
    f[p + 35] = uint8_t(crc);
    return f;
}

const Shape shapes[] = {
    {"MPEG-1 stereo", 0xFFFB9064, 36, 44100, 1152},
    {"MPEG-1 mono", 0xFFFB90C4, 21, 44100, 1152},
    {"MPEG-1 stereo with CRC", 0xFFFA9064, 38, 44100, 1152},
    {"MPEG-2 stereo", 0xFFF39064, 21, 22050, 576},
    {"MPEG-2 mono", 0xFFF390C4, 13, 22050, 576},
    {"MPEG 2.5 mono", 0xFFE390C4, 13, 11025, 576},
};

TEST(MpaInfoFrame, TagPlaceFollowsVersionModeAndCrc) {
    for (const Shape& s : shapes) {
        for (const char* tag : {"Info", "Xing"}) {
            MpaInfoFrame info;
            const auto f = info_frame(s.header, size_t(s.tag_offset), tag);
            ASSERT_EQ(tq_mpa_read_info_frame(f.data(), int(f.size()), &info), 1) << s.what;
            EXPECT_EQ(info.frames, 285) << s.what;
            EXPECT_EQ(info.bytes, 123456) << s.what;
            EXPECT_EQ(info.encoder_delay, 576) << s.what;
            EXPECT_EQ(info.encoder_padding, 1234) << s.what;
            EXPECT_EQ(info.sample_rate, s.rate) << s.what;
            EXPECT_EQ(info.samples_per_frame, s.samples) << s.what;
            // One byte off is an ordinary frame.
            const auto off = info_frame(s.header, size_t(s.tag_offset + 1), tag);
            EXPECT_EQ(tq_mpa_read_info_frame(off.data(), int(off.size()), &info), 0) << s.what;
        }
    }
    // Only layer III carries it.
    const auto layer2 = info_frame(0xFFFD9064, 36);
    MpaInfoFrame info;
    EXPECT_EQ(tq_mpa_read_info_frame(layer2.data(), int(layer2.size()), &info), 0);
}

TEST(MpaInfoFrame, FlagsSayWhichFieldsFollow) {
    const struct {
        uint32_t flags;
        int64_t frames, bytes;
    } cases[] = {{0, -1, -1}, {1, 285, -1}, {2, -1, 123456}, {3, 285, 123456}, {4, -1, -1},
                 {9, 285, -1}, {14, -1, 123456}};
    for (const auto& c : cases) {
        const auto f = info_frame(0xFFFB9064, 36, "Xing", c.flags);
        MpaInfoFrame info;
        ASSERT_EQ(tq_mpa_read_info_frame(f.data(), int(f.size()), &info), 1) << c.flags;
        EXPECT_EQ(info.frames, c.frames) << c.flags;
        EXPECT_EQ(info.bytes, c.bytes) << c.flags;
        EXPECT_EQ(info.encoder_delay, 576) << c.flags;   // the encoder tag follows the fields
    }
}

TEST(MpaInfoFrame, EncoderTagIsBelievedWhenNamedOrChecked) {
    const struct {
        const char* name;
        bool crc_ok;
        int delay;
    } cases[] = {{"LAME", true, 576}, {"LAME", false, 576}, {"ABCD", true, 576},
                 {"ABCD", false, -1}};
    for (const auto& c : cases) {
        const auto f = info_frame(0xFFFB9064, 36, "Info", 15, c.name, c.crc_ok);
        MpaInfoFrame info;
        ASSERT_EQ(tq_mpa_read_info_frame(f.data(), int(f.size()), &info), 1);
        EXPECT_EQ(info.encoder_delay, c.delay) << c.name << c.crc_ok;
        EXPECT_EQ(info.encoder_padding, c.delay < 0 ? -1 : 1234) << c.name << c.crc_ok;
        EXPECT_EQ(info.frames, 285);
    }
}

TEST(MpaInfoFrame, ShortBuffersStopAtWhatTheyHold) {
    const auto f = info_frame(0xFFFB9064, 36);
    for (int size = 0; size <= 200; size++) {
        MpaInfoFrame info;
        const int r = tq_mpa_read_info_frame(f.data(), size, &info);
        EXPECT_EQ(r, size >= 44 ? 1 : 0) << size;
        if (r == 1) {
            EXPECT_EQ(info.frames, size >= 48 ? 285 : -1) << size;
            EXPECT_EQ(info.encoder_delay, size >= 192 ? 576 : -1) << size;
        }
    }
}

}  // namespace
