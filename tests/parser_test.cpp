// Bitstream parsers on streams made at test time by independent encoders, and
// on small hand-made headers where no encoder exists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/bitwriter.h"
#include "codec/parser.h"
#include "util/mem.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Lets ParserPtr release the parser when an ASSERT leaves a test early, so the tests need no
// explicit close.
struct ParserClose {
    void operator()(AVParserState* s) const noexcept { av_parser_close(s); }
};
using ParserPtr = std::unique_ptr<AVParserState, ParserClose>;

// Registration is repeated on each open, which lets a test run alone or in any order;
// ParserRegistry checks that repeating it is harmless. The pointer is null when no parser takes
// the codec id.
ParserPtr open_parser(int codec_id) {
    tq_register_parsers();
    return ParserPtr(av_parser_init(codec_id));
}

// A fresh directory for one test's files, removed afterwards.
struct TempDir {
    // Stays empty when the directory could not be made; the destructor then removes nothing.
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/parser_test.XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (p)
            path = p;
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, and an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
    std::string file(const char* name) const { return (path / name).string(); }
};

// Asks the shell whether it can find the command. Tests that need external tools skip themselves
// when this is false, so a missing encoder does not count as a failure.
bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool run(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// A file that cannot be opened gives an empty vector, not an error; callers notice through their
// checks on size or count.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// An owned copy of one output and of the parser fields that describe it. The output may point into
// the packet or into the parser's own buffer, and neither is sure to outlast the next call.
struct Frame {
    Bytes data;
    int64_t pts;
    int64_t offset_in_packet;
    int pict_type;
    int repeat_fields;
};

// The start is the packet's offset in the whole stream, which lets a test work out which packet a
// frame began in.
struct Packet {
    int64_t start;
    int64_t size;
    int64_t pts;
};

// Feeds the stream as packets of the given sizes the way the reading core
// does: a packet's timestamp goes with its first call only, the rest of the
// packet follows until it is consumed; then empty calls flush.
std::vector<Frame> parse_all(AVParserState* s, SonvidContext* ctx, const Bytes& stream,
                             const std::vector<int64_t>& sizes, std::vector<Packet>* packets) {
    std::vector<Frame> frames;
    // A size of 0 means that this call finished no frame. The state's fields describe the frame
    // just returned, so they must be read before the next call.
    auto take = [&](uint8_t* out, int out_size) {
        if (out_size > 0)
            frames.push_back({Bytes(out, out + out_size), s->pts, s->offset_in_packet, s->pict_type,
                              s->repeat_fields});
    };
    int64_t pos = 0;
    // The size list is used cyclically and the last packet is cut to what remains, so {5} means
    // packets of five bytes throughout.
    for (size_t k = 0; pos < int64_t(stream.size()); k++) {
        const int64_t size =
            std::min<int64_t>(sizes[k % sizes.size()], int64_t(stream.size()) - pos);
        // Each packet is its own exact-size copy, so reads beyond it show under ASan.
        const Bytes packet(stream.begin() + pos, stream.begin() + pos + size);
        // Gives packets distinct timestamps of 1000, 1010, 1020 and so on, so a stamp handed to
        // the wrong frame can be traced to its packet.
        const int64_t pts = 1000 + int64_t(k) * 10;
        if (packets)
            packets->push_back({pos, size, pts});
        int64_t done = 0, t = pts, calls = 0;
        // Consuming 0 bytes is legal: when a frame turns out to have ended in bytes held from an
        // earlier packet, it is output and the same input is offered again.
        while (done < size) {
            uint8_t* out = nullptr;
            int out_size = 0;
            const int n = av_parser_parse(s, ctx, &out, &out_size, packet.data() + done,
                                          int(size - done), t, t);
            EXPECT_GE(n, 0);
            take(out, out_size);
            t = NO_TIMESTAMP;
            done += n;
            // Since zero-byte calls are allowed, the loop needs its own bound. One call per byte
            // plus a few extra is enough for a parser that advances; beyond that the test fails
            // instead of hanging.
            if (++calls > size + 8) {
                ADD_FAILURE() << "parser makes no progress";
                return frames;
            }
        }
        pos += size;
    }
    // The first empty call releases a frame still held. The later ones should yield nothing, and
    // if they did, the extra frame would upset the callers' frame counts.
    for (int i = 0; i < 4; i++) {
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse(s, ctx, &out, &out_size, nullptr, 0, NO_TIMESTAMP, NO_TIMESTAMP);
        take(out, out_size);
    }
    return frames;
}

// The seed fixes the sequence, so a failure can be replayed. Sizes run from 1 to max; a small max
// such as 5 or 7 cuts start codes and headers at many different points.
std::vector<int64_t> random_sizes(uint32_t seed, int64_t max) {
    std::mt19937 rng(seed);
    std::vector<int64_t> sizes(997);
    for (auto& v : sizes)
        v = 1 + int64_t(rng() % uint64_t(max));
    return sizes;
}

// Comparing the result with the input stream shows in one check that no byte was dropped, repeated
// or reordered.
Bytes concat(const std::vector<Frame>& frames) {
    Bytes all;
    for (const Frame& f : frames)
        all.insert(all.end(), f.data.begin(), f.data.end());
    return all;
}

// ---------------------------------------------------------------------------
// MPEG video

// A YUV4MPEG2 clip with moving content, so that the encoder makes real P and B pictures.
void write_y4m(const std::string& path, int w, int h, const char* rate, const char* interlace,
               int frames) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << w << " H" << h << " F" << rate << " " << interlace
        << " A1:1 C420jpeg\n";
    // The chroma buffer holds both planes of 4:2:0 video, a quarter of the luma size each: for 176
    // x 144 that is 25344 luma and 12672 chroma bytes. Width and height must be even.
    std::vector<char> luma(size_t(w * h)), chroma(size_t(w * h / 2));
    for (int n = 0; n < frames; n++) {
        // The texture shifts by three pixels across and one down per frame, which gives the motion
        // search something to find.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                luma[size_t(y * w + x)] = char(((x + 3 * n) ^ (y + n)) & 255);
        // Chroma is flat but rises by 4 per frame; with the 30 frames used here it ends at 216, so
        // it does not wrap.
        std::fill(chroma.begin(), chroma.end(), char(100 + 4 * n));
        out << "FRAME\n";
        out.write(luma.data(), std::streamsize(luma.size()));
        out.write(chroma.data(), std::streamsize(chroma.size()));
    }
}

// What a straightforward scan of the whole file says about each picture.
struct PictureInfo {
    int64_t offset;  // where the picture's frame begins (its sequence/GOP header if any)
    int type;
    int repeat_fields;
};

// Written apart from the parser and with the whole file in view, so it has no packet boundaries to
// handle. It looks for the prefix 00 00 01 and acts on the byte after it, and its picture count is
// checked against mpeg2dec before the other results are used.
std::vector<PictureInfo> scan_pictures(const Bytes& d) {
    std::vector<PictureInfo> pics;
    int64_t pending_start = 0;  // the first byte not yet given to a picture
    bool progressive_sequence = false;
    bool after_slice = true;  // a header after slices starts the next frame
    for (size_t i = 0; i + 4 <= d.size(); i++) {
        if (d[i] || d[i + 1] || d[i + 2] != 1)
            continue;
        const int code = d[i + 3];
        // These codes are slices. Once one has been seen the current picture has its data, so the
        // next picture, sequence or GOP header opens a new frame.
        if (code >= 0x01 && code <= 0xAF) {
            after_slice = true;
            continue;
        }
        // The first header after the slices fixes the start, and clearing the flag keeps it there.
        // In a run of sequence, GOP and picture headers the frame thus begins at the sequence
        // header, not at the picture header.
        if (after_slice && (code == 0x00 || code == 0xB3 || code == 0xB8)) {
            // Before the first picture the start stays 0, so bytes ahead of the first header
            // belong to the first frame.
            if (!pics.empty())
                pending_start = int64_t(i);
            after_slice = false;
        }
        if (code == 0x00 && i + 5 < d.size())
            pics.push_back({pics.empty() ? 0 : pending_start, (d[i + 5] >> 3) & 7, 0});
        // The top four bits after an extension start code say which extension it is. Number 1 is
        // the sequence extension, and its progressive flag is kept for the pictures that follow.
        if (code == 0xB5 && i + 9 < d.size() && (d[i + 4] >> 4) == 1)
            progressive_sequence = (d[i + 5] >> 3) & 1;
        // Extension number 8 belongs to the picture header before it, hence the update of the last
        // entry. A picture without this extension keeps the 0 it was given on creation.
        if (code == 0xB5 && i + 8 < d.size() && (d[i + 4] >> 4) == 8 && !pics.empty()) {
            const bool tff = d[i + 7] >> 7, rff = (d[i + 7] >> 1) & 1, pf = d[i + 8] >> 7;
            // repeat_first_field has two meanings. In a progressive sequence it repeats whole
            // frames, counted in fields: 2 for one extra frame, 4 for two when top_field_first is
            // set as well. Otherwise it adds one field, and only to a progressive frame.
            int r = 0;
            if (rff)
                r = progressive_sequence ? (tff ? 4 : 2) : (pf ? 1 : 0);
            // A structure other than 3 is a single field, not a frame; -1 marks that and overrides
            // the repeat count.
            if ((d[i + 6] & 3) != 3)
                r = -1;
            pics.back().repeat_fields = r;
        }
    }
    return pics;
}

