// Opens a file through the installed container library and prints the library versions and
// what it found: "VERSIONS plinth sonvid conmux" and one "STREAM" line per stream.
#include <cstdio>

#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "container/version.h"
#include "util/version.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: describe FILE\n");
        return 2;
    }
    sonvid_init();
    sonvid_register_all();
    av_register_all();
    std::printf("VERSIONS %u %u %u\n", plinth_version(), sonvid_version(), conmux_version());
    ConmuxContext* ic = nullptr;
    if (av_open_input_file(&ic, argv[1], nullptr, 0, nullptr) < 0 || av_find_stream_info(ic) < 0) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    for (unsigned i = 0; i < ic->stream_count; i++) {
        char text[256];
        sonvid_string(text, sizeof(text), ic->streams[i]->codec, 0);
        std::printf("STREAM %s\n", text);
    }
    av_close_input_file(ic);
    return 0;
}
