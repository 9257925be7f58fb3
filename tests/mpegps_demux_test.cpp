// The program stream demuxer against streams made at test time by mplex (from mpeg2enc video,
// twolame audio and raw LPCM) and against tiny hand-built streams. Every packet read back is
// compared with a walk of the pack structure done here, which follows the length fields
// instead of scanning for start codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container/conmux.h"
#include "container/demux.h"
#include "container/mpeg.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/rational.h"

namespace fs = std::filesystem;

namespace {

// The unique_ptr calls this only for a non-null pointer, so the helpers below can return an empty
// InputPtr on failure without closing anything.
struct CloseInput {
    void operator()(ConmuxContext* s) const noexcept { av_close_input_file(s); }
};
using InputPtr = std::unique_ptr<ConmuxContext, CloseInput>;

using Bytes = std::vector<uint8_t>;

// The shell's own lookup decides: command -v exits with 0 when the name resolves. The name is
// pasted into the command unquoted, so it has to be a plain word, as the tool names in media_dir()
// are.
bool have_tool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A file that cannot be opened gives an empty vector, not an error, so callers notice it only
// through later size or packet checks.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Opens bytes held in memory with the program stream demuxer. The byte stream frees its
// buffer on close, so it gets its own av_malloc copy.
InputPtr open_memory(const Bytes& b) {
    av_register_all();
    // The extra byte keeps the request above zero for empty input, which one of the tests below
    // opens on purpose.
    auto* copy = static_cast<uint8_t*>(av_malloc(b.size() + 1));
    if (!copy)
        return nullptr;
    // An empty vector may hand out a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (!b.empty())
        std::memcpy(copy, b.data(), b.size());
    AVByteIO io;
    url_open_buf(&io, copy, static_cast<int>(b.size()), URL_READ_ONLY);
    ConmuxContext* ctx = nullptr;
    // The demuxer is named outright, so the data does not have to pass a probe first. That is what
    // lets the tests feed streams that are tiny, corrupt or empty. When opening fails nothing has
    // taken over the buffer, so it is freed here.
    if (av_open_input_stream(&ctx, &io, "", &mpegps_demuxer, nullptr) < 0) {
        av_free(copy);
        return nullptr;
    }
    return InputPtr(ctx);
}

InputPtr open_path(const fs::path& p) {
    av_register_all();
    ConmuxContext* ctx = nullptr;
    // No demuxer is given here, unlike in open_memory(), so the choice is left to probing. Tests
    // that use this path therefore check the demuxer's name as well.
    if (av_open_input_file(&ctx, p.c_str(), nullptr, 0, nullptr) < 0)
        return nullptr;
    return InputPtr(ctx);
}

// One PES payload as the demuxer should deliver it.
struct Pes {
    // The stream id in the demuxer's numbering: 0x100 plus the start code byte for ordinary
    // streams (0x1E0), the bare sub-stream id inside private stream 1 (0x80), or 0xFD followed by
    // the extension id (0xFD55).
    int id;
    // Offset of the packet's 00 00 01 start code, not of its payload.
    int64_t pos;
    // In 90 kHz ticks, or NO_TIMESTAMP when the header has none. A header with only a PTS gives
    // the same value for both.
    int64_t pts, dts;
    Bytes payload;
};

// Joins the 33 bits of a PES timestamp, stored over five bytes as 3, 8, 7, 8 and 7 bits. The
// lowest bit of the first, third and fifth bytes is a marker and is shifted out; the prefix in the
// top four bits of the first byte is masked off. The first term is widened to 64 bits before its
// shift by 30, which would overflow an int.
int64_t ts_at(const uint8_t* b) {
    return (int64_t{(b[0] >> 1) & 7} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) |
           (int64_t{b[3]} << 7) | (b[4] >> 1);
}

// Walks packs, system headers and PES packets by their lengths. base is added to positions
// (for payloads taken out of CD sectors).
void walk_program_stream(const uint8_t* b, size_t n, int64_t base, std::vector<Pes>& out) {
    size_t i = 0;
    while (i + 4 <= n) {
        // Outside a packet the walk moves one byte at a time until the next start code prefix,
        // which carries it over zero fill between packs.
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
            i++;
            continue;
        }
        const int code = b[i + 3];
        if (code == 0xBA) {
            // The top two bits after the start code tell the two pack headers apart. 01 is MPEG-2:
            // 14 bytes, with the number of stuffing bytes in the low three bits of the last one,
            // so 0xF8 means none and 0xFA would mean two more. Otherwise it is the fixed 12-byte
            // MPEG-1 header.
            if ((b[i + 4] & 0xC0) == 0x40)
                i += 14 + (b[i + 13] & 7);
            else
                i += 12;
            continue;
        }
        // The end code 0xB9 has no length field, and with fewer than six bytes left no length can
        // be read, so in both cases only the start code itself is stepped over.
        if (code == 0xB9 || i + 6 > n) {
            i += 4;
            continue;
        }
        // The length counts the bytes after the six-byte start, so a field of 07 EC (2028) puts
        // the end at i + 2034. The clamp to n gives a packet cut by the end of the data a shorter
        // payload.
        const size_t end = std::min(n, i + 6 + (size_t{b[i + 4]} << 8 | b[i + 5]));
        // Private stream 1, audio (0xC0 to 0xDF) and video (0xE0 to 0xEF). Everything else with a
        // length, such as system headers and padding, is jumped over without a look inside.
        const bool carries = code == 0xBD || (code >= 0xC0 && code <= 0xEF);
        if (carries) {
            Pes p{code | 0x100, base + static_cast<int64_t>(i), NO_TIMESTAMP, NO_TIMESTAMP, {}};
            size_t j = i + 6;
            size_t payload;
            // An MPEG-2 PES header starts with the bits 10, then has a flag byte and a byte giving
            // the length of the optional fields. That length alone decides where the payload
            // starts, so extensions need no parsing here.
            if ((b[j] & 0xC0) == 0x80) {
                const int flags = b[j + 1];
                if (flags & 0x80)
                    p.pts = p.dts = ts_at(b + j + 3);
                // The DTS follows the five bytes of the PTS, hence offset 8 against 3. It replaces
                // the copy of the PTS set just above.
                if (flags & 0x40)
                    p.dts = ts_at(b + j + 8);
                payload = j + 3 + b[j + 2];
            } else {
                // An MPEG-1 header has no length of its own and must be read field by field, in
                // this order: 0xFF stuffing, an optional two-byte buffer size marked by the bits
                // 01, then a PTS (0010), a PTS with DTS (0011), or a single closing byte.
                while (b[j] == 0xFF)
                    j++;
                if ((b[j] & 0xC0) == 0x40)
                    j += 2;
                if ((b[j] & 0xF0) == 0x20) {
                    p.pts = p.dts = ts_at(b + j);
                    j += 5;
                } else if ((b[j] & 0xF0) == 0x30) {
                    p.pts = ts_at(b + j);
                    p.dts = ts_at(b + j + 5);
                    j += 10;
                } else {
                    j++;   // 0x0F
                }
                payload = j;
            }
            // The first payload byte of private stream 1 names the sub-stream and takes the place
            // of the packet id. Ids from 0x80 to 0xCF have three more header bytes, or four from
            // 0xB0 to 0xBF. For LPCM id 0xA0 that makes 1 + 3 + 3 = 7 bytes removed; a subpicture
            // id such as 0x20 loses only itself.
            if (code == 0xBD) {
                p.id = b[payload++];
                if (p.id >= 0x80 && p.id <= 0xCF)
                    payload += p.id >= 0xB0 && p.id <= 0xBF ? 4 : 3;
                if (p.id >= 0xA0 && p.id <= 0xAF)
                    payload += 3;   // the LPCM header stays with the demuxer
            }
            // Empty payloads are not delivered.
            if (payload < end) {
                p.payload.assign(b + payload, b + end);
                out.push_back(std::move(p));
            }
        }
        // Jumping to the end, not scanning on, keeps start codes inside a payload or a skipped
        // packet from being taken as packets.
        i = end;
    }
}

