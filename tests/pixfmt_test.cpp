// The pixel-format table, names, list rows, conversion losses and alpha inspection.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/pixfmt.h"

namespace {

// Expected values for one table entry. sx and sy are shifts, so 2 means one chroma sample per four
// pixels, and depth is bits per channel: rgb565 has 5 although its green has 6.
struct FormatRow {
    const char* name;
    int channels, family, storage, alpha, sx, sy, depth;
};

// Short aliases that keep the table below readable; the constants themselves come from the library
// header.
constexpr int RGB = PIX_COLOUR_RGB, GRAY = PIX_COLOUR_GRAY, YUV = PIX_COLOUR_YUV,
              YUVJ = PIX_COLOUR_YUV_FULL;
constexpr int PL = PIX_STORAGE_PLANAR, PK = PIX_STORAGE_PACKED, PA = PIX_STORAGE_PALETTE;

// The whole table as the system documents it, in index order.
const FormatRow expected_table[PIX_FMT_NB] = {
    {"yuv420p", 3, YUV, PL, 0, 1, 1, 8},   {"yuyv422", 1, YUV, PK, 0, 1, 0, 8},
    {"rgb24", 3, RGB, PK, 0, 0, 0, 8},     {"bgr24", 3, RGB, PK, 0, 0, 0, 8},
    {"yuv422p", 3, YUV, PL, 0, 1, 0, 8},   {"yuv444p", 3, YUV, PL, 0, 0, 0, 8},
    {"rgb32", 4, RGB, PK, 1, 0, 0, 8},     {"yuv410p", 3, YUV, PL, 0, 2, 2, 8},
    {"yuv411p", 3, YUV, PL, 0, 2, 0, 8},   {"rgb565", 3, RGB, PK, 0, 0, 0, 5},
    {"rgb555", 3, RGB, PK, 0, 0, 0, 5},    {"gray", 1, GRAY, PL, 0, 0, 0, 8},
    {"monow", 1, GRAY, PL, 0, 0, 0, 1},    {"monob", 1, GRAY, PL, 0, 0, 0, 1},
    {"pal8", 4, RGB, PA, 1, 0, 0, 8},      {"yuvj420p", 3, YUVJ, PL, 0, 1, 1, 8},
    {"yuvj422p", 3, YUVJ, PL, 0, 1, 0, 8}, {"yuvj444p", 3, YUVJ, PL, 0, 0, 0, 8},
    {"xvmcmc", 0, RGB, PL, 0, 0, 0, 0},    {"xvmcidct", 0, RGB, PL, 0, 0, 0, 0},
    {"uyvy422", 1, YUV, PK, 0, 1, 0, 8},   {"uyyvyy411", 1, YUV, PK, 0, 2, 0, 8},
    {"bgr32", 4, RGB, PK, 1, 0, 0, 8},     {"bgr565", 3, RGB, PK, 0, 0, 0, 5},
    {"bgr555", 3, RGB, PK, 0, 0, 0, 5},    {"bgr8", 1, RGB, PK, 0, 0, 0, 8},
    {"bgr4", 1, RGB, PK, 0, 0, 0, 4},      {"bgr4_byte", 1, RGB, PK, 0, 0, 0, 8},
    {"rgb8", 1, RGB, PK, 0, 0, 0, 8},      {"rgb4", 1, RGB, PK, 0, 0, 0, 4},
    {"rgb4_byte", 1, RGB, PK, 0, 0, 0, 8}, {"nv12", 2, YUV, PL, 0, 1, 1, 8},
    {"nv12", 2, YUV, PL, 0, 1, 1, 8},      {"rgb32_1", 4, RGB, PK, 1, 0, 0, 8},
    {"bgr32_1", 4, RGB, PK, 1, 0, 0, 8},   {"gray16be", 1, GRAY, PL, 0, 0, 0, 16},
    {"gray16le", 1, GRAY, PL, 0, 0, 0, 16},
};

// Compares the library table with a separate copy, so a changed or reordered entry has to be
// changed in both places. If PIX_FMT_NB grew without a new row here, that row would have a null
// name and fail the name check.
TEST(PixFmtTable, MatchesTheDocumentedTable) {
    for (int i = 0; i < PIX_FMT_NB; i++) {
        const FormatRow& e = expected_table[i];
        const PixelFormatDescriptor* d = sonvid_pix_fmt_descriptor(i);
        ASSERT_NE(d, nullptr) << i;
        // The descriptor must be the table entry itself and not a copy, so pointers to it can be
        // compared.
        EXPECT_EQ(d, &tq_pix_fmt_info[i]);
        EXPECT_STREQ(d->name, e.name) << i;
        EXPECT_EQ(d->nb_channels, e.channels) << e.name;
        EXPECT_EQ(d->colour_family, e.family) << e.name;
        EXPECT_EQ(d->storage, e.storage) << e.name;
        EXPECT_EQ(d->is_alpha, e.alpha) << e.name;
        EXPECT_EQ(d->chroma_shift_x, e.sx) << e.name;
        EXPECT_EQ(d->chroma_shift_y, e.sy) << e.name;
        EXPECT_EQ(d->depth, e.depth) << e.name;

        // Zero is a valid shift, so the outputs start at -1 to reveal a call that leaves them
        // unwritten.
        int sx = -1, sy = -1;
        sonvid_get_chroma_sub_sample(i, &sx, &sy);
        EXPECT_EQ(sx, e.sx) << e.name;
        EXPECT_EQ(sy, e.sy) << e.name;
    }
    // Fixes a few numbers outright. The loop above uses the same indices on both sides and would
    // not say which constant belongs to which number.
    EXPECT_EQ(PIX_FMT_YUV420P, 0);
    EXPECT_EQ(PIX_FMT_PAL8, 14);
    EXPECT_EQ(PIX_FMT_UYVY422, 20);
    EXPECT_EQ(PIX_FMT_GRAY16BE, 35);
}

TEST(PixFmtTable, OutOfRangeFormatsAreNeverLookedUp) {
    // Covers the first value past the table, one beyond it, and both ends of int, where a check of
    // just one bound would read outside the array.
    for (int bad : {int(PIX_FMT_NONE), int(PIX_FMT_NB), 38, INT_MIN, INT_MAX}) {
        EXPECT_EQ(sonvid_pix_fmt_descriptor(bad), nullptr) << bad;
        EXPECT_STREQ(sonvid_get_pix_fmt_name(bad), "???") << bad;
        // The 7s must be overwritten with 0: an unknown format reports no subsampling rather than
        // leaving the outputs alone.
        int sx = 7, sy = 7;
        sonvid_get_chroma_sub_sample(bad, &sx, &sy);
        EXPECT_EQ(sx, 0);
        EXPECT_EQ(sy, 0);
    }
    sonvid_get_chroma_sub_sample(PIX_FMT_YUV420P, nullptr, nullptr);  // no crash
}

TEST(PixFmtNames, LookupFindsTheFirstExactName) {
    for (int i = 0; i < PIX_FMT_NB; i++) {
        // A search from index 0 meets the lower of the two entries first, so looking up the name
        // of PIX_FMT_NV21 does not lead back to it.
        const int expect = i == PIX_FMT_NV21 ? PIX_FMT_NV12 : i;  // both are called "nv12"
        EXPECT_EQ(sonvid_get_pix_fmt(sonvid_get_pix_fmt_name(i)), expect) << i;
    }
    EXPECT_EQ(sonvid_get_pix_fmt("nv12"), 31);
    for (const char* bad : {"", "yuv420", "yuv420p ", "YUV420P", "???", "rgb32_", "nv21"})
        EXPECT_EQ(sonvid_get_pix_fmt(bad), PIX_FMT_NB) << '"' << bad << '"';
    EXPECT_EQ(sonvid_get_pix_fmt(nullptr), PIX_FMT_NB);
    // A failed lookup returns PIX_FMT_NB, and that value can be passed straight back to the name
    // function.
    EXPECT_STREQ(sonvid_get_pix_fmt_name(PIX_FMT_NB), "???");
}

TEST(PixFmtList, HeaderAndRowsAreByteExact) {
    char buf[128];
    // A format of -1 asks for the heading instead of a row. The return value is the length without
    // the terminator.
    EXPECT_EQ(sonvid_pix_fmt_string(buf, sizeof buf, -1), 37);
    EXPECT_STREQ(buf, "name       nb_channels depth is_alpha");

    struct {
        int fmt;
        const char* row;
    } const rows[] = {
        {PIX_FMT_YUV420P, "yuv420p         3         8      n   "},
        {PIX_FMT_RGB32, "rgb32           4         8      y   "},
        {PIX_FMT_RGB565, "rgb565          3         5      n   "},
        {PIX_FMT_XVMCMC, "xvmcmc          0         0      n   "},
        {PIX_FMT_GRAY16LE, "gray16le        1        16      n   "},
        {PIX_FMT_UYYVYY411, "uyyvyy411       1         8      n   "},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sonvid_pix_fmt_string(buf, sizeof buf, r.fmt), int(std::strlen(r.row)));
        EXPECT_STREQ(buf, r.row);
    }

