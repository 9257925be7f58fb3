// The front end run several times in one process: the exit hook brings errors back to the
// caller, and the reset puts every option back, so a plain conversion after runs with many
// options (or after a failed run) gives the same bytes as the first plain conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"

namespace {

struct ExitCalled {
    int status;
};

[[noreturn]] void throw_exit(int status) { throw ExitCalled{status}; }

void put_le(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

// A 16-bit stereo WAV file of a rising and falling ramp.
void write_wav(const std::string& path, int rate, int frames) {
    std::string data;
    for (int i = 0; i < frames; i++) {
        const int v = (i * 97) % 20000 - 10000;
        put_le(data, uint32_t(uint16_t(int16_t(v))), 2);
        put_le(data, uint32_t(uint16_t(int16_t(-v / 2))), 2);
    }
    std::string file = "RIFF";
    put_le(file, uint32_t(36 + data.size()), 4);
    file += "WAVEfmt ";
    put_le(file, 16, 4);
    put_le(file, 1, 2);
    put_le(file, 2, 2);
    put_le(file, uint32_t(rate), 4);
    put_le(file, uint32_t(rate * 4), 4);
    put_le(file, 4, 2);
    put_le(file, 16, 2);
    file += "data";
    put_le(file, uint32_t(data.size()), 4);
    file += data;
    std::ofstream(path, std::ios::binary) << file;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FrontendRerun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sonvid_init();
        sonvid_register_all();
        av_register_all();
        signals_init();
        // No terminal: no raw mode, no key poll, and the overwrite question gets no answer.
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            close(null_fd);
        }
    }
    void SetUp() override {
        char pattern[] = "/tmp/frontend_rerun_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write_wav(dir_ + "/in.wav", 22050, 22050);
        set_exit_handler(throw_exit);
    }
    void TearDown() override {
        set_exit_handler(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // Runs the front end on words (file names relative to the test directory); returns the
    // exit status, whether it was returned or passed to the exit hook.
    int run(std::vector<std::string> words) {
        words.insert(words.begin(), "tavrin");
        for (std::string& w : words)
            if (w.rfind("@", 0) == 0)
                w = dir_ + "/" + w.substr(1);
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int status;
        try {
            status = tavrin_main(int(words.size()), argv.data());
        } catch (const ExitCalled& e) {
            status = e.status;
        }
        frontend_state_reset();
        return status;
    }

    std::string dir_;
};

TEST_F(FrontendRerun, PlainConversionUnchangedByEarlierRuns) {
    ASSERT_EQ(run({"-v", "-1", "-i", "@in.wav", "-y", "@first.wav"}), 0);
    const std::string first = read_file(dir_ + "/first.wav");
    ASSERT_GT(first.size(), 44u);

    // Runs that change many pending values, and ones that fail at each stage.
    const std::vector<std::vector<std::string>> others = {
        {"-v", "-1", "-itsoffset", "0.2", "-i", "@in.wav", "-ar", "8000", "-ac", "1", "-vol",
         "300", "-async", "1", "-t", "0.5", "-y", "@a.wav"},
        {"-v", "-1", "-ss", "0.3", "-i", "@in.wav", "-acodec", "mp2", "-ab", "64k", "-y",
         "@b.mp2"},
        {"-v", "-1", "-i", "@in.wav", "-map", "0:4", "-y", "@c.wav"},          // no such stream
        {"-v", "-1", "-i", "@in.wav", "-an", "-y", "@d.wav"},                  // no stream
        {"-v", "-1", "-i", "@missing.wav", "-y", "@e.wav"},                    // cannot open
        {"-v", "-1", "-i", "@in.wav", "-f", "nonesuch", "@f.wav"},             // bad format
        {"-v", "-1", "-i", "@in.wav", "-target", "pal-vcd", "-y", "@g.mpg"},  // a VCD needs video
        {"-v", "-1", "-i", "@in.wav", "-acodec", "ac3", "-y", "@h.ac3"},
    };
    const int expected[] = {0, 0, 1, 1, 1, 1, 1, 0};
    for (size_t i = 0; i < others.size(); i++) {
        EXPECT_EQ(run(others[i]), expected[i]) << "run " << i;
        ASSERT_EQ(run({"-v", "-1", "-i", "@in.wav", "-y", "@again.wav"}), 0) << "after run " << i;
        EXPECT_EQ(read_file(dir_ + "/again.wav"), first) << "after run " << i;
    }
}

TEST_F(FrontendRerun, ErrorExitsReachTheHookWithTheirStatus) {
    // The file exists and standard input is not a terminal: the question is answered "no".
    ASSERT_EQ(run({"-v", "-1", "-i", "@in.wav", "-y", "@out.wav"}), 0);
    EXPECT_EQ(run({"-v", "-1", "-i", "@in.wav", "@out.wav"}), 1);
    EXPECT_EQ(run({"-v", "-1", "-i", "@in.wav"}), 1);                   // no output file
    EXPECT_EQ(run({"-v", "-1", "-i", "@in.wav", "-ar"}), 1);            // missing argument
    EXPECT_EQ(run({"-v", "-1", "-i", "@in.wav", "-target", "foo", "@x.mpg"}), 1);
}

}  // namespace
