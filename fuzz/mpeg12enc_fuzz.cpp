// The MPEG-1/2 video bitstream writer on fuzzer-chosen settings and macroblock decisions:
// an I-picture and up to two P- or B-pictures, every macroblock's mode, vectors, field
// selects, quantiser changes and coefficient levels taken from the input, written into
// an output buffer of fuzzer-chosen size (the BitWriter must report what did not fit and
// never store past it) and, when everything fitted, decoded back by the program's decoder,
// which must accept every picture. The sanitizers watch for undefined behaviour.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/dsputil.h"
#include "codec/mpeg12_tables.h"
#include "codec/mpeg12dec.h"
#include "codec/mpeg12enc.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "fuzz/fuzz_cpu_mask.h"
#include "util/log.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Errors the decoder reports while reading the stream back.
int g_decoder_errors = 0;
// Counts messages of exactly AV_LOG_ERROR, from whatever logs them. The tally therefore means
// something only after it is zeroed just before decoding starts.
void count_errors(void*, int level, const char*, va_list) {
    if (level == AV_LOG_ERROR)
        g_decoder_errors++;
}

struct CtxFree {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};

// Doles out the input. Once it is exhausted, every further byte reads as 0, so a short input still
// drives a complete run.
struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    // Needs hi >= lo. The two bytes give 0..65535, reduced modulo the span: range(-31, 31) with
    // the value 100 yields -31 + 100 % 63 = 6.
    int range(int lo, int hi) {  // lo..hi from two bytes
        const int v = byte() << 8 | byte();
        return lo + v % (hi - lo + 1);
    }
};