    // Every row has the same width, so the list lines up.
    for (int i = 0; i < PIX_FMT_NB; i++)
        EXPECT_EQ(sonvid_pix_fmt_string(buf, sizeof buf, i), 37) << i;

    // A short buffer truncates safely and still reports the full length.
    char small[8];
    // Filling with X makes a missing terminator visible. Eight bytes hold seven characters and the
    // terminator, hence "pal8" with three spaces.
    std::memset(small, 'X', sizeof small);
    EXPECT_EQ(sonvid_pix_fmt_string(small, sizeof small, PIX_FMT_PAL8), 37);
    EXPECT_STREQ(small, "pal8   ");
    // With size 0 nothing is written, so a null buffer can be used to ask for the length.
    EXPECT_EQ(sonvid_pix_fmt_string(nullptr, 0, PIX_FMT_PAL8), 37);

    // The old text must be gone after a failed call, so a caller that ignores the -1 prints an
    // empty line and not the previous row.
    std::strcpy(buf, "stale");
    EXPECT_EQ(sonvid_pix_fmt_string(buf, sizeof buf, PIX_FMT_NB), -1);
    EXPECT_STREQ(buf, "");
}

// Loss is judged from source to destination and the two orders differ: yuv420p from yuv444p drops
// chroma samples, while yuv444p from yuv420p loses nothing. The destination comes first in each
// case, as in the call.
TEST(PixFmtLoss, EachLossBit) {
    struct {
        int dst, src, has_alpha, loss;
    } const cases[] = {
        {PIX_FMT_YUV420P, PIX_FMT_YUV420P, 0, 0},
        {PIX_FMT_YUV420P, PIX_FMT_YUV444P, 0, PIX_LOSS_RESOLUTION},
        {PIX_FMT_YUV420P, PIX_FMT_YUV422P, 0, PIX_LOSS_RESOLUTION},   // vertical only
        {PIX_FMT_YUV411P, PIX_FMT_YUV420P, 0, PIX_LOSS_RESOLUTION},   // horizontal only
        {PIX_FMT_YUV444P, PIX_FMT_YUV420P, 0, 0},
        {PIX_FMT_RGB565, PIX_FMT_RGB24, 0, PIX_LOSS_DEPTH},
        {PIX_FMT_RGB555, PIX_FMT_RGB565, 0, PIX_LOSS_DEPTH},         // same depth, one bit fewer
        {PIX_FMT_RGB565, PIX_FMT_RGB555, 0, 0},
        {PIX_FMT_RGB24, PIX_FMT_YUV444P, 0, PIX_LOSS_COLOURSPACE},
        {PIX_FMT_RGB24, PIX_FMT_GRAY, 0, 0},
        {PIX_FMT_YUV444P, PIX_FMT_RGB24, 0, PIX_LOSS_COLOURSPACE},
        {PIX_FMT_YUV420P, PIX_FMT_YUVJ420P, 0, PIX_LOSS_COLOURSPACE},
        {PIX_FMT_YUV444P, PIX_FMT_GRAY, 0, PIX_LOSS_COLOURSPACE},
        {PIX_FMT_YUVJ420P, PIX_FMT_YUV420P, 0, 0},
        {PIX_FMT_YUVJ444P, PIX_FMT_GRAY, 0, 0},
        {PIX_FMT_YUVJ444P, PIX_FMT_RGB24, 0, PIX_LOSS_COLOURSPACE},
        {PIX_FMT_GRAY, PIX_FMT_YUV420P, 0, PIX_LOSS_COLOURSPACE | PIX_LOSS_CHROMA},
        {PIX_FMT_GRAY, PIX_FMT_GRAY16LE, 0, PIX_LOSS_DEPTH},
        {PIX_FMT_MONOB, PIX_FMT_GRAY, 0, PIX_LOSS_DEPTH},
        {PIX_FMT_RGB24, PIX_FMT_RGB32, 1, PIX_LOSS_ALPHA},
        {PIX_FMT_RGB24, PIX_FMT_RGB32, 0, 0},
        {PIX_FMT_BGR32, PIX_FMT_RGB32, 1, 0},
        {PIX_FMT_PAL8, PIX_FMT_RGB24, 0, PIX_LOSS_COLOURQUANT},
        {PIX_FMT_PAL8, PIX_FMT_GRAY, 0, 0},
        {PIX_FMT_PAL8, PIX_FMT_PAL8, 1, 0},
        {PIX_FMT_RGB24, PIX_FMT_PAL8, 1, PIX_LOSS_ALPHA},
        {PIX_FMT_PAL8, PIX_FMT_YUV420P, 0, PIX_LOSS_COLOURSPACE | PIX_LOSS_COLOURQUANT},
    };
    // Alpha counts as lost only when has_alpha says it is in use, so rgb24 from rgb32 gives
    // PIX_LOSS_ALPHA with 1 and no loss with 0. Gray fits a palette without loss because 8 bits
    // give at most 256 levels.
    for (const auto& c : cases)
        EXPECT_EQ(sonvid_get_pix_fmt_loss(c.dst, c.src, c.has_alpha), c.loss)
            << sonvid_get_pix_fmt_name(c.dst) << " from " << sonvid_get_pix_fmt_name(c.src);

    // An invalid format on either side gives a set of loss bits and not a negative error code, so
    // callers that test bits still see a loss.
    EXPECT_EQ(sonvid_get_pix_fmt_loss(PIX_FMT_NB, PIX_FMT_YUV420P, 0), 0x3F);
    EXPECT_EQ(sonvid_get_pix_fmt_loss(PIX_FMT_YUV420P, -1, 0), 0x3F);
}

