// The codec context's option table: every public setting of SonvidContext with its
// name, help, field, type, default, range, media/direction flags and constant group,
// followed by the named constants of each group.
//
// Every setting names its field, not a hand-written offset, and the type of that field
// is checked against the option type at compile time, so the table cannot drift from
// the record.
#include <bit>
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "codec/opt.h"
#include "codec/sonvid.h"

namespace {

// Builds a constant table through which an option engine can set fields of SonvidContext by name,
// using a byte offset and a type tag. Short macros such as OINT and OFLT expand through OPT to
// FIELD, which hands the field's offset and declared type to checked_offset; there field_matches
// compares that type with the tag. Rows for named values carry no field and are tied to a setting
// by a shared group string. Two fields whose types fit no tag exactly have offset helpers of their
// own. All of this happens at compile time, so no set-up call is needed before the table is read.
constexpr int E = PARAM_ENCODING;
// The flags column combines these five constants with |, so a row can name both directions and
// several media at once: strict is V | A | D, threads is V | E | D. A row with 0, such as sub_id
// or ar, names neither a direction nor a medium.
constexpr int D = PARAM_DECODING;
// The medium also separates rows that share a field. b and ab both write bit_rate, but b is marked
// V | E with a default of 200000 and ab is marked A | E with a default of 64000.
constexpr int A = PARAM_AUDIO;
constexpr int V = PARAM_VIDEO;
// S is used only by debug and the constants of its group, as V | A | S | E | D. The constants of a
// group repeat the flags of their option, so a change to the option's flags has to be made on its
// constants as well.
constexpr int S = PARAM_SUBTITLE;

// The bounds are doubles because the same two columns serve integer and floating-point options. A
// double has 53 significant bits and holds any 32-bit integer exactly, whereas a float would round
// INT_MAX from 2147483647 up to 2147483648, one more than an int can hold. IMIN together with IMAX
// means that the row sets no limit tighter than the int range.
constexpr double IMIN = INT_MIN;
constexpr double IMAX = INT_MAX;
// The lowest float is -FLT_MAX, since FLT_MIN is a tiny positive number and no counterpart of
// INT_MIN. With FLT_MIN as the lower bound, the default -0.8 of i_qfactor and the default 0 of
// lumi_mask would both fall outside their own ranges.
constexpr double FMIN = -FLT_MAX;
// FLT_MAX rather than DBL_MAX, because the fields are floats: 1e39 fits a double but not a float,
// and this bound leaves it out of range.
constexpr double FMAX = FLT_MAX;
// Serves as the lower bound where zero and negative values are to be kept out, as in qcomp, qblur
// and complexityblur, whose defaults are 0.5, 0.5 and 20.0. A row whose default is 0, such as
// tcplx_mask, needs FMIN instead, or the default would break its own range.
constexpr double FPOS = FLT_MIN;    // smallest positive float: 0 itself is out of range

// How the engine accesses a field of each option type.
template <AVOptionType T, class F>
constexpr bool field_matches() {
    // T is a template parameter, so only the branch that fits the tag is compiled in. INT and
    // FLAGS share one test because both live in plain int fields; the check therefore cannot tell
    // OINT from OFLG. is_same_v wants the exact type: an unsigned int, an enum or a const char*
    // fails where int or char* is expected, even at equal size. A tag not named here, AVOPT_CONST
    // among them, ends in false.
    if constexpr (T == AVOPT_INT || T == AVOPT_FLAGS)
        return std::is_same_v<F, int>;
    else if constexpr (T == AVOPT_INT64)
        return std::is_same_v<F, int64_t>;
    else if constexpr (T == AVOPT_FLOAT)
        return std::is_same_v<F, float>;
    else if constexpr (T == AVOPT_DOUBLE)
        return std::is_same_v<F, double>;
    else if constexpr (T == AVOPT_RATIONAL)
        return std::is_same_v<F, AVRatio>;
    else if constexpr (T == AVOPT_STRING)
        return std::is_same_v<F, char*>;
    else
        return false;
}

// T and F cannot be deduced from a size_t, so FIELD spells out both. consteval leaves no call
// behind at run time and makes the result a constant, which the constinit table needs.
template <AVOptionType T, class F>
consteval int checked_offset(size_t offset) {
    // Judged anew for each pair of tag and type that the table uses. AVOPT_INT on a float field
    // makes field_matches<AVOPT_INT, float>() false and stops the build; otherwise integer bits
    // would land in the float, and a setting of 1 would read back as about 1.4e-45.
    static_assert(field_matches<T, F>(), "option type does not match the field's type");
    return static_cast<int>(offset);
}

// codec_tag is an unsigned 32-bit field set through a 32-bit integer option: the engine
// copies the same four bytes either way.
template <class F>
consteval int unsigned_int_offset(size_t offset) {
    // The general check would refuse this field, because field_matches<AVOPT_INT, uint32_t>() is
    // false: the types differ in sign. This helper admits just that difference. The assertion
    // keeps it off fields of another width, where a four-byte copy would overrun a smaller field
    // or leave part of a larger one untouched.
    static_assert(std::is_same_v<F, uint32_t>, "field must be an unsigned 32-bit integer");
    // The copy keeps the bits but not the sign. Within the row's range of IMIN to IMAX, a tag up
    // to 2147483647 is given as itself and a higher one as the negative int with the same bits: -1
    // is stored as ff ff ff ff and reads back as 4294967295.
    return static_cast<int>(offset);
}

// timecode_frame_start is a 64-bit field set through a 32-bit integer option that writes
// its low half. On little-endian x86 the low half is the first four bytes, at the field's
// own offset; the option's range (0 to INT_MAX) keeps the high half at 0.
template <class F>
consteval int low_half_offset(size_t offset) {
    // If the field ever becomes a plain int, this stops the build, and the row can then go through
    // FIELD like its neighbours.
    static_assert(std::is_same_v<F, int64_t>, "field must be a 64-bit integer");
    // On a big-endian machine the first four bytes are the high half: writing 5 there would give 5
    // * 2^32 = 21474836480. The low half would lie four bytes further on, so a port has to change
    // the returned offset and not merely drop the assertion.
    static_assert(std::endian::native == std::endian::little,
                  "the low half of a 64-bit field is at its offset only on little-endian");
    // Writing 5 sets the first four bytes to 05 00 00 00, and with the upper four at zero the
    // field reads 5. The row's lower bound of 0 matters here: -1 would write ff ff ff ff and read
    // back as 4294967295, since nothing extends the sign into the high half.
    return static_cast<int>(offset);
}

}  // namespace

