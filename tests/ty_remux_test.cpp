// TY recordings written by the whole program from program streams made by the mjpegtools,
// read back by the independent reader of ty_reader.h: the records must carry exactly the
// source's pictures and audio frames, in files, pipes, interrupted runs and second segments.
#include "tests/ty_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string tavrin() {
    const char* p = std::getenv("TAVRIN_BINARY");
    return p ? p : "";
}

int run(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool have_tool(const char* t) { return run(std::string("command -v ") + t + " >/dev/null 2>&1") == 0; }

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string read_text(const fs::path& p) {
    const Bytes b = read_bytes(p);
    return std::string(b.begin(), b.end());
}
void write_bytes(const fs::path& p, const void* d, size_t n) {
    std::ofstream out(p, std::ios::binary);
    out.write(static_cast<const char*>(d), std::streamsize(n));
}

// Splits an MPEG video stream at its start codes and hashes each unit with its trailing zero
// bytes removed. The writer pads every record to a multiple of 4 bytes and the record length
// includes the padding, so a picture's record can end in up to 3 zero bytes that its source
// lacks; zero bytes before a start code are stuffing that changes nothing in the stream.
class UnitHasher {
public:
    void feed(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const uint8_t b = p[i];
            if (b == 1 && zeros_ >= 2) {
                // The two zeros of the prefix belong to the new unit, not the old one.
                unit_.resize(unit_.size() - 2);
                zeros_ = 0;
                finish_unit();
                unit_ = {0, 0, 1};
                continue;
            }
            zeros_ = b == 0 ? zeros_ + 1 : 0;
            unit_.push_back(b);
        }
    }
    std::vector<uint64_t>& finish() {
        finish_unit();
        return hashes_;
    }
    uint64_t stripped_zeros() const { return stripped_; }

private:
    void finish_unit() {
        size_t n = unit_.size();
        while (n > 4 && unit_[n - 1] == 0) n--;
        stripped_ += unit_.size() - n;
        if (n) {
            uint64_t h = 1469598103934665603ull;
            for (size_t i = 0; i < n; i++) h = (h ^ unit_[i]) * 1099511628211ull;
            hashes_.push_back(h ^ (uint64_t(n) << 40));
        }
        unit_.clear();
    }
    Bytes unit_;
    int zeros_ = 0;
    uint64_t stripped_ = 0;
    std::vector<uint64_t> hashes_;
};

std::vector<uint64_t> unit_hashes(const Bytes& b) {
    UnitHasher h;
    h.feed(b.data(), b.size());
    return h.finish();
}

// The units of the records against those of the source. The sequence end code may be missing:
// the writer skips a packet that holds only that code. With prefix, the recording may stop
// early (an interrupted run).
std::string compare_units(const std::vector<uint64_t>& src, const std::vector<uint64_t>& got,
                          bool prefix = false) {
    size_t n = std::min(src.size(), got.size());
    for (size_t i = 0; i < n; i++)
        if (src[i] != got[i]) return "unit " + std::to_string(i) + " of " + std::to_string(src.size()) + " differs";
    if (got.size() > src.size()) return "the records hold " + std::to_string(got.size() - src.size()) + " units more";
    if (got.size() + 1 < src.size() && !prefix)
        return "the records hold " + std::to_string(got.size()) + " of " + std::to_string(src.size()) + " units";
    if (got.empty()) return "the records hold no video";
    return "";
}

// Inputs are made on first use in one directory per test program.
struct Recipe {
    const char* file;
    std::vector<const char*> needs;
    const char* command;
};