// The shift is unsigned because bit 31, PIX_FMT_NV12, would not fit a signed 32 bit one. f must
// lie in 0 to 31, so formats from 32 up cannot be put in a mask.
constexpr uint32_t bit(int f) {
    return uint32_t{1} << f;
}

// Among candidates with an acceptable loss the one with the fewest bits per pixel wins. From
// yuv444p, yuv410p with 8 + 2 * 8 / 16 = 9 bits beats yuv420p with 12, although it drops more
// chroma.
TEST(PixFmtBest, PrefersLosslessThenCheapest) {
    struct {
        const char* what;
        uint32_t mask;
        int src, has_alpha, best, loss;
    } const cases[] = {
        {"exact match beats smaller lossy", bit(PIX_FMT_YUV420P) | bit(PIX_FMT_YUV422P),
         PIX_FMT_YUV422P, 0, PIX_FMT_YUV422P, 0},
        {"cheapest lossless", bit(PIX_FMT_YUV444P) | bit(PIX_FMT_YUV422P) | bit(PIX_FMT_RGB24),
         PIX_FMT_YUV420P, 0, PIX_FMT_YUV422P, 0},
        {"alpha only", bit(PIX_FMT_YUV420P) | bit(PIX_FMT_RGB24),
         PIX_FMT_RGB32, 1, PIX_FMT_RGB24, PIX_LOSS_ALPHA},
        {"resolution loss, fewest bits", bit(PIX_FMT_YUV420P) | bit(PIX_FMT_YUV410P),
         PIX_FMT_YUV444P, 0, PIX_FMT_YUV410P, PIX_LOSS_RESOLUTION},
        {"colour space: fewest bits, then lowest number",
         bit(PIX_FMT_RGB32) | bit(PIX_FMT_BGR24) | bit(PIX_FMT_RGB24), PIX_FMT_YUV420P, 0,
         PIX_FMT_RGB24, PIX_LOSS_COLOURSPACE},
        {"quantisation before chroma loss", bit(PIX_FMT_GRAY) | bit(PIX_FMT_PAL8), PIX_FMT_RGB24,
         0, PIX_FMT_PAL8, PIX_LOSS_COLOURQUANT},
        {"depth only", bit(PIX_FMT_RGB565) | bit(PIX_FMT_GRAY), PIX_FMT_RGB24, 0, PIX_FMT_RGB565,
         PIX_LOSS_DEPTH},
        {"anything, fewest bits", bit(PIX_FMT_MONOB) | bit(PIX_FMT_GRAY), PIX_FMT_RGB24, 0,
         PIX_FMT_MONOB, PIX_LOSS_DEPTH | PIX_LOSS_COLOURSPACE | PIX_LOSS_CHROMA},
        {"packed 4:2:2 counts 16 bits", bit(PIX_FMT_UYVY422) | bit(PIX_FMT_YUV422P),
         PIX_FMT_YUV422P, 0, PIX_FMT_YUV422P, 0},
        {"packed 4:1:1 counts 12 bits", bit(PIX_FMT_UYYVYY411) | bit(PIX_FMT_YUV411P),
         PIX_FMT_YUV411P, 0, PIX_FMT_YUV411P, 0},
        {"bit 31 is usable", bit(PIX_FMT_NV12), PIX_FMT_YUV420P, 0, PIX_FMT_NV12, 0},
        {"tie goes to the lower number", bit(PIX_FMT_NV12) | bit(PIX_FMT_YUV420P),
         PIX_FMT_YUV420P, 0, PIX_FMT_YUV420P, 0},
    };
    // The packed 4:2:2 case guards the bit count: one channel of depth 8 would suggest 8 bits and
    // let uyvy422 win. Counted as 16 it ties with yuv422p, and the lower number decides.
    for (const auto& c : cases) {
        int loss = -1;
        EXPECT_EQ(sonvid_find_best_pix_fmt(c.mask, c.src, c.has_alpha, &loss), c.best) << c.what;
        EXPECT_EQ(loss, c.loss) << c.what;
        // The loss output is optional, and leaving it out must not change the choice.
        EXPECT_EQ(sonvid_find_best_pix_fmt(c.mask, c.src, c.has_alpha, nullptr), c.best);
    }
}

