// Motion estimation on fuzzer-chosen small pictures, settings (every dia_size
// class, comparison types, me_range, last_pred, f_codes) and previous vectors:
// no read or write outside the exactly sized planes and tables, every vector
// inside the picture, no undefined behaviour (the sanitizers watch).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/dsputil.h"
#include "codec/motion_est.h"
#include "codec/sonvid.h"
#include "util/log.h"

namespace {

// Once the input runs out, byte() returns 0 and leaves i at n. Every setting therefore still gets
// a value from short input, and i < n tells whether real input is left.
struct Reader {
    const uint8_t* p;
    size_t n, i = 0;
    uint8_t byte() { return i < n ? p[i++] : 0; }
    int16_t word()
    {
        // The low byte is read in its own statement because the operands of | have no fixed order
        // of evaluation. Bytes 0x34, 0x12 give 0x1234.
        const int lo = byte();
        return int16_t(lo | (byte() << 8));
    }
};

// Takes two bytes, and two more for the last class. The low three bits of the first choose the
// class, and the second is folded into its range: pick 3 with k 64 gives -2 - 1 = -3.
int dia_size_of(Reader& r)
{
    const int pick = r.byte();
    const int k = r.byte();
    switch (pick & 7) {
    case 0: return k & 1;                       // small diamond
    case 1: return 2 + k % 15;                  // var_diamond
    case 2: return -1;                          // funny diamond
    case 3: return -2 - k % 63;                 // sab diamond
    case 4: return 257 + k % 16;                // l2s
    case 5: return 513 + k % 16;                // hex
    case 6: return 769 + k % 32;                // umh
    default: return r.word();                   // anything
    }
}

// The low four bits select the comparison and bit 4 adds chroma: 0x13 gives comparison 3 with
// CMP_CHROMA.
int cmp_of(Reader& r)
{
    const int b = r.byte();
    return (b % 16) | ((b & 0x10) ? CMP_CHROMA : 0);
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// A vector table with a border: one row above, one row below and one more vector in front. With
// stride 3 and 2 rows there are 13 vectors and base is the fifth, so indexes -4 to 8 are valid. As
// base points into storage, a copied Table would still refer to the original's vectors; a move
// keeps the buffer and so the pointer.
struct Table {
    std::vector<int16_t> storage;
    int16_t (*base)[2];
    Table(int stride, int rows, Reader& r) : storage(2 * size_t(stride * (rows + 2) + 1))
    {
        // One byte chooses between full 16-bit components and small ones from -128 to 127.
        const bool hostile = r.byte() & 1;
        for (auto& v : storage)
            v = hostile ? r.word() : int16_t(int8_t(r.byte()));
        base = reinterpret_cast<int16_t (*)[2]>(storage.data()) + stride + 1;
    }
};

// Vectors are in half samples: the shift gives the whole part, rounded down, and an odd component
// needs one extra column or line for interpolation. At x = 1, a horizontal component of -1 starts
// at 15 and ends at 15 + 16 + 1 = 32, which just fits two macroblock columns. For field vectors
// rows is 8, so both the position and the picture height are counted in field lines.
void check_inside(const MotionEstPicture& pic, const int16_t (*mv)[2], int x, int y, int rows)
{
    const int16_t* v = mv[y * pic.mb_row_stride + x];
    const int x0 = 16 * x + (v[0] >> 1), y0 = rows * y + (v[1] >> 1);
    check(x0 >= 0 && y0 >= 0);
    check(x0 + 16 + (v[0] & 1) <= 16 * pic.mb_cols);
    check(y0 + rows + (v[1] & 1) <= rows * pic.mb_rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call only, which also silences the log for all later runs.
    static const DspTable dsp = [] {
        av_log_set_callback([](void*, int, const char*, va_list) {});
        DspTable d;
        dsputil_init(&d, nullptr);
        return d;
    }();
    Reader r{data, size};
    const int cols = 1 + r.byte() % 4, rows = 1 + r.byte() % 4;
    // The spare column separates the rows: the left neighbour of column 0 is the spare entry of
    // the row above, not a real macroblock.
    const int stride = cols + 1;
    const int chroma_v_shift = r.byte() & 1;

    MotionEstSettings set{};
    set.mpeg2 = r.byte() & 1;
    set.me_method = r.byte() % 10;
    set.dia_size = dia_size_of(r);
    set.pre_dia_size = dia_size_of(r);
    set.cmp = cmp_of(r);
    set.subcmp = cmp_of(r);
    set.mbcmp = cmp_of(r);
    set.precmp = cmp_of(r);
    set.last_pred = r.byte() % 8;
    // Either 0 or an even range up to 510.
    set.me_range = (r.byte() & 1) ? 2 * r.byte() : 0;
    set.mv0_threshold = r.byte() * 4;
    const int flag_bits = r.byte();
    set.flags = ((flag_bits & 1) ? CODEC_FLAG_MV0 : 0) | ((flag_bits & 2) ? CODEC_FLAG_ILME : 0);
    set.mbd = r.byte() % 3;
    set.strict = int8_t(r.byte());
    set.mepc = r.word();
    set.bidir_refine = r.byte() % 5;
    set.me_threshold = (r.byte() & 1) ? r.byte() * 16 : 0;

    MotionEstState c{};
    // The context is freed after a failed init as well as at the end.
    if (tq_me_context_init(&c, &set, &dsp, nullptr, nullptr) < 0) {
        tq_me_context_free(&c);
        return 0;
    }

    // Planes at their exact sizes, filled from the input.
    const int w = 16 * cols, h = 16 * rows, cw = w / 2, ch = h >> chroma_v_shift;
    // The first index is the picture (source, last, next), the second the plane.
    std::vector<uint8_t> planes[3][3];
    for (auto& picture : planes)
        for (int p = 0; p < 3; p++) {
            // No padding is added, so a read even one byte past the end of a plane leaves its heap
            // block and is caught.
            picture[p].resize(p ? size_t(cw) * ch : size_t(w) * h);
            // After the input ends, a ramp replaces the zeros byte() would give, so that short
            // inputs still search pictures with some texture.
            for (size_t i = 0; i < picture[p].size(); i++)
                picture[p][i] = r.i < r.n ? r.byte() : uint8_t(i * 13 + p);
        }

    MotionEstPicture pic{};
    for (int p = 0; p < 3; p++) {
        pic.src[p] = planes[0][p].data();
        pic.last[p] = planes[1][p].data();
        pic.next[p] = planes[2][p].data();
    }
    pic.linesize = w;
    pic.uvlinesize = cw;
    pic.chroma_v_shift = chroma_v_shift;
    pic.mb_cols = cols;
    pic.mb_rows = rows;
    pic.mb_row_stride = stride;
    pic.pict_type = (r.byte() & 1) ? ME_PICT_B : ME_PICT_P;
    pic.f_code = 1 + r.byte() % 7;
    pic.b_code = 1 + r.byte() % 7;
    pic.lambda = uint16_t(r.word());
    // The cast keeps the value from 0 to 65535, so the product is at most 4194240 and fits an int.
    pic.lambda2 = int(uint16_t(r.word())) * 64;
    pic.qscale = r.byte() % 32;
    pic.pb_time = int8_t(r.byte());
    pic.pp_time = int8_t(r.byte());

    // These tables start with arbitrary vectors, standing in for earlier results. Each constructor
    // reads from r, so changing the order of declaration changes what a given input means.
    Table p_mv(stride, rows, r), ref_mv(stride, rows, r), pre_mv(stride, rows, r);
    Table forw(stride, rows, r), back(stride, rows, r), bforw(stride, rows, r),
        bback(stride, rows, r);
    std::vector<Table> fields;
    // Reserving up front means the tables are not relocated as they are added.
    fields.reserve(12);
    for (int i = 0; i < 12; i++)
        fields.emplace_back(stride, rows, r);
    std::vector<uint8_t> selects[6];
    for (auto& s : selects)
        s.assign(size_t(stride) * rows, 0);
    std::vector<uint16_t> mb_type(size_t(stride) * rows), mb_var(mb_type.size()),
        mc_mb_var(mb_type.size());
    std::vector<uint8_t> mb_mean(mb_type.size());

    pic.p_mv_table = p_mv.base;
    pic.ref_mv_table = (r.byte() & 1) ? ref_mv.base : nullptr;
    pic.pre_mv_table = pre_mv.base;
    pic.b_forw_mv_table = forw.base;
    pic.b_back_mv_table = back.base;
    pic.b_bidir_forw_mv_table = bforw.base;
    pic.b_bidir_back_mv_table = bback.base;
    // Tables 0 to 3 serve P pictures, 4 to 7 the first B direction and 8 to 11 the second; f = 1,
    // s = 0 in the first direction is table 6. The field check below relies on this grouping.
    for (int f = 0; f < 2; f++) {
        for (int s = 0; s < 2; s++) {
            pic.p_field_mv_table[f][s] = fields[size_t(f * 2 + s)].base;
            pic.b_field_mv_table[0][f][s] = fields[size_t(4 + f * 2 + s)].base;
            pic.b_field_mv_table[1][f][s] = fields[size_t(8 + f * 2 + s)].base;
        }
        pic.p_field_select_table[f] = selects[f].data();
        pic.b_field_select_table[0][f] = selects[2 + f].data();
        pic.b_field_select_table[1][f] = selects[4 + f].data();
    }
    // Supplied macroblock types and vectors (me_threshold).
    Table in_fwd(stride, rows, r), in_bwd(stride, rows, r);
    std::vector<uint16_t> in_type(mb_type.size());
    for (auto& t : in_type)
        t = uint16_t(r.byte() | (r.byte() << 8));
    pic.input.mb_type = in_type.data();
    pic.input.mv[0] = in_fwd.base;
    pic.input.mv[1] = (r.byte() & 1) ? in_bwd.base : nullptr;
    pic.mb_type = mb_type.data();
    pic.mb_var = mb_var.data();
    pic.mc_mb_var = mc_mb_var.data();
    pic.mb_mean = mb_mean.data();

    // Two "threads" in turn, split at a chosen row.
    const int split = r.byte() % (rows + 1);
    const bool pre_pass = r.byte() & 1;
    // Both parts share one context, so tq_init_me is called again to set the new row range.
    for (int part = 0; part < 2; part++) {
        const int first = part ? split : 0, end = part ? rows : split;
        check(tq_init_me(&c, &pic, first, end) == 0);
        if (pic.pict_type == ME_PICT_P && pre_pass) {
            // The pre-pass runs from the bottom right to the top left and finishes the part's rows
            // before the main search starts on them.
            for (int y = end - 1; y >= first; y--)
                for (int x = cols - 1; x >= 0; x--) {
                    tq_pre_estimate_p_frame_motion(&c, x, y);
                    check_inside(pic, pre_mv.base, x, y, 16);
                }
        }
        for (int y = first; y < end; y++)
            for (int x = 0; x < cols; x++) {
                if (pic.pict_type == ME_PICT_P) {
                    tq_estimate_p_frame_motion(&c, x, y);
                    check_inside(pic, p_mv.base, x, y, 16);
                } else {
                    tq_estimate_b_frame_motion(&c, x, y);
                    check_inside(pic, forw.base, x, y, 16);
                    check_inside(pic, back.base, x, y, 16);
                    check_inside(pic, bforw.base, x, y, 16);
                    check_inside(pic, bback.base, x, y, 16);
                }
                // Interlaced estimation also fills the field tables: four for a P picture, eight
                // for a B picture, each checked as blocks of 8 lines.
                if (set.flags & CODEC_FLAG_ILME) {
                    const int first_table = pic.pict_type == ME_PICT_P ? 0 : 4;
                    const int count = pic.pict_type == ME_PICT_P ? 4 : 8;
                    for (int f = 0; f < count; f++)
                        check_inside(pic, fields[size_t(first_table + f)].base, x, y, 8);
                }
            }
    }

    const int16_t (*table)[2] = pic.pict_type == ME_PICT_P ? p_mv.base : forw.base;
    const int type = pic.pict_type == ME_PICT_P ? CANDIDATE_INTER : CANDIDATE_FORWARD;
    // The code is derived from the table the search has just filled, and must be one of the seven
    // valid values before the calls below use it.
    const int f_code = tq_get_best_fcode(&c, table, type);
    check(f_code >= 1 && f_code <= 7);
    // This runs for B pictures too, where the loop above has not checked p_mv and its vectors may
    // be arbitrary input.
    tq_fix_long_mvs(&c, nullptr, 0, p_mv.base, f_code, CANDIDATE_INTER, r.byte() & 1);
    tq_fix_long_mvs(&c, selects[0].data(), 1, fields[0].base, f_code, CANDIDATE_INTER_I, 0);
    tq_fix_long_p_mvs(&c);
    tq_me_context_free(&c);
    return 0;
}
