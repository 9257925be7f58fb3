// A slice thread's own context: its buffers, and where its current macroblock lands.
#include "codec/mpegvideo_slice.h"

#include <climits>
#include <cstddef>
#include <new>

#include "codec/mpegvideo.h"
#include "util/error.h"
#include "util/mem.h"

int tq_slice_context_init(MpegSliceContext* sc, const MpegVideoState* s, int width) {
    const size_t w = size_t(width < 0 ? 0 : width) + 64;
    sc->s = s;
    sc->edge_emu_buffer = static_cast<uint8_t*>(av_mallocz(w * 2 * 21 * 2));
    sc->scratchpad = static_cast<uint8_t*>(av_mallocz(w * 4 * 16 * 2));
    sc->blocks = static_cast<int16_t(*)[12][64]>(av_mallocz(2 * sizeof(*sc->blocks)));
    if (!sc->edge_emu_buffer || !sc->scratchpad || !sc->blocks) {
        tq_slice_context_free(sc);
        return ERR_NO_MEMORY;
    }
    sc->block = sc->blocks[0];
    sc->job_end_mb = INT_MAX;
    return 0;
}

void tq_slice_context_free(MpegSliceContext* sc) {
    av_freep(&sc->edge_emu_buffer);
    av_freep(&sc->scratchpad);
    av_freep(&sc->blocks);
    new (sc) MpegSliceContext{};
}

void tq_init_block_index(MpegSliceContext* sc) {
    const MpegVideoState* s = sc->s;
    const int y = sc->mb_y;
    const int ls = s->current_picture.linesize[0], uvls = s->current_picture.linesize[1];
    const int cw = 16 >> s->chroma_x_shift, ch = 16 >> s->chroma_y_shift;
    // Rows of a B frame go through the band callback one by one, all in the top 16 lines
    // (not with slice threads, whose rows are decoded at once).
    const bool band_b = s->pict_type == PICT_TYPE_B && s->avctx->slice_ready &&
                        s->picture_structure == PICT_FRAME && s->avctx->threads <= 1;
    const int row = band_b ? 0 : y;
    sc->dest[0] = s->current_picture.data[0] + (sc->mb_x - 1) * 16 + int64_t(row) * 16 * ls;
    sc->dest[1] = s->current_picture.data[1] + (sc->mb_x - 1) * cw + int64_t(row) * ch * uvls;
    sc->dest[2] = s->current_picture.data[2] + (sc->mb_x - 1) * cw + int64_t(row) * ch * uvls;
}