int count_lines(const std::string& text) {
    return int(std::count(text.begin(), text.end(), '\n'));
}

// The last two fields are expectations. The time base is the inverse of the rate in the sequence
// header, which need not be the input rate, as the pulldown case shows.
struct VideoCase {
    const char* what;
    const char* mpeg2enc_args;
    int width, height;
    const char* rate;
    const char* interlace;
    CodecID codec;
    AVRatio time_base;
};

// A skip or a failed ASSERT leaves only this function, not the calling test. The tests therefore
// make this call their last statement, with nothing after it that relies on success.
void check_video_stream(const VideoCase& c) {
    if (!have_tool("mpeg2enc") || !have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2enc or mpeg2dec missing";
    TempDir dir;
    const std::string y4m = dir.file("in.y4m"), es = dir.file("out.mpv");
    write_y4m(y4m, c.width, c.height, c.rate, c.interlace, 30);
    ASSERT_TRUE(run(std::string("mpeg2enc ") + c.mpeg2enc_args + " -o " + es + " < " + y4m +
                    " >/dev/null 2>&1"));
    const Bytes stream = read_file(es);
    ASSERT_GT(stream.size(), 1000u);
    ASSERT_TRUE(run("mpeg2dec -o md5 " + es + " > " + dir.file("md5.txt") + " 2>/dev/null"));
    const int decoded = count_lines(read_text(dir.file("md5.txt")));
    const std::vector<PictureInfo> pics = scan_pictures(stream);
    // Two independent counts have to agree before the scan may serve as the reference for the
    // parser.
    ASSERT_EQ(int(pics.size()), decoded) << "the scan and the reference decoder disagree";
    // Without B pictures the comparison of types would cover less than intended, so a change in
    // the encoder's behaviour shows here.
    bool has_b = false;
    for (const auto& p : pics)
        has_b |= p.type == 3;
    EXPECT_TRUE(has_b) << "the encoder made no B pictures";

    // Fixed packets, random ones up to 4096 bytes, tiny ones of at most 7 bytes that split start
    // codes, and the whole stream at once. The frames must be the same for all four; only the
    // timestamps depend on the packets.
    const std::vector<std::vector<int64_t>> feeds = {
        {2048}, random_sizes(21, 4096), random_sizes(22, 7), {int64_t(stream.size())}};
    for (const auto& sizes : feeds) {
        SonvidContext ctx{};
        ParserPtr p = open_parser(c.codec);
        ASSERT_TRUE(p);
        std::vector<Packet> packets;
        const std::vector<Frame> frames = parse_all(p.get(), &ctx, stream, sizes, &packets);
        // Has to be an ASSERT, because the loop below indexes the scan's list by frame number.
        ASSERT_EQ(frames.size(), pics.size()) << c.what << ", packets of " << sizes[0];
        EXPECT_EQ(concat(frames), stream) << "bytes lost or repeated";
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(frames[i].pict_type, pics[i].type) << "picture " << i;
            EXPECT_EQ(frames[i].repeat_fields, pics[i].repeat_fields) << "picture " << i;
            // A frame runs up to the start of the next picture's frame, including that picture's
            // leading headers in the next one and not in this. The last frame takes the rest of
            // the stream.
            const int64_t end = i + 1 < pics.size() ? pics[i + 1].offset : int64_t(stream.size());
            EXPECT_EQ(int64_t(frames[i].data.size()), end - pics[i].offset) << "picture " << i;
        }
        // The I picture's frame carries the sequence and GOP headers in front of it.
        ASSERT_GE(frames[0].data.size(), 4u);
        EXPECT_EQ(frames[0].data[3], 0xB3);
        EXPECT_EQ(ctx.codec_id, c.codec);
        EXPECT_EQ(ctx.width, c.width);
        EXPECT_EQ(ctx.height, c.height);
        EXPECT_EQ(ctx.time_base.num, c.time_base.num);
        EXPECT_EQ(ctx.time_base.den, c.time_base.den);
        // MPEG-1 streams leave this at 0 even though they contain B pictures, since the low-delay
        // bit it is derived from is in the MPEG-2 sequence extension.
        EXPECT_EQ(ctx.has_b_frames, c.codec == CODEC_ID_MPEG2VIDEO ? 1 : 0);
        EXPECT_GT(ctx.bit_rate, 0);

        // Each packet's timestamp goes to the first frame that starts in it.
        int64_t start = 0;
        size_t k = 0;
        int64_t last_packet = -1;
        for (const Frame& f : frames) {
            // Moves k to the last packet that begins at or before the frame. With packets of 2048
            // bytes and frames at 0, 900 and 3000, k is 0, 0 and 1: the first and third frames get
            // a timestamp, the second has none, and the third lies 3000 - 2048 = 952 bytes into
            // its packet.
            while (k + 1 < packets.size() && packets[k + 1].start <= start)
                k++;
            if (int64_t(k) != last_packet) {
                EXPECT_EQ(f.pts, packets[k].pts) << "frame at " << start;
                EXPECT_EQ(f.offset_in_packet, start - packets[k].start) << "frame at " << start;
            } else {
                EXPECT_EQ(f.pts, NO_TIMESTAMP) << "frame at " << start;
            }
            last_packet = int64_t(k);
            start += int64_t(f.data.size());
        }
    }
}

// In these cases -R 2 asks the encoder for two B pictures between reference pictures; the helper's
// check for B pictures relies on it.
TEST(MpegVideoParser, Mpeg1FromMpeg2enc) {
    check_video_stream(
        {"MPEG-1", "-f 0 -R 2", 176, 144, "25:1", "Ip", CODEC_ID_MPEG1VIDEO, {1, 25}});
}

TEST(MpegVideoParser, Mpeg2FromMpeg2enc) {
    check_video_stream(
        {"MPEG-2", "-f 3 -b 2000 -R 2", 176, 144, "25:1", "Ip", CODEC_ID_MPEG2VIDEO, {1, 25}});
}

// The height is 160 rather than 144 because interlaced MPEG-2 is coded in units of 32 lines, and
// 160 is a whole number of them.
TEST(MpegVideoParser, Mpeg2InterlacedFromMpeg2enc) {
    check_video_stream({"MPEG-2 interlaced",
                        "-f 3 -b 2000 -R 2 -I 1",
                        176,
                        160,
                        "25:1",
                        "It",
                        CODEC_ID_MPEG2VIDEO,
                        {1, 25}});
}

// 3:2 pulldown: film frames coded at 29.97 display rate with repeat_first_field.
TEST(MpegVideoParser, Mpeg2PulldownRepeatFields) {
    // The clip goes in at 24000/1001 frames per second, but the sequence header states the display
    // rate, so the time base expected is 1001/30000. The repeat counts make up the difference
    // between the two rates.
    check_video_stream({"MPEG-2 3:2 pulldown",
                        "-f 3 -b 2000 -R 2 -p",
                        176,
                        160,
                        "24000:1001",
                        "Ip",
                        CODEC_ID_MPEG2VIDEO,
                        {1001, 30000}});
}

