// Codec contexts, their option table, and the codec and bitstream-filter registries.
#include "codec/sonvid.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/opt.h"
#include "codec/parser.h"
#include "util/mem.h"

namespace {

struct FreeContext {
    // Lets ContextPtr release a context through the library's own function, which a plain delete
    // would bypass. unique_ptr does not call this for a null pointer, so a failed allocation needs
    // no special care.
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, FreeContext>;

// The settings in table order, as the option vocabulary lists them.
const char* const kSettingOrder =
    "b ab bt flags sub_id me_method me extradata_size time_base g rate_emu ar ac cutoff "
    "frame_size frame_number real_pict_num delay qcomp qblur qmin qmax qdiff bf b_qfactor "
    "rc_strategy b_strategy hurry_up rtp_mode ps mv_bits header_bits i_tex_bits p_tex_bits "
    "i_count p_count skip_count misc_bits frame_bits codec_tag bug lelim celim strict b_qoffset "
    "er has_b_frames block_align parse_only mpeg_quant stats_out stats_in qsquish rc_qmod_amp "
    "rc_qmod_freq rc_override_count rc_eq maxrate minrate bufsize rc_buf_aggressivity i_qfactor "
    "i_qoffset rc_init_cplx dct lumi_mask tcplx_mask scplx_mask p_mask dark_mask unused idct "
    "slice_count ec bits_per_sample pred aspect debug vismv mb_qmin mb_qmax cmp subcmp mbcmp "
    "ildctcmp dia_size last_pred preme precmp pre_dia_size subq dtg_active_format me_range "
    "ibias pbias color_table_id internal_buffer_count global_quality coder context slice_flags "
    "xvmc_acceleration mbd stream_codec_tag sc_threshold lmin lmax nr rc_init_occupancy "
    "inter_threshold flags2 error antialias qns threads me_threshold mb_threshold dc nssew "
    "skip_top skip_bottom profile level lowres skip_threshold skip_factor skip_exp skipcmp "
    "border_mask mblmin mblmax mepc bidir_refine brd_scale crf cqp keyint_min refs chromaoffset "
    "bframebias trellis complexityblur deblockalpha deblockbeta partitions directpred sc_factor "
    "mv0_threshold b_sensitivity compression_level use_lpc lpc_coeff_precision "
    "min_prediction_order max_prediction_order prediction_order_method min_partition_order "
    "max_partition_order timecode_frame_start";

// Splits at any white space. The lines of kSettingOrder are joined by the compiler into one text,
// so each line but the last has to end in a blank; otherwise its last name and the first name of
// the next line would merge into one word.
std::vector<std::string> words(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Returns the first entry with the name, whether a setting or a constant. A name can occur in
// several groups, for instance dct as a setting and as a constant of cmp_func, and the unit then
// selects the right one. Without a unit, table order decides. Returns null when nothing fits.
const AVOption* entry(const char* name, const char* unit = nullptr) {
    for (const AVOption* o = sonvid_options; o->name; o++)
        if (!std::strcmp(o->name, name) && (!unit || (o->unit && !std::strcmp(o->unit, unit))))
            return o;
    return nullptr;
}

using EncodeFn = decltype(Sonvid::encode);
using DecodeFn = decltype(Sonvid::decode);
constexpr Sonvid make_codec(const char* name, int type, CodecID id, EncodeFn enc, DecodeFn dec) {
    // Value initialisation leaves the fields not set here, the list link included, at zero or
    // null. Being constexpr, the function can serve the constinit records below.
    Sonvid c{};
    c.name = name;
    c.type = type;
    c.id = id;
    c.encode = enc;
    c.decode = dec;
    return c;
}

// Gives the number of bytes a setting writes, so the table test can prove that each field ends
// inside the context. The default case covers the int, float and flags types, which take four
// bytes.
size_t field_size(AVOptionType t) {
    switch (t) {
    case AVOPT_INT64: return 8;
    case AVOPT_DOUBLE: return 8;
    case AVOPT_STRING: return sizeof(char*);
    case AVOPT_RATIONAL: return sizeof(AVRatio);
    default: return 4;
    }
}

TEST(CodecOptionTable, CountsOrderAndUnits) {
    std::vector<std::string> settings;
    std::map<std::string, int> constants_per_unit;
    int constants = 0;
    for (const AVOption* o = sonvid_options; o->name; o++) {
        if (o->type == AVOPT_CONST) {
            constants++;
            // A constant without a unit could not be tied to a setting, and the map lookup below
            // would build a string from null, hence the fatal check.
            ASSERT_NE(o->unit, nullptr) << o->name;
            EXPECT_EQ(o->offset, 0) << o->name;
            constants_per_unit[o->unit]++;
            // Every constant group is reached through at least one earlier setting.
            bool has_setting = false;
            // The scan stops at the constant itself, so a setting of the same unit that comes
            // later in the table does not count.
            for (const AVOption* s = sonvid_options; s != o; s++)
                has_setting |= s->type != AVOPT_CONST && s->unit && !std::strcmp(s->unit, o->unit);
            EXPECT_TRUE(has_setting) << o->name;
        } else {
            settings.push_back(o->name);
            // Settings must name a real field, whereas constants keep offset 0 because they have
            // no storage of their own.
            EXPECT_GT(o->offset, 0) << o->name;
            // The end of the field is checked, not just its start: a four-byte field may begin at
            // sizeof(SonvidContext) - 4 at the latest.
            EXPECT_LE(o->offset + field_size(o->type), sizeof(SonvidContext)) << o->name;
            EXPECT_LE(o->min, o->max) << o->name;
            if (o->type != AVOPT_STRING) {
                EXPECT_GE(o->default_value, o->min) << o->name;
                EXPECT_LE(o->default_value, o->max) << o->name;
            }
        }
    }
    // The two totals add up to 322, the index at which the next test expects the terminating
    // entry. Adding an option means updating the totals, the order list or unit map, and that
    // index together.
    EXPECT_EQ(settings.size(), 158u);
    EXPECT_EQ(constants, 164);
    EXPECT_EQ(settings, words(kSettingOrder));

    // The counts in this map add up to the 164 constants above. Comparing whole maps also catches
    // a misspelt unit, which would appear as an extra key.
    const std::map<std::string, int> want = {
        {"flags", 32}, {"flags2", 15}, {"me_method", 9}, {"bug", 15},  {"strict", 5},
        {"er", 4},     {"dct", 7},     {"idct", 16},     {"ec", 2},    {"pred", 3},
        {"debug", 15}, {"debug_mv", 3}, {"cmp_func", 15}, {"coder", 5}, {"mbd", 3},
        {"aa", 4},     {"profile", 5}, {"level", 1},     {"partitions", 5},
    };
    EXPECT_EQ(constants_per_unit, want);
}

TEST(CodecOptionTable, ExactEntries) {
    // unit is the key used for the lookup, while own_unit is what the entry found must carry. A
    // null help or own_unit means that the entry must have none, not that the check is skipped.
    // The rows for b and ab differ in default and media flag but name the same field.
    struct Case {
        const char* name;
        const char* unit;
        const char* help;
        size_t offset;
        AVOptionType type;
        double def, min, max;
        int flags;
        const char* own_unit;
    } cases[] = {
        {"b", nullptr, nullptr, offsetof(SonvidContext, bit_rate), AVOPT_INT, 200000, INT_MIN,
         INT_MAX, PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"ab", nullptr, nullptr, offsetof(SonvidContext, bit_rate), AVOPT_INT, 64000, INT_MIN,
         INT_MAX, PARAM_AUDIO | PARAM_ENCODING, nullptr},
        {"qcomp", nullptr, "video quantizer scale compression (VBR)",
         offsetof(SonvidContext, qcomp), AVOPT_FLOAT, 0.5, FLT_MIN, FLT_MAX,
         PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"strict", "strict", nullptr, offsetof(SonvidContext, strict_std_compliance), AVOPT_INT,
         0, INT_MIN, INT_MAX, PARAM_VIDEO | PARAM_AUDIO | PARAM_DECODING, "strict"},
        {"aspect", nullptr, nullptr, offsetof(SonvidContext, sample_aspect_ratio),
         AVOPT_RATIONAL, 0, 0, 10, PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"rc_eq", nullptr, "set rate control equation", offsetof(SonvidContext, rc_eq),
         AVOPT_STRING, 0, INT_MIN, INT_MAX, PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"debug", "debug", "print specific debug info", offsetof(SonvidContext, debug),
         AVOPT_FLAGS, 0, 0, INT_MAX,
         PARAM_ENCODING | PARAM_DECODING | PARAM_VIDEO | PARAM_AUDIO | PARAM_SUBTITLE, "debug"},
        {"error", nullptr, nullptr, offsetof(SonvidContext, error_rate), AVOPT_INT, 0, INT_MIN,
         INT_MAX, PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"mblmin", nullptr, "min macroblock lagrange factor (VBR)", offsetof(SonvidContext, mblmin),
         AVOPT_INT, 236, 1, 32767, PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"timecode_frame_start", nullptr, nullptr, offsetof(SonvidContext, timecode_frame_start),
         AVOPT_INT, 0, 0, INT_MAX, PARAM_VIDEO | PARAM_ENCODING, nullptr},
        {"lowres", nullptr, "decode at 1= 1/2, 2=1/4, 3=1/8 resolutions",
         offsetof(SonvidContext, lowres), AVOPT_INT, 0, 0, INT_MAX, PARAM_VIDEO | PARAM_DECODING,
         nullptr},
        {"sub_id", nullptr, nullptr, offsetof(SonvidContext, sub_id), AVOPT_INT, 0, INT_MIN,
         INT_MAX, 0, nullptr},
    };
    for (const Case& c : cases) {
        const AVOption* o = entry(c.name, c.unit);
        // Fatal, because the lines below dereference the entry.
        ASSERT_NE(o, nullptr) << c.name;
        EXPECT_NE(o->type, AVOPT_CONST) << c.name;
        if (c.help)
            EXPECT_STREQ(o->help, c.help) << c.name;
        else
            EXPECT_EQ(o->help, nullptr) << c.name;
        EXPECT_EQ((size_t)o->offset, c.offset) << c.name;
        EXPECT_EQ(o->type, c.type) << c.name;
        // Exact comparison of doubles is fine here, as both sides are stored constants and no
        // arithmetic is involved.
        EXPECT_EQ(o->default_value, c.def) << c.name;
        EXPECT_EQ(o->min, c.min) << c.name;
        EXPECT_EQ(o->max, c.max) << c.name;
        EXPECT_EQ(o->flags, c.flags) << c.name;
        if (c.own_unit)
            EXPECT_STREQ(o->unit, c.own_unit) << c.name;
        else
            EXPECT_EQ(o->unit, nullptr) << c.name;
    }

    // Values are held as double even for bit flags. The one for cgop is -2147483648, which is how
    // a 32-bit signed integer with just its top bit set reads.
    struct Const {
        const char* name;
        const char* unit;
        double value;
    } constants[] = {
        {"cgop", "flags", -2147483648.0}, {"aiv", "flags", 8},     {"skiprd", "flags2", 16384},
        {"non_linear_q", "flags2", 65536}, {"epzs", "me_method", 5}, {"ac_vlc", "bug", 0},
        {"experimental", "strict", -2},   {"simplearmv5te", "idct", 16}, {"chroma", "cmp_func", 256},
        {"dct", "cmp_func", 3},           {"unknown", "level", -99}, {"partp8x8", "partitions", 16},
        {"float", "aa", 3},               {"vis_mb_type", "debug", 16384},
    };
    for (const Const& k : constants) {
        const AVOption* o = entry(k.name, k.unit);
        ASSERT_NE(o, nullptr) << k.name;
        EXPECT_EQ(o->type, AVOPT_CONST) << k.name;
        EXPECT_EQ(o->default_value, k.value) << k.name;
    }

    // Constants follow their setting, except the later flags2 group.
    auto index = [](const char* name, const char* unit) {
        // Subtracting the start of the table turns an entry's address into its position, so the
        // checks below can say that one entry directly follows another.
        return entry(name, unit) - sonvid_options;
    };
    // A null unit finds the setting itself, because it stands before other entries of that name.
    // The constant after it must be the first of its group.
    EXPECT_EQ(index("mv4", "flags"), index("flags", nullptr) + 1);
    EXPECT_EQ(index("sad", "cmp_func"), index("cmp", nullptr) + 1);
    EXPECT_EQ(index("bpyramid", "flags2"), index("directpred", nullptr) + 1);
    EXPECT_EQ(index("ivlc", "flags2"), index("mv0_threshold", nullptr) + 1);
    EXPECT_EQ(index("drop_frame_timecode", "flags2"), index("timecode_frame_start", nullptr) + 1);
    // Entry 322 is the terminator, the 158 settings and 164 constants filling places 0 to 321. The
    // loops over the table stop at this null name.
    EXPECT_EQ(sonvid_options[322].name, nullptr);
}

TEST(CodecContext, FreshContextsByMediaType) {
    // The type passed to the allocation selects which defaults are applied, and fields without a
    // matching setting stay zero. Audio therefore gets no qmin or gop_length, and subtitle gets
    // zeros throughout these columns. In the data row the bit rate is 64000 because b first writes
    // 200000 and ab then overwrites the same field.
    struct Case {
        int type;
        int bit_rate, gop, qmin, qmax, flags2, me_method, threads, bug, use_lpc;
    } cases[] = {
        // video: V settings only; audio: A settings; data: every default (ab after b wins).
        {CODEC_TYPE_VIDEO, 200000, 12, 2, 31, 256, 5, 1, 1, 0},
        {CODEC_TYPE_AUDIO, 64000, 0, 0, 0, 256, 0, 0, 0, -1},
        {CODEC_TYPE_DATA, 64000, 12, 2, 31, 256, 5, 1, 1, -1},
        {CODEC_TYPE_SUBTITLE, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        // Each round owns its context, which is freed at the end of the iteration even when a
        // check fails.
        ContextPtr c(sonvid_alloc_context2(k.type));
        ASSERT_TRUE(c) << k.type;
        EXPECT_EQ(c->class_info, &sonvid_context_class);
        EXPECT_EQ(c->bit_rate, k.bit_rate) << k.type;
        EXPECT_EQ(c->gop_length, k.gop) << k.type;
        EXPECT_EQ(c->qmin, k.qmin) << k.type;
        EXPECT_EQ(c->qmax, k.qmax) << k.type;
        EXPECT_EQ(c->flags2, k.flags2) << k.type;
        EXPECT_EQ(c->me_method, k.me_method) << k.type;
        EXPECT_EQ(c->threads, k.threads) << k.type;
        EXPECT_EQ(c->bug, k.bug) << k.type;
        EXPECT_EQ(c->use_lpc, k.use_lpc) << k.type;
        // Whatever the type:
        EXPECT_STREQ(c->rc_eq, "tex^qComp");
        EXPECT_EQ(c->time_base.num, 0);
        // The denominator is 1 and not 0, so an unset ratio is a valid zero.
        EXPECT_EQ(c->time_base.den, 1);
        EXPECT_EQ(c->sample_aspect_ratio.num, 0);
        EXPECT_EQ(c->sample_aspect_ratio.den, 1);
        EXPECT_EQ(c->pix_fmt, -1);
        EXPECT_EQ(c->sample_format, 1);
        // The requested type is not stored: codec_type reads as video even for an audio context.
        // Code that needs the type has to set the field itself.
        EXPECT_EQ(c->codec_type, CODEC_TYPE_VIDEO);
        EXPECT_EQ(c->codec, nullptr);
        // Both operations are usable from the start, so they can be called without a null check
        // until someone replaces them.
        EXPECT_EQ(c->choose_format, sonvid_default_get_format);
        EXPECT_EQ(c->run_jobs, sonvid_default_execute);
        EXPECT_EQ(c->timecode_frame_start, 0);
    }

    ContextPtr v(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    EXPECT_FLOAT_EQ(v->qcomp, 0.5f);
    EXPECT_FLOAT_EQ(v->i_qfactor, -0.8f);
    EXPECT_FLOAT_EQ(v->complexityblur, 20.0f);
    EXPECT_EQ(v->ildctcmp, 8);
    EXPECT_EQ(v->skipcmp, 13);
    EXPECT_EQ(v->ibias, 999999);
    EXPECT_EQ(v->lmin, 236);
    EXPECT_EQ(v->mblmax, 3658);
    // The same value as the constant called unknown in the level group.
    EXPECT_EQ(v->profile, -99);
    EXPECT_EQ(v->ec, 3);
    EXPECT_EQ(v->er, 1);
    EXPECT_EQ(v->rate_tolerance, 4000000);
    EXPECT_EQ(v->frame_size, 0);    // audio only
    ContextPtr a(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
    EXPECT_EQ(a->max_prediction_order, -1);
    EXPECT_EQ(a->er, 1);
    EXPECT_EQ(a->compression_level, -1);
    EXPECT_EQ(a->ec, 0);            // D V only

    // Allocating without a type behaves like the data row above: the settings of video and audio
    // are both applied, and the later ab decides the bit rate.
    ContextPtr any(sonvid_alloc_context());
    EXPECT_EQ(any->bit_rate, 64000);
    EXPECT_EQ(any->gop_length, 12);
}

TEST(CodecContext, ResetKeepsNothingAndOwnsTexts) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ASSERT_TRUE(c);
    // A non-null result means that the text was accepted. The second call replaces the default
    // equation, so the context now holds two texts of its own that have to be released.
    ASSERT_NE(av_set_string(c.get(), "stats_in", "log text"), nullptr);
    ASSERT_NE(av_set_string(c.get(), "rc_eq", "tex"), nullptr);
    c->qmin = 40;
    // The texts go first and their pointers become null, so the reset that follows has no owned
    // memory left to overwrite.
    av_opt_free_strings(c.get());
    EXPECT_EQ(c->rc_eq, nullptr);
    EXPECT_EQ(c->stats_in, nullptr);
    // Reusing a video context for audio must leave no trace of it: the qmin of 40 becomes 0, the
    // value of a fresh audio context, and the default equation is back.
    sonvid_get_context_defaults2(c.get(), CODEC_TYPE_AUDIO);
    EXPECT_EQ(c->qmin, 0);
    EXPECT_EQ(c->bit_rate, 64000);
    EXPECT_STREQ(c->rc_eq, "tex^qComp");
    // Freeing null has to be accepted quietly, as with free().
    sonvid_free_context(nullptr);
}

TEST(CodecContext, ClassNamesTheAttachedCodec) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
    ASSERT_TRUE(c);
    const AVClassInfo* cls = c->class_info;
    EXPECT_STREQ(cls->class_title, "SonvidContext");
    EXPECT_EQ(cls->option, sonvid_options);
    // With no codec attached the function still has to return printable text, the word NULL, so
    // log code can use the result directly.
    EXPECT_STREQ(cls->instance_name(c.get()), "NULL");
    // Static, so the record outlives the context that points to it.
    static constinit Sonvid named = make_codec("mp2", CODEC_TYPE_AUDIO, CODEC_ID_MP2, nullptr,
                                               nullptr);
    c->codec = &named;
    EXPECT_STREQ(cls->instance_name(c.get()), "mp2");
    // Detached again so that the context is freed in the state in which it was allocated.
    c->codec = nullptr;
}

TEST(CodecContext, FramesAndDefaultOperations) {
    AvPtr<AVFrame> f(sonvid_alloc_frame());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, NO_TIMESTAMP);
    EXPECT_EQ(f->is_keyframe, 1);
    EXPECT_EQ(f->data[0], nullptr);
    EXPECT_EQ(f->quality, 0);
    // Two fields are changed first, so the reset has something to undo; checking a frame that
    // still held its defaults would prove nothing.
    f->quality = 5;
    f->pts = 3;
    sonvid_get_frame_defaults(f.get());
    EXPECT_EQ(f->quality, 0);
    EXPECT_EQ(f->pts, NO_TIMESTAMP);

    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // The list ends with -1. The default operation takes the first entry, so the order expresses
    // preference, and 12 wins over 0.
    const int formats[] = {12, 0, -1};
    EXPECT_EQ(c->choose_format(c.get(), formats), 12);

    int values[5] = {1, 2, 3, 4, 5};
    // The job receives one pointer per call, so each slot refers to its own integer.
    void* args[5];
    for (int i = 0; i < 5; i++)
        args[i] = &values[i];
    int results[5] = {};
    // A lambda converts to a plain function pointer only if it captures nothing, so its record of
    // calls has to live in static variables. They outlast the test, which is why calls is reset
    // explicitly. The eight slots are enough for the seven calls made below.
    static int order[8];
    static int calls;
    calls = 0;
    auto job = [](SonvidContext*, void* arg) noexcept -> int {
        order[calls++] = *static_cast<int*>(arg);
        return *static_cast<int*>(arg) * 10;
    };
    // The default operation runs the jobs one after another in index order and puts each return
    // value in the slot of the same index: value 3 runs third and leaves 30 in results[2].
    EXPECT_EQ(c->run_jobs(c.get(), job, args, results, 5), 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(order[i], i + 1);
        EXPECT_EQ(results[i], (i + 1) * 10);
    }
    // The results array is optional. Two more calls bring the total from 5 to 7, and the count of
    // zero that follows must leave it there.
    EXPECT_EQ(c->run_jobs(c.get(), job, args, nullptr, 2), 0);
    EXPECT_EQ(calls, 7);
    EXPECT_EQ(c->run_jobs(c.get(), job, args, nullptr, 0), 0);
    EXPECT_EQ(calls, 7);
}

// ---- registries ----------------------------------------------------------------------------

int dummy_encode(SonvidContext*, uint8_t*, int, void*) noexcept { return 0; }
// Used for being non-null: a record counts as encoder or decoder according to which of its
// pointers is set.
int dummy_decode(SonvidContext*, void*, int*, const uint8_t*, int) noexcept { return 0; }

// The lookups below rely on no other registered codec using these two identities.
constexpr CodecID kIdA = static_cast<CodecID>(0x7F0001);
constexpr CodecID kIdB = static_cast<CodecID>(0x7F0002);

// Registration writes the link to the next record into the record itself, so these cannot be const
// and must stay alive for the whole process. Names and identities repeat across them to show which
// record wins: dec_a2 matches dec_a1 in both, and enc_a2 shares just the identity.
constinit Sonvid enc_a1 = make_codec("test_a", 0, kIdA, dummy_encode, nullptr);
constinit Sonvid dec_a1 = make_codec("test_a", 0, kIdA, nullptr, dummy_decode);
constinit Sonvid enc_a2 = make_codec("test_a2", 0, kIdA, dummy_encode, nullptr);
constinit Sonvid dec_a2 = make_codec("test_a", 0, kIdA, nullptr, dummy_decode);
constinit Sonvid dec_b = make_codec("test_b", 1, kIdB, nullptr, dummy_decode);

TEST(CodecRegistry, AppendOrderAndFirstMatchWins) {
    const unsigned expect_version = 3352580;
    EXPECT_EQ(sonvid_version(), expect_version);
    EXPECT_EQ(sonvid_build(), expect_version);

    // Finds the last record registered so far, or null for an empty list. The comparison below
    // starts right after it, so codecs registered earlier do not disturb the expected order.
    Sonvid* before_tail = first_sonvid;
    while (before_tail && before_tail->next)
        before_tail = before_tail->next;
    for (Sonvid* c : {&enc_a1, &dec_a1, &enc_a2, &dec_a2, &dec_b})
        register_sonvid(c);
    // A second registration must neither move the record nor close a cycle.
    register_sonvid(&dec_a1);
    register_sonvid(nullptr);

    std::vector<Sonvid*> order;
    for (Sonvid* c = before_tail ? before_tail->next : first_sonvid; c; c = c->next)
        order.push_back(c);
    const std::vector<Sonvid*> want = {&enc_a1, &dec_a1, &enc_a2, &dec_a2, &dec_b};
    EXPECT_EQ(order, want);

    // Lookup goes from the head and skips records without the wanted operation. dec_a1 is found
    // although enc_a1 with the same identity and name stands before it, and it hides dec_a2 behind
    // it.
    EXPECT_EQ(sonvid_find_encoder(kIdA), &enc_a1);
    EXPECT_EQ(sonvid_find_decoder(kIdA), &dec_a1);
    EXPECT_EQ(sonvid_find_encoder(kIdB), nullptr);    // only a decoder
    EXPECT_EQ(sonvid_find_decoder(kIdB), &dec_b);
    EXPECT_EQ(sonvid_find_encoder_by_name("test_a"), &enc_a1);
    EXPECT_EQ(sonvid_find_decoder_by_name("test_a"), &dec_a1);
    EXPECT_EQ(sonvid_find_encoder_by_name("test_a2"), &enc_a2);
    // The name exists, but on an encoder, so the decoder lookup finds nothing.
    EXPECT_EQ(sonvid_find_decoder_by_name("test_a2"), nullptr);
    EXPECT_EQ(sonvid_find_decoder_by_name("test_"), nullptr);    // exact names only
    EXPECT_EQ(sonvid_find_decoder_by_name(nullptr), nullptr);

    // Start-up hooks run once: a second call registers nothing more.
    auto count = [&] {
        size_t n = 0;
        for (Sonvid* c = first_sonvid; c; c = c->next)
            n++;
        return n;
    };
    sonvid_init();
    sonvid_register_all();
    // The count is taken after the first call, so the test does not depend on how many codecs the
    // build contains.
    const size_t after_first = count();
    sonvid_register_all();
    EXPECT_EQ(count(), after_first);
    // The build's codecs follow in their fixed order: an encoder before its decoder, the
    // AC-3 encoder before the liba52 decoder that shares its identity.
    auto position = [](const char* name, bool encoder) {
        // Returns the place in the list of the first record with this name and the wanted
        // operation, or -1 if there is none.
        int i = 0;
        for (Sonvid* c = first_sonvid; c; c = c->next, i++)
            if (!strcmp(c->name, name) && (encoder ? c->encode != nullptr : c->decode != nullptr))
                return i;
        return -1;
    };
    // Checked first, because a missing encoder would give -1 and the comparison on the next line
    // would then pass for the wrong reason.
    ASSERT_GE(position("mp2", true), 0);
    EXPECT_LT(position("mp2", true), position("mp2", false));
    EXPECT_LT(position("ac3", true), position("liba52", false));
    // std::string on one side makes this compare the text and not two pointers.
    EXPECT_EQ(sonvid_find_decoder(CODEC_ID_AC3)->name, std::string("liba52"));
}

// Private state for bsf_second. The padding makes it larger than a single counter, so a filter
// instance that cleared part of its memory would be noticed.
struct NoiseState {
    int counter;
    char pad[60];
};

int pass_through(AVBitFilterContext*, SonvidContext*, const char*, uint8_t** out, int* out_size,
                 const uint8_t* in, int in_size, int) noexcept {
    *out = const_cast<uint8_t*>(in);
    *out_size = in_size;
    // The output is the input buffer itself, with nothing allocated or copied. The tests here
    // register this function without calling it.
    return 0;
}

// The second field is the size of the private state: none, one NoiseState, and 8 bytes. bsf_shadow
// repeats the first name on purpose. The records are writable because registration sets their next
// link.
constinit AVBitFilterDef bsf_first = {"test_first", 0, pass_through, nullptr};
constinit AVBitFilterDef bsf_second = {"test_second", sizeof(NoiseState), pass_through, nullptr};
constinit AVBitFilterDef bsf_shadow = {"test_first", 8, pass_through, nullptr};

TEST(BitstreamFilterRegistry, HeadInsertionAndInit) {
    // Remembered so that the end of the chain can be checked whatever was registered before.
    AVBitFilterDef* old_head = first_bitstream_filter;
    av_register_bitstream_filter(&bsf_first);
    av_register_bitstream_filter(&bsf_second);
    av_register_bitstream_filter(&bsf_first);    // already present: no cycle, no move
    // New filters go to the front, unlike codecs, which are appended. After the three calls the
    // chain is bsf_second, bsf_first, old head; moving bsf_first again would have put it in front.
    EXPECT_EQ(first_bitstream_filter, &bsf_second);
    EXPECT_EQ(bsf_second.next, &bsf_first);
    EXPECT_EQ(bsf_first.next, old_head);

    AVBitFilterContext* b = av_bitstream_filter_init("test_second");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->filter, &bsf_second);
    // Fatal, since the state is read right below. It must arrive zeroed, because the filter has no
    // initialisation function of its own that could do it.
    ASSERT_NE(b->priv_data, nullptr);
    const NoiseState* st = static_cast<const NoiseState*>(b->priv_data);
    EXPECT_EQ(st->counter, 0);
    for (char ch : st->pad)
        EXPECT_EQ(ch, 0);
    EXPECT_EQ(b->parser, nullptr);
    EXPECT_EQ(b->next, nullptr);
    av_bitstream_filter_close(b);

    AVBitFilterContext* f = av_bitstream_filter_init("test_first");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->priv_data, nullptr);    // no private state declared
    av_bitstream_filter_close(f);

    // A later definition with the same name is found first: it sits at the head.
    av_register_bitstream_filter(&bsf_shadow);
    f = av_bitstream_filter_init("test_first");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filter, &bsf_shadow);
    av_bitstream_filter_close(f);

    // A parser attached by a filter is closed with the instance (LeakSanitizer checks it).
    tq_register_parsers();
    f = av_bitstream_filter_init("test_second");
    ASSERT_NE(f, nullptr);
    f->parser = av_parser_init(CODEC_ID_MPEG2VIDEO);
    EXPECT_NE(f->parser, nullptr);
    av_bitstream_filter_close(f);

    // A name that is merely the beginning of a registered one must not match, and a null name is
    // refused like an unknown one.
    EXPECT_EQ(av_bitstream_filter_init("test_firs"), nullptr);
    EXPECT_EQ(av_bitstream_filter_init(nullptr), nullptr);
    av_bitstream_filter_close(nullptr);
}

}  // namespace
