// WAV reading and writing against sox: files in every PCM layout sox writes (8 to 32 bits,
// A-law, mu-law, 1 to 6 channels, 8 to 48 kHz, plain and extensible headers) must read back
// with sox's header fields and sample bytes; files the muxer writes must satisfy sox; and
// hand-made headers check chunk skipping, lying sizes, truncation and the exact bytes written.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/riff.h"
#include "container/url.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs during static initialization, before the tests start, because av_find_input_format,
// guess_format and probing need the formats registered. The lambda is there to turn a void call
// into a value that can initialize a constant.
const bool registered = [] {
    av_register_all();
    return true;
}();

// Owns a unique directory and deletes it with everything inside at scope end. Tests declare it
// before any Input or WavOutput, so reverse destruction closes those files before the directory
// goes.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tavrin-wav-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened gives an empty vector, not an error, so a missing file shows up as
// a failed comparison.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content, which lets a loop reuse one file name. The stream closes on
// return, so the bytes are on disk before a test opens the path for reading.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Returns what the command printed on stdout. The exit status is dropped, so a failed command is
// recognized only by its empty or unexpected output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p))
        out.append(buf, n);
    pclose(p);
    return out;
}

// The shell's "command -v" prints a path or name when the program exists and nothing when it does
// not, so the output's length answers the question.
bool have_sox() { return run("command -v sox").size() > 0; }

// Empty output becomes 0 through atoi, so a file that sox cannot read fails the caller's
// comparison with a nonzero header field.
int sox_info(const std::string& file, const char* flag) {
    return std::atoi(run("sox --i " + std::string(flag) + " " + file + " 2>/dev/null").c_str());
}