// Hand-made headers for the fields no packaged encoder writes.
Bytes sequence_header(int w, int h, int rate_code) {
    // Width and height are 12 bits each and share the middle byte: 720 x 576 is 0x2D0 and 0x240,
    // stored as 2D 02 40. Larger values than 4095 do not fit. The bytes 0x12, 0x34 and the top two
    // bits of 0x5F form the bit rate checked further down.
    return {0,
            0,
            1,
            0xB3,
            uint8_t(w >> 4),
            uint8_t((w & 15) << 4 | h >> 8),
            uint8_t(h),
            uint8_t(0x10 | rate_code),
            0x12,
            0x34,
            0x5F,
            0xFF,
            0xE0,
            0x18};
}
Bytes sequence_extension(bool progressive, bool low_delay, int n, int d, int bitrate_ext = 0) {
    // The 12-bit bit-rate extension is split 5 and 7 around a marker bit, so 0xFFF becomes 0x1F
    // and 0xFF. In the last byte the low-delay flag is on top, then two bits of n and five of d.
    return {0,
            0,
            1,
            0xB5,
            0x14,
            uint8_t(0x82 | (progressive ? 8 : 0)),
            uint8_t(bitrate_ext >> 7),
            uint8_t((bitrate_ext & 0x7F) << 1 | 1),
            0,
            uint8_t((low_delay ? 0x80 : 0) | n << 5 | d)};
}
Bytes picture_header(int type) {
    // The type goes where scan_pictures and the parser look for it, in bits 5 to 3 of the second
    // byte after the start code; type 3 is stored as 0x18.
    return {0, 0, 1, 0x00, 0x00, uint8_t(type << 3), 0xFF, 0xF8};
}
Bytes picture_coding_ext(int structure, bool tff, bool rff, bool progressive_frame) {
    // The arguments go into the bits that scan_pictures reads back: structure in the low two bits
    // of one byte, tff and rff in the next, the progressive flag on top of the last. Structure 3
    // is a whole frame, 1 a top field.
    return {0,
            0,
            1,
            0xB5,
            0x8F,
            0xFF,
            uint8_t(0xF0 | structure),
            uint8_t((tff ? 0x80 : 0) | (rff ? 2 : 0)),
            uint8_t(progressive_frame ? 0x80 : 0)};
}
Bytes slice() {
    // A start code in the slice range with three filler bytes. It marks the picture as having
    // data, so the next picture or sequence header ends the frame.
    return {0, 0, 1, 0x01, 0x12, 0x34, 0x56};
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& b : parts)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST(MpegVideoParser, HeaderFieldsFromHandMadeFrames) {
    struct Case {
        const char* what;
        Bytes seq_ext;
        Bytes pce;
        int repeat_fields;
        AVRatio time_base;
    };
    // The repeat rows reuse the rules that scan_pictures applies. The rate extension scales by (n
    // + 1)/(d + 1) without reducing: n = d = 1 turns 1001/30000 into 2002/60000, which is the same
    // rate but not the same pair of numbers.
    const Case cases[] = {
        {"frame rate code 4, n = d = 0",
         sequence_extension(false, false, 0, 0),
         picture_coding_ext(3, false, false, false),
         0,
         {1001, 30000}},
        {"rate extension n = 1, d = 1",
         sequence_extension(false, false, 1, 1),
         picture_coding_ext(3, false, false, false),
         0,
         {2002, 60000}},
        {"top field picture",
         sequence_extension(false, false, 0, 0),
         picture_coding_ext(1, true, false, false),
         -1,
         {1001, 30000}},
        {"progressive sequence, rff + tff: tripling",
         sequence_extension(true, false, 0, 0),
         picture_coding_ext(3, true, true, true),
         4,
         {1001, 30000}},
        {"progressive sequence, rff: doubling",
         sequence_extension(true, false, 0, 0),
         picture_coding_ext(3, false, true, true),
         2,
         {1001, 30000}},
        {"interlaced sequence, progressive frame, rff",
         sequence_extension(false, false, 0, 0),
         picture_coding_ext(3, true, true, true),
         1,
         {1001, 30000}},
        {"interlaced sequence, interlaced frame, rff",
         sequence_extension(false, false, 0, 0),
         picture_coding_ext(3, true, true, false),
         0,
         {1001, 30000}},
    };
    for (const Case& c : cases) {
        const Bytes frame =
            join({sequence_header(720, 576, 4), c.seq_ext, picture_header(2), c.pce, slice()});
        // The second picture ends the first by its start code. It also has no coding extension, so
        // a repeat count left over from the first picture would show in it.
        const Bytes stream = join({frame, picture_header(3), slice()});
        SonvidContext ctx{};
        ParserPtr p = open_parser(CODEC_ID_MPEG2VIDEO);
        // Packets of five bytes are shorter than the headers, so fields and start codes are cut
        // apart and must be put together again before they can be read.
        const auto frames = parse_all(p.get(), &ctx, stream, {5}, nullptr);
        ASSERT_EQ(frames.size(), 2u) << c.what;
        EXPECT_EQ(frames[0].data, frame) << c.what;
        EXPECT_EQ(frames[0].pict_type, 2) << c.what;
        EXPECT_EQ(frames[0].repeat_fields, c.repeat_fields) << c.what;
        EXPECT_EQ(frames[1].pict_type, 3) << c.what;
        EXPECT_EQ(frames[1].repeat_fields, 0) << c.what << ": reset for each picture";
        EXPECT_EQ(ctx.time_base.num, c.time_base.num) << c.what;
        EXPECT_EQ(ctx.time_base.den, c.time_base.den) << c.what;
        EXPECT_EQ(ctx.width, 720);
        EXPECT_EQ(ctx.height, 576);
        EXPECT_EQ(ctx.codec_id, CODEC_ID_MPEG2VIDEO);
        EXPECT_EQ(ctx.sub_id, 2);
        EXPECT_EQ(ctx.has_b_frames, 1);
        // The 18-bit field counts units of 400 bit/s: 18432 + 208 + 1 = 18641, which makes
        // 7,456,400 bit/s.
        EXPECT_EQ(ctx.bit_rate, ((0x12 << 10) | (0x34 << 2) | (0x5F >> 6)) * 400);
    }
}

// A packet boundary inside the start code of B: B's end is then found in the
// held bytes, and the rest of packet 1 is fed again. C, the first frame that
// starts in packet 1, must still get packet 1's timestamp.
TEST(MpegVideoParser, TimestampSurvivesAStartCodeSplitAcrossPackets) {
    const Bytes a = join({picture_header(1), slice(), Bytes(20, 0x11)});
    const Bytes b = join({picture_header(2), slice(), Bytes(5, 0x22)});
    const Bytes c = join({picture_header(3), slice(), Bytes(9, 0x33)});
    const Bytes stream = join({a, b, c, picture_header(3), slice()});
    SonvidContext ctx{};
    ParserPtr p = open_parser(CODEC_ID_MPEG2VIDEO);
    std::vector<Packet> packets;
    // Picture a is 35 bytes, so packet 0 has 37 and ends after the two zero bytes of b's start
    // code. The second size is larger than what is left, and parse_all cuts it.
    const auto frames = parse_all(p.get(), &ctx, stream, {int64_t(a.size()) + 2, 1000}, &packets);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, a);
    EXPECT_EQ(frames[1].data, b);
    EXPECT_EQ(frames[2].data, c);
    EXPECT_EQ(frames[0].pts, packets[0].pts);
    EXPECT_EQ(frames[1].pts, NO_TIMESTAMP) << "packet 0's timestamp went to the first frame";
    EXPECT_EQ(frames[2].pts, packets[1].pts);
    // Two bytes of b were in packet 0, so c begins b.size() - 2 = 18 bytes into packet 1.
    EXPECT_EQ(frames[2].offset_in_packet, int64_t(b.size()) - 2);
    EXPECT_EQ(frames[3].pts, NO_TIMESTAMP);
}

