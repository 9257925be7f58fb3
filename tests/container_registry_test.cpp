// Registries of demuxers, muxers and protocols, the choice of a muxer, and the container
// context's option table and defaults.
//
// The lists are process-wide and cannot be emptied, so the records registered here carry
// names, extensions and MIME types no real format uses, and checks look at their relative
// positions only.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "codec/opt.h"
#include "container/conmux.h"
#include "container/url.h"

namespace {

// Handing the free call to unique_ptr lets a test that leaves early through a failed ASSERT still
// release its context.
struct FreeContext {
    void operator()(ConmuxContext* s) const noexcept { av_free_format_context(s); }
};
using ContextPtr = std::unique_ptr<ConmuxContext, FreeContext>;

// Records are matched by address, not by name, so a different record with the same name does not
// count. The result is the zero-based place in the list, or -1 when the list ends, or is empty,
// without rec. The head is passed in by the caller, which lets one function serve the demuxer,
// muxer and protocol lists: a record type needs only a next member.
template <class Record>
int position_in(Record* head, const Record* rec) {
    int i = 0;
    for (Record* r = head; r; r = r->next, i++) {
        if (r == rec)
            return i;
        // A looped list ends as a failed check instead of a hung test. The bound is tested after
        // the comparison, so a record that can be reached still reports its place even if the
        // links behind it form a loop.
        if (i > 100000)
            return -2;   // a cycle
    }
    return -1;
}

// ---- demuxer registry --------------------------------------------------------------------

// Static storage starts zeroed, as registration records do; only the names are set.
AVDemuxer demux_first, demux_second, demux_list, demux_stale;

TEST(DemuxerRegistry, AppendsInOrderAndLooksUpExactNames) {
    // Runs before the test's own records go in, so nothing it appends can land between them and
    // upset the adjacent positions checked below.
    av_register_all();
    demux_first.name = "tvt_first";
    demux_second.name = "tvt_second";
    demux_list.name = "tvt_x,tvt_y";
    demux_list.next = &demux_stale;   // a stale link that registration must clear
    av_register_input_format(&demux_first);
    av_register_input_format(&demux_second);
    av_register_input_format(&demux_list);
    const int a = position_in(first_iformat, &demux_first);
    const int b = position_in(first_iformat, &demux_second);
    const int c = position_in(first_iformat, &demux_list);
    ASSERT_GE(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    ASSERT_EQ(demux_list.next, nullptr);
    // Had the old link survived, the walk would run on from demux_list into demux_stale and give c
    // + 1 instead of -1.
    EXPECT_EQ(position_in(first_iformat, &demux_stale), -1);

    // Registering again neither moves the record nor closes a cycle.
    av_register_input_format(&demux_first);
    // The two repeats cover different risks. demux_first has a successor, and clearing its link
    // again would cut demux_second and everything behind it off the list. demux_list is the tail,
    // and appending it to itself would make its next point back at it.
    av_register_input_format(&demux_list);
    EXPECT_EQ(position_in(first_iformat, &demux_first), a);
    ASSERT_EQ(demux_list.next, nullptr);
    ASSERT_EQ(demux_first.next, &demux_second);
    EXPECT_EQ(position_in(first_iformat, &demux_list), c);

    EXPECT_EQ(av_find_input_format("tvt_second"), &demux_second);
    EXPECT_EQ(av_find_input_format("tvt_x,tvt_y"), &demux_list);
    // Names are compared whole and with their case. "tvt_x" misses although it is the first item
    // of "tvt_x,tvt_y", because the lookup does not split a name at its commas.
    for (const char* miss : {"TVT_FIRST", "tvt_firs", "tvt_first ", "tvt_x", "", "tvt_nothing"})
        EXPECT_EQ(av_find_input_format(miss), nullptr) << miss;
    EXPECT_EQ(av_find_input_format(nullptr), nullptr);
    av_register_input_format(nullptr);   // ignored
}

// ---- protocol registry -------------------------------------------------------------------

AVProtocol proto_a, proto_b;

TEST(ProtocolRegistry, AppendsInOrderAndLooksUpExactNames) {
    av_register_all();
    proto_a.name = "tvtproto";
    // The second name extends the first by one letter, so a lookup that compared only the shorter
    // length would return proto_a for "tvtprotob".
    proto_b.name = "tvtprotob";
    EXPECT_EQ(register_protocol(&proto_a), 0);
    EXPECT_EQ(register_protocol(&proto_b), 0);
    const int a = position_in(first_protocol, &proto_a);
    ASSERT_GE(a, 0);
    EXPECT_EQ(position_in(first_protocol, &proto_b), a + 1);
    // A repeated registration also reports 0, so callers cannot tell it from a first one by the
    // result. proto_b is the tail here, the place where a careless append would link the record to
    // itself.
    EXPECT_EQ(register_protocol(&proto_b), 0);
    ASSERT_EQ(proto_b.next, nullptr);
    EXPECT_EQ(position_in(first_protocol, &proto_b), a + 1);

    EXPECT_EQ(url_find_protocol("tvtproto"), &proto_a);
    EXPECT_EQ(url_find_protocol("tvtprotob"), &proto_b);
    // "tvtproto:" misses because the lookup wants the bare name, without the colon that follows it
    // in a URL.
    for (const char* miss : {"TVTPROTO", "tvtprot", "tvtproto:", ""})
        EXPECT_EQ(url_find_protocol(miss), nullptr) << miss;
    EXPECT_EQ(url_find_protocol(nullptr), nullptr);
}

// ---- muxer choice ------------------------------------------------------------------------

// Shaped like the program stream family: two records share an extension, two share a MIME
// type, and the first registered must win each tie.
AVMuxer mux_ps, mux_es, mux_svcd, mux_vob, mux_blank, mux_still, mux_image2;

// Only the pointers are stored, so the strings must live as long as the registry does; the callers
// pass literals. The next link is left alone, which makes it harmless to describe a record that is
// already in the list.
void describe(AVMuxer& m, const char* name, const char* mime_type, const char* extensions) {
    m.name = name;
    m.mime_type = mime_type;
    m.extensions = extensions;
}

// Both muxer tests call this, since either may run alone or first. A second call rewrites the same
// strings, and registering again leaves each record in its place, so the order that settles ties
// stays the same.
void register_test_muxers() {
    av_register_all();
    describe(mux_ps, "tvt_ps", "video/x-tvt", "tvq,tvqq");
    describe(mux_es, "tvt_es", "video/x-tvt-es", "tvq,tvm");
    describe(mux_svcd, "tvt_svcd", "video/x-tvt", "tvv");
    describe(mux_vob, "tvt_vob", "video/x-tvt", "tvv");
    describe(mux_blank, "tvt_blank", "", "");
    describe(mux_still, "tvt_still", nullptr, "tvimg");
    describe(mux_image2, "image2", nullptr, "tvimg,jpg");
    for (AVMuxer* m : {&mux_ps, &mux_es, &mux_svcd, &mux_vob, &mux_blank, &mux_still})
        av_register_output_format(m);
    bool have_image2 = false;
    // The scan leaves out mux_image2 itself, so only a foreign record of that name keeps it from
    // being registered. strcmp needs every muxer in the list to have a name.
    for (AVMuxer* m = first_oformat; m; m = m->next)
        have_image2 |= m != &mux_image2 && !std::strcmp(m->name, "image2");
    // Coming after mux_still matters: both list "tvimg", so plain scoring gives "img.tvimg" to
    // mux_still, and a result of mux_image2 shows that the image sequence rule was applied.
    if (!have_image2)
        av_register_output_format(&mux_image2);
}

TEST(MuxerRegistry, AppendsInOrder) {
    register_test_muxers();
    const int first = position_in(first_oformat, &mux_ps);
    ASSERT_GE(first, 0);
    // Every muxer must stand exactly one place behind the one before it. mux_image2 is not in the
    // loop because its registration depends on what the list already holds.
    int i = first;
    for (AVMuxer* m : {&mux_es, &mux_svcd, &mux_vob, &mux_blank, &mux_still})
        EXPECT_EQ(position_in(first_oformat, m), ++i) << m->name;
    av_register_output_format(&mux_ps);
    ASSERT_EQ(mux_ps.next, &mux_es);
    EXPECT_EQ(position_in(first_oformat, &mux_ps), first);
}

// One call of guess_format with its expected result. The first three fields are passed on as they
// are, nulls included. want is compared by address, and null there means that no muxer may be
// chosen.
struct GuessCase {
    const char* short_name;
    const char* filename;
    const char* mime_type;
    const AVMuxer* want;
    const char* why;
};

// Scores add up, and a later muxer must score strictly more to win. For "out.tvv" with
// "video/x-tvt", mux_ps comes first with 10 for the MIME type, mux_svcd gets 10 + 5 = 15 and
// replaces it, and mux_vob also reaches 15 but only ties. With the short name "tvt_vob", mux_vob
// has at least 100, which the other two scores together cannot reach.
TEST(GuessFormat, ScoresNameMimeAndExtension) {
    register_test_muxers();
    // mux_blank is there for the "out." row: its extension list and MIME type are empty strings,
    // which a plain comparison would take as equal to the empty arguments. In the image rows a
    // rejected pattern is no error; the name just falls back to scoring, where the text after the
    // last dot still counts.
    const GuessCase cases[] = {
        {nullptr, "out.tvq", nullptr, &mux_ps, "shared extension: the earlier muxer"},
        {nullptr, "out.tvm", nullptr, &mux_es, "extension of one muxer"},
        {nullptr, "OUT.TVV", nullptr, &mux_svcd, "extensions ignore case; tie to the earlier"},
        {nullptr, "out.tvqq", nullptr, &mux_ps, "second item of the extension list"},
        {"tvt_es", "out.tvq", nullptr, &mux_es, "name (100) beats extension (5)"},
        {"tvt_vob", nullptr, nullptr, &mux_vob, "name alone"},
        {"tvt_vob", "out.tvq", "video/x-tvt", &mux_vob, "name beats MIME type plus extension"},
        {nullptr, "out.tvm", "video/x-tvt", &mux_ps, "MIME type (10) beats extension (5)"},
        {nullptr, "out.tvv", "video/x-tvt", &mux_svcd, "MIME type plus extension"},
        {nullptr, nullptr, "video/x-tvt-es", &mux_es, "MIME type alone"},
        {nullptr, "dir.tvq/out.tvm", nullptr, &mux_es, "only the text after the last dot"},
        {nullptr, "out.tv", nullptr, nullptr, "no muxer has the extension"},
        {nullptr, "tvq", nullptr, nullptr, "no dot, no extension"},
        {nullptr, "out.", "", nullptr, "empty extension and MIME type match no empty field"},
        {"tvt_nothing", "out.tvnone", nullptr, nullptr, "nothing scores"},
        {nullptr, nullptr, nullptr, nullptr, "no argument at all"},
        {"", "out.tvm", nullptr, &mux_es, "an empty name is no name"},
        // Image sequences.
        {nullptr, "img%03d.tvimg", nullptr, &mux_image2, "pattern and image extension"},
        {nullptr, "img%d.JPG", nullptr, &mux_image2, "pattern, extension in capitals"},
        {nullptr, "img.tvimg", nullptr, &mux_still, "no pattern: plain scoring, earlier wins"},
        {nullptr, "img%%.tvimg", nullptr, &mux_still, "%% is no number"},
        {nullptr, "img%d%d.tvimg", nullptr, &mux_still, "two numbers are not a pattern"},
        {nullptr, "img%x.tvimg", nullptr, &mux_still, "unknown directive"},
        {nullptr, "img%", nullptr, nullptr, "a lone % at the end"},
        {nullptr, "img%03d.tvq", nullptr, &mux_ps, "pattern without an image extension"},
        {"tvt_ps", "img%03d.tvimg", nullptr, &mux_ps, "a short name skips the image rule"},
    };
    for (const GuessCase& k : cases)
        EXPECT_EQ(guess_format(k.short_name, k.filename, k.mime_type), k.want) << k.why;

    // The frame number must fit the 1024-byte name it is expanded into.
    const std::string fits = std::string(1000, 'a') + "%020d.tvimg";
    // In the name above, 1000 letters and 20 digits make 1020 characters, so the number fits,
    // although ".tvimg" brings the whole to 1026. Only the room for the number decides. Here 2000
    // digits cannot fit, and the name is scored as an ordinary one.
    const std::string too_wide = "img%2000d.tvimg";
    // The width is larger than a 64-bit integer can hold. It must be rejected as too wide, not
    // wrap round to a small width that would seem to fit.
    const std::string huge_width = "img%99999999999999999999999d.tvimg";
    EXPECT_EQ(guess_format(nullptr, fits.c_str(), nullptr), &mux_image2);
    EXPECT_EQ(guess_format(nullptr, too_wide.c_str(), nullptr), &mux_still);
    EXPECT_EQ(guess_format(nullptr, huge_width.c_str(), nullptr), &mux_still);
}

TEST(MatchExt, ComparesTheLastExtensionWithEachListItem) {
    // These need names of their own because the table below keeps c_str() pointers into them, and
    // temporaries would be gone before the loop reads them.
    const std::string a31(31, 'a');
    const std::string a40(40, 'a');
    // Against the 40-letter list item, cut to 31, this extension is equal and matches. The
    // extension of f40 is not cut, so 40 letters meet 31 and the result is 0.
    const std::string f31 = "f." + a31;
    const std::string f40 = "f." + a40;
    struct {
        const char* filename;
        const char* extensions;
        int want;
    } cases[] = {
        {"a.mpg", "mpg,mpeg", 1},     {"a.MPEG", "mpg,mpeg", 1}, {"a.Ty+", "ty,ty+", 1},
        {"a.mpg", "mpeg", 0},         {"a.mpeg", "mpg", 0},      {"a.mp", "mpg", 0},
        {"a.mpg", "", 0},             {"a.mpg", nullptr, 0},     {nullptr, "mpg", 0},
        {"mpg", "mpg", 0},            {"a.", "mpg,", 0},         {"a.", ",", 0},
        {"a.b.c", "c", 1},            {"x.tar.gz", "tar", 0},    {"a.m2v", ",m2v", 1},
        {"a.mpg", "mpg ,mpeg", 0},    {"a.vob", "dvd,,vob", 1},
        // Each list item is cut to 31 characters before comparing.
        {f31.c_str(), a40.c_str(), 1}, {f40.c_str(), a40.c_str(), 0},
    };
    // A null filename or list is a valid input that gives 0, but streaming a null char pointer is
    // undefined, so the message replaces it with text.
    for (const auto& k : cases)
        EXPECT_EQ(match_ext(k.filename, k.extensions), k.want)
            << (k.filename ? k.filename : "(null)") << " in "
            << (k.extensions ? k.extensions : "(null)");
}

// ---- container context options -----------------------------------------------------------

TEST(ConmuxOptions, TableListsTheNineEntries) {
    const double imin = INT_MIN, imax = INT_MAX;
    struct Entry {
        const char* name;
        const char* help;
        AVOptionType type;
        double def, min, max;
        int flags;
        const char* unit;
        // False for the AVOPT_CONST rows. A constant only names a value within its unit and has no
        // field in the record, so its offset must be 0 and its range is not compared.
        bool is_setting;
    } want[] = {
        {"probesize", nullptr, AVOPT_INT, 32000, 32, imax, PARAM_DECODING, nullptr, true},
        {"muxrate", "set mux rate", AVOPT_INT, 0, 0, imax, PARAM_ENCODING, nullptr, true},
        {"packetsize", "set packet size", AVOPT_INT, 0, 0, imax, PARAM_ENCODING, nullptr, true},
        {"fflags", nullptr, AVOPT_FLAGS, 0, imin, imax, PARAM_ENCODING | PARAM_DECODING, "fflags",
         true},
        {"ignidx", "ignore index", AVOPT_CONST, 2, imin, imax, PARAM_DECODING, "fflags", false},
        {"genpts", "generate pts", AVOPT_CONST, 1, imin, imax, PARAM_DECODING, "fflags", false},
        {"track", " set the track number", AVOPT_INT, 0, 0, imax, PARAM_ENCODING, nullptr, true},
        {"year", "set the year", AVOPT_INT, 0, imin, imax, PARAM_ENCODING, nullptr, true},
        {"analyzeduration", "how many microseconds are analyzed to estimate duration", AVOPT_INT,
         3000000, 0, imax, PARAM_DECODING, nullptr, true},
    };
    ASSERT_EQ(conmux_context_class.option, conmux_options);
    EXPECT_STREQ(conmux_context_class.class_title, "ConmuxContext");
    const AVOption* o = conmux_options;
    // want and the table are walked in step, so the order of the entries is checked too, and a new
    // option must be added at the same place in both.
    for (const Entry& w : want) {
        SCOPED_TRACE(w.name);
        // A null name ends the table. Stopping here keeps a table that is too short from being
        // read past its end.
        ASSERT_NE(o->name, nullptr);
        EXPECT_STREQ(o->name, w.name);
        if (w.help)
            EXPECT_STREQ(o->help, w.help);
        else
            EXPECT_EQ(o->help, nullptr);
        EXPECT_EQ(o->type, w.type);
        EXPECT_EQ(o->default_value, w.def);
        if (w.is_setting) {
            EXPECT_EQ(o->min, w.min);
            EXPECT_EQ(o->max, w.max);
            EXPECT_GT(o->offset, 0);
        } else {
            EXPECT_EQ(o->offset, 0);
        }
        EXPECT_EQ(o->flags, w.flags);
        if (w.unit)
            EXPECT_STREQ(o->unit, w.unit);
        else
            EXPECT_EQ(o->unit, nullptr);
        o++;
    }
    // After the nine entries the terminator must follow at once, which catches an extra option
    // that want does not list.
    EXPECT_EQ(o->name, nullptr);
}

TEST(ConmuxOptions, FreshContextHasDefaultsAndNothingElse) {
    ContextPtr s{av_alloc_format_context()};
    ASSERT_TRUE(s);
    EXPECT_EQ(s->class_info, &conmux_context_class);
    EXPECT_EQ(s->probe_size, 32000u);
    EXPECT_EQ(s->max_analyze, 3000000);

    // Every other byte of the record is zero.
    ConmuxContext expected;
    // memset clears the padding between the fields as well, which an initializer need not do, and
    // memcmp below compares those bytes too.
    std::memset(&expected, 0, sizeof(expected));
    expected.class_info = &conmux_context_class;
    expected.probe_size = 32000;
    expected.max_analyze = 3000000;
    EXPECT_EQ(std::memcmp(s.get(), &expected, sizeof(expected)), 0);

    // With neither a demuxer nor a muxer set, the name is the text "NULL" rather than a null
    // pointer, so it can be printed as it is.
    EXPECT_STREQ(conmux_context_class.instance_name(s.get()), "NULL");
    // Called directly because unique_ptr does not run its deleter for a null pointer.
    av_free_format_context(nullptr);
}

// Each name must reach its own field: set it through the engine, read the record.
TEST(ConmuxOptions, NamesReachTheirFields) {
    struct {
        const char* name;
        const char* text;
        int64_t want;
        // A pointer to an int member lets one loop body check every row. probe_size is unsigned
        // and does not fit this type, so the next test covers it.
        int ConmuxContext::*field;
    } cases[] = {
        {"muxrate", "10080000", 10080000, &ConmuxContext::mux_rate},
        {"packetsize", "2324", 2324, &ConmuxContext::packet_size},
        {"track", "7", 7, &ConmuxContext::track},
        {"year", "-300", -300, &ConmuxContext::year},
        {"analyzeduration", "5000000", 5000000, &ConmuxContext::max_analyze},
        {"fflags", "genpts", FORMAT_FLAG_GENPTS, &ConmuxContext::format_flags},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ContextPtr s{av_alloc_format_context()};
        ASSERT_TRUE(s);
        // A second fresh context serves as the reference. Once the one changed field is copied
        // over, the two records must agree byte for byte, so a wrong offset or a write wider than
        // the field shows up.
        ContextPtr before{av_alloc_format_context()};
        ASSERT_TRUE(before);
        ASSERT_NE(av_set_string(s.get(), k.name, k.text), nullptr);
        EXPECT_EQ((*s).*(k.field), k.want);
        EXPECT_EQ(av_get_int(s.get(), k.name, nullptr), k.want);
        // Nothing but that field changed.
        (*before).*(k.field) = (*s).*(k.field);
        EXPECT_EQ(std::memcmp(s.get(), before.get(), sizeof(ConmuxContext)), 0);
    }
}

TEST(ConmuxOptions, FlagEditsRangesAndTheUnsignedProbeSize) {
    ContextPtr s{av_alloc_format_context()};
    ASSERT_TRUE(s);
    // A leading sign edits the current flags instead of replacing them. With genpts = 1 and ignidx
    // = 2, the first call gives 0 | 1 | 2 = 3, and "-genpts" then clears bit 1 and leaves 2.
    ASSERT_NE(av_set_string(s.get(), "fflags", "+genpts+ignidx"), nullptr);
    EXPECT_EQ(s->format_flags, FORMAT_FLAG_GENPTS | FORMAT_FLAG_IGNIDX);
    ASSERT_NE(av_set_string(s.get(), "fflags", "-genpts"), nullptr);
    EXPECT_EQ(s->format_flags, FORMAT_FLAG_IGNIDX);
    // The constant's name alone sets its bit in the flags setting of its unit.
    s->format_flags = 0;
    EXPECT_NE(av_set_string(s.get(), "genpts", nullptr), nullptr);
    EXPECT_EQ(s->format_flags, FORMAT_FLAG_GENPTS);

    // The option is a signed AVOPT_INT while the field is unsigned. The range from 32 to INT_MAX
    // holds only values that both types represent alike, and both ends of it are accepted.
    ASSERT_NE(av_set_string(s.get(), "probesize", "2147483647"), nullptr);
    EXPECT_EQ(s->probe_size, 2147483647u);
    ASSERT_NE(av_set_string(s.get(), "probesize", "32"), nullptr);
    EXPECT_EQ(s->probe_size, 32u);
    EXPECT_EQ(av_get_int(s.get(), "probesize", nullptr), 32);

    // Out of range: logged, not stored.
    s->probe_size = 32000;
    // One below the minimum of 32. The return value of these out-of-range calls is not checked,
    // only that the fields keep their values; an unknown name, by contrast, must return null.
    av_set_string(s.get(), "probesize", "31");
    EXPECT_EQ(s->probe_size, 32000u);
    av_set_string(s.get(), "track", "-1");
    av_set_string(s.get(), "muxrate", "-8");
    av_set_string(s.get(), "analyzeduration", "-1");
    EXPECT_EQ(s->track, 0);
    EXPECT_EQ(s->mux_rate, 0);
    EXPECT_EQ(s->max_analyze, 3000000);
    EXPECT_EQ(av_set_string(s.get(), "no_such_option", "1"), nullptr);
}

TEST(ConmuxOptions, InstanceNameIsTheFormatsName) {
    AVDemuxer d = {};
    d.name = "tvt_in";
    AVMuxer m = {};
    m.name = "tvt_out";
    // Declared after d and m, so the context is destroyed before the two records it points to.
    ContextPtr s{av_alloc_format_context()};
    ASSERT_TRUE(s);
    auto name = [&] { return std::string(conmux_context_class.instance_name(s.get())); };
    s->muxer = &m;
    EXPECT_EQ(name(), "tvt_out");
    // With both set, the demuxer's name wins. The steps run through muxer only, both, demuxer only
    // and neither, so each branch is seen.
    s->demuxer = &d;
    EXPECT_EQ(name(), "tvt_in");
    s->muxer = nullptr;
    EXPECT_EQ(name(), "tvt_in");
    s->demuxer = nullptr;
    EXPECT_EQ(name(), "NULL");
}

// flags sit in the low 2 bits of the word after the timestamp, size in the high 30.
TEST(IndexPoint, FlagsAndSizeShareOneWord) {
    AVIndexPoint p;
    std::memset(&p, 0, sizeof(p));
    p.flags = INDEX_KEYFRAME;
    // The largest value 30 bits can hold. A field one bit narrower would lose its top bit here.
    p.size = (1u << 30) - 1;
    uint32_t word;
    // A bit-field has no address, so the word is copied out of the raw bytes at offset 16, behind
    // two 8-byte integers. The expected value relies on bit-fields being filled from the low end,
    // as on little-endian targets.
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&p) + 2 * sizeof(int64_t),
                sizeof(word));
    EXPECT_EQ(word, (((1u << 30) - 1) << 2) | 1u);
    // Writing size must leave flags alone: 5 shifted left by 2 is 20, and the key frame bit still
    // set makes it 21.
    p.size = 5;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&p) + 2 * sizeof(int64_t),
                sizeof(word));
    EXPECT_EQ(word, (5u << 2) | 1u);
}

}  // namespace