const Recipe recipes[] = {
    {"v8.m2v", {}, "y4mcolorbars -S 420mpeg2 -F 25:1 -A 59:54 -n 50 -W 352 -H 288 | mpeg2enc -f 8 -o v8.m2v"},
    {"v3.m2v", {}, "y4mcolorbars -S 420mpeg2 -F 25:1 -n 50 -W 352 -H 288 | mpeg2enc -f 3 -b 3000 -R 2 -o v3.m2v"},
    // 352x288 noise at 15 Mbit/s: pictures of about 75 KB, so that records cross chunks.
    {"noise.m2v", {},
     R"(python3 -c "import os,sys; o=sys.stdout.buffer; )"
     R"(o.write(b'YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420mpeg2\n'); )"
     R"([o.write(b'FRAME\n'+os.urandom(352*288*3//2)) for i in range(50)]" | )"
     "mpeg2enc -f 3 -b 15000 -V 998 -o noise.m2v"},
    {"b.wav", {}, "sox -n -r 48000 -c 2 -b 16 b.wav synth 2.0 sine 330 vol 0.5"},
    {"b.mp2", {"b.wav"}, "twolame -b 192 b.wav b.mp2"},
    {"b.ac3", {"b.wav"}, "\"$TAVRIN_BINARY\" -i b.wav -acodec ac3 b.ac3"},
    {"dvd.mpg", {"v8.m2v", "b.mp2"}, "mplex -f 8 -o dvd.mpg v8.m2v b.mp2"},
    {"gen.mpg", {"v3.m2v", "b.mp2"}, "mplex -f 3 -o gen.mpg v3.m2v b.mp2"},
    {"ac3.mpg", {"v8.m2v", "b.ac3"}, "mplex -f 8 -o ac3.mpg v8.m2v b.ac3"},
    {"noise.mpg", {"noise.m2v", "b.mp2"}, "mplex -f 3 -o noise.mpg noise.m2v b.mp2"},
    // 40 s of DVD stream: long enough that stream analysis ends while a pipe is held open.
    {"v8x20.m2v", {"v8.m2v"},
     "python3 -c \"d=open('v8.m2v','rb').read(); open('v8x20.m2v','wb').write(d[:-4]*20+d[-4:])\""},
    {"b20.mp2", {"b.mp2"}, "for i in $(seq 20); do cat b.mp2; done > b20.mp2"},
    {"dvd20.mpg", {"v8x20.m2v", "b20.mp2"}, "mplex -f 8 -o dvd20.mpg v8x20.m2v b20.mp2"},
};

struct MediaDir {
    fs::path dir;
    int tools = -1;
    ~MediaDir() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

MediaDir& media_dir() {
    static MediaDir m;
    if (m.tools < 0) {
        m.tools = 1;
        for (const char* t : {"y4mcolorbars", "mpeg2enc", "mplex", "twolame", "sox", "python3"})
            m.tools = m.tools && have_tool(t);
        m.dir = fs::temp_directory_path() / ("tavrin_ty_" + std::to_string(::getpid()));
        fs::create_directories(m.dir);
    }
    return m;
}

fs::path media(const char* file) {
    MediaDir& m = media_dir();
    if (!m.tools) return {};
    const fs::path out = m.dir / file;
    if (fs::exists(out) && fs::file_size(out) > 0) return out;
    for (const Recipe& r : recipes) {
        if (std::strcmp(r.file, file) != 0) continue;
        for (const char* need : r.needs)
            if (media(need).empty()) return {};
        const std::string cmd = "cd " + m.dir.string() + " && (" + r.command + ") >/dev/null 2>&1";
        if (run(cmd) != 0 || !fs::exists(out) || fs::file_size(out) == 0) return {};
        return out;
    }
    return {};
}

// Whether the program has the TY muxer; the tests skip until it does.
bool ty_muxer_present() {
    static const int present =
        !tavrin().empty() && run("\"" + tavrin() + "\" -formats 2>/dev/null | grep -Eq '^ [D ]E ty '") == 0;
    return present;
}

#define NEED_TY()                                                                          \
    if (tavrin().empty()) GTEST_SKIP() << "TAVRIN_BINARY is not set";                      \
    if (!ty_muxer_present()) GTEST_SKIP() << "the ty muxer is not registered (tavrin -formats)"; \
    if (!media_dir().tools) GTEST_SKIP() << "mjpegtools, twolame, sox or python3 missing"

#define NEED_MEDIA(var, file)                                   \
    const fs::path var = media(file);                           \
    if (var.empty()) GTEST_SKIP() << "could not make " << file

// Runs the program on one input with both streams copied; its standard error goes to err.
int remux(const fs::path& in, const fs::path& out, const std::string& extra = "") {
    return run("\"" + tavrin() + "\" -y " + extra + " -i " + in.string() +
               " -vcodec copy -acodec copy " + out.string() + " > /dev/null 2> " +
               out.string() + ".err");
}

std::string err_of(const fs::path& out) { return read_text(out.string() + ".err"); }

int64_t count(const tyreader::Result& r, int subtype) {
    const auto it = r.subtype_count.find(subtype);
    return it == r.subtype_count.end() ? 0 : it->second;
}

// Runs a bash script (pipefail, job control and traps need bash, not sh).
int run_bash(const std::string& script) {
    const fs::path f = media_dir().dir / "step.sh";
    std::ofstream(f) << script << "\n";
    return run("bash " + f.string());
}

struct RemuxCase {
    const char* name;
    const char* mpg;
    const char* m2v;
    const char* audio;
    bool ac3;
};

void PrintTo(const RemuxCase& c, std::ostream* os) { *os << c.name; }

class TyRemux : public ::testing::TestWithParam<RemuxCase> {};

TEST_P(TyRemux, RecordsCarryTheSourcePicturesAndFrames) {
    NEED_TY();
    const RemuxCase& c = GetParam();
    NEED_MEDIA(mpg, c.mpg);
    NEED_MEDIA(m2v, c.m2v);
    NEED_MEDIA(audio, c.audio);
    const fs::path ty = media_dir().dir / (std::string(c.name) + ".ty");
    ASSERT_EQ(remux(mpg, ty), 0) << err_of(ty);

    const tyreader::Result r = tyreader::read_file(ty.string());
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r.pipe);
    EXPECT_EQ(r.old_layout_chunks, 0);
    EXPECT_GE(r.master_chunks, 1);
    EXPECT_TRUE(r.xml_generated) << r.xml;
    EXPECT_EQ(int64_t(fs::file_size(ty)), r.xml_offset + int64_t(513 + r.xml.size() + 512));
    EXPECT_GT(r.first_video_pstd, 0);  // the first video PES header carries P-STD
    // Every I-picture record follows its GOP record; a sequence header opens the stream.
    EXPECT_GT(count(r, 7), 0);
    EXPECT_GT(count(r, 8), 0);
    EXPECT_EQ(count(r, 12), count(r, 8));