// A PES packet's timestamps belong to the first picture whose start code begins in it
// (ISO/IEC 13818-1); the other pictures in the packet get none, to be inferred. Each case is
// a few packets (stamped or not) and the pts every frame must come out with.
TEST(MpegVideoParser, PacketTimestampsGoToTheirOwnPicture) {
    constexpr int64_t NONE = NO_TIMESTAMP;
    // A sequence header and a GOP header without a picture. Placed at the end of a packet, they
    // belong to a picture whose own start code comes in the next one.
    const Bytes headers = join({sequence_header(352, 288, 3), {0, 0, 1, 0xB8, 0, 8, 0, 0}});
    const Bytes i = join({picture_header(1), slice()}), p = join({picture_header(2), slice()});
    // The tail stands for the rest of a picture whose header was in an earlier packet; it has
    // slices but no picture start code.
    const Bytes b = join({picture_header(3), slice()}), tail = join({slice(), slice()});
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, int64_t>> packets;
        std::vector<Bytes> frames;
        std::vector<int64_t> pts;
    };
    // The start code of the picture decides, not the first byte of the frame. In the second case
    // the frame begins with headers from the packet stamped 100, yet its picture header is in the
    // next packet, so it gets 300. In the third, the leading slices join p in one frame, which
    // takes 500.
    const Case cases[] = {
        {"several pictures in each packet",
         {{join({headers, i, p, b}), 100}, {join({b, p}), 200}},
         {join({headers, i}), p, b, b, p},
         {100, NONE, NONE, 200, NONE}},
        {"headers at the end of the packet before their picture's",
         {{join({headers, i, b, headers}), 100}, {join({i, b, p}), 300}},
         {join({headers, i}), b, join({headers, i}), b, p},
         {100, NONE, 300, NONE, NONE}},
        {"the tail of a picture before the first picture start code",
         {{join({tail, p, b}), 500}, {join({b, p}), 600}},
         {join({tail, p}), b, b, p},
         {500, NONE, 600, NONE}},
    };
    for (const Case& c : cases) {
        SonvidContext ctx{};
        ParserPtr parser = open_parser(CODEC_ID_MPEG2VIDEO);
        std::vector<Bytes> frames;
        std::vector<int64_t> pts;
        auto take = [&](uint8_t* out, int out_size) {
            if (out_size > 0) {
                frames.emplace_back(out, out + out_size);
                pts.push_back(parser->pts);
            }
        };
        for (const auto& [packet, stamp] : c.packets) {
            int64_t t = stamp;
            // The same feeding pattern as parse_all, repeated here because these packets have
            // chosen contents and stamps in place of sizes cut from one stream.
            for (size_t done = 0; done < packet.size();) {
                uint8_t* out = nullptr;
                int out_size = 0;
                done += size_t(av_parser_parse(parser.get(), &ctx, &out, &out_size,
                                               packet.data() + done, int(packet.size() - done),
                                               t, t));
                // The stamp is given on the first call only. Passing it again for the rest of the
                // packet would offer it to later pictures, which are expected to have none.
                t = NONE;
                take(out, out_size);
            }
        }
        uint8_t* out = nullptr;
        int out_size = 0;
        // One empty call is enough here: the last picture has no successor to end it, so it is
        // still held.
        av_parser_parse(parser.get(), &ctx, &out, &out_size, nullptr, 0, NONE, NONE);
        take(out, out_size);
        EXPECT_EQ(frames, c.frames) << c.what;
        EXPECT_EQ(pts, c.pts) << c.what;
    }
}

TEST(MpegVideoParser, HugeBitRateExtensionSaturates) {
    // The extension supplies the bits above the 18-bit field: 0xFFF << 18 plus 18641 is
    // 1,073,498,321 units of 400 bit/s, about 429 Gbit/s. That does not fit in the int field, so
    // the limit is expected instead of a wrapped value.
    const Bytes stream =
        join({sequence_header(720, 576, 3), sequence_extension(true, true, 0, 0, 0xFFF),
              picture_header(1), slice(), picture_header(2), slice()});
    SonvidContext ctx{};
    ParserPtr p = open_parser(CODEC_ID_MPEG2VIDEO);
    parse_all(p.get(), &ctx, stream, {64}, nullptr);
    EXPECT_EQ(ctx.bit_rate, INT32_MAX);
    EXPECT_EQ(ctx.has_b_frames, 0);  // low delay
}

TEST(MpegVideoParser, LowresHalvesTheSizeRoundingUp) {
    const Bytes stream = join({sequence_header(721, 575, 3), picture_header(1), slice()});
    SonvidContext ctx{};
    // Has to be set before parsing, because the parser applies it when it reads the sequence
    // header. The storage size keeps the coded 721 x 575, and the display size is (721 + 1) / 2 =
    // 361 by (575 + 1) / 2 = 288.
    ctx.lowres = 1;
    ParserPtr p = open_parser(CODEC_ID_MPEG1VIDEO);
    parse_all(p.get(), &ctx, stream, {3}, nullptr);
    EXPECT_EQ(ctx.storage_width, 721);
    EXPECT_EQ(ctx.storage_height, 575);
    EXPECT_EQ(ctx.width, 361);
    EXPECT_EQ(ctx.height, 288);
    EXPECT_EQ(ctx.codec_id, CODEC_ID_MPEG1VIDEO);
    EXPECT_EQ(ctx.time_base.num, 1);
    EXPECT_EQ(ctx.time_base.den, 25);
}

// A frame's end is known only from the header that follows it. Here none comes, so the 115 bytes
// are consumed without output and an empty call must release them.
TEST(MpegVideoParser, FlushOutputsTheHeldPartialFrame) {
    const Bytes partial = join({picture_header(1), slice(), Bytes(100, 0x55)});
    SonvidContext ctx{};
    ParserPtr p = open_parser(CODEC_ID_MPEG2VIDEO);
    uint8_t* out = nullptr;
    int out_size = 0;
    EXPECT_EQ(
        av_parser_parse(p.get(), &ctx, &out, &out_size, partial.data(), int(partial.size()), 7, 7),
        int(partial.size()));
    EXPECT_EQ(out_size, 0);
    av_parser_parse(p.get(), &ctx, &out, &out_size, nullptr, 0, NO_TIMESTAMP, NO_TIMESTAMP);
    ASSERT_EQ(out_size, int(partial.size()));
    EXPECT_EQ(Bytes(out, out + out_size), partial);
    // The timestamp was given when the data went in and must still be attached when the frame
    // comes out, although the flushing call passed none.
    EXPECT_EQ(p->pts, 7);
    av_parser_parse(p.get(), &ctx, &out, &out_size, nullptr, 0, NO_TIMESTAMP, NO_TIMESTAMP);
    EXPECT_EQ(out_size, 0) << "nothing left after the flush";
}

TEST(MpegVideoParser, CompleteFramesFlagTakesEachPacketWhole) {
    const Bytes a = join({picture_header(1), slice()}), b = join({picture_header(3), slice()});
    SonvidContext ctx{};
    ParserPtr p = open_parser(CODEC_ID_MPEG2VIDEO);
    // Tells the parser that each input is one whole frame, so it neither searches for an end nor
    // holds data back. The headers are still read, as the picture type at the end shows.
    p->flags |= PARSER_COMPLETE_FRAMES;
    for (const Bytes* f : {&a, &b}) {
        uint8_t* out = nullptr;
        int out_size = 0;
        EXPECT_EQ(av_parser_parse(p.get(), &ctx, &out, &out_size, f->data(), int(f->size()), 1, 1),
                  int(f->size()));
        EXPECT_EQ(out, f->data()) << "output in place";
        EXPECT_EQ(out_size, int(f->size()));
    }
    EXPECT_EQ(p->pict_type, 3);
}