// Random sparse levels within the stream's range, the last index along the scan.
void fill_block(Reader& in, int16_t* block, const uint8_t* scan, bool intra, int dc_max,
                int max_level, int* last) {
    std::memset(block, 0, 64 * sizeof(int16_t));
    *last = -1;
    // An intra block has a last index of at least 0, even when its DC value is 0.
    if (intra) {
        block[0] = int16_t(in.range(0, dc_max));
        *last = 0;
    }
    const int count = in.byte() % 6;
    for (int k = 0; k < count; k++) {
        // Intra blocks draw from 1..63 so that the DC value survives. An index may repeat, in
        // which case the later level replaces the earlier one.
        const int i = intra ? 1 + in.byte() % 63 : in.byte() % 64;
        // Half the draws span the full range. The others stay within -3..3, since the remainder
        // keeps the sign: -5 % 4 is -1. Either way the level may be 0.
        int level = in.byte() & 0x80 ? in.range(-max_level, max_level) : int(int8_t(in.byte())) % 4;
        block[scan[i]] = int16_t(level);
    }
    // The last index is found by rescanning, because a drawn level can be 0 or overwrite an
    // earlier one with 0. An inter block left without levels keeps -1.
    for (int i = intra; i < 64; i++)
        if (block[scan[i]])
            *last = std::max(*last, i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size < 8)
        return 0;
    // The fuzzer calls this function many times in one process, so the callback and the decoder
    // are installed only on the first call.
    static bool once = [] {
        av_log_set_callback(count_errors);
        register_sonvid(&mpegvideo_decoder);
        return true;
    }();
    (void)once;
    Reader in{data, size};
    const int flags = in.byte();
    const int mpeg2 = flags & 1;
    const int chroma_format = mpeg2 && (flags & 2) ? 2 : 1;
    const bool interlaced = mpeg2 && (flags & 4);
    // Gives even widths from 10 to 64, many of them not multiples of 16: 32 - 6 = 26 leaves a
    // partly covered macroblock column.
    const int w = 16 * (1 + in.byte() % 4) - 2 * (in.byte() % 4);
    const int h = 16 * (1 + in.byte() % 3) - 2 * (in.byte() % 4);
    // From 64 to 16384 bytes, so some streams overflow and others fit.
    const int64_t out_size = 64 + int64_t(in.byte()) * 64;

    std::unique_ptr<SonvidContext, CtxFree> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    if (!ctx)
        return 0;
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = chroma_format == 2 ? PIX_FMT_YUV422P : PIX_FMT_YUV420P;
    ctx->time_base = {1, 25};
    if (interlaced)
        ctx->flags |= CODEC_FLAG_ILDCT;
    if (flags & 8)
        ctx->flags |= CODEC_FLAG_SCAN_OFFSET;
    uint8_t permutation[64];
    tq_idct_permutation(permutation, 1 + (flags >> 4) % 5);
    Mpeg12EncContext enc;
    // Refused settings are a normal outcome and end the run quietly.
    if (tq_mpeg1_encode_init(&enc, ctx.get(), mpeg2, permutation) < 0 ||
        tq_mpeg12_encode_check(&enc, ctx.get()) < 0)
        return 0;

    std::vector<uint8_t> out(size_t(out_size) + 16, 0xA5);  // guard bytes after the buffer
    BitWriter pb;
    init_put_bits(&pb, out.data(), out_size);
    int16_t blocks[8][64];
    const int nblocks = chroma_format == 2 ? 8 : 6;
    const int pictures = 1 + in.byte() % 3;
    for (int pn = 0; pn < pictures; pn++) {
        // The first picture must be intra, as there is nothing yet to predict from.
        const int type = pn == 0 ? MPEG12_PICT_I : MPEG12_PICT_P + in.byte() % 2;
        Mpeg12PictureSettings pic;
        tq_mpeg12_picture_defaults(&pic, &enc, type, pn, pn);
        const int opts = in.byte();
        pic.f_code = 1 + opts % 7;
        pic.b_code = 1 + in.byte() % 7;
        if (mpeg2) {
            pic.intra_dc_precision = (opts >> 3) & 3;
            pic.intra_vlc_format = (opts >> 5) & 1;
            pic.alternate_scan = (opts >> 6) & 1;
            pic.q_scale_type = opts >> 7;
            pic.concealment_motion_vectors = in.byte() & 1;
            if (interlaced)
                pic.frame_pred_frame_dct = in.byte() & 1;
        }
        // With q_scale_type set, quantiser codes stop at 12 here. The starting qscale and every
        // later change stay within 1..qmax.
        const int qmax = pic.q_scale_type ? 12 : 31;
        const uint8_t* scan =
            (pic.alternate_scan ? enc.alternate_scan : enc.zigzag_scan).permutated;
        Mpeg12SliceWriter sw;
        // The bit count runs on past a full buffer. Clamping keeps the start pointer inside the
        // buffer and the remaining size at 0 or more, so later pictures are still exercised after
        // an overflow.
        const int64_t used = std::min(put_bits_count(&pb) / 8, out_size);
        tq_mpeg12_slice_writer_init(&sw, &enc, &pic, out.data() + used, out_size - used, 0,
                                    1 + in.byte() % qmax);
        mpeg1_encode_picture_header(&enc, &sw.pb, &pic, sw.qscale);
        int64_t header_bits = put_bits_count(&sw.pb);
        // Header bits belong to no macroblock category. Moving last_bits past them keeps them out
        // of the statistics checked at the end of the picture.
        sw.last_bits = header_bits;
        for (int mb_y = 0; mb_y < enc.mb_rows; mb_y++) {
            for (int mb_x = 0; mb_x < enc.mb_cols; mb_x++) {
                sw.mb_x = mb_x;
                sw.mb_y = mb_y;
                // MPEG-2 starts a slice on each row after the first. MPEG-1 may start one at any
                // macroblock but the first, though only with no skip run pending, because skipped
                // macroblocks cannot be carried across a slice boundary.
                const bool new_slice =
                    mpeg2 ? mb_x == 0 && mb_y > 0
                          : (mb_x | mb_y) && sw.skip_run == 0 && (in.byte() & 7) == 0;
                if (new_slice) {
                    const int64_t before = put_bits_count(&sw.pb);
                    tq_mpeg1_encode_slice_header(&sw);
                    header_bits += put_bits_count(&sw.pb) - before;
                    sw.last_bits = put_bits_count(&sw.pb);
                }
                const int mode = in.byte();
                Mpeg12MbDecision d{};
                d.intra = type == MPEG12_PICT_I || (mode & 7) == 0;
                d.pred_dirs = type == MPEG12_PICT_P ? MPEG12_DIR_FORWARD : 1 + (mode >> 3) % 3;
                d.field = !pic.frame_pred_frame_dct && (mode & 0x20);
                d.dct_type = mode >> 7;
                const int range = 16 << 6;
                for (int dir = 0; dir < 2; dir++)
                    for (int k = 0; k < 2; k++) {
                        d.mv[dir][k][0] = in.byte() & 1 ? in.range(-range, range) : 0;
                        d.mv[dir][k][1] = in.byte() & 1 ? in.range(-range, range) : 0;
                        d.field_select[dir][k] = in.byte() & 1;
                    }
                // The target is clamped rather than the difference: at qscale 30 with qmax 31, a
                // draw of 5 gives 31 - 30 = 1, so the new qscale stays valid.
                if (mode & 0x40)
                    d.dquant = std::clamp(sw.qscale + in.range(-31, 31), 1, qmax) - sw.qscale;
                // 255 at precision 0, doubling with each step up to 2047 at precision 3.
                const int dc_max = (256 << (mpeg2 ? pic.intra_dc_precision : 0)) - 1;
                for (int n = 0; n < nblocks; n++)
                    fill_block(in, blocks[n], scan, d.intra, dc_max, enc.max_level,
                               &d.last_index[n]);
                d.blocks = blocks;
                // The price must be taken before encoding, which moves on the writer state it
                // depends on, such as qscale and the skip run.
                const int priced = tq_mpeg12_mb_bits(&sw, &d);
                const int64_t before = put_bits_count(&sw.pb);
                const int ret = mpeg1_encode_mb(&sw, &d);
                check(ret >= 0 && ret <= 1);
                // The estimate must match to the bit, even once the buffer is full, since the
                // count does not stop there.
                check(put_bits_count(&sw.pb) - before == priced);
                check(sw.qscale >= 1 && sw.qscale <= qmax);
            }
        }
        // Every bit that is not a header must have been charged to exactly one of the four
        // categories.
        check(sw.misc_bits + sw.mv_bits + sw.i_tex_bits + sw.p_tex_bits ==
              put_bits_count(&sw.pb) - header_bits);
        // Pads to a whole byte, so the division below loses nothing and the next picture starts
        // byte-aligned.
        flush_put_bits(&sw.pb);
        // Continue the outer writer where the picture ended.
        const int64_t bytes = put_bits_count(&sw.pb) / 8;
        // The slice writer has already stored its bytes in the shared buffer, so the outer writer
        // only advances. This must succeed after an overflow too.
        check(skip_put_bytes(&pb, bytes) == 0);
    }
    for (size_t i = size_t(out_size); i < out.size(); i++)
        check(out[i] == 0xA5);
    // A truncated stream cannot be expected to decode, so the run ends after the guard check.
    if (put_bits_overflowed(&pb))
        return 0;

    // Everything fitted: the decoder must accept it.
    std::unique_ptr<SonvidContext, CtxFree> dec(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    if (!dec || sonvid_open(dec.get(), &mpegvideo_decoder) < 0)
        return 0;
    const int64_t total = put_bits_count(&pb) / 8;
    std::vector<uint8_t> es(out.begin(), out.begin() + total);
    // The MPEG sequence end code.
    const uint8_t end[4] = {0, 0, 1, 0xB7};
    es.insert(es.end(), end, end + 4);
    // Picture by picture, as the parser would cut them.
    std::vector<size_t> starts;
    // Looks for the picture start code, 00 00 01 00.
    for (size_t i = 0; i + 3 < es.size(); i++)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0)
            starts.push_back(i);
    starts[0] = 0;  // the first picture's packet begins with its sequence header
    // Closes the last packet: starts of 0 and 900 in a 1500-byte stream give packets 0..899 and
    // 900..1499.
    starts.push_back(es.size());
    AVFrame frame;
    // Drops whatever was logged while encoding or opening the decoder.
    g_decoder_errors = 0;
    for (size_t k = 0; k + 1 < starts.size(); k++) {
        int got = 0;
        sonvid_get_frame_defaults(&frame);
        check(sonvid_decode_video(dec.get(), &frame, &got, es.data() + starts[k],
                                  int(starts[k + 1] - starts[k])) >= 0);
    }
    // Catches errors that the decoder logged while still returning success.
    check(g_decoder_errors == 0);
    return 0;
}