TEST(PixFmtBest, NoCandidate) {
    int loss = 1234;
    EXPECT_EQ(sonvid_find_best_pix_fmt(0, PIX_FMT_YUV420P, 0, &loss), -1);
    // Hardware surfaces carry no samples, so they are never a conversion target.
    EXPECT_EQ(sonvid_find_best_pix_fmt(bit(PIX_FMT_XVMCMC) | bit(PIX_FMT_XVMCIDCT),
                                       PIX_FMT_YUV420P, 0, &loss),
              -1);
    // With zero depth the hardware format would look cheapest of all, so it has to be skipped
    // before the bit counts are compared.
    EXPECT_EQ(sonvid_find_best_pix_fmt(bit(PIX_FMT_XVMCMC) | bit(PIX_FMT_GRAY), PIX_FMT_RGB24,
                                       0, &loss),
              PIX_FMT_GRAY);
    // Candidates are plentiful here, so the -1 comes from the invalid source format alone.
    EXPECT_EQ(sonvid_find_best_pix_fmt(~0u, PIX_FMT_NB, 0, &loss), -1);
    EXPECT_EQ(sonvid_find_best_pix_fmt(~0u, -1, 0, &loss), -1);
}

// An rgb32 picture with an odd stride, so the words sit unaligned.
struct Rgb32Picture {
    // 5 pixels of 4 bytes plus 3 give a stride of 23, so the buffer is 23 * 3 + 1 = 70 bytes and
    // the rows start at bytes 1, 24 and 47.
    static constexpr int W = 5, H = 3, STRIDE = 4 * W + 3;
    std::vector<uint8_t> buf = std::vector<uint8_t>(STRIDE * H + 1);
    // data[0] points into buf, so a copy of this struct would still refer to the original's
    // pixels. The tests use it in place.
    PicturePlanes pic{};
    Rgb32Picture() {
        pic.data[0] = buf.data() + 1;
        pic.linesize[0] = STRIDE;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                set(x, y, 0xFF);
    }
    // Alpha is the top byte of a word in native byte order; the colour below it is arbitrary and
    // must not affect the result.
    void set(int x, int y, unsigned alpha) {
        const uint32_t word = (alpha << 24) | 0x123456u;
        // memcpy is used because the address is not a multiple of 4, where a store through a
        // uint32_t pointer would be undefined.
        std::memcpy(pic.data[0] + y * STRIDE + 4 * x, &word, 4);
    }
};