// Every raw packet of the input, with the stream id of its stream.
std::vector<Pes> read_all_packets(ConmuxContext* ctx) {
    std::vector<Pes> got;
    AVDataPacket pkt;
    // The bound turns a demuxer that keeps returning packets without end into a failed comparison
    // instead of a hung test.
    for (int guard = 0; guard < 1000000; guard++) {
        // Each negative result ends the loop, so end of input and a read error look alike here.
        // Tests that care about the error code call av_read_packet themselves.
        if (av_read_packet(ctx, &pkt) < 0)
            break;
        // Looked up after each read because reading can add streams to the context.
        const int id = ctx->streams[pkt.stream_index]->id;
        got.push_back({id, pkt.pos, pkt.pts, pkt.dts, Bytes(pkt.data, pkt.data + pkt.size)});
        av_free_packet(&pkt);
    }
    return got;
}

void expect_same_packets(const std::vector<Pes>& want, const std::vector<Pes>& got) {
    // The fatal check comes first so that got[k] stays in range below. It ends only this helper;
    // the calling test carries on.
    ASSERT_EQ(want.size(), got.size());
    for (size_t k = 0; k < want.size(); k++) {
        SCOPED_TRACE("packet " + std::to_string(k));
        EXPECT_EQ(want[k].id, got[k].id);
        EXPECT_EQ(want[k].pos, got[k].pos);
        EXPECT_EQ(want[k].pts, got[k].pts);
        EXPECT_EQ(want[k].dts, got[k].dts);
        EXPECT_EQ(want[k].payload.size(), got[k].payload.size());
        // Comparing inside EXPECT_TRUE keeps the payload bytes out of the failure output; the size
        // check above says whether the length was at fault.
        EXPECT_TRUE(want[k].payload == got[k].payload);
    }
}

// ---- streams made by the mjpegtools ------------------------------------------------------------

// The streams are made on first use, each with what it needs, so that a test program that
// runs a single test makes only its own inputs.
struct Recipe {
    const char* file;
    // Names of other entries in the table, which media() makes first by calling itself. The
    // entries must not depend on each other in a circle.
    std::vector<const char*> needs;
    // Run by the shell inside the media directory, so bare file names refer to the other entries'
    // outputs. It has to write the file named in the first field.
    const char* command;
};

// Video and sound each last one second: 25 frames at 25 a second, and a one-second tone.
// Dependencies can be two deep: lpcm.mpg needs b.lpcm, which needs b.wav.
const Recipe recipes[] = {
    {"v1.m1v", {}, "y4mcolorbars -S 420mpeg2 -F 25:1 -A 59:54 -n 25 -W 352 -H 288 | mpeg2enc -f 1 -o v1.m1v"},
    {"v4.m2v", {}, "y4mcolorbars -S 420mpeg2 -F 25:1 -A 59:54 -n 25 -W 352 -H 288 | mpeg2enc -f 4 -o v4.m2v"},
    {"v8.m2v", {}, "y4mcolorbars -S 420mpeg2 -F 25:1 -A 59:54 -n 25 -W 352 -H 288 | mpeg2enc -f 8 -o v8.m2v"},
    {"a.wav", {}, "sox -n -r 44100 -c 2 -b 16 a.wav synth 1.0 sine 440"},
    {"b.wav", {}, "sox -n -r 48000 -c 2 -b 16 b.wav synth 1.0 sine 330 vol 0.5"},
    {"a.mp2", {"a.wav"}, "twolame -b 224 a.wav a.mp2"},
    {"b.mp2", {"b.wav"}, "twolame -b 192 b.wav b.mp2"},
    {"b.lpcm", {"b.wav"}, "sox b.wav -t raw -e signed -b 16 -B b.lpcm"},
    {"vcd.mpg", {"v1.m1v", "a.mp2"}, "mplex -f 1 -o vcd.mpg v1.m1v a.mp2"},
    {"gen2.mpg", {"v4.m2v", "b.mp2"}, "mplex -f 3 -o gen2.mpg v4.m2v b.mp2"},
    {"svcd.mpg", {"v4.m2v", "a.mp2"}, "mplex -f 4 -o svcd.mpg v4.m2v a.mp2"},
    {"dvd.mpg", {"v8.m2v", "b.mp2"}, "mplex -f 8 -o dvd.mpg v8.m2v b.mp2"},
    {"lpcm.mpg", {"v8.m2v", "b.lpcm"}, "mplex -f 8 -L 48000:2:16 -o lpcm.mpg v8.m2v b.lpcm"},
};