    const Bytes src = read_bytes(m2v);
    EXPECT_EQ(compare_units(unit_hashes(src), unit_hashes(r.video)), "");
    // Only record padding may differ: at most 3 zero bytes per video record.
    EXPECT_GE(r.video.size(), src.size() - 4);
    EXPECT_LE(r.video.size(), src.size() + 3 * size_t(r.video_pes + count(r, 8) + count(r, 12)));
    const Bytes a = read_bytes(audio);
    EXPECT_TRUE((c.ac3 ? r.ac3 : r.audio) == a)
        << "audio: " << (c.ac3 ? r.ac3 : r.audio).size() << " bytes against " << a.size();
    EXPECT_TRUE((c.ac3 ? r.audio : r.ac3).empty());
    EXPECT_GT(r.last_time, r.first_time);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TyRemux,
    ::testing::Values(RemuxCase{"dvd", "dvd.mpg", "v8.m2v", "b.mp2", false},
                      RemuxCase{"generic_b_pictures", "gen.mpg", "v3.m2v", "b.mp2", false},
                      RemuxCase{"ac3", "ac3.mpg", "v8.m2v", "b.ac3", true},
                      RemuxCase{"many_chunks", "noise.mpg", "noise.m2v", "b.mp2", false}),
    [](const auto& info) { return std::string(info.param.name); });

// To a pipe the writer cannot seek: data chunks only, the same records as in a file.
TEST(TyRemuxPipe, PipeGetsDataChunksOnly) {
    NEED_TY();
    NEED_MEDIA(mpg, "noise.mpg");
    const fs::path dir = media_dir().dir;
    const fs::path file = dir / "pipe_ref.ty", piped = dir / "piped.ty";
    ASSERT_EQ(remux(mpg, file), 0) << err_of(file);
    ASSERT_EQ(run_bash("set -o pipefail; \"" + tavrin() + "\" -i " + mpg.string() +
                  " -vcodec copy -acodec copy -f ty - 2> " + piped.string() + ".err | cat > " +
                  piped.string()),
              0)
        << err_of(piped);
    const tyreader::Result f = tyreader::read_file(file.string());
    tyreader::Options po;
    po.mode = tyreader::Mode::Pipe;
    const tyreader::Result p = tyreader::read_file(piped.string(), po);
    EXPECT_TRUE(p.ok()) << p.error_text();
    EXPECT_EQ(p.master_chunks, 0);
    EXPECT_EQ(p.blank_chunks, 0);
    EXPECT_FALSE(p.has_xml);
    EXPECT_EQ(p.data_chunks, f.data_chunks);
    EXPECT_EQ(int64_t(fs::file_size(piped)), p.data_chunks * tyreader::CHUNK_SIZE);
    EXPECT_TRUE(p.video == f.video);
    EXPECT_TRUE(p.audio == f.audio);
    // The data chunks are the same bytes as those of the file.
    const Bytes fb = read_bytes(file), pb = read_bytes(piped);
    ASSERT_GE(fb.size(), pb.size() + tyreader::CHUNK_SIZE);
    EXPECT_TRUE(std::equal(pb.begin(), pb.end(), fb.begin() + tyreader::CHUNK_SIZE));
}