// The result collects flags over the pixels: 0 means fully opaque, and both flags can be set
// together.
TEST(PixFmtAlpha, Rgb32InspectsEveryPixel) {
    Rgb32Picture p;
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, p.W, p.H), 0);
    p.set(4, 2, 0x80);  // the very last pixel
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, p.W, p.H), PIX_ALPHA_SEMI_TRANSPARENT);
    // Only the pixels inside width x height count.
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, p.W - 1, p.H), 0);
    // The first pixel becomes transparent while the last is still half transparent, so a scan that
    // stops at the first hit would miss one flag.
    p.set(0, 0, 0);
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, p.W, p.H),
              PIX_ALPHA_TRANSPARENT | PIX_ALPHA_SEMI_TRANSPARENT);
    // 1 and 254 are the values next to the limits: only 0 counts as transparent and only 255 as
    // opaque.
    p.set(4, 2, 1);
    p.set(0, 0, 254);
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, p.W, p.H), PIX_ALPHA_SEMI_TRANSPARENT);
}

TEST(PixFmtAlpha, Pal8LooksThroughThePalette) {
    // Two rows of four pixels that use entries 0 to 3, which the loop below makes opaque.
    uint8_t index[4 * 2] = {0, 1, 2, 3, 3, 2, 1, 0};
    uint32_t palette[256];
    for (uint32_t& e : palette)
        e = 0xFF000000u;
    palette[200] = 0x00000000u;  // transparent, but no pixel uses it yet
    palette[201] = 0x7F000000u;
    PicturePlanes pic{};
    pic.data[0] = index;
    pic.linesize[0] = 4;
    pic.data[1] = reinterpret_cast<uint8_t*>(palette);
    pic.linesize[1] = 4;
    EXPECT_EQ(img_get_alpha_info(&pic, PIX_FMT_PAL8, 4, 2), 0);
    // Only now does a pixel refer to entry 200, so the flag appears. An answer taken from the
    // palette alone would have reported it already in the check before.
    index[7] = 200;
    EXPECT_EQ(img_get_alpha_info(&pic, PIX_FMT_PAL8, 4, 2), PIX_ALPHA_TRANSPARENT);
    // Entry 201 has alpha 0x7F, so the first pixel adds the second flag to the one from the last
    // pixel.
    index[0] = 201;
    EXPECT_EQ(img_get_alpha_info(&pic, PIX_FMT_PAL8, 4, 2),
              PIX_ALPHA_TRANSPARENT | PIX_ALPHA_SEMI_TRANSPARENT);
}