struct MediaDir {
    fs::path dir;
    bool tools = false;
    // The one lasting instance is the static in media_dir(), so the generated files go away when
    // the program ends. The error_code form reports a failed removal through ec, since an
    // exception must not leave a destructor.
    ~MediaDir() {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

MediaDir& media_dir() {
    // The tools are looked up once per program run. All five must be present, even for a stream
    // that needs fewer, or each test that asks for generated media is skipped.
    static MediaDir m = [] {
        MediaDir r;
        r.tools = true;
        for (const char* t : {"y4mcolorbars", "mpeg2enc", "mplex", "twolame", "sox"})
            r.tools = r.tools && have_tool(t);
        return r;
    }();
    // The directory is made out here and not in the lambda because ~MediaDir deletes whatever dir
    // names: if r were copied on return, its destructor would remove the directory just made. The
    // process id in the name keeps test programs running at the same time apart.
    if (m.tools && m.dir.empty()) {
        m.dir = fs::temp_directory_path() / ("tavrin_mpegps_" + std::to_string(::getpid()));
        fs::create_directories(m.dir);
    }
    return m;
}

// The path of a generated input, or an empty path when the tools are missing or fail.
fs::path media(const char* file) {
    MediaDir& m = media_dir();
    if (!m.tools)
        return {};
    const fs::path out = m.dir / file;
    // A file made earlier in this run is reused. Failures are not remembered, so a later request
    // runs the command again.
    if (fs::exists(out) && fs::file_size(out) > 0)
        return out;
    for (const Recipe& r : recipes) {
        if (std::strcmp(r.file, file) != 0)
            continue;
        // Inputs are made depth first, and one that fails makes the whole recipe fail before its
        // command is run.
        for (const char* need : r.needs)
            if (media(need).empty())
                return {};
        // The parentheses group a piped recipe so that the redirection silences each program in
        // it.
        const std::string cmd = "cd " + m.dir.string() + " && (" + r.command + ") >/dev/null 2>&1";
        // The shell reports only the status of the last program in a pipe, so the output must also
        // exist and hold something.
        if (std::system(cmd.c_str()) != 0 || !fs::exists(out) || fs::file_size(out) == 0)
            return {};
        return out;
    }
    return {};
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// end the test itself. It declares var in the caller's scope and leaves the final semicolon to the
// caller. Inside a loop it ends the whole test, not just that round.
#define NEED_MEDIA(var, file)                                      \
    const fs::path var = media(file);                              \
    if (var.empty())                                               \
        GTEST_SKIP() << "mjpegtools, twolame or sox missing or failing"

// The parameter is the name of a recipe output. The suite is instantiated further down with the
// five multiplexed files, so each TEST_P runs once for each of them.
class MplexStreams : public ::testing::TestWithParam<const char*> {};

struct ExpectedStream {
    int id;
    int type;
    CodecID codec;
};

TEST_P(MplexStreams, EveryPacketMatchesAnIndependentWalk) {
    NEED_MEDIA(path, GetParam());
    const Bytes file = read_file(path);
    std::vector<Pes> want;
    walk_program_stream(file.data(), file.size(), 0, want);
    // Without this floor, a walk that found nothing would agree with a demuxer that delivered
    // nothing.
    ASSERT_GT(want.size(), 10u);

    InputPtr ctx = open_path(path);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->demuxer->name, "mpeg");
    EXPECT_EQ(ctx->stream_count, 0u);   // streams appear while reading
    EXPECT_TRUE(ctx->context_flags & CONTEXT_NO_HEADER);
    expect_same_packets(want, read_all_packets(ctx.get()));

    // Streams are created in the order of their first packets.
    std::vector<int> first_seen;
    // The walk's packets are in file order, so noting each id at its first appearance gives the
    // expected order of the stream array.
    for (const Pes& p : want)
        if (std::find(first_seen.begin(), first_seen.end(), p.id) == first_seen.end())
            first_seen.push_back(p.id);
    ASSERT_EQ(ctx->stream_count, first_seen.size());
    for (uint32_t i = 0; i < ctx->stream_count; i++) {
        const AVElemStream* st = ctx->streams[i];
        EXPECT_EQ(st->id, first_seen[i]);
        EXPECT_EQ(st->time_base.num, 1);
        EXPECT_EQ(st->time_base.den, 90000);
        EXPECT_EQ(st->timestamp_bits, 33);
        const bool lpcm = st->id == 0xA0;
        // An id outside the three expected ones picks the row with id -1, which makes the next
        // comparison fail instead of letting an unplanned stream through.
        const ExpectedStream e = st->id == 0x1E0   ? ExpectedStream{0x1E0, CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO}
                                 : st->id == 0x1C0 ? ExpectedStream{0x1C0, CODEC_TYPE_AUDIO, CODEC_ID_MP2}
                                 : lpcm ? ExpectedStream{0xA0, CODEC_TYPE_AUDIO, CODEC_ID_PCM_S16BE}
                                        : ExpectedStream{-1, -1, CODEC_ID_NONE};
        EXPECT_EQ(st->id, e.id);
        EXPECT_EQ(st->codec->codec_type, e.type);
        EXPECT_EQ(st->codec->codec_id, e.codec);
        // LPCM packets are already plain samples and need no parser; the other streams still have
        // to be split into frames.
        EXPECT_EQ(st->parse_mode, lpcm ? PARSE_NONE : PARSE_FULL);
        if (lpcm) {
            EXPECT_EQ(st->codec->sample_rate, 48000);
            EXPECT_EQ(st->codec->channels, 2);
            EXPECT_EQ(st->codec->bit_rate, 48000 * 2 * 2);
        }
    }
}

TEST_P(MplexStreams, IndexHoldsEveryTimestampedPacketAfterTheFirst) {
    NEED_MEDIA(path, GetParam());
    const Bytes file = read_file(path);
    std::vector<Pes> want;
    walk_program_stream(file.data(), file.size(), 0, want);
    InputPtr ctx = open_path(path);
    ASSERT_TRUE(ctx);
    // The packets themselves are not needed: reading to the end is what fills the index that is
    // checked below.
    read_all_packets(ctx.get());
    for (uint32_t i = 0; i < ctx->stream_count; i++) {
        const AVElemStream* st = ctx->streams[i];
        // The stream exists only once its first packet has been read.
        std::vector<std::pair<int64_t, int64_t>> expect;   // dts, pos
        bool first = true;
        for (const Pes& p : want) {
            if (p.id != st->id)
                continue;
            // The packet that creates the stream gets no index entry, so the first one is left out
            // whether or not it has a timestamp. Later packets count only with a DTS.
            if (!first && p.dts != NO_TIMESTAMP)
                expect.emplace_back(p.dts, p.pos);
            first = false;
        }
        // Sorting by DTS and then position, and keeping the first of equal DTS values, gives the
        // shape expected of the index: ascending, with one entry per timestamp. From (7200, 100)
        // and (7200, 900) only the first stays.
        std::sort(expect.begin(), expect.end());
        expect.erase(std::unique(expect.begin(), expect.end(),
                                 [](auto& a, auto& b) { return a.first == b.first; }),
                     expect.end());
        ASSERT_EQ(st->nb_index_entries, static_cast<int>(expect.size())) << st->id;
        for (int k = 0; k < st->nb_index_entries; k++) {
            EXPECT_EQ(st->index_entries[k].timestamp, expect[k].first);
            EXPECT_EQ(st->index_entries[k].flags, unsigned{INDEX_KEYFRAME});
        }
    }
}

TEST_P(MplexStreams, SeekBackwardLandsOnThatStreamAtOrBeforeTheTarget) {
    NEED_MEDIA(path, GetParam());
    InputPtr ctx = open_path(path);
    ASSERT_TRUE(ctx);
    AVDataPacket pkt;
    ASSERT_EQ(av_read_packet(ctx.get(), &pkt), 0);
    av_free_packet(&pkt);
    // Read on until both streams exist, then start over.
    for (int k = 0; k < 50 && ctx->stream_count < 2; k++) {
        ASSERT_EQ(av_read_packet(ctx.get(), &pkt), 0);
        av_free_packet(&pkt);
    }
    const Bytes file = read_file(path);
    std::vector<Pes> want;
    walk_program_stream(file.data(), file.size(), 0, want);
    int seeks = 0;
    for (uint32_t si = 0; si < ctx->stream_count; si++) {
        const int id = ctx->streams[si]->id;
        // First and last DTS of the stream in file order, with the position of the last one for
        // the reach check below. Packets without a timestamp are passed over, as a seek cannot
        // land by them.
        int64_t first_dts = NO_TIMESTAMP, last_dts = NO_TIMESTAMP, last_pos = 0;
        for (const Pes& p : want) {
            if (p.id != id || p.dts == NO_TIMESTAMP)
                continue;
            if (first_dts == NO_TIMESTAMP)
                first_dts = p.dts;
            last_dts = p.dts;
            last_pos = p.pos;
        }
        ASSERT_NE(first_dts, NO_TIMESTAMP);
        // The search finds the end of a stream by stepping back from the end of the file
        // in doubling steps; mplex sends video well ahead, so a stream that ends early in
        // the file is out of its reach.
        if (last_pos < static_cast<int64_t>(file.size()) * 3 / 4)
            continue;
        seeks++;
        // Halfway between the two, so there is stream data on both sides: a first DTS of 3600 and
        // a last of 93600 give a target of 48600.
        const int64_t target = first_dts + (last_dts - first_dts) / 2;
        SCOPED_TRACE("stream " + std::to_string(id));
        ASSERT_EQ(av_seek_frame(ctx.get(), static_cast<int>(si), target, SEEK_BACKWARD), 0);
        ASSERT_EQ(av_read_packet(ctx.get(), &pkt), 0);
        EXPECT_EQ(ctx->streams[pkt.stream_index]->id, id);
        ASSERT_NE(pkt.dts, NO_TIMESTAMP);
        EXPECT_LE(pkt.dts, target);
        // The landing packet is the last of its stream that starts at or before the target.
        int64_t best = NO_TIMESTAMP;
        // Looks for the largest DTS that does not pass the target, over the entire file. Starting
        // from NO_TIMESTAMP requires that value to compare below each real DTS.
        for (const Pes& p : want)
            if (p.id == id && p.dts != NO_TIMESTAMP && p.dts <= target && p.dts > best)
                best = p.dts;
        EXPECT_EQ(pkt.dts, best);
        av_free_packet(&pkt);
    }
    // If the reach check had passed over all the streams, the test would have sought nothing and
    // still succeeded.
    EXPECT_GT(seeks, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, MplexStreams,
                         ::testing::Values("vcd.mpg", "gen2.mpg", "svcd.mpg", "dvd.mpg", "lpcm.mpg"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut off: vcd.mpg becomes vcd.
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// A pipe-like source: short reads and no seeking. Padding and unknown packets are then skipped
// by reading through them.
struct StreamedSource {
    const Bytes* data;
    size_t pos;
};

int streamed_read(void* opaque, uint8_t* dest, int size) noexcept {
    auto* src = static_cast<StreamedSource*>(opaque);
    const size_t left = src->data->size() - src->pos;
    // At most 700 bytes per call, well below the 4096-byte buffer, so headers and payloads get
    // split between reads. At the end of the data n is 0, and returning 0 tells the byte stream
    // that nothing is left.
    const size_t n = std::min({left, static_cast<size_t>(size), size_t{700}});
    std::memcpy(dest, src->data->data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

TEST_P(MplexStreams, StreamedInputGivesTheSamePackets) {
    NEED_MEDIA(path, GetParam());
    const Bytes file = read_file(path);
    std::vector<Pes> want;
    walk_program_stream(file.data(), file.size(), 0, want);
    av_register_all();
    // The context reads through a pointer to this object, and the object points into file, so both
    // have to outlive the close below.
    StreamedSource src{&file, 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    ASSERT_TRUE(buffer);
    AVByteIO io;
    // Only a read callback is given, with no write and no seek function, so the demuxer can move
    // forward only by reading.
    init_put_byte(&io, buffer, 4096, 0, &src, streamed_read, nullptr, nullptr);
    io.streamed = 1;
    ConmuxContext* raw = nullptr;
    ASSERT_EQ(av_open_input_stream(&raw, &io, "", &mpegps_demuxer, nullptr), 0);
    const std::vector<Pes> got = read_all_packets(raw);
    raw->io.opaque = nullptr;   // the source is ours, not a protocol handle
    av_close_input_file(raw);
    expect_same_packets(want, got);
}

// A VCD image track: RIFF/CDXA around raw CD-ROM XA sectors of 2352 bytes (12 sync, 4 header,
// 8 subheader, 2324 data, 4 EDC). The start-code scan reads straight through the sector
// framing.
TEST(MpegPsCdxa, VcdSectorsProbeAt100AndReadThrough) {
    NEED_MEDIA(vcd, "vcd.mpg");
    const Bytes mpg = read_file(vcd);
    // Sectors carry exactly 2324 data bytes each, so the file must divide evenly for the loop
    // below to cut it into whole sectors.
    ASSERT_EQ(mpg.size() % 2324, 0u);
    // The RIFF header comes to 44 bytes: these 20, then 16 bytes of zeroed format data, the word
    // data and a four-byte size.
    Bytes cdxa = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'C', 'D', 'X', 'A', 'f', 'm', 't', ' ', 16, 0, 0, 0};
    cdxa.resize(cdxa.size() + 16, 0);
    for (const char c : {'d', 'a', 't', 'a'})
        cdxa.push_back(static_cast<uint8_t>(c));
    const uint32_t data_size = static_cast<uint32_t>(mpg.size() / 2324 * 2352);
    // The size is written lowest byte first, as RIFF requires: ten sectors make 23520 bytes,
    // stored as E0 5B 00 00.
    for (int k = 0; k < 4; k++)
        cdxa.push_back(static_cast<uint8_t>(data_size >> (8 * k)));
    std::vector<Pes> want;
    for (size_t s = 0; s < mpg.size(); s += 2324) {
        // These 24 bytes of sync, header and subheader contain no 00 00 01, so the framing adds no
        // start codes of its own.
        Bytes sector = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                        0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x64, 0x0F, 0x01, 0x01, 0x64, 0x0F};
        // Where this sector's data will lie in the finished image: 44 + 24 = 68 for the first and
        // 2352 more for each one after. Walking each sector alone with this base gives the
        // expected positions in the image and not in vcd.mpg.
        const int64_t base = static_cast<int64_t>(cdxa.size() + sector.size());
        walk_program_stream(mpg.data() + s, 2324, base, want);
        sector.insert(sector.end(), mpg.begin() + static_cast<long>(s),
                      mpg.begin() + static_cast<long>(s + 2324));
        sector.insert(sector.end(), {0, 0, 0, 0});
        cdxa.insert(cdxa.end(), sector.begin(), sector.end());
    }
    Bytes probe = cdxa;
    // The probe is told of 2048 bytes only; the padding behind them is there so that it may read a
    // little past the end.
    probe.resize(2048 + PROBE_PADDING_SIZE);
    AVProbeBuffer pb{"", probe.data(), 2048};
    EXPECT_EQ(mpegps_demuxer.probe(&pb), 100);

    // Written beside vcd.mpg, so it is removed with the media directory at exit.
    const fs::path path = vcd.parent_path() / "vcd.dat";
    write_file(path, cdxa);
    InputPtr ctx = open_path(path);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->demuxer->name, "mpeg");
    expect_same_packets(want, read_all_packets(ctx.get()));
}

// ---- hand-built streams -------------------------------------------------------------------

void put_ts(Bytes& b, int prefix, int64_t ts) {
    b.push_back(static_cast<uint8_t>(prefix << 4 | ((ts >> 29) & 0x0E) | 1));
    b.push_back(static_cast<uint8_t>(ts >> 22));
    b.push_back(static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1));
    b.push_back(static_cast<uint8_t>(ts >> 7));
    b.push_back(static_cast<uint8_t>(((ts << 1) & 0xFE) | 1));
}

// Each method appends to b and returns the builder, so calls can be chained. The size of b before
// a call is the position of whatever that call adds, which the tests use to work out expected
// offsets.
struct PsBuilder {
    Bytes b;

    PsBuilder& pack() {
        // A 14-byte MPEG-2 pack header. 0x44 begins with the bits 01, and the last byte's low
        // three bits are zero, so no stuffing follows.
        b.insert(b.end(), {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8});
        return *this;
    }
    PsBuilder& system_header() {
        // The length field says 12, so the whole header takes 18 bytes.
        b.insert(b.end(), {0, 0, 1, 0xBB, 0, 12, 0x80, 0x62, 0x61, 0x04, 0xE1, 0xFF, 0xE0, 0xE0,
                           0x2E, 0xC0, 0xC0, 0x20});
        return *this;
    }
    // A PES packet: code, then everything that follows the length field.
    PsBuilder& packet(int code, const Bytes& body) {
        // Only the low byte of code is written, so callers can pass the demuxer's 0x1E0 form. The
        // length has 16 bits, high byte first, which limits a body to 65535 bytes: 300 becomes 01
        // 2C.
        b.insert(b.end(), {0, 0, 1, static_cast<uint8_t>(code), static_cast<uint8_t>(body.size() >> 8),
                           static_cast<uint8_t>(body.size())});
        b.insert(b.end(), body.begin(), body.end());
        return *this;
    }
    // MPEG-2 PES header with optional PTS and DTS, extra header bytes, then the payload.
    static Bytes mpeg2(int64_t pts, int64_t dts, const Bytes& payload, const Bytes& ext = {},
                       int ext_flag = 0) {
        // The third byte, the header length, stays zero until the optional fields are in place.
        Bytes h = {0x81, 0, 0};
        if (pts != NO_TIMESTAMP) {
            h[1] |= 0x80;
            // The prefix announces whether a DTS follows, and has to agree with the 0x40 flag set
            // below. A DTS without a PTS is left out altogether.
            put_ts(h, dts != NO_TIMESTAMP ? 3 : 2, pts);
            if (dts != NO_TIMESTAMP) {
                h[1] |= 0x40;
                put_ts(h, 1, dts);
            }
        }
        h[1] |= static_cast<uint8_t>(ext_flag);
        h.insert(h.end(), ext.begin(), ext.end());
        // Must be set after the fields and before the payload, since it counts just the bytes
        // between them: with PTS and DTS, h holds 13 bytes and the length is 10.
        h[2] = static_cast<uint8_t>(h.size() - 3);
        h.insert(h.end(), payload.begin(), payload.end());
        return h;
    }
};

Bytes make_payload(int n, int seed) {
    Bytes p(static_cast<size_t>(n));
    // Neighbouring bytes differ by 7 modulo 256, so two zeros cannot stand side by side and no
    // start code prefix can form.
    for (int i = 0; i < n; i++)
        p[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);   // no 00 00 01 in it
    return p;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SubStreamCase {
    const char* what;
    Bytes header;   // sub-stream id and the header bytes that follow it
    int id;
    int type;
    CodecID codec;
};

TEST(MpegPsPrivateStream, SubStreamHeadersAreStrippedAndTyped) {
    // The first and last ids of a range are tried where two rows share a codec, such as 0x80 and
    // 0x87 for AC-3. The header lengths differ on purpose: three bytes after the id for most
    // audio, four for MLP and none for subpictures.
    const SubStreamCase cases[] = {
        {"AC-3", {0x80, 0x01, 0x00, 0x01}, 0x80, CODEC_TYPE_AUDIO, CODEC_ID_AC3},
        {"AC-3 last", {0x87, 0x02, 0x00, 0x01}, 0x87, CODEC_TYPE_AUDIO, CODEC_ID_AC3},
        {"DTS", {0x88, 0x01, 0x00, 0x01}, 0x88, CODEC_TYPE_AUDIO, CODEC_ID_DTS},
        {"DTS high", {0x9A, 0x01, 0x00, 0x01}, 0x9A, CODEC_TYPE_AUDIO, CODEC_ID_DTS},
        {"MLP", {0xB1, 0x01, 0x00, 0x01, 0x00}, 0xB1, CODEC_TYPE_AUDIO, CodecID(0x15020)},
        {"E-AC-3", {0xC2, 0x01, 0x00, 0x01}, 0xC2, CODEC_TYPE_AUDIO, CODEC_ID_AC3},
        {"subpicture", {0x20}, 0x20, CODEC_TYPE_SUBTITLE, CODEC_ID_DVD_SUBTITLE},
        {"subpicture last", {0x3F}, 0x3F, CODEC_TYPE_SUBTITLE, CODEC_ID_DVD_SUBTITLE},
    };
    for (const SubStreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes payload = make_payload(40, c.id);
        PsBuilder ps;
        ps.pack().system_header();
        ps.packet(0x1BD, PsBuilder::mpeg2(9000, NO_TIMESTAMP, cat(c.header, payload)));
        // A second packet with the same id must join the existing stream and not open another,
        // which the stream count below checks.
        ps.packet(0x1BD, PsBuilder::mpeg2(12000, NO_TIMESTAMP, cat(c.header, payload)));
        InputPtr ctx = open_memory(ps.b);
        ASSERT_TRUE(ctx);
        const std::vector<Pes> got = read_all_packets(ctx.get());
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(ctx->stream_count, 1u);
        EXPECT_EQ(ctx->streams[0]->id, c.id);
        EXPECT_EQ(ctx->streams[0]->codec->codec_type, c.type);
        EXPECT_EQ(ctx->streams[0]->codec->codec_id, c.codec);
        EXPECT_EQ(ctx->streams[0]->parse_mode, PARSE_FULL);
        EXPECT_TRUE(got[0].payload == payload);
        EXPECT_EQ(got[0].pts, 9000);
        EXPECT_EQ(got[1].pts, 12000);
        // The packet begins right after the 14-byte pack and the 18-byte system header, at offset
        // 32.
        EXPECT_EQ(got[0].pos, 14 + 18);
    }
}

TEST(MpegPsPrivateStream, LpcmHeaderSetsRateAndChannels) {
    struct Case {
        // b1 packs the format: bits 4 and 5 choose 48000, 96000, 44100 or 32000 Hz, and the low
        // three bits hold the channel count less one. 0x35 has rate code 3 and channel code 5, so
        // 32000 Hz and 6 channels.
        int b1, rate, channels;
    } cases[] = {{0x11, 96000, 2}, {0x01, 48000, 2}, {0x20, 44100, 1}, {0x35, 32000, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b1);
        const Bytes samples = make_payload(64, 3);
        PsBuilder ps;
        ps.pack();
        // Seven bytes: the sub-stream id, its three header bytes, and three of LPCM header with b1
        // in the middle. The samples must come out without them.
        const Bytes head = {0xA0, 0x01, 0x00, 0x04, 0x00, static_cast<uint8_t>(c.b1), 0x80};
        ps.packet(0x1BD, PsBuilder::mpeg2(3000, NO_TIMESTAMP, cat(head, samples)));
        // Three bytes of LPCM header or fewer: nothing to deliver.
        ps.packet(0x1BD, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, {0xA0, 1, 0, 4, 0, 0x11}));
        InputPtr ctx = open_memory(ps.b);
        ASSERT_TRUE(ctx);
        const std::vector<Pes> got = read_all_packets(ctx.get());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].payload == samples);
        const SonvidContext* codec = ctx->streams[0]->codec;
        EXPECT_EQ(ctx->streams[0]->id, 0xA0);
        EXPECT_EQ(codec->codec_id, CODEC_ID_PCM_S16BE);
        EXPECT_EQ(ctx->streams[0]->parse_mode, PARSE_NONE);
        EXPECT_EQ(codec->sample_rate, c.rate);
        EXPECT_EQ(codec->channels, c.channels);
        EXPECT_EQ(codec->bit_rate, c.rate * c.channels * 2);
    }
}

TEST(MpegPsHeaders, EveryPesHeaderFormGivesItsTimestampsAndPayload) {
    const Bytes payload = make_payload(30, 11);
    struct Case {
        const char* what;
        int code;
        Bytes body;
        int id;
        int64_t pts, dts;
    };
    Bytes mpeg1_stuffed = {0xFF, 0xFF, 0xFF, 0x0F};
    Bytes mpeg1_pts = {0xFF};
    put_ts(mpeg1_pts, 2, 123456);
    Bytes mpeg1_both = {0x40 | 0x20, 0x00};   // STD buffer, then PTS and DTS
    // With all 33 bits set, a timestamp that lost its top bits or was sign-extended on the way
    // would show.
    put_ts(mpeg1_both, 3, 8589934591);        // the largest 33-bit value
    put_ts(mpeg1_both, 1, 8589934000);
    // PES extension: private data (16 bytes) and P-STD buffer (2 bytes).
    Bytes ext_private = {0x80 | 0x10};
    ext_private.resize(ext_private.size() + 18, 0x5A);
    // PES extension 2 with a stream_id_extension: VC-1 in extended stream 0xFD.
    const Bytes ext_vc1 = {0x01, 0x81, 0x55};
    // Extension 2 whose id has bit 7 set keeps the plain stream id.
    const Bytes ext_keep = {0x01, 0x81, 0xC0};
    const Case cases[] = {
        {"MPEG-1 stuffing and no timestamps", 0x1E0, cat(mpeg1_stuffed, payload), 0x1E0,
         NO_TIMESTAMP, NO_TIMESTAMP},
        {"MPEG-1 PTS", 0x1C0, cat(mpeg1_pts, payload), 0x1C0, 123456, 123456},
        {"MPEG-1 buffer size, PTS and DTS", 0x1E3, cat(mpeg1_both, payload), 0x1E3, 8589934591,
         8589934000},
        {"MPEG-2 PTS", 0x1C1, PsBuilder::mpeg2(90000, NO_TIMESTAMP, payload), 0x1C1, 90000, 90000},
        {"MPEG-2 PTS and DTS", 0x1E0, PsBuilder::mpeg2(7200, 3600, payload), 0x1E0, 7200, 3600},
        {"MPEG-2 no timestamps", 0x1E0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload),
         0x1E0, NO_TIMESTAMP, NO_TIMESTAMP},
        {"MPEG-2 extension skipping private data", 0x1E0,
         PsBuilder::mpeg2(1000, NO_TIMESTAMP, payload, ext_private, 0x01), 0x1E0, 1000, 1000},
        {"extended stream id", 0x1FD, PsBuilder::mpeg2(5000, NO_TIMESTAMP, payload, ext_vc1, 0x01),
         0xFD55, 5000, 5000},
        {"extension id with bit 7", 0x1E0,
         PsBuilder::mpeg2(5000, NO_TIMESTAMP, payload, ext_keep, 0x01), 0x1E0, 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsBuilder ps;
        ps.pack().packet(c.code, c.body);
        InputPtr ctx = open_memory(ps.b);
        ASSERT_TRUE(ctx);
        const std::vector<Pes> got = read_all_packets(ctx.get());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, c.id);
        EXPECT_EQ(got[0].pts, c.pts);
        EXPECT_EQ(got[0].dts, c.dts);
        // Just one pack header precedes the packet, whichever header form it uses.
        EXPECT_EQ(got[0].pos, 14);
        EXPECT_TRUE(got[0].payload == payload);
        if (c.id == 0xFD55) {
            EXPECT_EQ(ctx->streams[0]->codec->codec_id, CodecID(73));
        }
    }
}

TEST(MpegPsHeaders, TimestampedPacketsOfKnownStreamsAreIndexed) {
    PsBuilder ps;
    ps.pack();
    ps.packet(0x1E0, PsBuilder::mpeg2(10800, 7200, make_payload(20, 1)));   // creates the stream
    // Taken before the append, so it is the offset of the packet added next.
    const size_t second = ps.b.size();
    ps.packet(0x1E0, PsBuilder::mpeg2(14400, 10800, make_payload(20, 2)));
    ps.packet(0x1E0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, make_payload(20, 3)));
    const size_t fourth = ps.b.size();
    ps.pack().packet(0x1E0, PsBuilder::mpeg2(18000, 14400, make_payload(20, 4)));
    InputPtr ctx = open_memory(ps.b);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(read_all_packets(ctx.get()).size(), 4u);
    const AVElemStream* st = ctx->streams[0];
    // Of four packets two are indexed: the first only creates the stream and the third has no
    // timestamp.
    ASSERT_EQ(st->nb_index_entries, 2);
    EXPECT_EQ(st->index_entries[0].pos, static_cast<int64_t>(second));
    EXPECT_EQ(st->index_entries[0].timestamp, 10800);
    // The entry points at the PES packet and not at the pack header in front of it, hence the 14.
    // Timestamps in the index are the DTS values, 14400 here and not the PTS of 18000.
    EXPECT_EQ(st->index_entries[1].pos, static_cast<int64_t>(fourth + 14));
    EXPECT_EQ(st->index_entries[1].timestamp, 14400);
}

