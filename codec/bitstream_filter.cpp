// The bitstream-filter framework: the registry, instances and the per-packet call.
#include <cstring>

#include "codec/parser.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/mem.h"

// Keeps the known filters in a linked list threaded through their own definitions, and runs
// instances of them on packets. Registration pushes to the front, so of two filters with the same
// name the later one is found. An instance is created by name, called once per packet and then
// closed, which also releases its private data and parser.
AVBitFilterDef* first_bitstream_filter = nullptr;

void av_register_bitstream_filter(AVBitFilterDef* def) {
    if (!def)
        return;
    // Linking a definition a second time would overwrite its next pointer and could close the list
    // into a loop, so a repeat is ignored.
    for (const AVBitFilterDef* f = first_bitstream_filter; f; f = f->next)
        if (f == def)
            return;
    def->next = first_bitstream_filter;
    first_bitstream_filter = def;
}

AVBitFilterContext* av_bitstream_filter_init(const char* name) {
    if (!name)
        return nullptr;
    for (AVBitFilterDef* f = first_bitstream_filter; f; f = f->next) {
        if (!f->name || std::strcmp(f->name, name))
            continue;
        auto* bsf = static_cast<AVBitFilterContext*>(av_mallocz(sizeof(AVBitFilterContext)));
        if (!bsf)
            return nullptr;
        bsf->filter = f;
        if (f->priv_size > 0) {
            bsf->priv_data = av_mallocz(static_cast<size_t>(f->priv_size));
            if (!bsf->priv_data) {
                av_free(bsf);
                return nullptr;
            }
        }
        return bsf;
    }
    return nullptr;
}

int av_bitstream_filter_filter(AVBitFilterContext* bsf, SonvidContext* avctx, const char* args,
                               uint8_t** out, int* out_size, const uint8_t* in, int in_size,
                               int is_key_frame) {
    // The output is the input unless the filter says otherwise, also when it fails.
    *out = const_cast<uint8_t*>(in);
    *out_size = in_size;
    if (!bsf || !bsf->filter || !bsf->filter->filter || !avctx || in_size < 0)
        return ERR_INVALID_DATA;
    const int ret =
        bsf->filter->filter(bsf, avctx, args, out, out_size, in, in_size, is_key_frame);
    // The filter writes straight to the caller's out and out_size and may have changed them before
    // failing. Zero and positive results are passed on untouched.
    if (ret < 0) {
        *out = const_cast<uint8_t*>(in);
        *out_size = in_size;
    }
    return ret;
}

void av_bitstream_filter_close(AVBitFilterContext* bsf) {
    if (!bsf)
        return;
    av_freep(&bsf->priv_data);
    av_parser_close(bsf->parser);
    av_free(bsf);
}