// One run that copies the same streams into several outputs: each output is the file a run of
// its own makes, whatever the order on the command line. Only the last output to copy a packet
// may take its payload; the video elementary stream writes and frees each packet at once, so a
// payload taken too early would be read after it was freed.
TEST(TyRemuxTwoOutputs, EachOutputIsTheFileOfItsOwnRun) {
    NEED_TY();
    NEED_MEDIA(mpg, "noise.mpg");
    const fs::path dir = media_dir().dir, err = dir / "outs.err";
    struct Output {
        const char* file;
        const char* options;
    };
    const Output outputs[] = {{"outs.ty", "-vcodec copy -acodec copy"},
                              {"outs.m2v", "-vcodec copy -f mpeg2video"},
                              {"outs.vob", "-vcodec copy -acodec copy -f vob"}};
    auto arg = [&](const Output& o, const char* tag) {
        return std::string(" ") + o.options + " " + (dir / (std::string(tag) + o.file)).string();
    };
    auto program = [&](const std::string& args) {
        return run("\"" + tavrin() + "\" -y -i " + mpg.string() + args + " > /dev/null 2> " +
                   err.string());
    };
    std::vector<Bytes> want;
    for (const Output& o : outputs) {
        ASSERT_EQ(program(arg(o, "own_")), 0) << read_text(err);
        want.push_back(read_bytes(dir / (std::string("own_") + o.file)));
        ASSERT_GT(want.back().size(), 1000000u) << o.file;
    }
    const int orders[][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders) {
        std::string args;
        for (int k : order)
            args += arg(outputs[k], "all_");
        SCOPED_TRACE(args);
        ASSERT_EQ(program(args), 0) << read_text(err);
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(read_bytes(dir / (std::string("all_") + outputs[k].file)) ==
                        want[size_t(k)])
                << outputs[k].file;
    }
}

// -x: the description of an earlier recording is updated with the new one's values, and a
// user's own description keeps everything but the values of the elements it has.
TEST(TyRemuxXml, DescriptionIsUpdatedInPlace) {
    NEED_TY();
    NEED_MEDIA(small, "dvd.mpg");
    NEED_MEDIA(large, "noise.mpg");
    const fs::path dir = media_dir().dir;
    const fs::path first = dir / "x1.ty", second = dir / "x2.ty", desc = dir / "x1.xml";
    ASSERT_EQ(remux(small, first), 0) << err_of(first);
    const tyreader::Result r1 = tyreader::read_file(first.string());
    ASSERT_TRUE(r1.ok()) << r1.error_text();
    const Bytes f1 = read_bytes(first);
    write_bytes(desc, f1.data() + r1.xml_offset, f1.size() - size_t(r1.xml_offset));

    ASSERT_EQ(remux(large, second, "-x " + desc.string()), 0) << err_of(second);
    EXPECT_NE(err_of(second).find("Successfully modified existing XML"), std::string::npos)
        << err_of(second);
    const tyreader::Result r2 = tyreader::read_file(second.string());
    EXPECT_TRUE(r2.ok()) << r2.error_text();  // the reader checks the element values
    EXPECT_TRUE(r2.xml_generated) << r2.xml;  // same elements, same framing, new values
    EXPECT_NE(r2.xml_elements.at("StreamFileSize"), r1.xml_elements.at("StreamFileSize"));

    // A description without markers, with a Title and a Duration but no StreamFileSize.
    const std::string user = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Object id=\"x\">\n"
                             "<Title>Colour bars</Title>\n<Duration>PT30M</Duration>\n</Object>\n";
    const fs::path udesc = dir / "user.xml", third = dir / "x3.ty";
    write_bytes(udesc, user.data(), user.size());
    ASSERT_EQ(remux(large, third, "-x " + udesc.string()), 0) << err_of(third);
    const tyreader::Result r3 = tyreader::read_file(third.string());
    EXPECT_TRUE(r3.ok()) << r3.error_text();
    std::string want = user;
    want.replace(want.find("PT30M"), 5, std::to_string(r3.duration));
    EXPECT_EQ(r3.xml, want);
}