TEST(MpegPsHeaders, ProgramStreamMapDecidesNewStreams) {
    PsBuilder ps;
    ps.pack();
    // Map: H.264 on 0xE0, AC-3 on private stream 1, an unknown type on 0xC0, an entry with
    // descriptors on 0xE1 (MPEG-2 video).
    Bytes map = {0x80, 0x01, 0x00, 0x02, 0xAA, 0xBB};   // version, marker, 2 bytes of info
    // Each entry is a type, the low byte of the stream id, a two-byte descriptor length and the
    // descriptors. The last one has three descriptor bytes, which must be stepped over by that
    // length. The 19 bytes in total go into the length written below.
    const Bytes entries = {0x1B, 0xE0, 0x00, 0x00, 0x81, 0xBD, 0x00, 0x00, 0x7F, 0xC0, 0x00,
                           0x00, 0x02, 0xE1, 0x00, 0x03, 0x01, 0x02, 0x03};
    map.push_back(0);
    map.push_back(static_cast<uint8_t>(entries.size()));
    map.insert(map.end(), entries.begin(), entries.end());
    map.insert(map.end(), {0x11, 0x22, 0x33, 0x44});   // CRC
    ps.packet(0x1BC, map);
    const Bytes payload = make_payload(16, 5);
    ps.packet(0x1E0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));
    // With a map entry for private stream 1 its first byte is payload, not a sub-stream id.
    ps.packet(0x1BD, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, cat({0x80, 1, 0, 1}, payload)));
    ps.packet(0x1C0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));   // skipped
    ps.packet(0x1E1, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));
    InputPtr ctx = open_memory(ps.b);
    ASSERT_TRUE(ctx);
    const std::vector<Pes> got = read_all_packets(ctx.get());
    // Four packets go in and three come out, because the map gives 0xC0 a type the demuxer does
    // not know.
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(ctx->stream_count, 3u);
    EXPECT_EQ(ctx->streams[0]->id, 0x1E0);
    EXPECT_EQ(ctx->streams[0]->codec->codec_id, CodecID(28));
    EXPECT_EQ(ctx->streams[1]->id, 0x1BD);
    EXPECT_EQ(ctx->streams[1]->codec->codec_id, CODEC_ID_AC3);
    EXPECT_TRUE(got[1].payload == cat({0x80, 1, 0, 1}, payload));
    EXPECT_EQ(ctx->streams[2]->id, 0x1E1);
    EXPECT_EQ(ctx->streams[2]->codec->codec_id, CODEC_ID_MPEG2VIDEO);
}