// decltype reads the declared type of the member without needing an object, and offsetof names the
// same member, so type and offset cannot come from two different fields. Renaming or removing a
// field breaks the build here, while moving it within the record needs no change to the table. The
// expansion holds a comma that no parentheses enclose: it works inside the braces in OPT, but
// would split into two arguments if passed on to another macro.
#define FIELD(field, type) \
    checked_offset<type, decltype(SonvidContext::field)>(offsetof(SonvidContext, field))

// The typed macros below that name a field all end here. type is used twice, for the check in
// FIELD and as the stored tag, so the tag that was checked is the one in the row. AVOption is
// filled by position, so the order of the values must follow its members. Swapping def and min in
// a row would still compile, as both are plain numbers.
#define OPT(name, help, field, type, def, min, max, flags, unit) \
    AVOption{name, help, FIELD(field, type), type, def, min, max, flags, unit}
// A row reads default, minimum, maximum: qmin has 2, 1, 51. unit is nullptr for a setting without
// named values; otherwise it names the group, and several options may share one, as cmp, subcmp,
// mbcmp, ildctcmp, precmp and skipcmp do with cmp_func. Two rows may also name one field: me and
// me_method are both me_method, so their defaults must stay equal.
#define OINT(name, help, field, def, min, max, flags, unit) \
    OPT(name, help, field, AVOPT_INT, def, min, max, flags, unit)
// Stored as an int like OINT; the tag marks the value as a set of bits. The default may therefore
// be a combination, as in ec with EC_GUESS_MVS | EC_DEBLOCK, and constants of a group can be
// joined: parti4x4 with partp8x8 is 1 | 16 = 17.
#define OFLG(name, help, field, def, min, max, flags, unit) \
    OPT(name, help, field, AVOPT_FLAGS, def, min, max, flags, unit)
// Takes no unit and passes nullptr, so a float setting has no group of named values. Plain whole
// numbers may stand as default or bounds, as in crf with 0, 0, 51, because they convert to
// floating point without loss.
#define OFLT(name, help, field, def, min, max, flags) \
    OPT(name, help, field, AVOPT_FLOAT, def, min, max, flags, nullptr)
// The field is a whole AVRatio, yet the row has one default, one minimum and one maximum for it,
// as in aspect with 0, 0, 10. There is no column that could bound numerator and denominator apart.
#define ORAT(name, help, field, def, min, max, flags) \
    OPT(name, help, field, AVOPT_RATIONAL, def, min, max, flags, nullptr)
// A string has no numeric default or range, but AVOption is filled by position, so 0, IMIN and
// IMAX take up those places. IMIN and IMAX are looked up where the macro is used, so they must
// stay declared above the table. The field has to be a char*, because field_matches refuses const
// char*.
#define OSTR(name, help, field, flags) \
    OPT(name, help, field, AVOPT_STRING, 0, IMIN, IMAX, flags, nullptr)
// A constant has no field, so it goes around FIELD, which would refuse AVOPT_CONST, and stores 0
// as its offset. Its value sits in the default column. The same name may occur in several groups
// with different values: int is 2 in dct but 1 in idct. Only unit tells them apart, and a misspelt
// unit still compiles.
#define OCONST(name, value, flags, unit) \
    AVOption{name, nullptr, 0, AVOPT_CONST, value, IMIN, IMAX, flags, unit}