TEST(MpegVideoParser, SplitAndStreamCopyChange) {
    const Bytes global =
        join({sequence_header(352, 288, 3), sequence_extension(true, false, 0, 0)});
    const Bytes body = join({Bytes{0, 0, 1, 0xB8, 0, 8, 0, 0}, picture_header(1), slice()});
    const Bytes frame = join({global, body});
    // split returns how many leading bytes are global headers: 14 for the sequence header and 10
    // for its extension. The GOP header stops the count.
    EXPECT_EQ(mpegvideo_parser.split(nullptr, frame.data(), int(frame.size())), int(global.size()));
    // With nothing after the headers there is no point at which they are seen to end, so the
    // result is 0 and not the full length.
    EXPECT_EQ(mpegvideo_parser.split(nullptr, global.data(), int(global.size())), 0);

    ParserPtr p = open_parser(CODEC_ID_MPEG2VIDEO);
    struct Case {
        const char* what;
        int flags, flags2, keyframe, want_ret;
        Bytes want;
    };
    // Bytes that do not occur at the front of the frame, so the output shows whether its headers
    // came from the extradata or were left over from the stream.
    Bytes extra = {0xEE, 0xDD};
    const Case cases[] = {
        {"no header flags: unchanged", 0, 0, 1, 0, frame},
        {"global header: cut", CODEC_FLAG_GLOBAL_HEADER, 0, 1, 0, body},
        {"local header, key frame: extradata first", 0, CODEC_FLAG2_LOCAL_HEADER, 1, 1,
         join({extra, body})},
        {"local header, other frame: cut only", 0, CODEC_FLAG2_LOCAL_HEADER, 0, 0, body},
    };
    for (const Case& c : cases) {
        SonvidContext ctx{};
        ctx.flags = c.flags;
        ctx.flags2 = c.flags2;
        ctx.extradata = extra.data();
        ctx.extradata_size = int(extra.size());
        const Bytes input = frame;  // exact size: the padding must not be read from it
        uint8_t* out = nullptr;
        int out_size = 0;
        const int ret = av_parser_change(p.get(), &ctx, &out, &out_size, input.data(),
                                         int(input.size()), c.keyframe);
        EXPECT_EQ(ret, c.want_ret) << c.what;
        EXPECT_EQ(Bytes(out, out + out_size), c.want) << c.what;
        // A return of 1 means that a new buffer was allocated, which the caller must release with
        // av_free and which has eight zero bytes after the data. With 0 there is nothing to free.
        if (ret == 1) {
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(out[out_size + i], 0) << "padding";
            av_free(out);
        }
    }
}

// ---------------------------------------------------------------------------
// Frame joiner

TEST(FrameJoin, FrameEndInsideHeldBytesCarriesThemOver) {
    // Calls the joiner directly, without a parser, so the end position can be chosen by hand. The
    // data and size arguments work both ways: input on entry, the joined frame on a return of 0.
    FrameJoin join{};
    // All ones means that no zero bytes have been seen. Starting from 0 would look like a run of
    // zeros, and a first byte of 1 would then pass for a start code.
    join.scan_state = ~0u;
    const Bytes a = {9, 9, 9, 0, 0};  // the next start code begins in here
    const uint8_t* data = a.data();
    int size = int(a.size());
    EXPECT_EQ(tq_combine_frame(&join, FRAME_END_NONE, &data, &size), -1);
    const Bytes b = {1, 0, 7};  // ... and ends here: the frame ends 2 bytes before this input
    data = b.data();
    size = int(b.size());
    // A negative end counts back from the start of the new input: five bytes are held, two belong
    // to the next frame, so three are returned and two are noted as overread.
    ASSERT_EQ(tq_combine_frame(&join, -2, &data, &size), 0);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{9, 9, 9}));
    EXPECT_EQ(join.overread, 2);
    // The two carried bytes are put back into the scan state. Without that, the 1 at the front of
    // b would not complete the start code when b is fed again.
    EXPECT_EQ(join.scan_state & 0xFFFF, 0u);
    // The caller feeds b again; the two zero bytes come first.
    data = b.data();
    size = int(b.size());
    EXPECT_EQ(tq_combine_frame(&join, FRAME_END_NONE, &data, &size), -1);
    // Two carried bytes plus the three of b, in stream order.
    EXPECT_EQ(join.fill, 5);
    EXPECT_EQ(Bytes(join.buffer, join.buffer + 5), (Bytes{0, 0, 1, 0, 7}));
    // No parser owns this joiner, so the test has to free its buffer.
    av_free(join.buffer);
}

// The 8 bytes behind a joined frame are readable even when the input that
// ends the frame is shorter (an exact-size input shows any overread under ASan).
TEST(FrameJoin, ShortFinalInputIsNotOverread) {
    FrameJoin join{};
    const Bytes a(10, 1);
    const uint8_t* data = a.data();
    int size = int(a.size());
    tq_combine_frame(&join, FRAME_END_NONE, &data, &size);
    const Bytes b = {2, 3};
    data = b.data();
    size = int(b.size());
    // The frame takes one byte of b after the ten held, 11 in total. The remaining 3 belongs to
    // the next frame and must not appear behind this one, where zeros are expected.
    ASSERT_EQ(tq_combine_frame(&join, 1, &data, &size), 0);
    ASSERT_EQ(size, 11);
    EXPECT_EQ(data[10], 2);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(data[size + i], 0);
    av_free(join.buffer);
}

// ---------------------------------------------------------------------------
// MPEG audio