TEST(MpegPsHeaders, AvsVideoIsToldFromMpegVideoByItsSequenceHeader) {
    // The first two rows differ only in their last byte, so the B0 start code alone does not
    // settle it; the bytes after it count too. Whatever the verdict, the header must still be
    // delivered as payload.
    struct Case {
        Bytes head;
        CodecID codec;
    } cases[] = {
        {{0, 0, 1, 0xB0, 0x20, 0x42, 0x00, 0x02}, CodecID(90)},
        {{0, 0, 1, 0xB0, 0x20, 0x42, 0x00, 0x01}, CODEC_ID_MPEG2VIDEO},
        {{0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13}, CODEC_ID_MPEG2VIDEO},
        {{0, 0, 1, 0xB0}, CODEC_ID_MPEG2VIDEO},   // too short to tell
    };
    for (const Case& c : cases) {
        PsBuilder ps;
        ps.pack().packet(0x1E0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, c.head));
        InputPtr ctx = open_memory(ps.b);
        ASSERT_TRUE(ctx);
        const std::vector<Pes> got = read_all_packets(ctx.get());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].payload == c.head);
        EXPECT_EQ(ctx->streams[0]->codec->codec_id, c.codec);
    }
}

TEST(MpegPsHeaders, PaddingUnknownStreamsAndDiscardedStreamsAreSkipped) {
    const Bytes payload = make_payload(24, 9);
    PsBuilder ps;
    ps.pack().system_header();
    // Padding and private stream 2 bodies hide start codes that must not be taken.
    ps.packet(0x1BE, cat({0, 0, 1, 0xE0, 0, 4, 0x0F}, {1, 2, 3}));
    ps.packet(0x1BF, cat({0, 0, 1, 0xC0, 0, 4, 0x0F}, {1, 2, 3}));
    // 0x70 lies outside the sub-stream ranges tested above, so no stream is made for it.
    ps.packet(0x1BD, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, cat({0x70}, payload)));   // unknown
    ps.packet(0x1F0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));   // not a PES id here
    ps.packet(0x1FD, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));   // no extension id
    ps.packet(0x1C0, PsBuilder::mpeg2(100, NO_TIMESTAMP, payload));
    ps.packet(0x1E0, PsBuilder::mpeg2(150, NO_TIMESTAMP, {}));   // empty: nothing to deliver
    ps.packet(0x1E0, PsBuilder::mpeg2(200, NO_TIMESTAMP, payload));
    ps.packet(0x1C0, PsBuilder::mpeg2(300, NO_TIMESTAMP, payload));
    ps.packet(0x1E0, PsBuilder::mpeg2(400, NO_TIMESTAMP, payload));
    ps.b.insert(ps.b.end(), {0, 0, 1, 0xB9});
    InputPtr ctx = open_memory(ps.b);
    ASSERT_TRUE(ctx);
    AVDataPacket pkt;
    ASSERT_EQ(av_read_packet(ctx.get(), &pkt), 0);
    EXPECT_EQ(pkt.pts, 100);
    av_free_packet(&pkt);
    // Possible only now, since the stream came into being with the packet just read. From here on
    // its packets, including the one with PTS 300, must be dropped.
    ctx->streams[0]->discard = DISCARD_ALL;   // the audio stream
    std::vector<int64_t> pts;
    while (av_read_packet(ctx.get(), &pkt) == 0) {
        EXPECT_EQ(ctx->streams[pkt.stream_index]->id, 0x1E0);
        pts.push_back(pkt.pts);
        av_free_packet(&pkt);
    }
    // 150 is missing because that packet is empty, and 300 because its stream is discarded.
    EXPECT_EQ(pts, (std::vector<int64_t>{200, 400}));
    EXPECT_EQ(ctx->stream_count, 2u);
}

