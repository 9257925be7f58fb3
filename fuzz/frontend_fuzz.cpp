// The whole front end, once per input: the first bytes pick command-line words from a fixed
// list of harmless options, the rest becomes the input file. Every run must end cleanly, by
// finishing or by an error exit, and leave nothing allocated behind.
//
// Layout: byte 0 = output format (low 4 bits) and option count (high 4 bits); then one byte
// per option (bit 7: before the -i, else after it; the rest indexes the list); then the file.
// Only the fixed words below reach the command line and the only paths are the input and
// output inside a private temporary directory, so no run can touch other files or the
// network (no -x, -pass, -vstats, -vhook, no URL and no file name taken from the data).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {

struct ExitUnwind {
    int status;
};

[[noreturn]] void unwind_exit(int status) { throw ExitUnwind{status}; }

struct Words {
    const char* first;
    const char* second;   // null for an option without argument
};

// Options that may stand before the input: they shape how it is opened.
constexpr Words INPUT_OPTIONS[] = {
    {"-v", "-1"},         {"-v", "0"},          {"-v", "3"},          {"-ss", "0.1"},
    {"-ss", "1"},         {"-itsoffset", "1"},  {"-itsoffset", "-0.5"}, {"-f", "wav"},
    {"-f", "yuv4mpegpipe"}, {"-f", "rawvideo"}, {"-f", "s16le"},      {"-f", "mp3"},
    {"-f", "ac3"},        {"-f", "mpeg"},       {"-f", "u8"},         {"-s", "16x16"},
    {"-s", "64x48"},      {"-pix_fmt", "yuv422p"}, {"-r", "10"},      {"-r", "30000/1001"},
    {"-ar", "8000"},      {"-ac", "2"},         {"-ac", "6"},         {"-acodec", "mp2"},
    {"-copyts", nullptr}, {"-dts_delta_threshold", "1"}, {"-isync", nullptr},
    {"-vn", nullptr},     {"-an", nullptr},     {"-threads", "2"},    {"-dump", nullptr},
};

// Options that follow the input: they shape the output.
constexpr Words OUTPUT_OPTIONS[] = {
    {"-vcodec", "copy"},   {"-acodec", "copy"},   {"-vn", nullptr},      {"-an", nullptr},
    {"-ar", "22050"},      {"-ar", "48000"},      {"-ac", "1"},          {"-ac", "2"},
    {"-s", "32x24"},       {"-s", "6x2"},         {"-croptop", "2"},     {"-cropbottom", "4"},
    {"-cropleft", "2"},    {"-cropright", "6"},   {"-padtop", "2"},      {"-padbottom", "4"},
    {"-padleft", "6"},     {"-padright", "2"},    {"-padcolor", "FF0000"}, {"-pix_fmt", "yuv422p"},
    {"-pix_fmt", "gray"},  {"-pix_fmt", "rgb24"}, {"-r", "5"},           {"-r", "50"},
    {"-vsync", "0"},       {"-async", "1"},       {"-async", "4"},       {"-t", "0.2"},
    {"-fs", "1000"},       {"-vframes", "2"},     {"-aframes", "3"},     {"-vol", "1000"},
    {"-map", "0:0"},       {"-map", "0:1"},       {"-map", "0:0:0:0"},   {"-shortest", nullptr},
    {"-acodec", "mp2"},    {"-acodec", "ac3"},    {"-acodec", "pcm_s16le"}, {"-acodec", "pcm_u8"},
    {"-ab", "32k"},        {"-vcodec", "rawvideo"}, {"-newaudio", nullptr}, {"-newvideo", nullptr},
    {"-deinterlace", nullptr}, {"-target", "pal-vcd"}, {"-target", "dvd"}, {"-target", "film-svcd"},
    {"-target", "ntsc-dv"}, {"-threads", "2"},    {"-absf", "noise"},    {"-vbsf", "dump_extra"},
    {"-title", "t"},       {"-qscale", "3"},      {"-sameq", nullptr},   {"-psnr", nullptr},
    {"-aspect", "16:9"},   {"-intra", nullptr},   {"-itsoffset", "2"},   {"-ss", "0.2"},
};

// Muxers that write one ordinary file.
constexpr const char* OUTPUT_FORMATS[] = {
    "null", "framecrc", "crc",       "wav", "yuv4mpegpipe", "rawvideo", "s16le", "u8",
    "mp2",  "ac3",      "mulaw",     "s16be", "mpeg",       "vcd",      "dvd",   "mpeg1video",
};

constexpr size_t MAX_OPTIONS = 15;
constexpr size_t MAX_FILE_SIZE = 1 << 18;
// Every run stops at this much output and output time, so the time goes into the paths and
// not into writing pictures; a smaller -fs or -t picked from the lists still wins.
constexpr Words OUTPUT_CAPS[] = {{"-fs", "2000000"}, {"-t", "60"}};

std::string temp_dir;

void remove_temp_dir() {
    if (temp_dir.empty())
        return;
    unlink((temp_dir + "/in").c_str());
    unlink((temp_dir + "/out").c_str());
    rmdir(temp_dir.c_str());
}

bool set_up() {
    char pattern[] = "/tmp/tavrin_frontend_fuzz_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    temp_dir = pattern;
    atexit(remove_temp_dir);
    // No terminal and no keys: the run must not put the harness's terminal in raw mode.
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

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

void add_words(std::vector<std::string>& argv, const Words& w) {
    argv.emplace_back(w.first);
    if (w.second)
        argv.emplace_back(w.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    static const bool ready = set_up();
    if (!ready || size < 1)
        return 0;
    const size_t nb_options = std::min<size_t>(data[0] >> 4, MAX_OPTIONS);
    if (size < 1 + nb_options || size - 1 - nb_options > MAX_FILE_SIZE)
        return 0;
    const char* format = OUTPUT_FORMATS[data[0] & 15];

    const std::string in_path = temp_dir + "/in";
    const std::string out_path = temp_dir + "/out";
    if (!write_file(in_path, data + 1 + nb_options, size - 1 - nb_options))
        return 0;

    std::vector<std::string> words = {"tavrin"};
    std::vector<std::string> after;
    for (size_t i = 0; i < nb_options; i++) {
        const uint8_t pick = data[1 + i];
        if (pick & 0x80)
            add_words(words, INPUT_OPTIONS[(pick & 0x7F) % std::size(INPUT_OPTIONS)]);
        else
            add_words(after, OUTPUT_OPTIONS[pick % std::size(OUTPUT_OPTIONS)]);
    }
    words.insert(words.end(), {"-i", in_path});
    for (const Words& cap : OUTPUT_CAPS)
        add_words(words, cap);
    words.insert(words.end(), after.begin(), after.end());
    words.insert(words.end(), {"-y", "-f", format, out_path});

    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The run installs its own handlers for these; the harness keeps its own.
    const int sigs[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    struct sigaction saved[std::size(sigs)];
    for (size_t i = 0; i < std::size(sigs); i++)
        sigaction(sigs[i], nullptr, &saved[i]);
    try {
        tavrin_main(int(argv.size()) - 1, argv.data());
    } catch (const ExitUnwind&) {
        // An error exit: the messages are printed and the state is freed below.
    }
    frontend_state_reset();
    for (size_t i = 0; i < std::size(sigs); i++)
        sigaction(sigs[i], &saved[i], nullptr);
    unlink(out_path.c_str());
    return 0;
}
