// Creating an output file (every argument that is not an option) and its extra streams.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/conmux.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "util/avstring.h"
#include "util/error.h"

void open_output_file(const char* filename) {
    if (nb_output_files >= MAX_FILES) {
        fprintf(stderr, "Too many output files\n");
        exit(1);
    }
    if (!strcmp(filename, "-"))
        filename = "pipe:";

    const AVMuxer* muxer = file_oformat;
    if (!muxer)
        muxer = guess_format(nullptr, filename, nullptr);
    if (!muxer) {
        fprintf(stderr, "Unable for find a suitable output format for '%s'\n", filename);
        exit(1);
    }
    ConmuxContext* oc = av_alloc_format_context();
    if (!oc) {
        print_error(filename, ERR_NO_MEMORY);
        exit(1);
    }
    oc->muxer = const_cast<AVMuxer*>(muxer);
    av_strlcpy(oc->filename, filename, sizeof(oc->filename));

    // Streams, metadata and the byte stream are set up from the values in force by the later
    // stages; the values stay where the options stored them.
    output_files[nb_output_files++] = oc;
    file_iformat = nullptr;
    file_oformat = nullptr;
}

// Until the muxing core can add streams to an output, no stream can be allocated.
void new_video_stream(ConmuxContext*) {
    fprintf(stderr, "Could not alloc stream\n");
    exit(1);
}

void new_audio_stream(ConmuxContext*) {
    fprintf(stderr, "Could not alloc stream\n");
    exit(1);
}

void new_subtitle_stream(ConmuxContext*) {
    fprintf(stderr, "Could not alloc stream\n");
    exit(1);
}