// Corrupt headers make the reader rescan from just behind the start code it had found, so a
// packet inside the bytes the corrupt header claimed is still found.
TEST(MpegPsHeaders, CorruptHeadersResynchroniseBehindTheirStartCode) {
    const Bytes payload = make_payload(12, 21);
    Bytes inner;
    {
        // Built without a pack header, so the good packet begins directly where the corrupt one
        // breaks off.
        PsBuilder p;
        p.packet(0x1C0, PsBuilder::mpeg2(4500, NO_TIMESTAMP, payload));
        inner = p.b;
    }
    struct Case {
        const char* what;
        Bytes head;   // the corrupt packet up to where the good one begins
    };
    // Flag 0x01 announces an extension, and 0x40 in that extension announces a pack header inside
    // it.
    Bytes pack_in_ext = {0x81, 0x01, 0x02, 0x40, 0x00};   // PES extension with a pack header
    // A PTS takes five bytes, so a header length of 2 cannot hold the one that is flagged.
    Bytes negative = {0x81, 0x80, 0x02, 0x21, 0x00};      // PTS flagged in a 2-byte header
    // Several rows claim 0x20 = 32 bytes. In the second row three of them are its own, and the
    // 26-byte good packet fits inside the other 29: a reader that trusted the length would jump
    // over it.
    const Case cases[] = {
        {"stuffing past the length", {0, 0, 1, 0xE0, 0x00, 0x03, 0xFF, 0xFF, 0xFF}},
        {"header length past the packet", {0, 0, 1, 0xE0, 0x00, 0x20, 0x81, 0x00, 0x40}},
        {"pack header in the extension", cat({0, 0, 1, 0xE0, 0x00, 0x20}, pack_in_ext)},
        {"header shorter than its fields", cat({0, 0, 1, 0xE0, 0x00, 0x20}, negative)},
        {"private sub-stream header past the length", {0, 0, 1, 0xBD, 0x00, 0x04, 0x81, 0x00, 0x00, 0x80}},
        {"MPEG-1 timestamps past the length", {0, 0, 1, 0xE0, 0x00, 0x02, 0x21, 0x00}},
        {"not a PES header", {0, 0, 1, 0xE0, 0x00, 0x20, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PsBuilder ps;
        ps.pack();
        ps.b.insert(ps.b.end(), c.head.begin(), c.head.end());
        // Taken between the two inserts, so it is the position of the good packet's start code.
        const int64_t good_pos = static_cast<int64_t>(ps.b.size());
        ps.b.insert(ps.b.end(), inner.begin(), inner.end());
        InputPtr ctx = open_memory(ps.b);
        ASSERT_TRUE(ctx);
        const std::vector<Pes> got = read_all_packets(ctx.get());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, 0x1C0);
        EXPECT_EQ(got[0].pos, good_pos);
        EXPECT_EQ(got[0].pts, 4500);
        EXPECT_TRUE(got[0].payload == payload);
    }
}

TEST(MpegPsHeaders, EndOfInputAndLongGapsEndReading) {
    const Bytes payload = make_payload(10, 4);
    PsBuilder ps;
    ps.pack().packet(0x1C0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));
    // The filler is longer than the demuxer's search limit, so the scan gives up before the second
    // packet. The next read must fail although a valid packet still follows.
    ps.b.resize(ps.b.size() + MPEGPS_MAX_SYNC_SIZE + 10, 0x55);   // no start code in reach
    ps.packet(0x1C0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));
    InputPtr ctx = open_memory(ps.b);
    ASSERT_TRUE(ctx);
    AVDataPacket pkt;
    ASSERT_EQ(av_read_packet(ctx.get(), &pkt), 0);
    av_free_packet(&pkt);
    EXPECT_EQ(av_read_packet(ctx.get(), &pkt), ERR_IO);

    // A payload cut by the end of the file comes out shorter.
    PsBuilder cut;
    cut.pack().packet(0x1C0, PsBuilder::mpeg2(NO_TIMESTAMP, NO_TIMESTAMP, payload));
    // The length field still counts the missing four bytes, so six of the ten payload bytes can be
    // delivered.
    cut.b.resize(cut.b.size() - 4);
    // The assignment closes the previous context before the pointer is replaced for good.
    ctx = open_memory(cut.b);
    ASSERT_TRUE(ctx);
    const std::vector<Pes> got = read_all_packets(ctx.get());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].payload == Bytes(payload.begin(), payload.end() - 4));

    // Opening succeeds because this demuxer reads no header; the lack of data shows at the first
    // read.
    ctx = open_memory({});
    ASSERT_TRUE(ctx);
    EXPECT_EQ(av_read_packet(ctx.get(), &pkt), ERR_IO);
}

