// The tavrin program: register everything, parse the command line, run.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "codec/sonvid.h"
#include "codec/static_alloc.h"
#include "container/conmux.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"

namespace {

int64_t user_time_us() {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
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

    // The transcoding run has not been built yet; inputs and outputs are all in place here.
    const int64_t start = user_time_us();
    if (do_benchmark)
        printf("bench: utime=%0.3fs\n", static_cast<double>(user_time_us() - start) / 1000000.0);

    for (int i = 0; i < nb_output_files; i++) {
        av_free_format_context(output_files[i]);
        output_files[i] = nullptr;
    }
    nb_output_files = 0;
    frontend_state_free();
    av_free_static();
    return 0;
}