// Frames walked by the header sizes, computed here from the standard's tables.
std::vector<int64_t> walk_mpa_frames(const Bytes& d) {
    // In kbit/s, indexed by low sampling rate or not, layer minus one, and the four-bit index from
    // the header. Index 0 is free format and has no rate of its own.
    static const int br[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    std::vector<int64_t> sizes;
    size_t i = 0;
    // Stops at the first place without the eleven sync bits. Tags or padding thus leave the sum of
    // sizes short of the file length, which the caller checks.
    while (i + 4 <= d.size() && d[i] == 0xFF && (d[i + 1] & 0xE0) == 0xE0) {
        const int version = (d[i + 1] >> 3) & 3;  // 0 = 2.5, 2 = 2, 3 = 1
        const int layer = 4 - ((d[i + 1] >> 1) & 3);
        const int lsf = version != 3;
        const int rate = (d[i + 2] >> 2) & 3;
        // The header code picks an MPEG-1 rate, which is halved for MPEG-2 and quartered for
        // MPEG-2.5: code 2 gives 32000, 16000 or 8000.
        double sr = rate == 0 ? 44100 : rate == 1 ? 48000 : 32000;
        sr /= version == 3 ? 1 : version == 2 ? 2 : 4;
        const int kbps = br[lsf][layer - 1][d[i + 2] >> 4];
        const int pad = (d[i + 2] >> 1) & 1;
        int64_t size;
        if (layer == 1)
            size = (int64_t(kbps * 12000 / sr) + pad) * 4;
        else if (layer == 2 || !lsf)
            size = int64_t(kbps * 144000 / sr) + pad;
        else
            size = int64_t(kbps * 72000 / sr) + pad;
        sizes.push_back(size);
        i += size_t(size);
    }
    return sizes;
}

// The frame count that mpg123 reports while test-decoding ("> N+00" at the end).
int mpg123_frames(const TempDir& dir, const std::string& file) {
    // The report goes to stderr, hence the redirection. -1 stands for a failed run or a log
    // without a count, and it matches no real number of frames.
    const std::string log = dir.file("mpg123.txt");
    if (!run("mpg123 -t -v " + file + " 2> " + log))
        return -1;
    std::string text = read_text(log);
    // Progress lines are overwritten in place with carriage returns. Turning those into newlines
    // lets the search below find each update at the start of a line.
    std::replace(text.begin(), text.end(), '\r', '\n');
    int frames = -1;
    // The count grows as decoding goes on, so the last match is the one kept. atoi stops at the
    // "+".
    for (size_t at = text.find("\n> "); at != std::string::npos; at = text.find("\n> ", at + 1))
        frames = std::atoi(text.c_str() + at + 3);
    return frames;
}

// The tool name decides whether the test can run, and the encode command must contain both IN and
// OUT. The last row of fields is what the parser should report, with frame_size in samples and not
// bytes.
struct AudioCase {
    const char* what;
    const char* tool;
    const char* sox_args;  // the WAV
    const char* encode;    // the command, with IN and OUT replaced
    int sample_rate, channels, frame_size, layer, bit_rate;
};

void check_audio_stream(const AudioCase& c) {
    if (!have_tool("sox") || !have_tool(c.tool) || !have_tool("mpg123"))
        GTEST_SKIP() << "sox, " << c.tool << " or mpg123 missing";
    TempDir dir;
    const std::string wav = dir.file("in.wav"), out = dir.file("out.mpa");
    ASSERT_TRUE(
        run(std::string("sox -n ") + c.sox_args + " " + wav + " synth 1.3 sine 440 vol 0.5"));
    std::string cmd = c.encode;
    // A command without the placeholder would make find return npos and replace throw, so both
    // words are required in the table.
    cmd.replace(cmd.find("IN"), 2, wav);
    cmd.replace(cmd.find("OUT"), 3, out);
    ASSERT_TRUE(run(cmd + " >/dev/null 2>&1"));
    const Bytes stream = read_file(out);
    const std::vector<int64_t> sizes = walk_mpa_frames(stream);
    int64_t total = 0;
    for (int64_t s : sizes)
        total += s;
    // The walk must reach the exact end of the file; otherwise its sizes would not describe the
    // stream and could not be compared with the parser's.
    ASSERT_EQ(total, int64_t(stream.size())) << "the stream is not plain frames";
    EXPECT_EQ(int(sizes.size()), mpg123_frames(dir, out));

    // The third feed uses packets of 1 to 5 bytes, so even the four-byte frame header is regularly
    // split.
    for (const auto& feed :
         {std::vector<int64_t>{4096}, random_sizes(31, 700), random_sizes(32, 5)}) {
        SonvidContext ctx{};
        // The layer III streams are opened with this id as well: one parser serves the layers and
        // reports the one it found in sub_id.
        ParserPtr p = open_parser(CODEC_ID_MP2);
        ASSERT_TRUE(p);
        const auto frames = parse_all(p.get(), &ctx, stream, feed, nullptr);
        ASSERT_EQ(frames.size(), sizes.size()) << c.what;
        for (size_t i = 0; i < frames.size(); i++)
            ASSERT_EQ(int64_t(frames[i].data.size()), sizes[i]) << c.what << " frame " << i;
        EXPECT_EQ(concat(frames), stream);
        EXPECT_EQ(ctx.sample_rate, c.sample_rate) << c.what;
        EXPECT_EQ(ctx.channels, c.channels) << c.what;
        EXPECT_EQ(ctx.frame_size, c.frame_size) << c.what;
        EXPECT_EQ(ctx.sub_id, c.layer) << c.what;
        EXPECT_EQ(ctx.bit_rate, c.bit_rate) << c.what;
    }
}

TEST(MpegAudioParser, LayerIIFromTwolame) {
    check_audio_stream({"layer II 44.1 kHz stereo", "twolame", "-r 44100 -c 2 -b 16",
                        "twolame -b 192 IN OUT", 44100, 2, 1152, 2, 192000});
}
// Layer II keeps 1152 samples per frame at the low sampling rates. Layer III, tested below, halves
// its count to 576 there.
TEST(MpegAudioParser, LayerIIHalfRateFromTwolame) {
    check_audio_stream({"layer II 24 kHz mono", "twolame", "-r 24000 -c 1 -b 16",
                        "twolame -m m -b 64 IN OUT", 24000, 1, 1152, 2, 64000});
}
TEST(MpegAudioParser, LayerIIIFromLame) {
    check_audio_stream({"layer III 48 kHz", "lame", "-r 48000 -c 2 -b 16", "lame -t -b 160 IN OUT",
                        48000, 2, 1152, 3, 160000});
}
TEST(MpegAudioParser, LayerIIIMpeg2FromLame) {
    check_audio_stream({"MPEG-2 layer III 22.05 kHz", "lame", "-r 22050 -c 1 -b 16",
                        "lame -t -b 32 IN OUT", 22050, 1, 576, 3, 32000});
}
TEST(MpegAudioParser, LayerIIIMpeg25FromLame) {
    check_audio_stream({"MPEG-2.5 layer III 8 kHz", "lame", "-r 8000 -c 1 -b 16",
                        "lame -t -b 16 IN OUT", 8000, 1, 576, 3, 16000});
}

// Three frames of hand-made headers (payload zeros): 44.1 kHz then 48 kHz layer II.
Bytes mpa_frames(int count, bool rate48) {
    Bytes out;
    for (int i = 0; i < count; i++) {
        // MPEG-1 layer II, 128 kbit/s, no padding, stereo
        const uint8_t h[4] = {0xFF, 0xFD, uint8_t(0x80 | (rate48 ? 4 : 0)), 0x00};
        // Rounded down and without padding: 417 bytes at 44.1 kHz, where the exact value is
        // 417.96, and 384 at 48 kHz. The sizes alone therefore tell which kind of frame came out.
        const int size = 128 * 144000 / (rate48 ? 48000 : 44100);
        Bytes f(size_t(size), 0);
        std::memcpy(f.data(), h, 4);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(MpegAudioParser, JunkAndHeaderChangesHoldBackFrames) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<int> sizes_out;
    };
    const Bytes junk = {0x12, 0x34, 0x56};
    // The frames held back do not come out later, not even at the flush. With junk in front, two
    // of four frames are output; after the change from 44.1 to 48 kHz, three of the five new ones
    // are missing and two come out. A parser at the very start accepts a header without this wait.
    const Case cases[] = {
        {"clean start: the first frame comes out at once",
         mpa_frames(4, false),
         {417, 417, 417, 417}},
        {"3 junk bytes: two frames held back", join({junk, mpa_frames(4, false)}), {417, 417}},
        {"sample rate change: that frame and two more held back",
         join({mpa_frames(2, false), mpa_frames(5, true)}),
         {417, 417, 384, 384}},
    };
    for (const Case& c : cases) {
        // One byte at a time, pieces smaller than a frame, and everything at once: how the input
        // is cut must not affect which frames are accepted.
        for (int64_t chunk : {int64_t(1), int64_t(100), int64_t(10000)}) {
            SonvidContext ctx{};
            ParserPtr p = open_parser(CODEC_ID_MP3);
            const auto frames = parse_all(p.get(), &ctx, c.stream, {chunk}, nullptr);
            std::vector<int> sizes;
            for (const auto& f : frames)
                sizes.push_back(int(f.data.size()));
            EXPECT_EQ(sizes, c.sizes_out) << c.what << ", chunks of " << chunk;
        }
    }
}

TEST(MpegAudioParser, HeaderDecoding) {
    struct Case {
        uint32_t header;
        int size, rate, channels, layer, frame_size;
    };
    // The header is the first four bytes as a big-endian number. In 0xFFFDA004 the digit A is bit
    // rate index 10, which is 192 kbit/s for layer II, and the 0 after it selects 44.1 kHz without
    // padding. Changing that 0 to 2 sets the padding bit and adds one byte.
    const Case cases[] = {
        {0xFFFDA004, 626, 44100, 2, 2, 1152},   // MPEG-1 layer II 192k
        {0xFFFDA204, 627, 44100, 2, 2, 1152},   // ... padded
        {0xFFFFE400, 448, 48000, 2, 1, 384},    // layer I 448k 48 kHz: (448*12000/48000)*4
        {0xFFFBE0C4, 1044, 44100, 1, 3, 1152},  // layer III 320k mono
        {0xFFF340C4, 104, 22050, 1, 3, 576},    // MPEG-2 layer III 32k
        {0xFFE328C4, 144, 8000, 1, 3, 576},     // MPEG-2.5 layer III 16k
        {0xFFFD0004, -1, 0, 0, 0, 0},           // free format
        {0xFFFDF004, -1, 0, 0, 0, 0},           // bit rate index 15
        {0xFFFDAC04, -1, 0, 0, 0, 0},           // sample rate index 3
        {0xFFF9A004, -1, 0, 0, 0, 0},           // layer 0
        {0xFFDDA004, -1, 0, 0, 0, 0},           // broken sync
    };
    for (const Case& c : cases) {
        SonvidContext ctx{};
        int rate = 0;
        EXPECT_EQ(tq_mpa_decode_header(&ctx, c.header, &rate), c.size) << std::hex << c.header;
        // For a refused header only the return value is checked, so the zeros in those rows say
        // nothing about what happens to the other outputs.
        if (c.size < 0)
            continue;
        EXPECT_EQ(rate, c.rate) << std::hex << c.header;
        EXPECT_EQ(ctx.channels, c.channels) << std::hex << c.header;
        EXPECT_EQ(ctx.sub_id, c.layer) << std::hex << c.header;
        EXPECT_EQ(ctx.frame_size, c.frame_size) << std::hex << c.header;
    }
}

// Packets of 384 bytes match the frames exactly, so each frame starts at the front of its own
// packet. A parser that waited for the next header before giving a frame out must not let the
// stamps slip by one.
TEST(MpegAudioParser, OnePacketPerFrameKeepsEachPacketsTimestamp) {
    const Bytes stream = mpa_frames(5, true);
    SonvidContext ctx{};
    ParserPtr p = open_parser(CODEC_ID_MP2);
    std::vector<Packet> packets;
    const auto frames = parse_all(p.get(), &ctx, stream, {384}, &packets);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(frames[i].pts, packets[i].pts) << i;
}

// ---------------------------------------------------------------------------
// AC-3 and AAC: no encoder is packaged, so the headers are made here.

// An AC-3 frame of the size its header gives; the payload is filler.
Bytes ac3_frame(int fscod, int frmsizecod, int acmod, int lfe, int bsid = 8) {
    BitWriter pb;
    uint8_t h[8] = {};
    init_put_bits(&pb, h, sizeof(h));
    write_bits(&pb, 16, 0x0B77);
    write_bits(&pb, 16, 0);  // crc1
    write_bits(&pb, 2, uint32_t(fscod));
    write_bits(&pb, 6, uint32_t(frmsizecod));
    write_bits(&pb, 5, uint32_t(bsid));
    write_bits(&pb, 3, 0);  // bsmod
    write_bits(&pb, 3, uint32_t(acmod));
    // The optional two-bit fields depend on the channel mode and move the LFE bit: four extra bits
    // for mode 7, two for mode 2, none for mode 1. In the longest case the header is exactly 56
    // bits, the seven bytes copied below.
    if ((acmod & 1) && acmod != 1)
        write_bits(&pb, 2, 1);
    if (acmod & 4)
        write_bits(&pb, 2, 1);
    if (acmod == 2)
        write_bits(&pb, 2, 0);
    write_bits(&pb, 1, uint32_t(lfe));
    flush_put_bits(&pb);
    // Frame sizes from the rate, independently of the parser's table.
    static const int kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
    // Two neighbouring codes share a bit rate. At 44.1 kHz the odd one means one word more,
    // because the exact size is not a whole number of words there.
    const int k = kbps[frmsizecod / 2];
    // Sizes are in 16-bit words for 1536 samples. Code 11 is 80 kbit/s: 160 words at 48 kHz, 240
    // at 32 kHz, and at 44.1 kHz 174 rounded down plus 1, which is 350 bytes.
    const int words = fscod == 0   ? 2 * k
                      : fscod == 2 ? 3 * k
                                   : k * 96000 / 44100 + (frmsizecod & 1);
    Bytes f(size_t(words * 2), 0xA5);
    std::memcpy(f.data(), h, 7);
    return f;
}

// An Enhanced AC-3 frame: strmtyp, substreamid, frmsiz, fscod, numblkscod, acmod, lfe, bsid 16.
Bytes eac3_frame(int strmtyp, int words, int fscod, int fscod2_or_blocks, int acmod, int lfe) {
    BitWriter pb;
    uint8_t h[8] = {};
    init_put_bits(&pb, h, sizeof(h));
    write_bits(&pb, 16, 0x0B77);
    write_bits(&pb, 2, uint32_t(strmtyp));
    write_bits(&pb, 3, 0);
    // The field holds the size in words less one, so an argument of 1 is the smallest that can be
    // written.
    write_bits(&pb, 11, uint32_t(words - 1));
    write_bits(&pb, 2, uint32_t(fscod));
    write_bits(&pb, 2, uint32_t(fscod2_or_blocks));
    write_bits(&pb, 3, uint32_t(acmod));
    write_bits(&pb, 1, uint32_t(lfe));
    write_bits(&pb, 5, 16);
    flush_put_bits(&pb);
    // At least seven bytes are made even if the header states fewer, or the copy below would run
    // past the end. The one-word frame used further down is such a case: it claims two bytes.
    Bytes f(size_t(std::max(words * 2, 7)), 0x5A);
    std::memcpy(f.data(), h, 7);
    return f;
}

TEST(Ac3Parser, HeaderFieldsAndFrameSizes) {
    // Covers the 3 x 38 valid pairs of sample rate and frame size codes. The sizes were computed
    // from bit rates in ac3_frame, so a wrong entry in the parser's table shows up with its pair
    // of codes.
    for (int fscod = 0; fscod < 3; fscod++) {
        for (int code = 0; code < 38; code++) {
            const Bytes f = ac3_frame(fscod, code, 7, 1);
            Ac3HeaderInfo info;
            ASSERT_EQ(tq_ac3_parse_header(f.data(), &info), 0);
            EXPECT_EQ(info.frame_size, int(f.size())) << fscod << "/" << code;
            EXPECT_EQ(info.channels, 6);
            EXPECT_EQ(info.sample_rate, fscod == 0 ? 48000 : fscod == 1 ? 44100 : 32000);
        }
    }
    struct Case {
        const char* what;
        Bytes bytes;
        int ret;
    };
    Bytes bad_sync = ac3_frame(0, 10, 2, 0);
    bad_sync[1] = 0x78;
    Bytes fs3 = ac3_frame(0, 10, 2, 0);
    // This byte has the sample rate code in its top two bits and the frame size code in the lower
    // six. 0xC0 sets the rate code to 3 and leaves the size code valid, so just one thing is
    // wrong.
    fs3[4] = uint8_t(0xC0 | 10);
    Bytes code38 = ac3_frame(0, 10, 2, 0);
    // One past the last valid size code, 37, with a valid sample rate code of 0.
    code38[4] = 38;
    const Case cases[] = {
        {"no sync word", bad_sync, -1},
        {"bsid 16 (not plain AC-3)", eac3_frame(0, 100, 0, 3, 2, 0), -2},
        {"sample rate code 3", fs3, -3},
        {"frame size code 38", code38, -4},
    };
    for (const Case& c : cases) {
        Ac3HeaderInfo info;
        EXPECT_EQ(tq_ac3_parse_header(c.bytes.data(), &info), c.ret) << c.what;
    }
    // Half-rate streams (bsid 9 and 10) halve the rates.
    Ac3HeaderInfo info;
    // With bsid 10 both rates are a quarter of what the codes say: 48000 becomes 12000 Hz and 64
    // kbit/s becomes 16.
    const Bytes half = ac3_frame(0, 8, 1, 0, 10);
    ASSERT_EQ(tq_ac3_parse_header(half.data(), &info), 0);
    EXPECT_EQ(info.sample_rate, 12000);
    EXPECT_EQ(info.bit_rate, 16000);
    EXPECT_EQ(info.channels, 1);
}

TEST(Ac3Parser, SyncSearchFramesAndDownmixRequest) {
    // The first two bytes form a sync word, but the bytes after it do not make a valid header. The
    // search must drop it and go on to the real frame 16 bytes in.
    const Bytes stream = join({Bytes{0x0B, 0x77, 0x00}, Bytes(13, 0xFF), ac3_frame(0, 10, 7, 1),
                               ac3_frame(1, 11, 7, 1), ac3_frame(2, 37, 7, 1)});
    const std::vector<size_t> want = {ac3_frame(0, 10, 7, 1).size(), ac3_frame(1, 11, 7, 1).size(),
                                      ac3_frame(2, 37, 7, 1).size()};
    // A channel count already set is taken as the caller's wish for a downmix and is kept. With 0
    // the parser fills in the stream's own count, 6.
    for (int wanted_channels : {0, 2, 1}) {
        for (int64_t chunk : {int64_t(1), int64_t(50), int64_t(5000)}) {
            SonvidContext ctx{};
            ctx.codec_id = CODEC_ID_AC3;
            ctx.channels = wanted_channels;
            ParserPtr p = open_parser(CODEC_ID_AC3);
            const auto frames = parse_all(p.get(), &ctx, stream, {chunk}, nullptr);
            ASSERT_EQ(frames.size(), 3u);
            for (size_t i = 0; i < 3; i++)
                EXPECT_EQ(frames[i].data.size(), want[i]);
            // The three frames have different rates, and the context shows those of the last one
            // parsed.
            EXPECT_EQ(ctx.sample_rate, 32000);
            EXPECT_EQ(ctx.bit_rate, 640000);
            EXPECT_EQ(ctx.frame_size, 1536);
            EXPECT_EQ(ctx.channels, wanted_channels ? wanted_channels : 6);
        }
    }
}

TEST(Ac3Parser, EnhancedAc3Frames) {
    struct Case {
        const char* what;
        Bytes frame;
        int size, rate, channels, samples;
    };
    // The two-bit code after the sample rate normally gives the number of 256-sample blocks, so
    // code 0 is 256 samples and code 3 is six blocks, 1536. When the sample rate code is 3, it
    // picks a half rate instead and the frame has six blocks.
    const Case cases[] = {
        {"48 kHz, 6 blocks, 3/2 + LFE", eac3_frame(0, 768, 0, 3, 7, 1), 1536, 48000, 6, 1536},
        {"44.1 kHz, 1 block, stereo", eac3_frame(0, 100, 1, 0, 2, 0), 200, 44100, 2, 256},
        {"half rate 16 kHz, mono", eac3_frame(0, 200, 3, 2, 1, 0), 400, 16000, 1, 1536},
    };
    for (const Case& c : cases) {
        const Bytes stream = join({c.frame, c.frame});
        SonvidContext ctx{};
        // Enhanced AC-3 goes through the plain AC-3 parser, which tells the two apart by the bsid
        // in the header.
        ParserPtr p = open_parser(CODEC_ID_AC3);
        const auto frames = parse_all(p.get(), &ctx, stream, {97}, nullptr);
        ASSERT_EQ(frames.size(), 2u) << c.what;
        EXPECT_EQ(int(frames[0].data.size()), c.size) << c.what;
        EXPECT_EQ(ctx.sample_rate, c.rate) << c.what;
        EXPECT_EQ(ctx.channels, c.channels) << c.what;
        EXPECT_EQ(ctx.frame_size, c.samples) << c.what;
        // The bit rate is derived from size and duration, as the header has no field for it: 768
        // words * 48000 * 16 / 1536 samples is 384000 bit/s.
        EXPECT_EQ(ctx.bit_rate, int(int64_t(c.size / 2) * c.rate * 16 / c.samples)) << c.what;
    }
    // Refused: a dependent substream, the reserved half-rate code, and a frame
    // shorter than its own header. They are skipped byte by byte; the good frame after them is
    // found.
    const Bytes good = eac3_frame(0, 100, 1, 0, 2, 0);
    const Bytes stream = join({eac3_frame(1, 100, 0, 3, 2, 0), eac3_frame(0, 100, 3, 3, 2, 0),
                               eac3_frame(0, 1, 0, 3, 2, 0), good});
    SonvidContext ctx{};
    ParserPtr p = open_parser(CODEC_ID_AC3);
    const auto frames = parse_all(p.get(), &ctx, stream, {3}, nullptr);
    // The filler bytes contain no sync word, so the refused frames cannot produce a false start on
    // the way to the good one.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, good);
}

// An ADTS frame with the given length field.
Bytes adts_frame(int sr_index, int channel_config, int length, int blocks) {
    BitWriter pb;
    uint8_t h[8] = {};
    init_put_bits(&pb, h, sizeof(h));
    write_bits(&pb, 12, 0xFFF);
    write_bits(&pb, 1, 0);  // MPEG-4
    write_bits(&pb, 2, 0);
    write_bits(&pb, 1, 1);  // no CRC
    write_bits(&pb, 2, 1);  // LC
    write_bits(&pb, 4, uint32_t(sr_index));
    write_bits(&pb, 1, 0);
    write_bits(&pb, 3, uint32_t(channel_config));
    write_bits(&pb, 4, 0);
    // The length counts the header as well as the payload. The fields up to the end add up to 56
    // bits, which is the seven-byte header without a CRC.
    write_bits(&pb, 13, uint32_t(length));
    write_bits(&pb, 11, 0x7FF);
    write_bits(&pb, 2, uint32_t(blocks));
    flush_put_bits(&pb);
    // Makes room for the header even when the length field is below seven; the test uses 5 to
    // build a frame that must be refused.
    Bytes f(size_t(std::max(length, 7)), 0x33);
    std::memcpy(f.data(), h, 7);
    return f;
}

TEST(AacParser, AdtsFramesTakeTheStreamsChannelCount) {
    // The two leading bytes look like a sync but are followed by an impossible sample rate index,
    // so the search must resume inside them. The three bad frames sit between good ones, to show
    // that the parser recovers after refusing a header.
    const Bytes stream =
        join({Bytes{0xFF, 0xF1}, adts_frame(3, 7, 300, 0), adts_frame(3, 7, 301, 1),
              adts_frame(3, 0, 50, 0), adts_frame(13, 2, 50, 0), adts_frame(3, 7, 5, 0),
              adts_frame(3, 7, 302, 0)});
    SonvidContext ctx{};
    ctx.codec_id = CODEC_ID_AAC;
    ctx.channels = 2;  // unlike AC-3, no downmix request is honoured
    ParserPtr p = open_parser(CODEC_ID_AAC);
    const auto frames = parse_all(p.get(), &ctx, stream, {64}, nullptr);
    std::vector<size_t> sizes;
    for (const auto& f : frames)
        sizes.push_back(f.data.size());
    // Channel config 0, sample rate index 13 and a length below the header are refused.
    EXPECT_EQ(sizes, (std::vector<size_t>{300, 301, 302}));
    // Channel configuration 7 stands for eight channels, so it is not the count itself.
    EXPECT_EQ(ctx.channels, 8);
    EXPECT_EQ(ctx.sample_rate, 48000);
    EXPECT_EQ(ctx.frame_size, 1024);
    // Taken from the last frame: 302 bytes over 1024 samples at 48 kHz is 113250 bit/s.
    EXPECT_EQ(ctx.bit_rate, 302 * 8 * 48000 / 1024);
}

// ---------------------------------------------------------------------------
// Registry

TEST(ParserRegistry, LookupOrderAndNulls) {
    tq_register_parsers();
    tq_register_parsers();  // a second call must not loop the list
    // Walking the list from the head must give exactly these four in this order, followed by null.
    const AVParser* const want[] = {&mpegvideo_parser, &mpegaudio_parser, &ac3_parser, &aac_parser};
    const AVParser* p = av_first_parser;
    for (const AVParser* w : want) {
        // An ASSERT, because a list that ended early would make p null and the next line would
        // read through it.
        ASSERT_EQ(p, w);
        p = p->next;
    }
    EXPECT_EQ(p, nullptr);
    // Adding the same parser again would overwrite its link to the next one and could cut or loop
    // the list, so the duplicate has to be detected.
    av_register_codec_parser(&ac3_parser);  // already there: stays where it is
    EXPECT_EQ(av_first_parser, &mpegvideo_parser);

    struct Case {
        int id;
        const AVParser* parser;
    };
    // The first two parsers serve two ids each. An id without a parser gives a null state, which
    // callers have to expect.
    const Case cases[] = {{CODEC_ID_MPEG1VIDEO, &mpegvideo_parser},
                          {CODEC_ID_MPEG2VIDEO, &mpegvideo_parser},
                          {CODEC_ID_MP2, &mpegaudio_parser},
                          {CODEC_ID_MP3, &mpegaudio_parser},
                          {CODEC_ID_AC3, &ac3_parser},
                          {CODEC_ID_AAC, &aac_parser},
                          {CODEC_ID_NONE, nullptr},
                          {CODEC_ID_PCM_S16LE, nullptr}};
    for (const Case& c : cases) {
        ParserPtr s(av_parser_init(c.id));
        EXPECT_EQ(s ? s->parser : nullptr, c.parser) << c.id;
        if (s) {
            EXPECT_EQ(s->take_next_timestamp, 1);
            EXPECT_EQ(s->pict_type, 1);
        }
    }
    // Closing null must do nothing, so cleanup code may call it after a failed open.
    av_parser_close(nullptr);
}

}  // namespace