// Little-endian builders for hand-made files.
void le16(Bytes& b, unsigned v) {
    // Only the low 16 bits are kept, low byte first: 60000 is 0xEA60 and is stored as 60 EA.
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
// Appends exactly four characters without the terminating zero, so t must hold at least four.
void tag(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }
// Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit. There is no range check, so callers assert the file size
// first.
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
unsigned get16(const Bytes& b, size_t at) { return unsigned(b[at]) | unsigned(b[at + 1]) << 8; }

// The size argument is only the declared chunk size. The body is 16 bytes for a size of 16 or more
// and 14 bytes below that, so callers passing 18, 20 or 40 must append the remaining bytes
// themselves.
Bytes fmt_chunk(unsigned format, unsigned channels, uint32_t rate, unsigned bits,
                unsigned size = 16) {
    Bytes b;
    tag(b, "fmt ");
    le32(b, size);
    le16(b, format);
    le16(b, channels);
    le32(b, rate);
    // Byte rate, followed by block align: stereo 16-bit at 44100 Hz gives 176400 and 4. Mono with
    // 4 bits gives a block align of 0, since the division rounds down.
    le32(b, rate * channels * bits / 8);
    le16(b, channels * bits / 8);
    if (size >= 16)
        le16(b, bits);
    return b;
}

Bytes wav_file(const Bytes& chunks) {
    Bytes b;
    tag(b, "RIFF");
    // The RIFF size counts what follows the size field, hence the 4 for "WAVE". A 24-byte format
    // chunk and a data chunk of 8 + 400 bytes give 436, in a file of 444 bytes.
    le32(b, uint32_t(chunks.size() + 4));
    tag(b, "WAVE");
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// The declared size is independent of the samples, so a test can claim more bytes than it
// supplies. No pad byte is added after an odd length.
Bytes data_chunk(const Bytes& samples, uint32_t declared) {
    Bytes b;
    tag(b, "data");
    le32(b, declared);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

// The left side is taken by value, so in a chain such as fmt + data + pad each temporary is moved
// in and extended.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Deterministic sample bytes. i * 7 alone would repeat every 256 bytes; the i / 251 term breaks
// that, so byte 256 is 1 while byte 0 is 0, and data shifted by 256 bytes is noticed. A shorter
// ramp is a prefix of a longer one, which the truncation tests rely on.
Bytes ramp(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

// Opens a file for the length of a scope. The constructor cannot report failure, so a test must
// check open_ret before it calls codec() or read_all(), which both go through s.
struct Input {
    ConmuxContext* s = nullptr;
    int open_ret;
    explicit Input(const std::string& path, const char* format = nullptr,
                   AVOpenParams* ap = nullptr) {
        // A format name forces that demuxer; without one a null format is passed and the demuxer
        // is found by probing the content.
        open_ret = av_open_input_file(&s, path.c_str(),
                                      format ? av_find_input_format(format) : nullptr, 0, ap);
    }
    ~Input() { av_close_input_file(s); }
    SonvidContext* codec() { return s->streams[0]->codec; }
    struct Packet {
        int64_t pts;
        int size;
    };
    // Every packet's payload, concatenated; the packets' pts and sizes in *packets.
    Bytes read_all(std::vector<Packet>* packets = nullptr) {
        Bytes all;
        AVDataPacket p;
        // Any negative result ends the loop, whether end of file or error. Tests tell the two
        // apart by comparing the collected bytes with the expected ones.
        while (av_read_frame(s, &p) >= 0) {
            all.insert(all.end(), p.data, p.data + p.size);
            if (packets)
                packets->push_back({p.pts, p.size});
            // The payload, pts and size have been copied by now, so nothing in the results refers
            // to the packet after it is freed.
            av_free_packet(&p);
        }
        return all;
    }
};

// ---- files from sox ------------------------------------------------------------------------

TEST(WavRead, EveryLayoutSoxWritesReadsBackAsSoxSeesIt) {
    if (!have_sox())
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    struct Layout {
        const char* sox_args;
        CodecID id;
    } layouts[] = {
        {"-b 8", CODEC_ID_PCM_U8},         {"-b 16", CODEC_ID_PCM_S16LE},
        {"-b 24", CODEC_ID_PCM_S24LE},     {"-b 32", CODEC_ID_PCM_S32LE},
        {"-e a-law", CODEC_ID_PCM_ALAW},   {"-e u-law", CODEC_ID_PCM_MULAW},
    };
    struct Shape {
        int channels, rate;
    } shapes[] = {{1, 8000}, {2, 44100}, {3, 22050}, {4, 11025}, {5, 32000}, {6, 48000}};
    int n = 0;
    for (const Layout& l : layouts) {
        for (const Shape& sh : shapes) {
            // For more than 16 bits or more than two channels, sox writes the extensible header
            // under "wav" and keeps the plain one under "wavpcm", so the same samples go through
            // both header forms.
            for (const char* type : {"wav", "wavpcm"}) {
                // The counter gives each of the 6 * 6 * 2 = 72 combinations its own file, in0.wav
                // to in71.wav, so no result can come from a leftover of the previous round.
                const std::string wav = dir.file("in" + std::to_string(n++) + ".wav");
                const std::string raw = wav + ".raw";
                const std::string gen = "sox -n -r " + std::to_string(sh.rate) + " -c " +
                                        std::to_string(sh.channels) + " " + l.sox_args +
                                        " -t " + type + " " + wav + " synth 0.3 sine 300-3000";
                ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
                // Converting to raw strips the header and keeps the encoding, which yields the
                // reference bytes for the comparison below.
                ASSERT_EQ(std::system(("sox " + wav + " -t raw " + raw).c_str()), 0);
                const std::string what = std::string(l.sox_args) + " -t " + type + " " +
                                         std::to_string(sh.channels) + "ch " +
                                         std::to_string(sh.rate);

                Input in(wav);
                // This has to be an ASSERT: the lines below dereference the context and its first
                // stream, which a failed open does not provide.
                ASSERT_EQ(in.open_ret, 0) << what;
                ASSERT_STREQ(in.s->demuxer->name, "wav");
                SonvidContext* c = in.codec();
                EXPECT_EQ(c->codec_type, CODEC_TYPE_AUDIO) << what;
                EXPECT_EQ(c->codec_id, l.id) << what;
                EXPECT_EQ(c->channels, sox_info(wav, "-c")) << what;
                EXPECT_EQ(c->sample_rate, sox_info(wav, "-r")) << what;
                EXPECT_EQ(c->bits_per_sample, sox_info(wav, "-b")) << what;
                // Three channels of 24 bits, for instance, make blocks of 9 bytes.
                EXPECT_EQ(c->block_align, c->channels * c->bits_per_sample / 8) << what;
                const Bytes got = in.read_all();
                // EXPECT_TRUE on the comparison keeps a failure from dumping both byte vectors;
                // the message gives the length instead.
                EXPECT_TRUE(got == read_file(raw)) << what << ": " << got.size() << " bytes";
            }
        }
    }
}

TEST(WavRead, FloatSamplesDecodeAsSoxConvertsThem) {
    if (!have_sox())
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    for (const char* bits : {"32", "64"}) {
        const std::string wav = dir.file(std::string("f") + bits + ".wav");
        const std::string raw = wav + ".raw";
        ASSERT_EQ(std::system(("sox -n -r 8000 -c 2 -e floating-point -b " + std::string(bits) +
                               " " + wav + " synth 0.1 sine 440").c_str()),
                  0);
        ASSERT_EQ(std::system(("sox -D " + wav + " -b 16 -t raw " + raw).c_str()), 0);
        Input in(wav);
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_EQ(in.codec()->codec_id, bits[0] == '3' ? CODEC_ID_PCM_F32LE : CODEC_ID_PCM_F64LE);
        EXPECT_EQ(in.codec()->codec_tag, 3u);
        const Sonvid* dec = sonvid_find_decoder(in.codec()->codec_id);
        ASSERT_TRUE(dec);
        ASSERT_GE(sonvid_open(in.codec(), dec), 0);
        const Bytes coded = in.read_all();
        std::vector<int16_t> pcm(std::max<size_t>(coded.size(), SONVID_MAX_AUDIO_FRAME_SIZE / 2));
        int size = int(pcm.size() * 2);
        ASSERT_EQ(sonvid_decode_audio2(in.codec(), pcm.data(), &size, coded.data(),
                                       int(coded.size())),
                  int(coded.size()));
        const Bytes want = read_file(raw);
        ASSERT_EQ(size_t(size), want.size());
        int worst = 0;
        for (size_t i = 0; i < want.size() / 2; i++)
            worst = std::max(worst, std::abs(pcm[i] - int16_t(get16(want, 2 * i))));
        EXPECT_LE(worst, 1) << bits;
        sonvid_close(in.codec());
    }
}

TEST(WavRead, SeekLandsOnTheSampleBlock) {
    if (!have_sox())
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    const std::string wav = dir.file("s.wav");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 2 -b 16 " + wav + " synth 2 sine 440").c_str()), 0);
    const Bytes file = read_file(wav);
    Input in(wav);
    ASSERT_EQ(in.open_ret, 0);
    // The timestamp is in the stream's time base, one tick per sample, so 8000 ticks at 8000 Hz
    // make the second.
    ASSERT_GE(av_seek_frame(in.s, 0, 8000, 0), 0);   // one second in
    AVDataPacket p;
    ASSERT_EQ(av_read_frame(in.s, &p), 0);
    // At least one whole stereo 16-bit block has to be there, otherwise the comparison below could
    // pass on no bytes.
    ASSERT_GE(p.size, 4);
    // The header takes 44 bytes and each block 4, so sample 8000 starts at byte 32044 of the file.
    EXPECT_EQ(0, std::memcmp(p.data, file.data() + 44 + 8000 * 4, size_t(p.size)));
    EXPECT_EQ(p.pts, 8000);
    av_free_packet(&p);
}

// ---- hand-made headers ---------------------------------------------------------------------

TEST(WavRead, PacketsAreWholeBlocksWithSampleTimes) {
    TempDir dir;
    const std::string path = dir.file("p.wav");
    const Bytes samples = ramp(10000);
    write_file(path, wav_file(fmt_chunk(1, 2, 44100, 16) + data_chunk(samples, 10000)));
    Input in(path);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_EQ(in.s->streams[0]->time_base.num, 1);
    EXPECT_EQ(in.s->streams[0]->time_base.den, 44100);
    std::vector<Input::Packet> packets;
    EXPECT_TRUE(in.read_all(&packets) == samples);
    ASSERT_EQ(packets.size(), 3u);
    // Blocks are 4 bytes, so a 4096-byte packet advances the time by 1024 samples. The last packet
    // holds the remaining 10000 - 8192 = 1808 bytes, which is 452 whole blocks.
    const Input::Packet expect[] = {{0, 4096}, {1024, 4096}, {2048, 1808}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(packets[i].pts, expect[i].pts) << i;
        EXPECT_EQ(packets[i].size, expect[i].size) << i;
    }
}

TEST(WavRead, HeaderVariants) {
    struct Case {
        const char* what;
        Bytes fmt;
        CodecID id;
        int bits;
    };
    Bytes extensible = fmt_chunk(0xFFFE, 2, 48000, 32, 40);
    le16(extensible, 22);   // extra size
    le16(extensible, 24);   // valid bits
    le32(extensible, 3);    // channel mask
    const uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    extensible.insert(extensible.end(), guid, guid + 16);
    Bytes with_extradata = fmt_chunk(0x0011, 1, 8000, 4, 20);
    le16(with_extradata, 2);
    le16(with_extradata, 505);
    Bytes lying_extra = fmt_chunk(1, 1, 8000, 16, 18);
    le16(lying_extra, 60000);   // more extra bytes than the chunk holds
    const Case cases[] = {
        {"fmt of 14 bytes", fmt_chunk(1, 1, 8000, 8, 14), CODEC_ID_PCM_U8, 8},
        {"24 bits", fmt_chunk(1, 2, 8000, 24), CODEC_ID_PCM_S24LE, 24},
        {"32 bits", fmt_chunk(1, 2, 8000, 32), CODEC_ID_PCM_S32LE, 32},
        // 24 valid bits in 4-byte containers: the container decides the layout.
        {"extensible", extensible, CODEC_ID_PCM_S32LE, 24},
        {"ima adpcm", with_extradata, static_cast<CodecID>(0x11001), 4},
        {"extra size beyond the chunk", lying_extra, CODEC_ID_PCM_S16LE, 16},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("h.wav");
        Bytes junk;
        tag(junk, "LIST");
        le32(junk, 6);
        tag(junk, "INFO");
        le16(junk, 0);
        write_file(path, wav_file(junk + c.fmt + junk + data_chunk(ramp(64), 64)));
        Input in(path);
        ASSERT_EQ(in.open_ret, 0) << c.what;
        EXPECT_EQ(in.codec()->codec_id, c.id) << c.what;
        EXPECT_EQ(in.codec()->bits_per_sample, c.bits) << c.what;
        EXPECT_TRUE(in.read_all() == ramp(64)) << c.what;   // the chunks around were skipped
    }
}

TEST(WavRead, ExtraBytesClaimedBeyondTheFileAreNotAllocated) {
    TempDir dir;
    const std::string path = dir.file("extra.bin");
    const Bytes chunk = fmt_chunk(0x0161, 2, 44100, 16);
    // get_wav_header starts at the payload, so the 8 bytes of tag and size are removed.
    Bytes header(chunk.begin() + 8, chunk.end());   // the payload without its chunk header
    le16(header, 60000);
    write_file(path, header + ramp(50));
    AVByteIO io;
    ASSERT_EQ(url_fopen(&io, path.c_str(), URL_READ_ONLY), 0);
    SonvidContext* c = sonvid_alloc_context();
    // The size passed in exceeds the 18 + 60000 bytes the header claims, so only the end of the
    // file can limit the extra data.
    ASSERT_EQ(get_wav_header(&io, c, 65535), 0);
    EXPECT_EQ(c->extradata_size, 50);   // what the file holds, not what the header says
    EXPECT_TRUE(Bytes(c->extradata, c->extradata + c->extradata_size) == ramp(50));
    av_freep(&c->extradata);
    sonvid_free_context(c);
    url_fclose(&io);
}

TEST(WavRead, DataSizeBeyondTheFileIsCutByTheEnd) {
    TempDir dir;
    // The first size still fits a signed 32-bit integer and the second does not, so both sides of
    // that limit are tried. The RIFF size stays correct; only the data size is too large.
    for (uint32_t declared : {0x7FFFFFF0u, 0xFFFFFFFFu}) {
        const std::string path = dir.file("big.wav");
        write_file(path, wav_file(fmt_chunk(1, 1, 8000, 16) + data_chunk(ramp(100), declared)));
        Input in(path);
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_TRUE(in.read_all() == ramp(100));
    }
}

TEST(WavRead, SeveralDataChunksAreRead) {
    TempDir dir;
    const std::string path = dir.file("multi.wav");
    // A foreign chunk separates the data chunks, and an empty data chunk precedes the last one.
    // That later zero size has to mean "no bytes", unlike the zero in the first data chunk of a
    // piped file, which means "to the end".
    Bytes pad;
    tag(pad, "junk");
    le32(pad, 4);
    le32(pad, 0);
    write_file(path, wav_file(fmt_chunk(1, 1, 8000, 16) + data_chunk(ramp(100), 100) + pad +
                              data_chunk({}, 0) + data_chunk(ramp(50), 50)));
    Input in(path);
    ASSERT_EQ(in.open_ret, 0);
    Bytes expect = ramp(100) + ramp(50);
    EXPECT_TRUE(in.read_all() == expect);
}

TEST(WavRead, TruncatedOrBrokenHeadersFail) {
    TempDir dir;
    const Bytes good = wav_file(fmt_chunk(1, 2, 44100, 16) + data_chunk(ramp(400), 400));
    const std::string path = dir.file("cut.wav");
    // The header is 12 bytes of RIFF and WAVE, 24 of format chunk and 8 of data chunk header, so
    // each cut below 44 loses part of it.
    for (size_t cut = 0; cut < 44; cut++) {
        write_file(path, Bytes(good.begin(), good.begin() + long(cut)));
        // Naming the demuxer bypasses probing, so the failure has to come from parsing the header.
        Input forced(path, "wav");
        EXPECT_LT(forced.open_ret, 0) << "cut at " << cut;
        if (cut <= 32)
            continue;   // too short to probe as WAV; other demuxers may claim such bytes
        Input probed(path);
        EXPECT_LT(probed.open_ret, 0) << "cut at " << cut << " " << (probed.s ? probed.s->demuxer->name : "");
    }
    // From 44 on the header is complete and only samples are missing. At 44 the file opens and
    // yields nothing; at 81 it yields 37 bytes, so an incomplete last block is returned too.
    for (size_t cut = 44; cut < good.size(); cut += 37) {
        write_file(path, Bytes(good.begin(), good.begin() + long(cut)));
        Input in(path);
        ASSERT_EQ(in.open_ret, 0) << "cut at " << cut;
        EXPECT_EQ(in.read_all().size(), cut - 44);
    }
    struct Case {
        const char* what;
        Bytes file;
    } broken[] = {
        {"no WAVE", [] { Bytes b = wav_file(fmt_chunk(1, 1, 8000, 16) + data_chunk(ramp(64), 64));
                         // Offset 8 is the form type, after "RIFF" and the size. The chunks stay
                         // valid, so only the form type can cause the refusal.
                         std::memcpy(&b[8], "AVI ", 4);
                         return b; }()},
        {"no fmt", wav_file(data_chunk(ramp(64), 64))},
        {"no data", wav_file(fmt_chunk(1, 1, 8000, 16) + ramp(64))},
        {"no channels", wav_file(fmt_chunk(1, 0, 8000, 16) + data_chunk(ramp(64), 64))},
        {"no rate", wav_file(fmt_chunk(1, 1, 0, 16) + data_chunk(ramp(64), 64))},
        {"fmt too small", wav_file(fmt_chunk(1, 1, 8000, 16, 10) + data_chunk(ramp(64), 64))},
    };
    for (const Case& c : broken) {
        write_file(path, c.file);
        Input in(path, "wav");
        EXPECT_LT(in.open_ret, 0) << c.what;
    }
}

TEST(WavProbe, Scores) {
    Bytes good = wav_file(fmt_chunk(1, 1, 8000, 16) + data_chunk(ramp(8), 8));
    AVProbeBuffer p = {"", good.data(), int(good.size())};
    EXPECT_EQ(wav_demuxer.probe(&p), 100);
    // Only the count is lowered; the buffer still holds the complete 52-byte file, so the score
    // drops because of the length alone.
    p.byte_count = 32;   // needs more than 32 bytes
    EXPECT_EQ(wav_demuxer.probe(&p), 0);
    good[8] = 'X';
    // The full length is restored so that the damaged "WAVE" is the only reason left for a score
    // of 0.
    p.byte_count = int(good.size());
    EXPECT_EQ(wav_demuxer.probe(&p), 0);
}

// ---- writing ---------------------------------------------------------------------------------

struct WavOutput {
    // Builds a one-stream WAV muxer by hand and tears it down again. Fields set by the constructor
    // can be changed through st until write() is called, as the MP2 test does.
    ConmuxContext* s = av_alloc_format_context();
    AVElemStream* st;
    WavOutput(CodecID id, int channels, int rate) {
        s->muxer = guess_format("wav", nullptr, nullptr);
        st = av_new_stream(s, 0);
        st->codec->codec_type = CODEC_TYPE_AUDIO;
        st->codec->codec_id = id;
        st->codec->channels = channels;
        st->codec->sample_rate = rate;
        // Stereo 24-bit at 48000 Hz gives blocks of 6 bytes and 2304000 bit/s. If the codec has no
        // fixed sample size and this is 0, block_align and bit_rate stay 0 and the test has to
        // supply what the muxer needs.
        const int bits = av_get_bits_per_sample(id);
        st->codec->block_align = bits ? channels * bits / 8 : 0;
        st->codec->bit_rate = bits * channels * rate;
    }
    ~WavOutput() {
        // Codec contexts and streams are reached through s, so they are freed before the context
        // itself.
        for (uint32_t i = 0; i < s->stream_count; i++) {
            sonvid_free_context(s->streams[i]->codec);
            av_free(s->streams[i]);
        }
        av_free(s->priv);
        av_free_format_context(s);
    }
    // Runs the whole muxing sequence: open, set parameters, header, packets, trailer. ret holds
    // the first failure and makes the later stages be skipped, but the output is still flushed and
    // closed.
    int write(const char* url, const Bytes& payload, int packet_bytes) {
        if (int ret = url_fopen(&s->io, url, URL_WRITE_ONLY); ret < 0)
            return ret;
        int ret = av_set_parameters(s, nullptr);
        if (ret >= 0)
            ret = av_write_header(s);
        // The last packet may be shorter than packet_bytes: 10 bytes in packets of 4 go out as 4,
        // 4 and 2.
        for (size_t at = 0; ret >= 0 && at < payload.size(); at += size_t(packet_bytes)) {
            AVDataPacket p;
            const int n = int(std::min(payload.size() - at, size_t(packet_bytes)));
            av_new_packet(&p, n);
            std::memcpy(p.data, payload.data() + at, size_t(n));
            ret = av_interleaved_write_frame(s, &p);
            av_free_packet(&p);
        }
        if (ret >= 0)
            ret = av_write_trailer(s);
        // Flushing comes before closing so that bytes still in the I/O buffer reach the file,
        // which the tests read back right after this returns.
        put_flush_packet(&s->io);
        url_fclose(&s->io);
        return ret;
    }
};

TEST(WavWrite, SoxAcceptsEveryLayoutAndItsSamples) {
    if (!have_sox())
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    struct Case {
        CodecID id;
        int channels, rate, bits;
        const char* encoding;
    } cases[] = {
        {CODEC_ID_PCM_S16LE, 1, 8000, 16, "Signed Integer PCM"},
        {CODEC_ID_PCM_S16LE, 2, 44100, 16, "Signed Integer PCM"},
        {CODEC_ID_PCM_U8, 1, 11025, 8, "Unsigned Integer PCM"},
        {CODEC_ID_PCM_S24LE, 2, 48000, 24, "Signed Integer PCM"},
        {CODEC_ID_PCM_S32LE, 1, 22050, 32, "Signed Integer PCM"},
        {CODEC_ID_PCM_ALAW, 1, 8000, 8, "A-law"},
        {CODEC_ID_PCM_MULAW, 2, 8000, 8, "u-law"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("out.wav");
        WavOutput out(c.id, c.channels, c.rate);
        // Bytes per block, so the payload is 3000 samples per channel and each packet holds 500 of
        // them. For stereo 24-bit that is 18000 bytes in six packets of 3000.
        const int block = c.channels * c.bits / 8;
        Bytes payload = ramp(size_t(block) * 3000);
        // mu-law has two codes for zero, and sox writes back only one of them.
        if (c.id == CODEC_ID_PCM_MULAW)
            for (uint8_t& b : payload)
                b = b == 0x7F ? 0x7E : b;
        ASSERT_EQ(out.write(path.c_str(), payload, block * 500), 0) << c.bits;
        EXPECT_EQ(sox_info(path, "-c"), c.channels);
        EXPECT_EQ(sox_info(path, "-r"), c.rate);
        EXPECT_EQ(sox_info(path, "-b"), c.bits);
        EXPECT_EQ(sox_info(path, "-s"), 3000);   // the sample count from the sizes
        EXPECT_EQ(run("sox --i -e " + path), std::string(c.encoding) + "\n");
        ASSERT_EQ(std::system(("sox " + path + " -t raw " + path + ".raw").c_str()), 0);
        EXPECT_TRUE(read_file(path + ".raw") == payload) << c.bits << " " << c.encoding;
    }
}

TEST(WavWrite, PcmHeaderBytes) {
    TempDir dir;
    const std::string path = dir.file("mono.wav");
    WavOutput out(CODEC_ID_PCM_S16LE, 1, 8000);
    // Five packets of 200 bytes, so the sizes checked below have to be totals and not those of one
    // packet.
    ASSERT_EQ(out.write(path.c_str(), ramp(1000), 200), 0);
    const Bytes f = read_file(path);
    ASSERT_EQ(f.size(), 1044u);
    EXPECT_EQ(std::memcmp(f.data(), "RIFF", 4), 0);
    // The file's 1044 bytes minus the 8 of the "RIFF" tag and this field.
    EXPECT_EQ(get32(f, 4), 1036u);
    EXPECT_EQ(std::memcmp(f.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(get32(f, 16), 16u);
    EXPECT_EQ(get16(f, 20), 1u);       // PCM
    EXPECT_EQ(get16(f, 22), 1u);       // channels
    EXPECT_EQ(get32(f, 24), 8000u);
    EXPECT_EQ(get32(f, 28), 16000u);   // bytes per second
    EXPECT_EQ(get16(f, 32), 2u);       // block align
    EXPECT_EQ(get16(f, 34), 16u);
    EXPECT_EQ(std::memcmp(f.data() + 36, "data", 4), 0);   // no "fact" for plain PCM
    EXPECT_EQ(get32(f, 40), 1000u);
    EXPECT_TRUE(Bytes(f.begin() + 44, f.end()) == ramp(1000));
}

TEST(WavWrite, Mp2HeaderAndFactChunk) {
    TempDir dir;
    const std::string path = dir.file("mp2.wav");
    WavOutput out(CODEC_ID_MP2, 2, 48000);
    out.st->codec->bit_rate = 224000;
    out.st->codec->frame_size = 1152;
    // Three frames of 672 bytes (224 kbit/s at 48 kHz), content irrelevant to the container.
    ASSERT_EQ(out.write(path.c_str(), ramp(3 * 672), 672), 0);
    const Bytes f = read_file(path);
    ASSERT_GE(f.size(), 20u + 40 + 12 + 8 + 3 * 672);
    EXPECT_EQ(get32(f, 16), 40u);
    EXPECT_EQ(get16(f, 20), 0x0050u);
    EXPECT_EQ(get32(f, 28), 28000u);   // bit rate / 8
    EXPECT_EQ(get16(f, 32), 1152u);    // block align is the frame size
    EXPECT_EQ(get16(f, 34), 0u);
    EXPECT_EQ(get16(f, 36), 22u);      // extra size
    EXPECT_EQ(get16(f, 38), 2u);       // layer
    EXPECT_EQ(get32(f, 40), 224000u);
    EXPECT_EQ(get16(f, 44), 1u);       // stereo
    EXPECT_EQ(std::memcmp(f.data() + 60, "fact", 4), 0);
    EXPECT_EQ(get32(f, 64), 4u);
    EXPECT_EQ(get32(f, 68), 3u * 1152);   // samples of three frames
    EXPECT_EQ(std::memcmp(f.data() + 72, "data", 4), 0);
    EXPECT_EQ(get32(f, 76), 3u * 672);
    if (run("command -v mediainfo").empty())
        GTEST_SKIP() << "mediainfo missing";
    const std::string info = run("mediainfo --Inform='Audio;%Format%,%Channel(s)%' " + path);
    EXPECT_EQ(info, "MPEG Audio,2\n");
}

TEST(WavWrite, CodecWithoutWaveTagIsRefused) {
    TempDir dir;
    WavOutput out(CODEC_ID_MPEG2VIDEO, 1, 8000);
    out.st->codec->codec_type = CODEC_TYPE_AUDIO;   // a video codec has no WAVE tag
    // write() passes the first failure on unchanged, so the exact value is compared and not just
    // its sign.
    EXPECT_EQ(out.write(dir.file("bad.wav").c_str(), ramp(10), 10), -1);
}

TEST(WavWrite, PipeGetsSizesThatReadToTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(STDOUT_FILENO);
    std::fflush(stdout);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    int ret;
    {
        WavOutput out(CODEC_ID_PCM_ALAW, 1, 8000);
        ret = out.write("pipe:", ramp(300), 100);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    Bytes got(4096);
    const ssize_t n = read(fds[0], got.data(), got.size());
    close(fds[0]);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(n, 12 + 8 + 16 + 8 + 300);   // no "fact" chunk on a pipe
    got.resize(size_t(n));
    // The largest sizes a reader of signed 32-bit sizes accepts, as sox writes on a pipe.
    EXPECT_EQ(get32(got, 4), 0x7FFFF000u + 36);
    EXPECT_EQ(get32(got, 16), 16u);   // the format chunk's size is known before it is written
    EXPECT_EQ(get16(got, 20), 6u);
    EXPECT_EQ(std::memcmp(got.data() + 36, "data", 4), 0);
    EXPECT_EQ(get32(got, 40), 0x7FFFF000u);

    // Such a stream, saved to a file, reads back whole, and so does one whose writer left
    // zero sizes: both mean "to the end".
    TempDir dir;
    Bytes zeroed = got;
    for (size_t at : {4, 40})
        zeroed[at] = zeroed[at + 1] = zeroed[at + 2] = zeroed[at + 3] = 0;
    for (const Bytes* file : {&got, &zeroed}) {
        write_file(dir.file("piped.wav"), *file);
        Input in(dir.file("piped.wav"));
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_EQ(in.codec()->codec_id, CODEC_ID_PCM_ALAW);
        EXPECT_TRUE(in.read_all() == ramp(300));
    }
}

TEST(WavWrite, PipeDataSizeIsWholeSampleBlocks) {
    struct Case {
        CodecID id;
        int channels;
        uint32_t data_size;   // the largest multiple of the block up to 0x7FFFF000
    } cases[] = {
        {CODEC_ID_PCM_S16LE, 2, 0x7FFFF000u},
        {CODEC_ID_PCM_S24LE, 2, 0x7FFFEFFCu},
        {CODEC_ID_PCM_S24LE, 3, 0x7FFFEFFFu},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const int saved = dup(STDOUT_FILENO);
        std::fflush(stdout);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        {
            WavOutput out(c.id, c.channels, 8000);
            out.write("pipe:", Bytes(size_t(c.channels) * 6), 1);
        }
        dup2(saved, STDOUT_FILENO);
        close(saved);
        Bytes got(4096);
        const ssize_t n = read(fds[0], got.data(), got.size());
        close(fds[0]);
        ASSERT_GE(n, 44);
        EXPECT_EQ(get32(got, 40), c.data_size) << c.channels;
        EXPECT_EQ(get32(got, 4), c.data_size + 36) << c.channels;
    }
}

// ---- tags ------------------------------------------------------------------------------------

TEST(RiffTags, LookupsBothWays) {
    // Both PCM layouts share tag 1, so the tag alone cannot be mapped back to one of them. Reading
    // by tag gives the 16-bit codec, and wav_codec_get_id needs the bits per sample to choose
    // among the others.
    EXPECT_EQ(codec_get_wav_tag(CODEC_ID_PCM_S16LE), 1u);
    EXPECT_EQ(codec_get_wav_tag(CODEC_ID_PCM_U8), 1u);
    EXPECT_EQ(codec_get_wav_tag(CODEC_ID_PCM_MULAW), 7u);
    EXPECT_EQ(codec_get_wav_tag(CODEC_ID_AAC), 0x706Du);   // the first row is for writing
    EXPECT_EQ(codec_get_wav_tag(CODEC_ID_MPEG1VIDEO), 0u);
    EXPECT_EQ(codec_get_wav_id(1), CODEC_ID_PCM_S16LE);     // the first row is for reading
    EXPECT_EQ(codec_get_wav_id(0x2048), static_cast<CodecID>(0x1500D));
    EXPECT_EQ(codec_get_wav_id(0x454D414C), CODEC_ID_MP3);  // "LAME"
    EXPECT_EQ(codec_get_wav_id(0x1234), CODEC_ID_NONE);
    EXPECT_EQ(wav_codec_get_id(1, 8), CODEC_ID_PCM_U8);
    EXPECT_EQ(wav_codec_get_id(1, 16), CODEC_ID_PCM_S16LE);
    EXPECT_EQ(wav_codec_get_id(1, 24), CODEC_ID_PCM_S24LE);
    EXPECT_EQ(wav_codec_get_id(1, 32), CODEC_ID_PCM_S32LE);
    EXPECT_EQ(wav_codec_get_id(6, 8), CODEC_ID_PCM_ALAW);

    EXPECT_EQ(codec_get_bmp_tag(CODEC_ID_MPEG1VIDEO), 0x3167706Du);   // "mpg1"
    // The first character is in the lowest byte: 'm' 6D, 'p' 70, 'g' 67 and '2' 32 make
    // 0x3267706D.
    EXPECT_EQ(codec_get_bmp_tag(CODEC_ID_MPEG2VIDEO), 0x3267706Du);   // "mpg2"
    EXPECT_EQ(codec_get_bmp_id(0x3267706D), CODEC_ID_MPEG1VIDEO);     // "mpg2" reads as MPEG-1
    EXPECT_EQ(codec_get_bmp_id(0x3247504D), CODEC_ID_MPEG1VIDEO);     // "MPG2": case is ignored
    EXPECT_EQ(codec_get_bmp_id(0x4745504D), CODEC_ID_MPEG2VIDEO);     // "MPEG"
    EXPECT_EQ(codec_get_bmp_id(0x10000002), CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(codec_get_bmp_id(0x30323449), CODEC_ID_RAWVIDEO);       // "I420"
    EXPECT_EQ(codec_get_bmp_id(0x30323469), CODEC_ID_RAWVIDEO);       // "i420"
    EXPECT_EQ(codec_get_bmp_tag(CODEC_ID_RAWVIDEO), 0u);

    // Lists: a table whose row gives tag 0 passes on to the next table.
    const CodecTagRow* const both[] = {codec_bmp_tags, codec_wav_tags, nullptr};
    // The list ends at its null entry. MP2 gets its tag from the second table, while raw video has
    // no nonzero tag in either and stays 0.
    EXPECT_EQ(av_codec_get_tag(both, CODEC_ID_MP2), 0x50u);
    EXPECT_EQ(av_codec_get_tag(both, CODEC_ID_RAWVIDEO), 0u);
    EXPECT_EQ(av_codec_get_id(both, 0x50), CODEC_ID_MP2);
    // A null list behaves like an empty one: the lookups report "not found" in both directions.
    EXPECT_EQ(av_codec_get_id(nullptr, 0x50), CODEC_ID_NONE);
    EXPECT_EQ(av_codec_get_tag(nullptr, CODEC_ID_MP2), 0u);
}

}  // namespace
