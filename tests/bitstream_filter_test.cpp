// The bitstream filters: registration, the framework call, and the built-in filters.
#include "codec/sonvid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/parser.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

struct FreeContext {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, FreeContext>;
// unique_ptr does not call its deleter on null, so a failed init simply gives an empty FilterPtr,
// which the tests catch with ASSERT_TRUE.
struct CloseFilter {
    void operator()(AVBitFilterContext* f) const noexcept { av_bitstream_filter_close(f); }
};
using FilterPtr = std::unique_ptr<AVBitFilterContext, CloseFilter>;

using Bytes = std::vector<uint8_t>;

// One filter call; the output is copied out and freed when the filter allocated it.
struct Result {
    // The tests expect 0 when the output points into the input, 1 when the filter allocated a new
    // buffer, and ERR_INVALID_DATA for a refused call.
    int ret;
    bool same_buffer;     // the output points into the input
    // It is -1 when the output lies elsewhere. Otherwise 0 means the packet starts where it did,
    // and a larger value tells how many leading bytes were cut.
    int64_t offset;       // of the output in the input, when same_buffer
    Bytes out;
    bool padded;          // a new buffer ends in SONVID_INPUT_PADDING_SIZE zero bytes
};

Result run(AVBitFilterContext* f, SonvidContext* avctx, const char* args, const Bytes& in,
           int key) {
    // Both outputs start with implausible values, so a filter that returns without setting them
    // shows up as a wrong offset or an empty result.
    uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
    int out_size = -7;
    Result r{};
    r.ret = av_bitstream_filter_filter(f, avctx, args, &out, &out_size, in.data(),
                                       static_cast<int>(in.size()), key);
    // The end is included so that an output cut down to nothing, pointing just behind the last
    // input byte, still counts as part of the input.
    r.same_buffer = out >= in.data() && out <= in.data() + in.size();
    r.offset = r.same_buffer ? out - in.data() : -1;
    if (out_size > 0)
        r.out.assign(out, out + out_size);
    // A positive return hands the buffer to the caller. The padding behind out_size has to be
    // checked before av_free, and r.out already holds its own copy.
    if (r.ret > 0) {
        r.padded = true;
        for (int i = 0; i < SONVID_INPUT_PADDING_SIZE; i++)
            r.padded &= out[out_size + i] == 0;
        av_free(out);
    }
    return r;
}

class BitstreamFilters : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; the registered filters are a global list that
    // all the tests share.
    static void SetUpTestSuite() {
        sonvid_init();
        sonvid_register_all();
    }
};

TEST_F(BitstreamFilters, AllSevenRegisteredInOrder) {
    // Each registration goes to the head, so the list reads backwards.
    std::vector<std::string> names;
    for (const AVBitFilterDef* f = first_bitstream_filter; f; f = f->next)
        names.push_back(f->name);
    const std::vector<std::string> want = {"imxdump",  "mjpegadump", "mp3decomp",  "mp3comp",
                                           "noise",    "remove_extra", "dump_extra"};
    EXPECT_EQ(names, want);
    // Linking a node in again at the head could make the list loop. The limit of 100 in the walk
    // below turns such a loop into a failed count instead of a hang.
    sonvid_register_all();    // once only: no duplicates, no cycle
    size_t n = 0;
    for (const AVBitFilterDef* f = first_bitstream_filter; f && n < 100; f = f->next)
        n++;
    EXPECT_EQ(n, want.size());
    for (const std::string& name : want)
        EXPECT_TRUE(FilterPtr(av_bitstream_filter_init(name.c_str()))) << name;
}

TEST_F(BitstreamFilters, PassThroughFiltersAndFrameworkErrors) {
    ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
    const Bytes in = {0xFF, 0xFB, 0x90, 0x64, 1, 2, 3};
    for (const char* name : {"mp3comp", "mp3decomp", "mjpegadump", "imxdump"}) {
        FilterPtr f(av_bitstream_filter_init(name));
        ASSERT_TRUE(f) << name;
        const Result r = run(f.get(), avctx.get(), nullptr, in, 1);
        EXPECT_EQ(r.ret, 0) << name;
        // Offset 0 together with equal bytes means that the filter returned the input pointer and
        // size themselves, not a copy.
        EXPECT_EQ(r.offset, 0) << name;
        EXPECT_EQ(r.out, in) << name;
    }
    // Misuse is refused and the output is still the input.
    const Result r = run(nullptr, avctx.get(), nullptr, in, 1);
    // Without a filter the call reports the error but still sets both outputs to the input, so the
    // starting values in run must not show through.
    EXPECT_EQ(r.ret, ERR_INVALID_DATA);
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.out, in);
}

struct DumpCase {
    // As the cases show, "k" and no argument prepend on key frames, "a" needs a key frame and the
    // local header flag, "e" prepends regardless of both, and "x" does not prepend.
    const char* args;
    int key;
    int flags2;
    bool prepended;
};

