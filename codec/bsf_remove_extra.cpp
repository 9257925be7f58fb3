// "remove_extra": cuts a leading global header (sequence headers) off packets, found by the
// codec's parser.
#include "codec/parser.h"
#include "codec/sonvid.h"

namespace {

// Trims a leading header by moving the output pointer forward inside the input packet, so nothing
// is copied or allocated. The parser is created at the first packet and kept in the filter
// context; its split callback measures the header, and the first letter of the argument decides
// which packets are cut.
struct RemoveExtraState {
    int parser_tried;    // the codec has no parser: do not look again for every packet
};

bool wants_cut(const SonvidContext* avctx, char cmd, int is_key_frame) {
    switch (cmd) {
    case 'a':
        return (avctx->flags & CODEC_FLAG_GLOBAL_HEADER) ||
               (avctx->flags2 & CODEC_FLAG2_LOCAL_HEADER);
    case 'k': return !is_key_frame;
    case 'e':
    case '\0': return true;
    default: return false;
    }
}

int remove_extradata(AVBitFilterContext* bsf, SonvidContext* avctx, const char* args,
                     uint8_t** out, int* out_size, const uint8_t* in, int in_size,
                     int is_key_frame) noexcept {
    auto* st = static_cast<RemoveExtraState*>(bsf->priv_data);
    if (!bsf->parser && !st->parser_tried) {
        st->parser_tried = 1;
        bsf->parser = av_parser_init(avctx->codec_id);
    }
    const AVParserState* s = bsf->parser;
    const char cmd = args ? args[0] : '\0';
    if (s && s->parser->split && wants_cut(avctx, cmd, is_key_frame)) {
        const int header = s->parser->split(avctx, in, in_size);
        // A 100-byte packet with a 30-byte header leaves 70 bytes from offset 30. A length of 0,
        // or one beyond the packet, leaves the output as it was.
        if (header > 0 && header <= in_size) {
            *out = const_cast<uint8_t*>(in) + header;
            *out_size = in_size - header;
        }
    }
    return 0;
}

}  // namespace

constinit AVBitFilterDef remove_extradata_bsf = {
    .name = "remove_extra",
    .priv_size = sizeof(RemoveExtraState),
    .filter = remove_extradata,
};
