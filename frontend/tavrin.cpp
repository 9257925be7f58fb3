// The tavrin program: register everything once, then run the front end.
#include "codec/sonvid.h"
#include "codec/static_alloc.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"

int main(int argc, char** argv) {
    signals_init();
    sonvid_init();
    sonvid_register_all();
    av_register_all();
    const int status = tavrin_main(argc, argv);
    av_free_static();
    return status;
}