TEST_F(BitstreamFilters, DumpExtraPrependsTheGlobalHeader) {
    const DumpCase cases[] = {
        {nullptr, 1, 0, true},
        {nullptr, 0, 0, false},
        {"k", 1, 0, true},
        {"k", 0, CODEC_FLAG2_LOCAL_HEADER, false},
        {"a", 1, 0, false},
        {"a", 1, CODEC_FLAG2_LOCAL_HEADER, true},
        {"a", 0, CODEC_FLAG2_LOCAL_HEADER, false},
        {"e", 0, 0, true},
        {"e", 1, 0, true},
        {"x", 1, CODEC_FLAG2_LOCAL_HEADER, false},
    };
    uint8_t header[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13};
    const Bytes in = {0, 0, 1, 0, 9, 8, 7};
    Bytes joined(header, header + sizeof(header));
    joined.insert(joined.end(), in.begin(), in.end());

    // One filter serves all the cases while the context is new for each, so the outcome must
    // depend on the context and arguments of the call, not on earlier packets.
    FilterPtr f(av_bitstream_filter_init("dump_extra"));
    ASSERT_TRUE(f);
    for (const DumpCase& k : cases) {
        ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        avctx->extradata = header;
        avctx->extradata_size = sizeof(header);
        avctx->flags2 = k.flags2;
        const Result r = run(f.get(), avctx.get(), k.args, in, k.key);
        const std::string what = std::string(k.args ? k.args : "(none)") + " key " +
                                 std::to_string(k.key) + " flags2 " + std::to_string(k.flags2);
        if (k.prepended) {
            // The joined packet does not fit in the input, so the filter returns a new zero-padded
            // buffer, which run checks and frees.
            EXPECT_EQ(r.ret, 1) << what;
            EXPECT_FALSE(r.same_buffer) << what;
            EXPECT_EQ(r.out, joined) << what;
            EXPECT_TRUE(r.padded) << what;
        } else {
            EXPECT_EQ(r.ret, 0) << what;
            EXPECT_EQ(r.offset, 0) << what;
            EXPECT_EQ(r.out, in) << what;
        }
    }

    // Without extradata there is nothing to add; an empty packet still gets the header.
    ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    const Result none = run(f.get(), avctx.get(), "e", in, 1);
    EXPECT_EQ(none.ret, 0);
    EXPECT_EQ(none.out, in);
    avctx->extradata = header;
    // A header pointer with size 0 must behave like no header at all: the packet comes back
    // without a new buffer.
    avctx->extradata_size = 0;
    EXPECT_EQ(run(f.get(), avctx.get(), "e", in, 1).ret, 0);
    avctx->extradata_size = sizeof(header);
    const Result empty = run(f.get(), avctx.get(), "e", Bytes{}, 1);
    EXPECT_EQ(empty.ret, 1);
    EXPECT_EQ(empty.out, Bytes(header, header + sizeof(header)));
}

struct RemoveCase {
    // As the cases show, "e" and no argument cut the header, "k" cuts it on packets that are not
    // key frames, "a" cuts it on a key frame with either header flag set, and "z" leaves it.
    const char* args;
    int key;
    int flags, flags2;
    bool cut;
};

TEST_F(BitstreamFilters, RemoveExtraCutsTheSequenceHeader) {
    // A sequence header, a sequence extension, then a group of pictures and a picture.
    const Bytes header = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18,
                          0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
    // The part that must survive begins at the group start code 0xB8. The header before it is 12 +
    // 10 = 22 bytes, which is the offset expected after a cut.
    const Bytes body = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00, 0, 0, 1, 0x00, 0x00, 0x0F};
    Bytes packet = header;
    packet.insert(packet.end(), body.begin(), body.end());

    const RemoveCase cases[] = {
        {nullptr, 1, 0, 0, true},
        {"e", 1, 0, 0, true},
        {"k", 1, 0, 0, false},
        {"k", 0, 0, 0, true},
        {"a", 0, 0, 0, false},
        {"a", 1, CODEC_FLAG_GLOBAL_HEADER, 0, true},
        {"a", 1, 0, CODEC_FLAG2_LOCAL_HEADER, true},
        {"z", 0, CODEC_FLAG_GLOBAL_HEADER, 0, false},
    };
    for (const RemoveCase& k : cases) {
        ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        // The codec id decides which parser the filter can open, and it is the parser that knows
        // where the header ends.
        avctx->codec_id = CODEC_ID_MPEG2VIDEO;
        avctx->flags = k.flags;
        avctx->flags2 = k.flags2;
        // This filter keeps a parser between calls, so every case gets a new one and the parser
        // check below cannot pass on account of an earlier case.
        FilterPtr f(av_bitstream_filter_init("remove_extra"));
        ASSERT_TRUE(f);
        const std::string what = std::string(k.args ? k.args : "(none)") + " key " +
                                 std::to_string(k.key);
        const Result r = run(f.get(), avctx.get(), k.args, packet, k.key);
        EXPECT_EQ(r.ret, 0) << what;
        EXPECT_TRUE(r.same_buffer) << what;
        // The cut copies nothing: the output pointer advances by 22 bytes and the size drops from
        // 36 to 14, which is why ret stays 0.
        EXPECT_EQ(r.offset, k.cut ? int64_t(header.size()) : 0) << what;
        EXPECT_EQ(r.out, k.cut ? body : packet) << what;
        EXPECT_NE(f->parser, nullptr) << what;    // kept for the next packet, closed with f
        // A packet without a header is left whole.
        const Result plain = run(f.get(), avctx.get(), k.args, body, k.key);
        EXPECT_EQ(plain.offset, 0) << what;
        EXPECT_EQ(plain.out, body) << what;
    }

    // A codec without a parser: the packet passes unchanged.
    ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
    avctx->codec_id = CODEC_ID_PCM_S16LE;
    FilterPtr f(av_bitstream_filter_init("remove_extra"));
    // The second call shows that failing to find a parser on the first leaves the filter usable
    // and the packet still passes.
    for (int i = 0; i < 2; i++) {
        const Result r = run(f.get(), avctx.get(), nullptr, packet, 0);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.offset, 0);
        EXPECT_EQ(r.out, packet);
    }
    EXPECT_EQ(f->parser, nullptr);
}

