// The tavrin program: register everything, parse the command line, run.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "codec/sonvid.h"
#include "codec/static_alloc.h"
#include "container/conmux.h"
#include "frontend/cmdline.h"
#include "container/demux.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "util/mem.h"

namespace {

int64_t user_time_us() {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
}

}  // namespace

// Closes every output (its streams, byte stream and context) and every input.
static void close_files() {
    for (int i = 0; i < nb_output_files; i++) {
        ConmuxContext* oc = output_files[i];
        if (!(oc->muxer->flags & FMT_NO_FILE) && oc->io.buffer)
            url_fclose(&oc->io);
        free_output_file(oc);
        output_files[i] = nullptr;
        for (AVBitFilterContext*& chain : bitstream_filters[i]) {
            while (chain) {
                AVBitFilterContext* next = chain->next;
                av_bitstream_filter_close(chain);
                chain = next;
            }
        }
    }
    nb_output_files = 0;
    for (int i = 0; i < nb_input_files; i++) {
        av_close_input_file(input_files[i]);
        input_files[i] = nullptr;
    }
    nb_input_files = 0;
}

int main(int argc, char** argv) {
    signals_init();
    sonvid_init();
    sonvid_register_all();
    av_register_all();

    if (frontend_state_init() < 0) {
        fprintf(stderr, "memory allocation error occured\n");
        return 1;
    }

    if (argc <= 1)
        show_help();
    show_banner();

    parse_options(argc, argv, options);

    if (nb_output_files <= 0) {
        fprintf(stderr, "Must supply at least one output file\n");
        exit(1);
    }
    if (nb_input_files == 0) {
        fprintf(stderr, "Must supply at least one input file\n");
        exit(1);
    }

    const int64_t start = user_time_us();
    const int ret = transcode();
    if (do_benchmark)
        printf("bench: utime=%0.3fs\n", static_cast<double>(user_time_us() - start) / 1000000.0);

    close_files();
    const int sig = received_signal;
    frontend_state_free();
    av_free_static();
    if (sig) {
        fprintf(stderr, "Received signal %d: terminating.\n", sig);
        return 255;
    }
    return ret < 0 ? 1 : 0;
}