// SIGINT, or SIGHUP (the terminal closed), while the input is held open: exit 255 and a
// finished recording.
TEST(TyRemuxSignal, InterruptedRunLeavesCompleteRecording) {
    NEED_TY();
    NEED_MEDIA(mpg, "dvd20.mpg");
    NEED_MEDIA(m2v, "v8x20.m2v");
    for (const auto& [name, number] : {std::pair{"INT", 2}, std::pair{"HUP", 1}}) {
        SCOPED_TRACE(name);
        const fs::path dir = media_dir().dir, ty = dir / "sig.ty", rc = dir / "sig.rc";
        // Job control, so that the background run does not start with SIGINT ignored.
        run_bash("set -m; cd " + dir.string() + "; (cat " + mpg.string() + "; sleep 5) | \"" +
                 tavrin() + "\" -y -i - -vcodec copy -acodec copy " + ty.string() +
                 " 2> sig.err & pid=$!; sleep 2; kill -" + name + " $pid; wait $pid; echo $? > " +
                 rc.string());
        EXPECT_EQ(read_text(rc), "255\n") << read_text(dir / "sig.err");
        EXPECT_NE(read_text(dir / "sig.err")
                      .find("Received signal " + std::to_string(number) + ": terminating."),
                  std::string::npos);
        const tyreader::Result r = tyreader::read_file(ty.string());
        EXPECT_TRUE(r.ok()) << r.error_text();
        EXPECT_GE(r.master_chunks, 1);
        EXPECT_TRUE(r.has_xml);
        EXPECT_EQ(compare_units(unit_hashes(read_bytes(m2v)), unit_hashes(r.video), true), "");
    }
}

// Write failures end the run with a message and exit status 1.
TEST(TyRemuxErrors, WriteFailuresExitWithStatus1) {
    NEED_TY();
    NEED_MEDIA(mpg, "noise.mpg");
    const fs::path dir = media_dir().dir;
    const std::string t = "\"" + tavrin() + "\" -y -i " + mpg.string() + " -vcodec copy -acodec copy ";
    struct Case {
        const char* what;
        std::string cmd;
    };
    const Case cases[] = {
        {"/dev/full", t + "-f ty /dev/full"},
        {"ulimit -f", "trap '' XFSZ; ulimit -f 1000; " + t + (dir / "limited.ty").string()},
    };
    for (const Case& c : cases) {
        const fs::path err = dir / "fail.err";
        const int status = run_bash(c.cmd + " > /dev/null 2> " + err.string());
        EXPECT_EQ(status, 1) << c.what << ": " << read_text(err);
        const std::string text = read_text(err);
        EXPECT_NE(text.find("error: error on write: requested: "), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find("    System error string"), std::string::npos) << c.what << ": " << text;
    }
}