// A plain re-statement of the damage rule over a whole sequence of packets.
std::vector<Bytes> reference_noise(const std::vector<Bytes>& packets, uint32_t modulus) {
    std::vector<Bytes> out;
    // The sum runs on across packet borders, so the damage in one packet depends on all the bytes
    // before it.
    uint32_t sum = 0;
    // Takes each packet by value, so the originals stay intact for comparison with the filter's
    // output.
    for (Bytes p : packets) {
        for (uint8_t& b : p) {
            // The + 1 makes zero bytes advance the sum too, and the byte is added before it is
            // replaced. With modulus 7, bytes 2 and 3 bring the sum to 3 and then 7, so the second
            // byte becomes 7.
            sum += uint32_t{b} + 1;
            if (sum % modulus == 0)
                b = static_cast<uint8_t>(sum & 0xFF);
        }
        out.push_back(p);
    }
    return out;
}

TEST_F(BitstreamFilters, NoiseDamagesBytesByTheRunningSum) {
    std::vector<Bytes> packets;
    uint32_t seed = 12345;
    // The empty packet and the very short ones check that the filter's sum survives from call to
    // call.
    for (int n : {1, 0, 17, 300, 4096, 5}) {
        Bytes p(static_cast<size_t>(n));
        for (uint8_t& b : p) {
            // A fixed linear congruential sequence gives the same bytes on each run. The byte is
            // taken from bit 16 upwards because the low bits of such a generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        packets.push_back(p);
    }
    struct Modulus {
        const char* args;
        uint32_t value;
    };
    // 4294967295 is the largest 32-bit value and must be accepted. The 4419 bytes add at most 256
    // each, about 1.1 million, so that modulus leaves the packets undamaged.
    for (const Modulus& m : {Modulus{nullptr, 10000}, Modulus{"", 10000}, Modulus{"7", 7},
                             Modulus{"1", 1}, Modulus{"4294967295", 4294967295u}}) {
        ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        // A new filter for each modulus starts its sum at 0, as reference_noise does.
        FilterPtr f(av_bitstream_filter_init("noise"));
        ASSERT_TRUE(f);
        const std::vector<Bytes> want = reference_noise(packets, m.value);
        size_t changed = 0;
        for (size_t i = 0; i < packets.size(); i++) {
            const Result r = run(f.get(), avctx.get(), m.args, packets[i], 1);
            // This filter returns a new buffer even for the empty packet and for packets it leaves
            // undamaged.
            EXPECT_EQ(r.ret, 1) << m.value;
            EXPECT_TRUE(r.padded) << m.value;
            EXPECT_EQ(r.out, want[i]) << "modulus " << m.value << " packet " << i;
            changed += r.out != packets[i];
        }
        // Just the small moduli must show damage. With 1 every byte is hit, while the largest
        // modulus is never reached.
        if (m.value == 7 || m.value == 1) {
            EXPECT_GT(changed, 0u) << m.value;    // the fixture does exercise the damage
        }
    }

    // A modulus of 0 or one that is not a number would divide by zero: refused.
    for (const char* bad : {"0", "-5", "abc", "12x", "99999999999"}) {
        ContextPtr avctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        FilterPtr f(av_bitstream_filter_init("noise"));
        // The rejected strings cover zero, a sign, letters, trailing text after a number, and a
        // value beyond 32 bits.
        const Result r = run(f.get(), avctx.get(), bad, packets[2], 1);
        EXPECT_EQ(r.ret, ERR_INVALID_DATA) << bad;
        EXPECT_EQ(r.offset, 0) << bad;
        EXPECT_EQ(r.out, packets[2]) << bad;
    }
}

}  // namespace