// A group need not be contiguous: bpyramid, ivlc and non_linear_q stand far below flags2 but
// belong to it through their unit. Values need not ascend either, as simplearmv5te with 16 stands
// between 10 and 11. codec_tag and timecode_frame_start are written out by hand because FIELD
// would refuse their types. New rows go before the last one, whose null name marks the end, and
// the count asserted below the table must be raised with them.
constinit const AVOption sonvid_options[] = {
    OINT("b", nullptr, bit_rate, 200000, IMIN, IMAX, V | E, nullptr),
    OINT("ab", nullptr, bit_rate, 64000, IMIN, IMAX, A | E, nullptr),
    OINT("bt", nullptr, rate_tolerance, 4000000, 1, IMAX, V | E, nullptr),
    OFLG("flags", nullptr, flags, 0, IMIN, IMAX, V | A | E | D, "flags"),
    OCONST("mv4", CODEC_FLAG_MV4, V | A | E | D, "flags"),
    OCONST("obmc", CODEC_FLAG_OBMC, V | A | E | D, "flags"),
    OCONST("qpel", CODEC_FLAG_QPEL, V | A | E | D, "flags"),
    OCONST("loop", CODEC_FLAG_LOOP, V | A | E | D, "flags"),
    OCONST("qscale", CODEC_FLAG_QSCALE, V | A | E | D, "flags"),
    OCONST("gmc", CODEC_FLAG_GMC, V | A | E | D, "flags"),
    OCONST("mv0", CODEC_FLAG_MV0, V | A | E | D, "flags"),
    OCONST("part", CODEC_FLAG_PART, V | A | E | D, "flags"),
    OCONST("input_preserved", CODEC_FLAG_INPUT_PRESERVED, V | A | E | D, "flags"),
    OCONST("pass1", CODEC_FLAG_PASS1, V | A | E | D, "flags"),
    OCONST("pass2", CODEC_FLAG_PASS2, V | A | E | D, "flags"),
    OCONST("extern_huff", CODEC_FLAG_EXTERN_HUFF, V | A | E | D, "flags"),
    OCONST("gray", CODEC_FLAG_GRAY, V | A | E | D, "flags"),
    OCONST("emu_edge", CODEC_FLAG_EMU_EDGE, V | A | E | D, "flags"),
    OCONST("psnr", CODEC_FLAG_PSNR, V | A | E | D, "flags"),
    OCONST("truncated", CODEC_FLAG_TRUNCATED, V | A | E | D, "flags"),
    OCONST("naq", CODEC_FLAG_NAQ, V | A | E | D, "flags"),
    OCONST("ildct", CODEC_FLAG_ILDCT, V | A | E | D, "flags"),
    OCONST("low_delay", CODEC_FLAG_LOW_DELAY, V | A | E | D, "flags"),
    OCONST("alt", CODEC_FLAG_ALT, V | A | E | D, "flags"),
    OCONST("trell", CODEC_FLAG_TRELL, V | A | E | D, "flags"),
    OCONST("global_header", CODEC_FLAG_GLOBAL_HEADER, V | A | E | D, "flags"),
    OCONST("bitexact", CODEC_FLAG_BITEXACT, V | A | E | D, "flags"),
    OCONST("aic", CODEC_FLAG_AIC, V | A | E | D, "flags"),
    OCONST("umv", CODEC_FLAG_UMV, V | A | E | D, "flags"),
    OCONST("cbp", CODEC_FLAG_CBP, V | A | E | D, "flags"),
    OCONST("qprd", CODEC_FLAG_QPRD, V | A | E | D, "flags"),
    OCONST("aiv", CODEC_FLAG_AIV, V | A | E | D, "flags"),
    OCONST("slice", CODEC_FLAG_SLICE, V | A | E | D, "flags"),
    OCONST("ilme", CODEC_FLAG_ILME, V | A | E | D, "flags"),
    OCONST("scan_offset", CODEC_FLAG_SCAN_OFFSET, V | A | E | D, "flags"),
    OCONST("cgop", CODEC_FLAG_CGOP, V | A | E | D, "flags"),
    OINT("sub_id", nullptr, sub_id, 0, IMIN, IMAX, 0, nullptr),
    OINT("me_method", "set motion estimation method", me_method, ME_EPZS, IMIN, IMAX, V | E,
         "me_method"),
    OCONST("zero", ME_ZERO, V | E, "me_method"),
    OCONST("full", ME_FULL, V | E, "me_method"),
    OCONST("epzs", ME_EPZS, V | E, "me_method"),
    OCONST("log", ME_LOG, V | E, "me_method"),
    OCONST("phods", ME_PHODS, V | E, "me_method"),
    OCONST("x1", ME_X1, V | E, "me_method"),
    OCONST("hex", ME_HEX, V | E, "me_method"),
    OCONST("umh", ME_UMH, V | E, "me_method"),
    OCONST("iter", ME_ITER, V | E, "me_method"),
    OINT("me", "set motion estimation method", me_method, ME_EPZS, IMIN, IMAX, V | E,
         "me_method"),
    OINT("extradata_size", nullptr, extradata_size, 0, IMIN, IMAX, 0, nullptr),
    ORAT("time_base", nullptr, time_base, 0, IMIN, IMAX, 0),
    OINT("g", "pictures per group of pictures, default 12; 0 = intra only", gop_length, 12,
         IMIN, IMAX, V | E, nullptr),
    OINT("rate_emu", "frame rate emulation", rate_emu, 0, IMIN, IMAX, 0, nullptr),
    OINT("ar", nullptr, sample_rate, 0, IMIN, IMAX, 0, nullptr),
    OINT("ac", nullptr, channels, 0, IMIN, IMAX, 0, nullptr),
    OINT("cutoff", "set cutoff bandwidth", cutoff, 0, IMIN, IMAX, A | E, nullptr),
    OINT("frame_size", nullptr, frame_size, 0, IMIN, IMAX, A | E, nullptr),
    OINT("frame_number", nullptr, frame_number, 0, IMIN, IMAX, 0, nullptr),
    OINT("real_pict_num", nullptr, real_pict_num, 0, IMIN, IMAX, 0, nullptr),
    OINT("delay", nullptr, delay, 0, IMIN, IMAX, 0, nullptr),
    OFLT("qcomp", "video quantizer scale compression (VBR)", qcomp, 0.5, FPOS, FMAX, V | E),
    OFLT("qblur", "video quantizer scale blur (VBR)", qblur, 0.5, FPOS, FMAX, V | E),
    OINT("qmin", "min video quantizer scale (VBR)", qmin, 2, 1, 51, V | E, nullptr),
    OINT("qmax", "max video quantizer scale (VBR)", qmax, 31, 1, 51, V | E, nullptr),
    OINT("qdiff", "max difference between the quantizer scale (VBR)", qdiff, 3, IMIN, IMAX,
         V | E, nullptr),
    OINT("bf", "use 'frames' B frames", bf, 0, 0, 16, V | E, nullptr),
    OFLT("b_qfactor", "qp factor between p and b frames", b_qfactor, 1.25, FPOS, FMAX, V | E),
    OINT("rc_strategy", "ratecontrol method", rc_strategy, 0, IMIN, IMAX, V | E, nullptr),
    OINT("b_strategy", "strategy to choose between I/P/B-frames", b_strategy, 0, IMIN, IMAX,
         V | E, nullptr),
    OINT("hurry_up", nullptr, hurry_up, 0, IMIN, IMAX, V | D, nullptr),
    OINT("rtp_mode", nullptr, rtp_mode, 0, IMIN, IMAX, 0, nullptr),
    OINT("ps", "rtp payload size in bits", ps, 0, IMIN, IMAX, V | E, nullptr),
    OINT("mv_bits", nullptr, mv_bits, 0, IMIN, IMAX, 0, nullptr),
    OINT("header_bits", nullptr, header_bits, 0, IMIN, IMAX, 0, nullptr),
    OINT("i_tex_bits", nullptr, i_tex_bits, 0, IMIN, IMAX, 0, nullptr),
    OINT("p_tex_bits", nullptr, p_tex_bits, 0, IMIN, IMAX, 0, nullptr),
    OINT("i_count", nullptr, i_count, 0, IMIN, IMAX, 0, nullptr),
    OINT("p_count", nullptr, p_count, 0, IMIN, IMAX, 0, nullptr),
    OINT("skip_count", nullptr, skip_count, 0, IMIN, IMAX, 0, nullptr),
    OINT("misc_bits", nullptr, misc_bits, 0, IMIN, IMAX, 0, nullptr),
    OINT("frame_bits", nullptr, frame_bits, 0, IMIN, IMAX, 0, nullptr),
    AVOption{"codec_tag", nullptr,
             unsigned_int_offset<decltype(SonvidContext::codec_tag)>(
                 offsetof(SonvidContext, codec_tag)),
             AVOPT_INT, 0, IMIN, IMAX, 0, nullptr},
    OFLG("bug", "workaround not auto detected encoder bugs", bug, BUG_AUTODETECT, IMIN, IMAX,
         V | D, "bug"),
    OCONST("autodetect", 1, V | D, "bug"),
    OCONST("old_msmpeg4", 2, V | D, "bug"),
    OCONST("xvid_ilace", 4, V | D, "bug"),
    OCONST("ump4", 8, V | D, "bug"),
    OCONST("no_padding", 16, V | D, "bug"),
    OCONST("amv", 32, V | D, "bug"),
    OCONST("ac_vlc", 0, V | D, "bug"),
    OCONST("qpel_chroma", 64, V | D, "bug"),
    OCONST("std_qpel", 128, V | D, "bug"),
    OCONST("qpel_chroma2", 256, V | D, "bug"),
    OCONST("direct_blocksize", 512, V | D, "bug"),
    OCONST("edge", 1024, V | D, "bug"),
    OCONST("hpel_chroma", 2048, V | D, "bug"),
    OCONST("dc_clip", 4096, V | D, "bug"),
    OCONST("ms", 8192, V | D, "bug"),
    OINT("lelim",
         "single coefficient elimination threshold for luminance (negative values also "
         "consider dc coefficient)",
         lelim, 0, IMIN, IMAX, V | E, nullptr),
    OINT("celim",
         "single coefficient elimination threshold for chrominance (negative values also "
         "consider dc coefficient)",
         celim, 0, IMIN, IMAX, V | E, nullptr),
    OINT("strict", nullptr, strict_std_compliance, 0, IMIN, IMAX, V | A | D, "strict"),
    OCONST("very", STRICT_VERY, V | A | D, "strict"),
    OCONST("strict", STRICT_STRICT, V | A | D, "strict"),
    OCONST("normal", STRICT_NORMAL, V | A | D, "strict"),
    OCONST("inofficial", STRICT_INOFFICIAL, V | A | D, "strict"),
    OCONST("experimental", STRICT_EXPERIMENTAL, V | A | D, "strict"),
    OFLT("b_qoffset", "qp offset between p and b frames", b_qoffset, 1.25, FPOS, FMAX, V | E),
    OINT("er", "set error resilience strategy", er, ER_CAREFUL, IMIN, IMAX, V | A | D, "er"),
    OCONST("careful", ER_CAREFUL, V | A | D, "er"),
    OCONST("compliant", ER_COMPLIANT, V | A | D, "er"),
    OCONST("aggressive", ER_AGGRESSIVE, V | A | D, "er"),
    OCONST("very_aggressive", ER_VERY_AGGRESSIVE, V | A | D, "er"),
    OINT("has_b_frames", nullptr, has_b_frames, 0, IMIN, IMAX, 0, nullptr),
    OINT("block_align", nullptr, block_align, 0, IMIN, IMAX, 0, nullptr),
    OINT("parse_only", nullptr, parse_only, 0, IMIN, IMAX, 0, nullptr),
    OINT("mpeg_quant", "use MPEG quantizers instead of H.263", mpeg_quant, 0, IMIN, IMAX, V | E,
         nullptr),
    OSTR("stats_out", nullptr, stats_out, 0),
    OSTR("stats_in", nullptr, stats_in, 0),
    OFLT("qsquish",
         "how to keep quantizer between qmin and qmax (0 = clip, 1 = use differentiable "
         "function)",
         qsquish, 0, 0, 99, V | E),
    OFLT("rc_qmod_amp", "experimental quantizer modulation", rc_qmod_amp, 0, FMIN, FMAX, V | E),
    OINT("rc_qmod_freq", "experimental quantizer modulation", rc_qmod_freq, 0, IMIN, IMAX, V | E,
         nullptr),
    OINT("rc_override_count", nullptr, rc_override_count, 0, IMIN, IMAX, 0, nullptr),
    OSTR("rc_eq", "set rate control equation", rc_eq, V | E),
    OINT("maxrate", "set max video bitrate tolerance (in bits/s)", maxrate, 0, IMIN, IMAX, V | E,
         nullptr),
    OINT("minrate", "set min video bitrate tolerance (in bits/s)", minrate, 0, IMIN, IMAX, V | E,
         nullptr),
    OINT("bufsize", "set ratecontrol buffer size (in bits)", bufsize, 0, IMIN, IMAX, V | E,
         nullptr),
    OFLT("rc_buf_aggressivity", "currently useless", rc_buf_aggressivity, 1.0, FPOS, FMAX,
         V | E),
    OFLT("i_qfactor", "qp factor between p and i frames", i_qfactor, -0.8, FMIN, FMAX, V | E),
    OFLT("i_qoffset", "qp offset between p and i frames", i_qoffset, 0, FMIN, FMAX, V | E),
    OFLT("rc_init_cplx", "initial complexity for 1-pass encoding", rc_init_cplx, 0, FMIN, FMAX,
         V | E),
    OINT("dct", "DCT algorithm", dct, 0, 0, IMAX, V | E, "dct"),
    OCONST("auto", 0, V | E, "dct"),
    OCONST("fastint", 1, V | E, "dct"),
    OCONST("int", 2, V | E, "dct"),
    OCONST("mmx", 3, V | E, "dct"),
    OCONST("mlib", 4, V | E, "dct"),
    OCONST("altivec", 5, V | E, "dct"),
    OCONST("faan", 6, V | E, "dct"),
    OFLT("lumi_mask", "compresses bright areas stronger than medium ones", lumi_mask, 0, FMIN,
         FMAX, V | E),
    OFLT("tcplx_mask", "temporal complexity masking", tcplx_mask, 0, FMIN, FMAX, V | E),
    OFLT("scplx_mask", "spatial complexity masking", scplx_mask, 0, FMIN, FMAX, V | E),
    OFLT("p_mask", "inter masking", p_mask, 0, FMIN, FMAX, V | E),
    OFLT("dark_mask", "compresses dark areas stronger than medium ones", dark_mask, 0, FMIN,
         FMAX, V | E),
    OINT("unused", nullptr, unused, 0, IMIN, IMAX, 0, nullptr),
    OINT("idct", "select IDCT implementation", idct, 0, 0, IMAX, V | E | D, "idct"),
    OCONST("auto", 0, V | E | D, "idct"),
    OCONST("int", 1, V | E | D, "idct"),
    OCONST("simple", 2, V | E | D, "idct"),
    OCONST("simplemmx", 3, V | E | D, "idct"),
    OCONST("libmpeg2mmx", 4, V | E | D, "idct"),
    OCONST("ps2", 5, V | E | D, "idct"),
    OCONST("mlib", 6, V | E | D, "idct"),
    OCONST("arm", 7, V | E | D, "idct"),
    OCONST("altivec", 8, V | E | D, "idct"),
    OCONST("sh4", 9, V | E | D, "idct"),
    OCONST("simplearm", 10, V | E | D, "idct"),
    OCONST("simplearmv5te", 16, V | E | D, "idct"),
    OCONST("h264", 11, V | E | D, "idct"),
    OCONST("vp3", 12, V | E | D, "idct"),
    OCONST("ipp", 13, V | E | D, "idct"),
    OCONST("xvidmmx", 14, V | E | D, "idct"),
    OINT("slice_count", nullptr, slice_count, 0, IMIN, IMAX, 0, nullptr),
    OFLG("ec", "set error concealment strategy", ec, EC_GUESS_MVS | EC_DEBLOCK, IMIN, IMAX,
         V | D, "ec"),
    OCONST("guess_mvs", EC_GUESS_MVS, V | D, "ec"),
    OCONST("deblock", EC_DEBLOCK, V | D, "ec"),
    OINT("bits_per_sample", nullptr, bits_per_sample, 0, IMIN, IMAX, 0, nullptr),
    OINT("pred", "prediction method", pred, 0, IMIN, IMAX, V | E, "pred"),
    OCONST("left", 0, V | E, "pred"),
    OCONST("plane", 1, V | E, "pred"),
    OCONST("median", 2, V | E, "pred"),
    ORAT("aspect", nullptr, sample_aspect_ratio, 0, 0, 10, V | E),
    OFLG("debug", "print specific debug info", debug, 0, 0, IMAX, V | A | S | E | D, "debug"),
    OCONST("pict", DEBUG_PICT_INFO, V | A | S | E | D, "debug"),
    OCONST("rc", DEBUG_RC, V | A | S | E | D, "debug"),
    OCONST("bitstream", DEBUG_BITSTREAM, V | A | S | E | D, "debug"),
    OCONST("mb_type", DEBUG_MB_TYPE, V | A | S | E | D, "debug"),
    OCONST("qp", DEBUG_QP, V | A | S | E | D, "debug"),
    OCONST("mv", DEBUG_MV, V | A | S | E | D, "debug"),
    OCONST("dct_coeff", DEBUG_DCT_COEFF, V | A | S | E | D, "debug"),
    OCONST("skip", DEBUG_SKIP, V | A | S | E | D, "debug"),
    OCONST("startcode", DEBUG_STARTCODE, V | A | S | E | D, "debug"),
    OCONST("pts", DEBUG_PTS, V | A | S | E | D, "debug"),
    OCONST("er", DEBUG_ER, V | A | S | E | D, "debug"),
    OCONST("mmco", DEBUG_MMCO, V | A | S | E | D, "debug"),
    OCONST("bugs", DEBUG_BUGS, V | A | S | E | D, "debug"),
    OCONST("vis_qp", DEBUG_VIS_QP, V | A | S | E | D, "debug"),
    OCONST("vis_mb_type", DEBUG_VIS_MB_TYPE, V | A | S | E | D, "debug"),
    OINT("vismv", "visualize motion vectors (MVs)", vismv, 0, 0, IMAX, V | D, "debug_mv"),
    OCONST("pf", 1, V | D, "debug_mv"),
    OCONST("bf", 2, V | D, "debug_mv"),
    OCONST("bb", 4, V | D, "debug_mv"),
    OINT("mb_qmin", "obsolete, use qmin", mb_qmin, 0, IMIN, IMAX, V | E, nullptr),
    OINT("mb_qmax", "obsolete, use qmax", mb_qmax, 0, IMIN, IMAX, V | E, nullptr),
    OINT("cmp", "full pel me compare function", cmp, 0, IMIN, IMAX, V | E, "cmp_func"),
    OCONST("sad", CMP_SAD, V | E, "cmp_func"),
    OCONST("sse", CMP_SSE, V | E, "cmp_func"),
    OCONST("satd", CMP_SATD, V | E, "cmp_func"),
    OCONST("dct", CMP_DCT, V | E, "cmp_func"),
    OCONST("psnr", CMP_PSNR, V | E, "cmp_func"),
    OCONST("bit", CMP_BIT, V | E, "cmp_func"),
    OCONST("rd", CMP_RD, V | E, "cmp_func"),
    OCONST("zero", CMP_ZERO, V | E, "cmp_func"),
    OCONST("vsad", CMP_VSAD, V | E, "cmp_func"),
    OCONST("vsse", CMP_VSSE, V | E, "cmp_func"),
    OCONST("nsse", CMP_NSSE, V | E, "cmp_func"),
    OCONST("w53", CMP_W53, V | E, "cmp_func"),
    OCONST("w97", CMP_W97, V | E, "cmp_func"),
    OCONST("dctmax", CMP_DCTMAX, V | E, "cmp_func"),
    OCONST("chroma", CMP_CHROMA, V | E, "cmp_func"),
    OINT("subcmp", "sub pel me compare function", subcmp, 0, IMIN, IMAX, V | E, "cmp_func"),
    OINT("mbcmp", "macroblock compare function", mbcmp, 0, IMIN, IMAX, V | E, "cmp_func"),
    OINT("ildctcmp", "interlaced dct compare function", ildctcmp, CMP_VSAD, IMIN, IMAX, V | E,
         "cmp_func"),
    OINT("dia_size", "diamond type & size for motion estimation", dia_size, 0, IMIN, IMAX,
         V | E, nullptr),
    OINT("last_pred", "amount of motion predictors from the previous frame", last_pred, 0, IMIN,
         IMAX, V | E, nullptr),
    OINT("preme", "pre motion estimation", preme, 0, IMIN, IMAX, V | E, nullptr),
    OINT("precmp", "pre motion estimation compare function", precmp, 0, IMIN, IMAX, V | E,
         "cmp_func"),
    OINT("pre_dia_size", "diamond type & size for motion estimation pre-pass", pre_dia_size, 0,
         IMIN, IMAX, V | E, nullptr),
    OINT("subq", "sub pel motion estimation quality", subq, 8, IMIN, IMAX, V | E, nullptr),
    OINT("dtg_active_format", nullptr, dtg_active_format, 0, IMIN, IMAX, 0, nullptr),
    OINT("me_range", "limit motion vectors range (1023 for DivX player)", me_range, 0, IMIN,
         IMAX, V | E, nullptr),
    OINT("ibias", "intra quant bias", ibias, 999999, IMIN, IMAX, V | E, nullptr),
    OINT("pbias", "inter quant bias", pbias, 999999, IMIN, IMAX, V | E, nullptr),
    OINT("color_table_id", nullptr, color_table_id, 0, IMIN, IMAX, 0, nullptr),
    OINT("internal_buffer_count", nullptr, internal_buffer_count, 0, IMIN, IMAX, 0, nullptr),
    OINT("global_quality", nullptr, global_quality, 0, IMIN, IMAX, 0, nullptr),
    OINT("coder", nullptr, coder, 0, IMIN, IMAX, V | E, "coder"),
    OCONST("vlc", 0, V | E, "coder"),
    OCONST("ac", 1, V | E, "coder"),
    OCONST("raw", 2, V | E, "coder"),
    OCONST("rle", 3, V | E, "coder"),
    OCONST("deflate", 4, V | E, "coder"),
    OINT("context", "context model", context, 0, IMIN, IMAX, V | E, nullptr),
    OINT("slice_flags", nullptr, slice_flags, 0, IMIN, IMAX, 0, nullptr),
    OINT("xvmc_acceleration", nullptr, xvmc_acceleration, 0, IMIN, IMAX, 0, nullptr),
    OINT("mbd", "macroblock decision algorithm (high quality mode)", mbd, 0, IMIN, IMAX, V | E,
         "mbd"),
    OCONST("simple", MBD_SIMPLE, V | E, "mbd"),
    OCONST("bits", MBD_BITS, V | E, "mbd"),
    OCONST("rd", MBD_RD, V | E, "mbd"),
    OINT("stream_codec_tag", nullptr, stream_codec_tag, 0, IMIN, IMAX, 0, nullptr),
    OINT("sc_threshold", "scene change threshold", sc_threshold, 0, IMIN, IMAX, V | E, nullptr),
    OINT("lmin", "min lagrange factor (VBR)", lmin, 236, 0, IMAX, V | E, nullptr),
    OINT("lmax", "max lagrange factor (VBR)", lmax, 3658, 0, IMAX, V | E, nullptr),
    OINT("nr", "noise reduction", nr, 0, IMIN, IMAX, V | E, nullptr),
    OINT("rc_init_occupancy",
         "number of bits which should be loaded into the rc buffer before decoding starts",
         rc_init_occupancy, 0, IMIN, IMAX, V | E, nullptr),
    OINT("inter_threshold", nullptr, inter_threshold, 0, IMIN, IMAX, V | E, nullptr),
    OFLG("flags2", nullptr, flags2, CODEC_FLAG2_FASTPSKIP, IMIN, IMAX, V | A | E | D, "flags2"),
    OCONST("fast", CODEC_FLAG2_FAST, V | A | E | D, "flags2"),
    OCONST("sgop", CODEC_FLAG2_SGOP, V | A | E | D, "flags2"),
    OCONST("noout", CODEC_FLAG2_NOOUT, V | A | E | D, "flags2"),
    OCONST("local_header", CODEC_FLAG2_LOCAL_HEADER, V | A | E | D, "flags2"),
    OINT("error", nullptr, error_rate, 0, IMIN, IMAX, V | E, nullptr),
    OINT("antialias", "MP3 antialias algorithm", antialias, 0, IMIN, IMAX, V | D, "aa"),
    OCONST("auto", 0, V | D, "aa"),
    OCONST("fastint", 1, V | D, "aa"),
    OCONST("int", 2, V | D, "aa"),
    OCONST("float", 3, V | D, "aa"),
    OINT("qns", "quantizer noise shaping", qns, 0, IMIN, IMAX, V | E, nullptr),
    OINT("threads", nullptr, threads, 1, IMIN, IMAX, V | E | D, nullptr),
    OINT("me_threshold", "motion estimaton threshold", me_threshold, 0, IMIN, IMAX, 0, nullptr),
    OINT("mb_threshold", "macroblock threshold", mb_threshold, 0, IMIN, IMAX, V | E, nullptr),
    OINT("dc", "intra_dc_precision", dc, 0, IMIN, IMAX, V | E, nullptr),
    OINT("nssew", "nsse weight", nssew, 8, IMIN, IMAX, V | E, nullptr),
    OINT("skip_top", "number of macroblock rows at the top which are skipped", skip_top, 0, IMIN,
         IMAX, V | D, nullptr),
    OINT("skip_bottom", "number of macroblock rows at the bottom which are skipped", skip_bottom,
         0, IMIN, IMAX, V | D, nullptr),
    OINT("profile", nullptr, profile, PROFILE_UNKNOWN, IMIN, IMAX, V | A | E, "profile"),
    OCONST("unknown", PROFILE_UNKNOWN, V | A | E, "profile"),
    OCONST("aac_main", 0, V | A | E, "profile"),
    OCONST("aac_low", 1, V | A | E, "profile"),
    OCONST("aac_ssr", 2, V | A | E, "profile"),
    OCONST("aac_ltp", 3, V | A | E, "profile"),
    OINT("level", nullptr, level, LEVEL_UNKNOWN, IMIN, IMAX, V | A | E, "level"),
    OCONST("unknown", LEVEL_UNKNOWN, V | A | E, "level"),
    OINT("lowres", "decode at 1= 1/2, 2=1/4, 3=1/8 resolutions", lowres, 0, 0, IMAX, V | D,
         nullptr),
    OINT("skip_threshold", "frame skip threshold", skip_threshold, 0, IMIN, IMAX, V | E, nullptr),
    OINT("skip_factor", "frame skip factor", skip_factor, 0, IMIN, IMAX, V | E, nullptr),
    OINT("skip_exp", "frame skip exponent", skip_exp, 0, IMIN, IMAX, V | E, nullptr),
    OINT("skipcmp", "frame skip compare function", skipcmp, CMP_DCTMAX, IMIN, IMAX, V | E,
         "cmp_func"),
    OFLT("border_mask", "increases the quantizer for macroblocks close to borders", border_mask,
         0, FMIN, FMAX, V | E),
    OINT("mblmin", "min macroblock lagrange factor (VBR)", mblmin, 236, 1, 32767, V | E, nullptr),
    OINT("mblmax", "max macroblock lagrange factor (VBR)", mblmax, 3658, 1, 32767, V | E,
         nullptr),
    OINT("mepc", "motion estimation bitrate penalty compensation (1.0 = 256)", mepc, 256, IMIN,
         IMAX, V | E, nullptr),
    OINT("bidir_refine", "refine the two motion vectors used in bidirectional macroblocks",
         bidir_refine, 0, 0, 4, V | E, nullptr),
    OINT("brd_scale", "downscales frames for dynamic B-frame decision", brd_scale, 0, 0, 10,
         V | E, nullptr),
    OFLT("crf", "enables constant quality mode, and selects the quality (x264)", crf, 0, 0, 51,
         V | E),
    OINT("cqp", "constant quantization parameter rate control method", cqp, -1, IMIN, IMAX,
         V | E, nullptr),
    OINT("keyint_min", "minimum interval between IDR-frames (x264)", keyint_min, 25, IMIN, IMAX,
         V | E, nullptr),
    OINT("refs", "reference frames to consider for motion compensation (Snow)", refs, 1, IMIN,
         IMAX, V | E, nullptr),
    OINT("chromaoffset", "chroma qp offset from luma", chromaoffset, 0, IMIN, IMAX, V | E,
         nullptr),
    OINT("bframebias", "influences how often B-frames are used", bframebias, 0, IMIN, IMAX,
         V | E, nullptr),
    OINT("trellis", "rate-distortion optimal quantization", trellis, 0, IMIN, IMAX, V | A | E,
         nullptr),
    OFLT("complexityblur", "reduce fluctuations in qp (before curve compression)",
         complexityblur, 20.0, FPOS, FMAX, V | E),
    OINT("deblockalpha", "in-loop deblocking filter alphac0 parameter", deblockalpha, 0, -6, 6,
         V | E, nullptr),
    OINT("deblockbeta", "in-loop deblocking filter beta parameter", deblockbeta, 0, -6, 6, V | E,
         nullptr),
    OFLG("partitions", "macroblock subpartition sizes to consider", partitions, 0, IMIN, IMAX,
         V | E, "partitions"),
    OCONST("parti4x4", 1, V | E, "partitions"),
    OCONST("parti8x8", 2, V | E, "partitions"),
    OCONST("partp4x4", 32, V | E, "partitions"),
    OCONST("partp8x8", 16, V | E, "partitions"),
    OCONST("partb8x8", 256, V | E, "partitions"),
    OINT("directpred", "direct mv prediction mode - 0 (none), 1 (spatial), 2 (temporal)",
         directpred, 2, IMIN, IMAX, V | E, nullptr),
    OCONST("bpyramid", CODEC_FLAG2_BPYRAMID, V | A | E | D, "flags2"),
    OCONST("wpred", CODEC_FLAG2_WPRED, V | A | E | D, "flags2"),
    OCONST("mixed_refs", CODEC_FLAG2_MIXED_REFS, V | A | E | D, "flags2"),
    OCONST("dct8x8", CODEC_FLAG2_DCT8X8, V | A | E | D, "flags2"),
    OCONST("fastpskip", CODEC_FLAG2_FASTPSKIP, V | A | E | D, "flags2"),
    OCONST("aud", CODEC_FLAG2_AUD, V | A | E | D, "flags2"),
    OCONST("brdo", CODEC_FLAG2_BRDO, V | A | E | D, "flags2"),
    OCONST("skiprd", CODEC_FLAG2_SKIPRD, V | A | E | D, "flags2"),
    OINT("sc_factor", "multiplied by qscale for each frame and added to scene_change_score",
         sc_factor, 6, 0, IMAX, V | E, nullptr),
    OINT("mv0_threshold", nullptr, mv0_threshold, 256, 0, IMAX, V | E, nullptr),
    OCONST("ivlc", CODEC_FLAG2_IVLC, V | A | E | D, "flags2"),
    OINT("b_sensitivity", "adjusts sensitivity of b_frame_strategy 1", b_sensitivity, 40, 1, IMAX,
         V | E, nullptr),
    OINT("compression_level", nullptr, compression_level, -1, IMIN, IMAX, V | A | E, nullptr),
    OINT("use_lpc", "sets whether to use LPC mode (FLAC)", use_lpc, -1, IMIN, IMAX, A | E,
         nullptr),
    OINT("lpc_coeff_precision", "LPC coefficient precision (FLAC)", lpc_coeff_precision, 0, 0,
         IMAX, A | E, nullptr),
    OINT("min_prediction_order", nullptr, min_prediction_order, -1, IMIN, IMAX, A | E, nullptr),
    OINT("max_prediction_order", nullptr, max_prediction_order, -1, IMIN, IMAX, A | E, nullptr),
    OINT("prediction_order_method", "search method for selecting prediction order",
         prediction_order_method, -1, IMIN, IMAX, A | E, nullptr),
    OINT("min_partition_order", nullptr, min_partition_order, -1, IMIN, IMAX, A | E, nullptr),
    OINT("max_partition_order", nullptr, max_partition_order, -1, IMIN, IMAX, A | E, nullptr),
    AVOption{"timecode_frame_start", nullptr,
             low_half_offset<decltype(SonvidContext::timecode_frame_start)>(
                 offsetof(SonvidContext, timecode_frame_start)),
             AVOPT_INT, 0, 0, IMAX, V | E, nullptr},
    OCONST("drop_frame_timecode", CODEC_FLAG2_DROP_FRAME_TIMECODE, V | A | E | D, "flags2"),
    OCONST("non_linear_q", CODEC_FLAG2_NON_LINEAR_Q, V | A | E | D, "flags2"),
    AVOption{nullptr, nullptr, 0, AVOPT_INT, 0, 0, 0, 0, nullptr},
};

// 322 entries and the terminator.
static_assert(sizeof(sonvid_options) / sizeof(sonvid_options[0]) == 323);