// ---- probing ------------------------------------------------------------------------------

int probe(const Bytes& b) {
    Bytes padded = b;
    padded.resize(b.size() + PROBE_PADDING_SIZE, 0);
    AVProbeBuffer pb{"", padded.data(), static_cast<int>(b.size())};
    return mpegps_demuxer.probe(&pb);
}

TEST(MpegPsProbe, ScoresByTheShareOfPacksAndSystemHeaders) {
    const Bytes pes = {0x81, 0, 0, 1, 2, 3, 4};
    auto packs = [&](int n, bool sys, bool video, bool audio) {
        PsBuilder ps;
        for (int i = 0; i < n; i++) {
            ps.pack();
            // Only the first pack gets a system header.
            if (sys && i == 0)
                ps.system_header();
            if (video)
                ps.packet(0x1E0, pes);
            if (audio)
                ps.packet(0x1C0, pes);
        }
        return ps.b;
    };
    // PES packets with no pack around them, as in a file that holds a single stream.
    auto bare = [&](int n, int code) {
        PsBuilder ps;
        for (int i = 0; i < n; i++)
            ps.packet(code, pes);
        return ps.b;
    };
    // The first mixed case has 8 packs and 1 system header against 8 PES packets and scores 52;
    // two PES packets to each pack drop it to 25. Without packs, repeated PES of one kind scores
    // 52, while a lone packet or a mixture of video and audio stays at 25.
    struct Case {
        const char* what;
        Bytes bytes;
        int score;
    } cases[] = {
        {"CDXA", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'C', 'D', 'X', 'A'}, 100},
        {"RIFF of another kind", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, 0},
        {"packs with a system header, one PES each", cat(packs(4, true, true, false), packs(4, false, false, true)), 52},
        {"packs holding video and audio, no system header", packs(6, false, true, true), 25},
        {"packs holding one PES each", packs(6, false, true, false), 52},
        {"bare video PES stream", bare(3, 0x1E0), 52},
        {"bare audio PES stream", bare(2, 0x1C5), 52},
        {"a single PES fragment", bare(1, 0x1E0), 25},
        {"bare video and audio PES", cat(bare(2, 0x1E0), bare(2, 0x1C0)), 25},
        {"private stream 1 in packs", [] {
             PsBuilder ps;
             for (int i = 0; i < 3; i++)
                 ps.pack().packet(0x1BD, {0x81, 0, 0, 0x80});
             return ps.b;
         }(), 52},
        {"no start codes", Bytes(3000, 0x47), 0},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(probe(c.bytes), c.score) << c.what;
}