// More than 4094 data chunks: a second segment with its own master chunk. The source is one
// 2-second noise stream of I and P pictures repeated (its sequence end code kept only at the
// very end), which is a valid stream: every repetition starts with a sequence header and a
// GOP that needs nothing before it.
TEST(TyRemuxLong, SecondSegmentHasItsOwnMaster) {
    NEED_TY();
    NEED_MEDIA(m2v, "noise.m2v");
    NEED_MEDIA(mp2, "b.mp2");
    const fs::path dir = media_dir().dir;
    const Bytes one = read_bytes(m2v), a = read_bytes(mp2);
    ASSERT_GT(one.size(), 4u);
    ASSERT_TRUE(one[one.size() - 4] == 0 && one[one.size() - 3] == 0 && one[one.size() - 2] == 1 &&
                one.back() == 0xB7);
    const size_t body = one.size() - 4;
    const int copies = int((560ull << 20) / body) + 1;
    {
        std::ofstream v(dir / "long.m2v", std::ios::binary), s(dir / "long.mp2", std::ios::binary);
        for (int i = 0; i < copies; i++) {
            v.write(reinterpret_cast<const char*>(one.data()), std::streamsize(body));
            s.write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size()));
        }
        v.write(reinterpret_cast<const char*>(one.data() + body), 4);
    }
    // mplex once failed here for no reason it would tell while the whole suite ran; its log
    // is kept now, and a second attempt tells a passing hiccup from a real fault.
    const std::string mplex =
        "cd " + dir.string() + " && mplex -f 3 -o long.mpg long.m2v long.mp2 >mplex.log 2>&1";
    if (run(mplex) != 0) {
        ASSERT_EQ(run(mplex), 0) << read_text(dir / "mplex.log");
    }
    fs::remove(dir / "long.m2v");
    fs::remove(dir / "long.mp2");
    const fs::path ty = dir / "long.ty";
    ASSERT_EQ(remux(dir / "long.mpg", ty), 0) << err_of(ty);
    fs::remove(dir / "long.mpg");

    UnitHasher want, got;
    for (int i = 0; i < copies; i++) want.feed(one.data(), body);
    want.feed(one.data() + body, 4);
    size_t audio_pos = 0;
    bool audio_same = true;
    tyreader::Options o;
    o.on_video = [&](const uint8_t* p, size_t n) { got.feed(p, n); };
    o.on_audio = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++, audio_pos++)
            audio_same = audio_same && p[i] == a[audio_pos % a.size()];
    };
    const tyreader::Result r = tyreader::read_file(ty.string(), o);
    fs::remove(ty);
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.master_chunks, 2);
    ASSERT_EQ(r.segment_sizes.size(), 2u);
    EXPECT_EQ(r.segment_sizes[0], 4095);
    EXPECT_GT(r.data_chunks, tyreader::SEGMENT_DATA_CHUNKS);
    EXPECT_TRUE(r.xml_generated) << r.xml;
    EXPECT_EQ(compare_units(want.finish(), got.finish()), "");
    EXPECT_TRUE(audio_same);
    EXPECT_EQ(audio_pos, a.size() * size_t(copies));
}

}  // namespace

// Audio encoded on the way in: the recording's audio records are exactly the frames the
// encoder gives for the same input on its own, and a program stream carries the same frames.
TEST(TyEncode, EncodedAudioGoesIntoRecordingsAndProgramStreams) {
    NEED_TY();
    NEED_MEDIA(mpg, "dvd.mpg");
    NEED_MEDIA(m2v, "v8.m2v");
    const fs::path dir = media_dir().dir;
    struct Case {
        const char* codec;
        bool ac3;
    };
    for (const Case c : {Case{"mp2", false}, Case{"ac3", true}}) {
        SCOPED_TRACE(c.codec);
        const std::string prog = "\"" + tavrin() + "\" -y -i " + mpg.string();
        const fs::path alone = dir / (std::string("alone.") + c.codec);
        const fs::path ty = dir / (std::string("enc_") + c.codec + ".ty");
        const fs::path ps = dir / (std::string("enc_") + c.codec + ".mpg");
        const fs::path back = dir / (std::string("back.") + c.codec);
        const std::string enc = " -acodec " + std::string(c.codec) + " -ab 192k ";
        ASSERT_EQ(run(prog + " -vn" + enc + alone.string() + " 2>/dev/null"), 0);
        ASSERT_EQ(run(prog + " -vcodec copy" + enc + ty.string() + " 2>/dev/null"), 0);
        ASSERT_EQ(run(prog + " -vcodec copy" + enc + "-f dvd " + ps.string() + " 2>/dev/null"), 0);
        ASSERT_EQ(run("\"" + tavrin() + "\" -y -i " + ps.string() + " -vn -acodec copy -f " +
                      c.codec + " " + back.string() + " 2>/dev/null"),
                  0);

        const tyreader::Result r = tyreader::read_file(ty.string());
        EXPECT_TRUE(r.ok()) << r.error_text();
        const Bytes a = read_bytes(alone);
        ASSERT_GT(a.size(), 10000u);
        EXPECT_TRUE((c.ac3 ? r.ac3 : r.audio) == a)
            << (c.ac3 ? r.ac3 : r.audio).size() << " bytes against " << a.size();
        EXPECT_EQ(compare_units(unit_hashes(read_bytes(m2v)), unit_hashes(r.video)), "");
        EXPECT_TRUE(read_bytes(back) == a) << read_bytes(back).size() << " against " << a.size();
    }
}
