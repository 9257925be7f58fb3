// The codec and bitstream-filter registries, filled once at start-up.
#include <cstring>

#include "codec/parser.h"
#include "codec/sonvid.h"
#include "util/mem.h"

Sonvid* first_sonvid = nullptr;
AVBitFilterDef* first_bitstream_filter = nullptr;

namespace {
bool init_done = false;
bool register_all_done = false;

template <class Pred>
Sonvid* find_codec(Pred matches) {
    for (Sonvid* c = first_sonvid; c; c = c->next)
        if (matches(c))
            return c;
    return nullptr;
}
}  // namespace

void sonvid_init() {
    if (init_done)
        return;
    init_done = true;
}

void sonvid_register_all() {
    if (register_all_done)
        return;
    register_all_done = true;
}

void register_sonvid(Sonvid* codec) {
    if (!codec)
        return;
    // Registering a record twice would cut the list behind it or close a cycle.
    Sonvid** tail = &first_sonvid;
    for (; *tail; tail = &(*tail)->next)
        if (*tail == codec)
            return;
    codec->next = nullptr;
    *tail = codec;
}

Sonvid* sonvid_find_encoder(CodecID id) {
    return find_codec([id](const Sonvid* c) { return c->encode && c->id == id; });
}

Sonvid* sonvid_find_decoder(CodecID id) {
    return find_codec([id](const Sonvid* c) { return c->decode && c->id == id; });
}

Sonvid* sonvid_find_encoder_by_name(const char* name) {
    if (!name)
        return nullptr;
    return find_codec(
        [name](const Sonvid* c) { return c->encode && c->name && !std::strcmp(c->name, name); });
}

Sonvid* sonvid_find_decoder_by_name(const char* name) {
    if (!name)
        return nullptr;
    return find_codec(
        [name](const Sonvid* c) { return c->decode && c->name && !std::strcmp(c->name, name); });
}

unsigned sonvid_version() { return SONVID_VERSION_INT; }
unsigned sonvid_build() { return SONVID_VERSION_INT; }

void av_register_bitstream_filter(AVBitFilterDef* def) {
    if (!def)
        return;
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

void av_bitstream_filter_close(AVBitFilterContext* bsf) {
    if (!bsf)
        return;
    av_freep(&bsf->priv_data);
    av_parser_close(bsf->parser);
    av_free(bsf);
}
