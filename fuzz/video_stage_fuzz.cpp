// The video stage of the front end on MPEG video whose picture size, chroma format and frame
// rate change mid-stream: decoding, cropping, padding, scaling and pixel-format conversion into
// every raw output (rawvideo, yuv4mpegpipe, null), through the whole program.
//
// Layout: byte 0 = output (low 2 bits) and conversion options (one bit each, from bit 2);
// byte 1 = more options; then segments, each 5 bytes that make a sequence header in front of
// the segment's bytes (width, height, flags: MPEG-2, chroma format, progressive; frame rate
// code; length), then that many bytes of stream (GOPs, pictures, slices). Sizes stay below
// 256x256, the output is capped in pictures and bytes, and the only paths are the input and
// output inside a private temporary directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"

namespace {

struct ExitUnwind {
    int status;
};

[[noreturn]] void unwind_exit(int status) { throw ExitUnwind{status}; }

constexpr const char* OUTPUT_FORMATS[] = {"rawvideo", "yuv4mpegpipe", "null", "rawvideo"};

// One word pair per option bit: bytes 0 (from bit 2) and 1.
constexpr const char* OPTIONS[][2] = {
    {"-s", "48x32"},       {"-s", "18x10"},       {"-croptop", "2"},  {"-cropleft", "4"},
    {"-padbottom", "2"},   {"-padright", "6"},    {"-pix_fmt", "yuv422p"}, {"-pix_fmt", "gray"},
    {"-deinterlace", nullptr}, {"-vsync", "0"},   {"-r", "10"},       {"-threads", "2"},
    {"-pix_fmt", "yuv444p"}, {"-cropbottom", "2"},
};

constexpr size_t MAX_FILE_SIZE = 1 << 16;
// The output stays small however the timestamps jump.
constexpr const char* MAX_PICTURES = "120";
constexpr const char* MAX_BYTES = "4000000";

std::string temp_dir;

void remove_temp_dir() {
    if (temp_dir.empty())
        return;
    unlink((temp_dir + "/in.m2v").c_str());
    unlink((temp_dir + "/out").c_str());
    rmdir(temp_dir.c_str());
}

bool set_up() {
    char pattern[] = "/tmp/tavrin_video_stage_fuzz_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    temp_dir = pattern;
    atexit(remove_temp_dir);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    signals_init();
    sonvid_init();
    sonvid_register_all();
    av_register_all();
    set_exit_handler(unwind_exit);
    return true;
}

struct Bits {
    std::vector<uint8_t>& out;
    uint32_t acc = 0;
    int n = 0;
    void put(int bits, uint32_t v) {
        for (int b = bits - 1; b >= 0; b--) {
            acc = (acc << 1) | ((v >> b) & 1);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    }
};

// A sequence header (and, for MPEG-2, its extension) of the segment's geometry and rate.
void put_sequence(std::vector<uint8_t>& out, const uint8_t* h) {
    const int width = 1 + h[0], height = 1 + h[1];
    const bool mpeg2 = h[2] & 1;
    const int chroma = 1 + ((h[2] >> 1) & 3) % 3;
    const bool progressive = h[2] & 8;
    const int rate = 1 + h[3] % 13;
    out.insert(out.end(), {0, 0, 1, 0xB3});
    Bits b{out};
    b.put(12, uint32_t(width));
    b.put(12, uint32_t(height));
    b.put(4, 1);           // square pels
    b.put(4, uint32_t(rate));
    b.put(18, 0x3FFFF);    // variable rate
    b.put(1, 1);
    b.put(10, 112);
    b.put(3, 0);           // constrained, no matrices
    if (!mpeg2)
        return;
    out.insert(out.end(), {0, 0, 1, 0xB5});
    b.put(4, 1);
    b.put(8, 0x48);        // main profile, main level
    b.put(1, progressive);
    b.put(2, uint32_t(chroma));
    b.put(4, 0);           // size extensions
    b.put(12, 0);
    b.put(1, 1);
    b.put(8, 0);
    b.put(1, 0);           // low delay
    b.put(7, 0);           // frame rate extension
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    if (!ready || size < 2 || size > MAX_FILE_SIZE)
        return 0;
    std::vector<uint8_t> stream;
    for (size_t pos = 2; pos + 5 <= size;) {
        const uint8_t* h = data + pos;
        const size_t len = std::min<size_t>(h[4] * 64 + 64, size - pos - 5);
        put_sequence(stream, h);
        stream.insert(stream.end(), h + 5, h + 5 + len);
        pos += 5 + len;
    }
    const std::string in_path = temp_dir + "/in.m2v";
    const std::string out_path = temp_dir + "/out";
    if (stream.empty() || !write_file(in_path, stream))
        return 0;

    std::vector<std::string> words = {"tavrin", "-v", "-1", "-i", in_path};
    const unsigned options = (data[0] >> 2) | (unsigned(data[1]) << 6);
    for (size_t i = 0; i < std::size(OPTIONS); i++) {
        if (!(options & (1u << i)))
            continue;
        words.emplace_back(OPTIONS[i][0]);
        if (OPTIONS[i][1])
            words.emplace_back(OPTIONS[i][1]);
    }
    words.insert(words.end(), {"-vframes", MAX_PICTURES, "-fs", MAX_BYTES, "-y", "-f",
                               OUTPUT_FORMATS[data[0] & 3], out_path});
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    struct sigaction saved[3];
    const int sigs[3] = {SIGINT, SIGQUIT, SIGTERM};
    for (int i = 0; i < 3; i++)
        sigaction(sigs[i], nullptr, &saved[i]);
    try {
        tavrin_main(int(argv.size()) - 1, argv.data());
    } catch (const ExitUnwind&) {
        // An error exit: the messages are printed and the state is freed below.
    }
    frontend_state_reset();
    for (int i = 0; i < 3; i++)
        sigaction(sigs[i], &saved[i], nullptr);
    unlink(out_path.c_str());
    return 0;
}