TEST(PixFmtAlpha, OtherFormatsAndUnreadablePictures) {
    PicturePlanes none{};
    const int both = PIX_ALPHA_TRANSPARENT | PIX_ALPHA_SEMI_TRANSPARENT;
    // Formats without alpha, and an invalid one, answer 0 without needing planes: none holds only
    // null pointers.
    EXPECT_EQ(img_get_alpha_info(&none, PIX_FMT_YUV420P, 4, 4), 0);
    EXPECT_EQ(img_get_alpha_info(&none, PIX_FMT_RGB24, 4, 4), 0);
    EXPECT_EQ(img_get_alpha_info(&none, PIX_FMT_NB, 4, 4), 0);
    // These formats do carry alpha, so the answer is both flags, meaning that either kind may
    // occur.
    for (int f : {PIX_FMT_BGR32, PIX_FMT_RGB32_1, PIX_FMT_BGR32_1})
        EXPECT_EQ(img_get_alpha_info(&none, f, 4, 4), both) << f;
    // Nothing to read: no claim that the alpha is opaque.
    EXPECT_EQ(img_get_alpha_info(&none, PIX_FMT_RGB32, 4, 4), both);
    EXPECT_EQ(img_get_alpha_info(nullptr, PIX_FMT_PAL8, 4, 4), both);
    Rgb32Picture p;
    // The picture itself is readable and opaque, so both flags here come from the empty size. A
    // negative width with a huge height must be caught before any loop or size calculation.
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, 0, 3), both);
    EXPECT_EQ(img_get_alpha_info(&p.pic, PIX_FMT_RGB32, -5, INT_MAX), both);
}

}  // namespace
