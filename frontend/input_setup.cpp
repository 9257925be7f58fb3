// Opening an input file (-i).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/conmux.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "util/avstring.h"
#include "util/error.h"

void open_input_file(const char* filename) {
    if (nb_input_files >= MAX_FILES) {
        fprintf(stderr, "Too many input files\n");
        exit(1);
    }
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    // Reading standard input changes how an existing output file is handled.
    if (av_strstart(filename, "pipe:", nullptr) || !strcmp(filename, "/dev/stdin"))
        using_stdin = 1;

    // Without a registered demuxer nothing can be probed, so the file has no known format.
    // Opening through a registered demuxer needs the demuxing core, which this build lacks.
    print_error(filename, first_iformat || file_iformat ? ERR_NOT_SUPPORTED : ERR_UNKNOWN_FORMAT);
    exit(1);
}
