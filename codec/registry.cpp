// The codec registry and the start-up hooks that fill every registry once.
#include <cstring>

#include "codec/parser.h"
#include "codec/sonvid.h"
#include "util/crc.h"

Sonvid* first_sonvid = nullptr;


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
    // A failure leaves the tables that could not be allocated null; their users check.
    tq_crc_init_shared();
    // ---- DSP tables ----
    // The static tables of the DSP layer (MPEG video common state) are filled here, once
    // that code is in the library.
}

void sonvid_register_all() {
    if (register_all_done)
        return;
    register_all_done = true;

    tq_register_codecs();   // the ordered list in allcodecs.cpp

    tq_register_parsers();

    // Each filter goes to the head of its list.
    AVBitFilterDef* const filters[] = {
        &dump_extradata_bsf, &remove_extradata_bsf, &noise_bsf,     &mp3comp_bsf,
        &mp3decomp_bsf,      &mjpegadump_bsf,       &imxdump_bsf,
    };
    for (AVBitFilterDef* f : filters)
        av_register_bitstream_filter(f);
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