TEST(MpegPsProbe, MplexOutputIsTakenByTheRegistry) {
    av_register_all();
    for (const char* name : {"vcd.mpg", "gen2.mpg", "svcd.mpg", "dvd.mpg", "lpcm.mpg"}) {
        NEED_MEDIA(path, name);
        Bytes b = read_file(path);
        // Shrinks the file to what a first probe would see, with bytes left over as padding.
        b.resize(2048 + PROBE_PADDING_SIZE);
        AVProbeBuffer pb{name, b.data(), 2048};
        EXPECT_EQ(mpegps_demuxer.probe(&pb), 52) << name;
        // A good score alone is not enough: among all registered demuxers this one must also win.
        const AVDemuxer* d = av_probe_input_format(&pb, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, "mpeg") << name;
    }
}

// ---- damaged files ------------------------------------------------------------------------

// Reads everything with the full frame reader, bounded so that a hang shows as a failure.
int read_frames(ConmuxContext* ctx) {
    // Callers ignore the frame count; what matters to them is that reading ends and that each
    // packet names an existing stream.
    AVDataPacket pkt;
    int frames = 0;
    for (int guard = 0; guard < 200000; guard++) {
        const int ret = av_read_frame(ctx, &pkt);
        if (ret < 0)
            return frames;
        EXPECT_GE(pkt.stream_index, 0);
        EXPECT_LT(pkt.stream_index, static_cast<int>(ctx->stream_count));
        frames++;
        av_free_packet(&pkt);
    }
    ADD_FAILURE() << "reading did not end";
    return frames;
}

// A cut file gives a prefix of the whole file's packets, the last one perhaps shortened.
TEST(MpegPsDamage, TruncationAtManyOffsetsGivesAPrefixOfThePackets) {
    NEED_MEDIA(svcd, "svcd.mpg");
    const Bytes file = read_file(svcd);
    InputPtr whole_ctx = open_memory(file);
    ASSERT_TRUE(whole_ctx);
    const std::vector<Pes> whole = read_all_packets(whole_ctx.get());
    ASSERT_GT(whole.size(), 15u);
    // Starts with an empty file. 997 is prime, so the cuts drift through the packs and fall on
    // headers as well as payloads.
    for (size_t cut = 0; cut < file.size(); cut += 997) {
        SCOPED_TRACE(cut);
        const Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
        InputPtr ctx = open_memory(part);
        ASSERT_TRUE(ctx);
        const std::vector<Pes> got = read_all_packets(ctx.get());
        ASSERT_LE(got.size(), whole.size());
        for (size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(got[k].id, whole[k].id);
            EXPECT_EQ(got[k].pos, whole[k].pos);
            EXPECT_EQ(got[k].pts, whole[k].pts);
            const Bytes& w = whole[k].payload;
            // Fatal, because std::equal below reads as many bytes from w as the shorter payload
            // has.
            ASSERT_LE(got[k].payload.size(), w.size());
            // Only the last packet delivered may be short; those before it ended ahead of the cut.
            if (k + 1 < got.size()) {
                EXPECT_EQ(got[k].payload.size(), w.size());
            }
            EXPECT_TRUE(std::equal(got[k].payload.begin(), got[k].payload.end(), w.begin()));
        }
        // Nothing is lost before the cut.
        size_t complete = 0;
        // Counts the packets that surely end before the cut: 6 bytes of start code and length, the
        // payload, and 20 bytes allowed for the rest of the header. One at 4648 with 2000 payload
        // bytes counts once the cut reaches 6674. Shorter headers make the count too low, hence at
        // least and not equal.
        while (complete < whole.size() &&
               static_cast<size_t>(whole[complete].pos) + 6 + whole[complete].payload.size() + 20 <= cut)
            complete++;
        EXPECT_GE(got.size(), complete);
        // The frame reader with its parsers copes too.
        InputPtr again = open_memory(part);
        ASSERT_TRUE(again);
        read_frames(again.get());
    }
}

TEST(MpegPsDamage, FlippedBytesNeverCrashOrHang) {
    NEED_MEDIA(dvd, "dvd.mpg");
    const Bytes file = read_file(dvd);
    // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; round++) {
        // The first 40000 bytes are enough to cover many packs and keep the forty rounds short.
        Bytes b(file.begin(), file.begin() + std::min<long>(40000, static_cast<long>(file.size())));
        for (int k = 0; k < 30; k++) {
            const size_t at = rng() % b.size();
            b[at] = static_cast<uint8_t>(rng());
        }
        // Flips aimed at headers too: bytes right after start codes.
        for (size_t i = 0; i + 8 < b.size(); i++)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && rng() % 8 == 0)
                b[i + 4 + rng() % 4] ^= static_cast<uint8_t>(1u << (rng() % 8));
        InputPtr ctx = open_memory(b);
        // Opening must still work with damage at the very start; errors may appear only while
        // reading.
        ASSERT_TRUE(ctx);
        read_frames(ctx.get());
    }
}

}  // namespace
