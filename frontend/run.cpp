// The program after registration, the single way out of it, and the closing of its files.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "codec/resample.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/url.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"

namespace {

// Runs the program once the codecs are registered: it sets up the shared front-end state, parses
// the options, insists on at least one input and one output, transcodes, and turns the outcome
// into an exit status. Files are closed before the front-end state is freed, because the closing
// walks that state. Early exits go through exit_program, which calls an installed handler before
// it ends the process.
ExitHandler exit_handler = nullptr;

int64_t user_time_us() {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
}

}  // namespace

void set_exit_handler(ExitHandler handler) { exit_handler = handler; }

void exit_program(int status) {
    // A run that stops on an error (an encoder's failure, a broken input) ends the outputs it
    // started, as a normal end would, and hands their buffered bytes to the files; their own
    // errors change nothing now.
    for (int i = 0; i < nb_output_files; i++) {
        ConmuxContext* oc = output_files[i];
        if (!oc || !output_awaits_trailer[i])
            continue;
        output_awaits_trailer[i] = false;
        av_write_trailer(oc);
        if (!(oc->muxer->flags & FMT_NO_FILE) && oc->io.buffer)
            put_flush_packet(&oc->io);
    }
    if (exit_handler)
        exit_handler(status);
    exit(status);
}

void close_files() {
    for (int i = 0; i < nb_output_files; i++) {
        ConmuxContext* oc = output_files[i];
        if (!oc)
            continue;
        if (!(oc->muxer->flags & FMT_NO_FILE) && oc->io.buffer)
            url_fclose(&oc->io);
        free_output_file(oc);
        output_files[i] = nullptr;
        output_awaits_trailer[i] = false;
        for (int& chosen : audio_bit_rate_chosen[i])
            chosen = 0;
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
        if (input_files[i])
            av_close_input_file(input_files[i]);
        input_files[i] = nullptr;
    }
    nb_input_files = 0;
}

int tavrin_main(int argc, char** argv) {
    if (frontend_state_init() < 0) {
        fprintf(stderr, "memory allocation error occured\n");
        return 1;
    }
    if (argc <= 1)
        show_help();
    show_banner();

    parse_options(argc, argv, options);
    for (const std::string& name : xml_unopened_names)
        fprintf(info_stream(), "could not open '%s'\n", name.c_str());
    xml_unopened_names.clear();

    // libsoxr's resampler keeps a fixed ratio, so it cannot stretch audio to keep it in sync.
    if (audio_resampler == RESAMPLER_SOXR && audio_sync_method > 1) {
        fprintf(stderr, "-resampler soxr cannot stretch audio: use it with -async 0 or 1\n");
        exit_program(1);
    }
    if (print_json && nb_input_files > 0) {
        print_inputs_json(info_stream());
        // The description was the job when no output is named.
        if (nb_output_files <= 0)
            exit_program(0);
    }

    if (nb_output_files <= 0) {
        fprintf(stderr, "Must supply at least one output file\n");
        exit_program(1);
    }
    if (nb_input_files == 0) {
        fprintf(stderr, "Must supply at least one input file\n");
        exit_program(1);
    }

    const int64_t start = user_time_us();
    const int ret = transcode();
    if (do_benchmark)
        fprintf(info_stream(), "bench: utime=%0.3fs\n",
                static_cast<double>(user_time_us() - start) / 1000000.0);

    close_files();
    const int sig = received_signal;
    frontend_state_free();
    if (sig) {
        fprintf(stderr, "Received signal %d: terminating.\n", sig);
        return 255;
    }
    return ret < 0 ? 1 : 0;
}
