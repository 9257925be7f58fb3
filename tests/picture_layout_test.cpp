// Picture layout in one buffer, allocation, copy, crop, pad and the size check.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "codec/pixfmt.h"
#include "util/log.h"

namespace {

// ---- an independent description of each format's planes ---------------------------------

struct RefPlane {
    // These count only sample bytes, never stride padding. They are 64-bit so that products such
    // as row_bytes * rows stay exact for the largest pictures tested.
    int64_t row_bytes, rows;
};

// Rounds up for a >= 0 and b > 0, so a partly used chroma sample or byte still counts: ceil_div(5,
// 2) = 6 / 2 = 3.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Bits per pixel of a packed row, from the sample layouts.
int packed_bits(int f) {
    switch (f) {
    case PIX_FMT_YUYV422: case PIX_FMT_UYVY422: case PIX_FMT_RGB565: case PIX_FMT_RGB555:
    case PIX_FMT_BGR565: case PIX_FMT_BGR555:
        return 16;
    case PIX_FMT_RGB24: case PIX_FMT_BGR24:
        return 24;
    case PIX_FMT_RGB32: case PIX_FMT_BGR32: case PIX_FMT_RGB32_1: case PIX_FMT_BGR32_1:
        return 32;
    case PIX_FMT_BGR8: case PIX_FMT_BGR4_BYTE: case PIX_FMT_RGB8: case PIX_FMT_RGB4_BYTE:
        return 8;
    // Two pixels share a byte, so a row of odd width ends in a half-used byte that ref_planes
    // rounds up.
    case PIX_FMT_BGR4: case PIX_FMT_RGB4:
        return 4;
    // Four pixels take 6 bytes. A row of 5 pixels needs 60 bits, which become 8 bytes.
    case PIX_FMT_UYYVYY411:
        return 12;
    }
    // ref_planes sends every format it has no case for to this function. With -1 the row width
    // comes out zero or negative, so a newly added format needs an entry here or a case there.
    return -1;
}

// Planes, in buffer order, that hold the samples of a w x h picture.
std::vector<RefPlane> ref_planes(int f, int64_t w, int64_t h) {
    switch (f) {
    case PIX_FMT_YUV420P: case PIX_FMT_YUVJ420P:
        return {{w, h}, {ceil_div(w, 2), ceil_div(h, 2)}, {ceil_div(w, 2), ceil_div(h, 2)}};
    case PIX_FMT_YUV422P: case PIX_FMT_YUVJ422P:
        return {{w, h}, {ceil_div(w, 2), h}, {ceil_div(w, 2), h}};
    case PIX_FMT_YUV444P: case PIX_FMT_YUVJ444P:
        return {{w, h}, {w, h}, {w, h}};
    case PIX_FMT_YUV410P:
        return {{w, h}, {ceil_div(w, 4), ceil_div(h, 4)}, {ceil_div(w, 4), ceil_div(h, 4)}};
    case PIX_FMT_YUV411P:
        return {{w, h}, {ceil_div(w, 4), h}, {ceil_div(w, 4), h}};
    case PIX_FMT_NV12: case PIX_FMT_NV21:
        // The chroma plane interleaves two samples per position, so its row is an even number of
        // bytes: width 5 gives 2 * 3 = 6, not 5.
        return {{w, h}, {2 * ceil_div(w, 2), ceil_div(h, 2)}};
    case PIX_FMT_GRAY:
        return {{w, h}};
    case PIX_FMT_GRAY16BE: case PIX_FMT_GRAY16LE:
        return {{2 * w, h}};
    case PIX_FMT_MONOW: case PIX_FMT_MONOB:
        return {{ceil_div(w, 8), h}};
    case PIX_FMT_PAL8:
        // The palette is modelled as 256 rows of one 4-byte entry, whatever the picture size. This
        // lets the row-by-row loops of the tests treat it like any other plane.
        return {{w, h}, {4, 256}};
    }
    // Bits are summed over the whole row before rounding, since only the row end is padded: 3
    // pixels of 4 bits are 12 bits, hence 2 bytes.
    return {{ceil_div(w * packed_bits(f), 8), h}};
}

// Where each plane starts in the one-buffer layout, and the layout's size.
std::vector<int64_t> ref_offsets(int f, int64_t w, int64_t h, int64_t* size) {
    const std::vector<RefPlane> planes = ref_planes(f, w, h);
    std::vector<int64_t> offsets;
    int64_t pos = 0;
    for (const RefPlane& p : planes) {
        // The palette starts on a 4-byte boundary. For 3x3 the indexes end at 9 and the palette
        // starts at 12, which leaves a gap of 3 bytes.
        if (f == PIX_FMT_PAL8 && offsets.size() == 1)
            pos = ceil_div(pos, 4) * 4;
        offsets.push_back(pos);
        pos += p.row_bytes * p.rows;
    }
    // The second reservation adds to the size but gets no offset. For 5x3 the total is 15 + 12 +
    // 12 = 39, and the last 12 bytes belong to no plane.
    if (f == PIX_FMT_NV12 || f == PIX_FMT_NV21)
        pos += planes[1].row_bytes * planes[1].rows;  // the chroma area is reserved twice over
    *size = pos;
    return offsets;
}

// The two excluded formats have no size or layout: avpicture_get_size is expected to return -1 for
// them, so the loops over all formats must skip them.
bool has_samples(int f) {
    return f != PIX_FMT_XVMCMC && f != PIX_FMT_XVMCIDCT;
}

// A xorshift step that advances the caller's state in place. Zero maps to zero for good, which is
// why the callers that build a seed set its lowest bit with | 1.
uint32_t next_random(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A picture in separate per-plane buffers whose strides are wider than the rows, so
// that writes past a row's end show up in the margins.
struct TestPicture {
    // Must stay above zero, or the overrun checks would have no bytes to look at. One test reads
    // the byte just after a row directly.
    static constexpr int MARGIN = 5;
    std::vector<RefPlane> planes;
    // These vectors own the memory and pic only points into them. A test can therefore null a
    // pointer in pic and still inspect or restore the plane through bufs.
    std::vector<std::vector<uint8_t>> bufs;
    // Entries beyond the format's planes stay null and zero. A copied TestPicture would get its
    // own bufs but keep pic pointing at the original's, so pass it by reference.
    PicturePlanes pic{};

    // The fill value also covers the margins, so a margin byte that no longer holds it shows a
    // write past the row.
    TestPicture(int f, int w, int h, uint8_t fill) : planes(ref_planes(f, w, h)) {
        for (size_t i = 0; i < planes.size(); i++) {
            // For a 5x3 YUV420P picture the strides are 10, 8 and 8, against rows of 5, 3 and 3
            // bytes.
            const int stride = int(planes[i].row_bytes) + MARGIN;
            bufs.emplace_back(size_t(stride * planes[i].rows), fill);
            pic.data[i] = bufs[i].data();
            pic.linesize[i] = stride;
        }
    }
    // The seed is taken by value and runs on from plane to plane, so the same seed and shape give
    // the same bytes. Margins are randomised too.
    void randomise(uint32_t seed) {
        for (auto& b : bufs)
            for (uint8_t& v : b)
                v = uint8_t(next_random(seed) >> 24);
    }
    // Goes through pic, not bufs, so it must not be used for a plane whose pointer a test has
    // cleared.
    const uint8_t* row(size_t plane, int64_t y) const {
        return pic.data[plane] + y * pic.linesize[plane];
    }
};

struct Size {
    int w, h;
};
const Size odd_and_even_sizes[] = {{1, 1}, {2, 2}, {3, 5}, {7, 3}, {16, 16}, {17, 9}, {33, 2}};

std::string describe(int f, Size s) {
    return std::string(sonvid_get_pix_fmt_name(f)) + "#" + std::to_string(f) + " " +
           std::to_string(s.w) + "x" + std::to_string(s.h);
}

// ---- log capture ---------------------------------------------------------------------

std::string captured_log;
// Holds the object of the latest message only, while captured_log collects the text of all
// messages since it was last cleared.
void* captured_obj;
// Ignores the level, so a message of any severity counts as logged.
void capture_log(void* obj, int, const char* fmt, va_list vl) {
    // vsnprintf cuts a longer message at 255 characters, so an exact comparison works only for
    // text below that length.
    char line[256];
    std::vsnprintf(line, sizeof line, fmt, vl);
    captured_log += line;
    captured_obj = obj;
}
// Routes logging into the two globals for the length of a scope. Some tests use it only to keep
// expected error messages out of the output.
struct LogCapture {
    LogCapture() {
        captured_log.clear();
        captured_obj = nullptr;
        av_log_set_callback(capture_log);
    }
    // Puts back the default callback, not the previous one. Captures must therefore not be nested:
    // the inner one would end the outer one's capture too.
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

// ---- dimension check ------------------------------------------------------------------

TEST(CheckDimensions, AcceptsOnlyPicturesThatFit) {
    // The bound is exclusive and equals INT_MAX / 4 = 536870911. For 416051x1162 the product is
    // 416179 * 1290 = 536870910, just inside; one more column adds 1290 and is out. The INT_MAX
    // cases probe sums and products that do not fit in 32 bits.
    struct {
        int w, h, ok;
    } const cases[] = {
        {1, 1, 1},
        {720, 576, 1},
        {0, 1, 0},
        {1, 0, 0},
        {-1, 16, 0},
        {16, -16, 0},
        {INT_MIN, INT_MIN, 0},
        {INT_MAX, INT_MAX, 0},
        {INT_MAX, 1, 0},
        // (w + 128) * (h + 128) = 536870910 and 536870911: the last size inside and the first out.
        {416051, 1162, 1},
        {256871, 1961, 0},
        {416052, 1162, 0},
        {1, 4161662, 1},
        {1, 4161663, 0},
    };
    for (const auto& c : cases) {
        // Made afresh for each case, so that a message from an earlier rejected size cannot count
        // for this one.
        LogCapture log;
        EXPECT_EQ(sonvid_check_dimensions(nullptr, c.w, c.h), c.ok ? 0 : -1) << c.w << "x" << c.h;
        EXPECT_EQ(tq_picture_size_ok(c.w, c.h), bool(c.ok));
        // Read after both calls: an accepted size must log nothing in either, and a rejected one
        // must leave a message.
        EXPECT_EQ(captured_log.empty(), bool(c.ok)) << captured_log;
    }
}

TEST(CheckDimensions, MessageNamesTheSizeAndTheObject) {
    LogCapture log;
    int object = 0;
    EXPECT_EQ(sonvid_check_dimensions(&object, 0, 5), -1);
    EXPECT_EQ(captured_log, "picture size invalid (0x5)\n");
    EXPECT_EQ(captured_obj, &object);

    // The capture stays active and messages are appended, so the old text has to go before an
    // exact comparison.
    captured_log.clear();
    // The size is printed as unsigned, so a width of -1 shows up as 2^32 - 1 = 4294967295.
    EXPECT_EQ(sonvid_check_dimensions(&object, -1, 2), -1);
    EXPECT_EQ(captured_log, "picture size invalid (4294967295x2)\n");

    // The layout checks with no object.
    captured_log.clear();
    // captured_obj still holds the address of object at this point, so finding null afterwards
    // proves that this call reported its own, absent object.
    EXPECT_EQ(avpicture_get_size(PIX_FMT_YUV420P, 100000, 100000), -1);
    EXPECT_EQ(captured_log, "picture size invalid (100000x100000)\n");
    EXPECT_EQ(captured_obj, nullptr);
}

// ---- sizes and plane placement --------------------------------------------------------

TEST(PictureSize, KnownSizes) {
    // Sizes are written as luma plus chroma so they can be checked by hand: 5x3 YUV420P is 15
    // bytes plus two planes of 3x2, 27 in all. For the NV formats the final factor 2 is the
    // doubled chroma area. Formats without a layout expect -1.
    struct {
        int f, w, h, size;
    } const cases[] = {
        {PIX_FMT_YUV420P, 5, 3, 15 + 2 * 3 * 2},
        {PIX_FMT_PAL8, 3, 3, 12 + 1024},
        {PIX_FMT_MONOB, 9, 2, 4},
        {PIX_FMT_MONOW, 8, 1, 1},
        {PIX_FMT_YUV420P, 16, 16, 384},
        {PIX_FMT_YUV410P, 5, 5, 25 + 2 * 2 * 2},
        {PIX_FMT_YUV411P, 5, 1, 5 + 2 * 2},
        {PIX_FMT_YUV422P, 3, 2, 6 + 2 * 2 * 2},
        {PIX_FMT_NV12, 4, 4, 16 + 4 * 2 * 2},
        {PIX_FMT_NV21, 5, 3, 15 + 4 * 3 * 2},
        {PIX_FMT_PAL8, 4, 1, 4 + 1024},
        {PIX_FMT_RGB24, 3, 2, 18},
        {PIX_FMT_RGB32_1, 2, 2, 16},
        {PIX_FMT_YUYV422, 3, 3, 18},
        {PIX_FMT_GRAY16LE, 3, 1, 6},
        {PIX_FMT_BGR4, 4, 2, 4},
        {PIX_FMT_BGR4, 3, 2, 4},       // a row of odd width keeps its last half byte
        {PIX_FMT_RGB4, 1, 1, 1},
        {PIX_FMT_UYYVYY411, 4, 2, 12},
        {PIX_FMT_UYYVYY411, 5, 1, 8},
        {PIX_FMT_XVMCMC, 16, 16, -1},
        {PIX_FMT_XVMCIDCT, 16, 16, -1},
        {PIX_FMT_NB, 16, 16, -1},
        {PIX_FMT_NONE, 16, 16, -1},
        {INT_MIN, 16, 16, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(avpicture_get_size(c.f, c.w, c.h), c.size) << describe(c.f, {c.w, c.h});
}

TEST(PictureSize, LargestPicturesStayExactIn32Bits) {
    // All lie inside the size limit; 23000x23000 gives 23128 * 23128 = 534904384. At 4 bytes per
    // pixel that picture takes 2116000000 bytes, still below INT_MAX = 2147483647. The
    // one-pixel-wide and one-pixel-high sizes stress rounding at the extremes.
    const Size largest[] = {{416051, 1162}, {1, 4161662}, {4161662, 1}, {23000, 23000}};
    for (int f = 0; f < PIX_FMT_NB; f++) {
        if (!has_samples(f))
            continue;
        for (Size s : largest) {
            ASSERT_TRUE(tq_picture_size_ok(s.w, s.h));
            // Computed in 64 bits, so that a 32-bit overflow in the tested code shows as a
            // difference and is not repeated in the reference.
            int64_t expect = 0;
            ref_offsets(f, s.w, s.h, &expect);
            ASSERT_LE(expect, INT_MAX);
            EXPECT_EQ(avpicture_get_size(f, s.w, s.h), expect) << describe(f, s);
        }
    }
}

TEST(PictureFill, PlacesPlanesInOneBuffer) {
    // Large enough for the biggest layout placed here, the 1036 bytes of the palette picture.
    uint8_t buf[1100];
    PicturePlanes p;
    std::memset(&p, 0x77, sizeof p);  // stale fields must not survive
    EXPECT_EQ(avpicture_fill(&p, buf, PIX_FMT_YUV420P, 5, 3), 27);
    EXPECT_EQ(p.data[0], buf);
    EXPECT_EQ(p.data[1], buf + 15);
    EXPECT_EQ(p.data[2], buf + 21);
    EXPECT_EQ(p.data[3], nullptr);
    EXPECT_EQ(p.linesize[0], 5);
    EXPECT_EQ(p.linesize[1], 3);
    EXPECT_EQ(p.linesize[2], 3);
    EXPECT_EQ(p.linesize[3], 0);

    std::memset(&p, 0x77, sizeof p);
    // The 9 index bytes are rounded up to 12, then 1024 palette bytes follow.
    EXPECT_EQ(avpicture_fill(&p, buf, PIX_FMT_PAL8, 3, 3), 1036);
    EXPECT_EQ(p.data[1], buf + 12);
    // The palette's stride is the size of one entry, which matches the 256 rows of 4 bytes in
    // ref_planes.
    EXPECT_EQ(p.linesize[1], 4);
    EXPECT_EQ(p.data[2], nullptr);
    EXPECT_EQ(p.linesize[2], 0);

    std::memset(&p, 0x77, sizeof p);
    EXPECT_EQ(avpicture_fill(&p, buf, PIX_FMT_NV12, 5, 3), 39);
    EXPECT_EQ(p.data[1], buf + 15);
    EXPECT_EQ(p.linesize[1], 6);  // three U, V pairs per row
    // The doubled chroma area is visible only in the returned size; no pointer or stride describes
    // the second half.
    EXPECT_EQ(p.data[2], nullptr);
    EXPECT_EQ(p.linesize[2], 0);

    std::memset(&p, 0x77, sizeof p);
    EXPECT_EQ(avpicture_fill(&p, buf, PIX_FMT_RGB24, 3, 2), 18);
    EXPECT_EQ(p.linesize[0], 9);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(p.data[i], nullptr);
        EXPECT_EQ(p.linesize[i], 0);
    }
}

TEST(PictureFill, NullBufferGivesStridesOnly) {
    PicturePlanes p;
    std::memset(&p, 0x77, sizeof p);
    // Without a buffer the call still returns the full size and sets strides, so it can serve as a
    // size query. Here 14 luma bytes and two chroma planes of 4x2 make 30.
    EXPECT_EQ(avpicture_fill(&p, nullptr, PIX_FMT_YUV422P, 7, 2), 14 + 2 * 4 * 2);
    for (uint8_t* d : p.data)
        EXPECT_EQ(d, nullptr);
    EXPECT_EQ(p.linesize[0], 7);
    EXPECT_EQ(p.linesize[1], 4);
    EXPECT_EQ(p.linesize[2], 4);
    // The picture may be null as well, in which case only the size comes back.
    EXPECT_EQ(avpicture_fill(nullptr, nullptr, PIX_FMT_YUV422P, 7, 2), 30);
}

TEST(PictureFill, FailureZeroesThePlanePointers) {
    LogCapture quiet;
    uint8_t buf[64];
    // Mixes formats without a layout, an out-of-range format on either side, and sizes that fail
    // the dimension check. Only the pointers are compared afterwards, not the strides.
    const struct {
        int f, w, h;
    } bad[] = {{PIX_FMT_XVMCMC, 4, 4}, {PIX_FMT_NB, 4, 4}, {-1, 4, 4},
               {PIX_FMT_YUV420P, 0, 4}, {PIX_FMT_RGB24, 4, -4}, {PIX_FMT_RGB32, INT_MAX, 2}};
    for (const auto& c : bad) {
        PicturePlanes p;
        std::memset(&p, 0x77, sizeof p);
        EXPECT_EQ(avpicture_fill(&p, buf, c.f, c.w, c.h), -1) << describe(c.f, {c.w, c.h});
        for (uint8_t* d : p.data)
            EXPECT_EQ(d, nullptr);
    }
}

// ---- layout, copy and their round trip ------------------------------------------------

// Every byte of the layout is produced from the source (two canaries give the same
// result), the rows land where avpicture_fill reads them, gaps are zero, nothing past
// the size is touched; and a copy out of the layout gives back the source exactly.
TEST(PictureLayout, EveryFormatAndOddSizeRoundTrips) {
    for (int f = 0; f < PIX_FMT_NB; f++) {
        if (!has_samples(f))
            continue;
        for (Size s : odd_and_even_sizes) {
            SCOPED_TRACE(describe(f, s));
            TestPicture src(f, s.w, s.h, 0);
            // The seed varies with format and size, so neighbouring cases get different data, and
            // | 1 keeps it away from the zero state in which the generator sticks.
            src.randomise(uint32_t(f * 1000 + s.w * 31 + s.h) | 1);

            int64_t ref_size = 0;
            const std::vector<int64_t> offsets = ref_offsets(f, s.w, s.h, &ref_size);
            const int size = avpicture_get_size(f, s.w, s.h);
            ASSERT_EQ(size, ref_size);

            std::vector<uint8_t> out[2];
            // The two values differ in every bit. A byte that is never written keeps 0xA5 in one
            // run and 0x5A in the other, while with a single canary it could match the expected
            // value by chance.
            const uint8_t canary[2] = {0xA5, 0x5A};
            for (int k = 0; k < 2; k++) {
                out[k].assign(size_t(size) + 32, canary[k]);
                // The capacity passed is 32 bytes more than needed, so a write into the tail would
                // be within the stated buffer and still be wrong. The return value must be the
                // layout size, not the capacity.
                EXPECT_EQ(avpicture_layout(&src.pic, f, s.w, s.h, out[k].data(), size + 32), size);
                for (size_t i = size_t(size); i < out[k].size(); i++)
                    ASSERT_EQ(out[k][i], canary[k]) << "written past the layout at " << i;
            }
            ASSERT_TRUE(std::equal(out[0].begin(), out[0].begin() + size, out[1].begin()))
                << "a byte of the layout was left unwritten";

            // Marks the bytes that belong to some plane row. What stays unmarked is the alignment
            // gap before a palette and the second chroma reservation of the NV formats.
            std::vector<bool> covered(size_t(size), false);
            for (size_t i = 0; i < src.planes.size(); i++) {
                const RefPlane& p = src.planes[i];
                for (int64_t y = 0; y < p.rows; y++) {
                    // Rows are packed without padding in the layout, so the step is row_bytes,
                    // while src.row steps by the wider source stride.
                    const int64_t at = offsets[i] + y * p.row_bytes;
                    ASSERT_EQ(std::memcmp(out[0].data() + at, src.row(i, y), size_t(p.row_bytes)), 0)
                        << "plane " << i << " row " << y;
                    for (int64_t b = 0; b < p.row_bytes; b++)
                        covered[size_t(at + b)] = true;
                }
            }
            for (int i = 0; i < size; i++) {
                if (!covered[size_t(i)]) {
                    ASSERT_EQ(out[0][size_t(i)], 0) << "gap byte " << i;
                }
            }

            // Read the layout back and copy it into a picture with other strides.
            PicturePlanes back;
            // back only points into out[0], so that buffer must stay alive and unchanged until the
            // copy below is done.
            ASSERT_EQ(avpicture_fill(&back, out[0].data(), f, s.w, s.h), size);
            for (size_t i = 0; i < src.planes.size(); i++) {
                EXPECT_EQ(back.data[i], out[0].data() + offsets[i]);
                EXPECT_EQ(back.linesize[i], src.planes[i].row_bytes);
            }
            TestPicture copy(f, s.w, s.h, 0xEE);
            // The source has tight strides and the destination wide ones, so using one picture's
            // stride for both would misplace every row after the first.
            av_picture_copy(&copy.pic, &back, f, s.w, s.h);
            for (size_t i = 0; i < src.planes.size(); i++) {
                const RefPlane& p = src.planes[i];
                for (int64_t y = 0; y < p.rows; y++) {
                    ASSERT_EQ(std::memcmp(copy.row(i, y), src.row(i, y), size_t(p.row_bytes)), 0)
                        << "plane " << i << " row " << y;
                    for (int m = 0; m < TestPicture::MARGIN; m++)
                        ASSERT_EQ(copy.row(i, y)[p.row_bytes + m], 0xEE) << "copy overran a row";
                }
            }
        }
    }
}

TEST(PictureLayout, RefusesWhatItCannotWrite) {
    LogCapture quiet;
    TestPicture src(PIX_FMT_YUV420P, 5, 3, 9);
    std::vector<uint8_t> out(64, 0xA5);
    // The layout needs 27 bytes, so 26 is the largest capacity that must fail; the next call shows
    // that exactly 27 is enough.
    EXPECT_EQ(avpicture_layout(&src.pic, PIX_FMT_YUV420P, 5, 3, out.data(), 26), -1);
    EXPECT_EQ(out[0], 0xA5);  // nothing written
    EXPECT_EQ(avpicture_layout(&src.pic, PIX_FMT_YUV420P, 5, 3, out.data(), 27), 27);
    EXPECT_EQ(avpicture_layout(&src.pic, PIX_FMT_YUV420P, 5, 3, nullptr, 64), -1);
    EXPECT_EQ(avpicture_layout(nullptr, PIX_FMT_YUV420P, 5, 3, out.data(), 64), -1);
    EXPECT_EQ(avpicture_layout(&src.pic, PIX_FMT_XVMCIDCT, 5, 3, out.data(), 64), -1);
    EXPECT_EQ(avpicture_layout(&src.pic, PIX_FMT_YUV420P, 0, 3, out.data(), 64), -1);

    // A missing source plane comes out as zeros rather than stale bytes.
    std::fill(out.begin(), out.end(), 0xA5);
    // Plane 2 takes bytes 21 to 26 of the layout. Its space stays reserved and the returned size
    // does not shrink.
    src.pic.data[2] = nullptr;
    EXPECT_EQ(avpicture_layout(&src.pic, PIX_FMT_YUV420P, 5, 3, out.data(), 64), 27);
    for (int i = 21; i < 27; i++)
        EXPECT_EQ(out[size_t(i)], 0);
    // Plane 1 starts at byte 15 and still arrives with the source's fill value.
    EXPECT_EQ(out[15], 9);
}

TEST(PictureCopy, SkipsPlanesMissingInEitherPicture) {
    TestPicture src(PIX_FMT_YUV420P, 4, 4, 1);
    TestPicture dst(PIX_FMT_YUV420P, 4, 4, 2);
    // Each picture lacks a different chroma plane, so luma is the only one present in both and the
    // only one copied. The results are read through bufs because the cleared pointers cannot be
    // followed.
    src.pic.data[1] = nullptr;
    dst.pic.data[2] = nullptr;
    av_picture_copy(&dst.pic, &src.pic, PIX_FMT_YUV420P, 4, 4);
    EXPECT_EQ(dst.bufs[0][0], 1);
    EXPECT_EQ(dst.bufs[1][0], 2);
    EXPECT_EQ(dst.bufs[2][0], 2);

    // Bad formats and sizes copy nothing.
    TestPicture d2(PIX_FMT_RGB24, 4, 4, 2), s2(PIX_FMT_RGB24, 4, 4, 1);
    // The int casts give every tuple the same type, which the braced list needs to deduce its
    // element type.
    for (auto [f, w, h] : {std::tuple{int(PIX_FMT_NB), 4, 4}, std::tuple{-3, 4, 4},
                           std::tuple{int(PIX_FMT_RGB24), 0, 4}, std::tuple{int(PIX_FMT_RGB24), INT_MAX, INT_MAX}}) {
        av_picture_copy(&d2.pic, &s2.pic, f, w, h);
        img_copy(&d2.pic, &s2.pic, f, w, h);
        EXPECT_EQ(d2.bufs[0][0], 2);
    }
    // The same pair of pictures copies once the arguments are valid, so the earlier calls did
    // nothing because of their arguments and not because of the pictures.
    img_copy(&d2.pic, &s2.pic, PIX_FMT_RGB24, 4, 4);
    EXPECT_EQ(d2.bufs[0][0], 1);
}

TEST(PictureCopy, PlaneCopyFollowsStridesAndIgnoresNothingToDo) {
    const uint8_t src[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    uint8_t dst[3][3];
    std::memset(dst, 0, sizeof dst);
    // A negative source stride reads the picture bottom up.
    tq_img_copy_plane(&dst[0][0], 3, &src[2][0], -4, 2, 3);
    const uint8_t flipped[3][3] = {{9, 10, 0}, {5, 6, 0}, {1, 2, 0}};
    EXPECT_EQ(std::memcmp(dst, flipped, sizeof dst), 0);

    // A null side, a zero width or height and negative counts must all return without touching
    // memory. The destination still holds the flipped rows, so a stray write would show.
    tq_img_copy_plane(nullptr, 3, &src[0][0], 4, 2, 3);
    tq_img_copy_plane(&dst[0][0], 3, nullptr, 4, 2, 3);
    tq_img_copy_plane(&dst[0][0], 3, &src[0][0], 4, 0, 3);
    tq_img_copy_plane(&dst[0][0], 3, &src[0][0], 4, 2, 0);
    tq_img_copy_plane(&dst[0][0], 3, &src[0][0], 4, -2, -1);
    EXPECT_EQ(std::memcmp(dst, flipped, sizeof dst), 0);
}

// ---- allocation ------------------------------------------------------------------------

TEST(PictureAlloc, ZeroedBufferInTheFillLayout) {
    PicturePlanes p;
    ASSERT_EQ(avpicture_alloc(&p, PIX_FMT_YUV420P, 5, 3), 0);
    ASSERT_NE(p.data[0], nullptr);
    // The later planes are pointers into the one block that starts at data[0], at the same offsets
    // that avpicture_fill gives.
    EXPECT_EQ(p.data[1], p.data[0] + 15);
    EXPECT_EQ(p.data[2], p.data[0] + 21);
    EXPECT_EQ(p.linesize[1], 3);
    for (int i = 0; i < 27; i++)
        EXPECT_EQ(p.data[0][i], 0);
    avpicture_free(&p);
    for (uint8_t* d : p.data)
        EXPECT_EQ(d, nullptr);
    avpicture_free(&p);  // freeing twice is harmless once cleared
    avpicture_free(nullptr);

    ASSERT_EQ(avpicture_alloc(&p, PIX_FMT_PAL8, 3, 3), 0);
    EXPECT_EQ(p.data[1], p.data[0] + 12);
    // This is byte 12 + 1023 = 1035 of a 1036-byte block. It would fall outside if the 3 alignment
    // bytes were left out of the size.
    p.data[1][1023] = 1;  // the last palette byte is inside the block
    avpicture_free(&p);
}

TEST(PictureAlloc, FailureZeroesEverything) {
    LogCapture quiet;
    // The last case has 2^32 pixels, a count that wraps to 0 in 32-bit arithmetic and could pass
    // for a tiny picture.
    for (auto [f, w, h] : {std::tuple{int(PIX_FMT_XVMCMC), 8, 8}, std::tuple{int(PIX_FMT_NB), 8, 8},
                           std::tuple{int(PIX_FMT_YUV420P), -8, 8}, std::tuple{int(PIX_FMT_RGB32), 65536, 65536}}) {
        PicturePlanes p;
        std::memset(&p, 0x77, sizeof p);
        EXPECT_EQ(avpicture_alloc(&p, f, w, h), -1);
        const PicturePlanes zero{};
        // Compares the whole structure, so strides must be cleared as well as pointers.
        EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0);
    }
    EXPECT_EQ(avpicture_alloc(nullptr, PIX_FMT_YUV420P, 8, 8), -1);
}

// ---- crop ------------------------------------------------------------------------------

TEST(PictureCrop, ViewSharesTheSourceMemory) {
    PicturePlanes src;
    ASSERT_EQ(avpicture_alloc(&src, PIX_FMT_YUV420P, 16, 16), 0);
    PicturePlanes view;
    ASSERT_EQ(av_picture_crop(&view, &src, PIX_FMT_YUV420P, 4, 2), 0);
    // The view starts 4 full rows and 2 samples in, at byte 66. Chroma is halved both ways, so it
    // starts 2 rows of 8 and 1 sample in, at byte 17.
    EXPECT_EQ(view.data[0], src.data[0] + 4 * 16 + 2);
    EXPECT_EQ(view.data[1], src.data[1] + 2 * 8 + 1);
    EXPECT_EQ(view.data[2], src.data[2] + 2 * 8 + 1);
    // The strides must stay those of the full picture, or the view's second row would start in the
    // wrong place.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(view.linesize[i], src.linesize[i]);
    view.data[0][0] = 42;
    EXPECT_EQ(src.data[0][4 * 16 + 2], 42);
    // Only the source is freed. The view owns nothing, and its pointers lie in the middle of the
    // source's block.
    avpicture_free(&src);
}

TEST(PictureCrop, ChromaOffsetsFollowTheSubSampling) {
    // Offsets are shifted down, so odd positions drop to the chroma sample that covers them.
    // YUV410P at top 9, left 6 gives row 2, column 1: 2 * 4 + 1 = 9. NV21 at 5, 5 gives row 2,
    // pair 2: 2 * 16 + 4 = 36, as each pair is two bytes wide.
    struct {
        int f, top, left;
        int64_t chroma_offset;  // into planes 1 (and 2) for a 16x16 picture
    } const cases[] = {
        {PIX_FMT_YUV422P, 3, 5, 3 * 8 + 2},
        {PIX_FMT_YUV444P, 3, 5, 3 * 16 + 5},
        {PIX_FMT_YUV410P, 9, 6, 2 * 4 + 1},
        {PIX_FMT_YUV411P, 1, 7, 1 * 4 + 1},
        {PIX_FMT_YUVJ420P, 0, 0, 0},
        {PIX_FMT_NV12, 4, 2, 2 * 16 + 2},  // one U, V pair per chroma sample
        {PIX_FMT_NV21, 5, 5, 2 * 16 + 4},
    };
    for (const auto& c : cases) {
        PicturePlanes src, view;
        ASSERT_EQ(avpicture_alloc(&src, c.f, 16, 16), 0);
        ASSERT_EQ(img_crop(&view, &src, c.f, c.top, c.left), 0) << c.f;
        EXPECT_EQ(view.data[0], src.data[0] + c.top * 16 + c.left) << c.f;
        EXPECT_EQ(view.data[1], src.data[1] + c.chroma_offset) << c.f;
        // The NV formats have no third plane, and its null pointer must stay null, with no offset
        // added to it.
        if (src.data[2])
            EXPECT_EQ(view.data[2], src.data[2] + c.chroma_offset) << c.f;
        else
            EXPECT_EQ(view.data[2], nullptr) << c.f;
        avpicture_free(&src);
    }
}

TEST(PictureCrop, RefusesOtherFormatsAndLeavesTheDestination) {
    PicturePlanes src;
    ASSERT_EQ(avpicture_alloc(&src, PIX_FMT_YUV420P, 16, 16), 0);
    const struct {
        int f, top, left;
    } bad[] = {{PIX_FMT_RGB24, 0, 0}, {PIX_FMT_GRAY, 0, 0},     {PIX_FMT_PAL8, 0, 0},
               {PIX_FMT_YUYV422, 0, 0}, {PIX_FMT_UYYVYY411, 0, 0}, {PIX_FMT_XVMCMC, 0, 0},
               {PIX_FMT_NB, 0, 0},    {-1, 0, 0},                {PIX_FMT_YUV420P, -2, 0},
               {PIX_FMT_YUV420P, 0, -1}};
    for (const auto& c : bad) {
        PicturePlanes dst, before;
        // The pattern makes meaningless pointers, which is fine as they are only compared and
        // never followed.
        std::memset(&dst, 0x5C, sizeof dst);
        before = dst;
        EXPECT_EQ(av_picture_crop(&dst, &src, c.f, c.top, c.left), -1) << c.f;
        EXPECT_EQ(std::memcmp(&dst, &before, sizeof dst), 0);
    }
    EXPECT_EQ(av_picture_crop(nullptr, &src, PIX_FMT_YUV420P, 0, 0), -1);
    avpicture_free(&src);
}

// ---- pad -------------------------------------------------------------------------------

// The band-by-band fill that treats the plane as one run of bytes, stride equal to the
// plane width. For even bands it must agree with the row-by-row implementation.
void reference_pad(PicturePlanes* dst, const PicturePlanes* src, int height, int width, int f,
                   int top, int bottom, int left, int right, const int* colour) {
    int csx, csy;
    // Both results are shift counts, not factors: 1 halves a dimension and 2 quarters it.
    sonvid_get_chroma_sub_sample(f, &csx, &csy);
    for (int i = 0; i < 3; i++) {
        const int sx = i ? csx : 0, sy = i ? csy : 0;
        const int stride = dst->linesize[i];
        const int y_top = top >> sy, x_left = left >> sx, x_right = right >> sx;
        // The index of the last inner row, so the plane has r + 1 of them. With height 12, top 2
        // and bottom 4 this is 5 for luma and 5 >> 1 = 2 for halved chroma, meaning 6 and 3 rows.
        const int r = (height - 1 - top - bottom) >> sy;
        uint8_t* const base = dst->data[i];
        const uint8_t c = uint8_t(colour[i]);
        // One run covers the top band and the left pad of the first inner row. With stride 16, top
        // 2 and left 6 it is 2 * 16 + 6 = 38 bytes.
        if (top || left)
            std::memset(base, c, size_t(y_top * stride + x_left));
        // Each run joins the right pad of one inner row to the left pad of the next, so r runs
        // serve r + 1 rows. With left 6 and right 2 the first starts at 3 * 16 - 2 = 46 and is 8
        // bytes long.
        if (left || right)
            for (int k = 0; k < r; k++)
                std::memset(base + (y_top + 1 + k) * stride - x_right, c,
                            size_t((left + right) >> sx));
        if (src)
            for (int k = 0; k <= r; k++)
                std::memcpy(base + (y_top + k) * stride + x_left, src->data[i] + k * src->linesize[i],
                            size_t((width - left - right) >> sx));
        // Finishes the right pad of the last inner row and then the bottom band. In the same
        // example it starts at 8 * 16 - 2 = 126 and takes 2 + 16 * 4 = 66 bytes, ending at 192 =
        // 16 * 12.
        if (bottom || right)
            std::memset(base + ((height - bottom) >> sy) * stride - x_right, c,
                        size_t(x_right + stride * (bottom >> sy)));
    }
}

TEST(PicturePad, AgreesWithBandFillForEvenBands) {
    const int colour[3] = {16, 128, 200};
    // Each band is a multiple of the chroma step in its direction, so the shifts in reference_pad
    // lose nothing. In the YUVJ444P case the right band is as wide as the picture, which leaves no
    // inner column.
    struct {
        int f, w, h, top, bottom, left, right;
    } const cases[] = {
        {PIX_FMT_YUV420P, 16, 12, 2, 4, 6, 2},
        {PIX_FMT_YUV420P, 16, 12, 0, 0, 4, 0},
        {PIX_FMT_YUV420P, 16, 12, 0, 2, 0, 0},
        {PIX_FMT_YUV420P, 16, 12, 0, 0, 0, 0},
        {PIX_FMT_YUV422P, 10, 5, 1, 1, 2, 4},
        {PIX_FMT_YUV444P, 9, 7, 1, 3, 3, 1},
        {PIX_FMT_YUVJ444P, 5, 5, 0, 0, 0, 5},
        {PIX_FMT_YUV410P, 16, 16, 4, 4, 8, 4},
        {PIX_FMT_YUV411P, 16, 3, 1, 0, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.f, {c.w, c.h}));
        const int iw = c.w - c.left - c.right, ih = c.h - c.top - c.bottom;
        TestPicture src(c.f, iw, ih, 0);
        src.randomise(uint32_t(c.w * 7 + c.h) | 1);
        for (bool with_src : {true, false}) {
            // Allocated pictures are used here because reference_pad needs strides equal to the
            // plane widths; the margins of a TestPicture would break its runs.
            PicturePlanes mine, ref;
            ASSERT_EQ(avpicture_alloc(&mine, c.f, c.w, c.h), 0);
            ASSERT_EQ(avpicture_alloc(&ref, c.f, c.w, c.h), 0);
            const int size = avpicture_get_size(c.f, c.w, c.h);
            // Replaces the zeros from the allocation, so a sample that is left alone can be told
            // from one that was set. Both buffers must start out equal, as without a source the
            // inner area is compared too.
            std::memset(mine.data[0], 0xA5, size_t(size));
            std::memset(ref.data[0], 0xA5, size_t(size));
            const PicturePlanes* s = with_src ? &src.pic : nullptr;
            // Height comes before width here, the reverse of the order avpicture_alloc takes.
            ASSERT_EQ(av_picture_pad(&mine, s, c.h, c.w, c.f, c.top, c.bottom, c.left, c.right,
                                     colour),
                      0);
            reference_pad(&ref, s, c.h, c.w, c.f, c.top, c.bottom, c.left, c.right, colour);
            EXPECT_EQ(std::memcmp(mine.data[0], ref.data[0], size_t(size)), 0) << with_src;
            avpicture_free(&mine);
            avpicture_free(&ref);
        }
    }
}

// With odd sizes and bands every sample of the padded picture is produced (two canaries
// agree), luma pads hold the colour and the inner area holds the source; without a
// source, the inner area is left alone.
TEST(PicturePad, OddSizesAndBandsWriteEverySample) {
    const int colour[3] = {20, 100, 180};
    // Several cases leave no inner area at all: left 5 of width 5, top and bottom 3 of height 6,
    // and top and left both 6 of a 6x6 picture.
    struct {
        int f, w, h, top, bottom, left, right;
    } const cases[] = {
        {PIX_FMT_YUV420P, 7, 5, 1, 1, 1, 2},  {PIX_FMT_YUV420P, 9, 9, 3, 0, 0, 3},
        {PIX_FMT_YUV420P, 3, 3, 1, 1, 1, 1},  {PIX_FMT_YUV420P, 5, 4, 0, 0, 5, 0},
        {PIX_FMT_YUV422P, 11, 3, 0, 1, 3, 3}, {PIX_FMT_YUV410P, 13, 11, 5, 3, 1, 6},
        {PIX_FMT_YUV411P, 10, 2, 1, 0, 2, 3}, {PIX_FMT_YUVJ420P, 1, 1, 0, 0, 0, 0},
        {PIX_FMT_NV12, 7, 5, 1, 2, 3, 0},     {PIX_FMT_NV21, 8, 6, 2, 2, 2, 2},
        {PIX_FMT_YUV420P, 6, 6, 3, 3, 0, 0},  {PIX_FMT_YUV420P, 6, 6, 6, 0, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.f, {c.w, c.h}) + " bands " + std::to_string(c.top) + "," +
                     std::to_string(c.bottom) + "," + std::to_string(c.left) + "," +
                     std::to_string(c.right));
        const int iw = c.w - c.left - c.right, ih = c.h - c.top - c.bottom;
        // At least one row and column are kept when the inner area is empty. With no rows the
        // buffers would be empty vectors, whose data() may be null, and a source with a null plane
        // is refused.
        TestPicture src(c.f, std::max(iw, 1), std::max(ih, 1), 0);
        src.randomise(uint32_t(c.w * 13 + c.h * 5 + c.left) | 1);
        const std::vector<RefPlane> planes = ref_planes(c.f, c.w, c.h);

        TestPicture out[2] = {TestPicture(c.f, c.w, c.h, 0xA5), TestPicture(c.f, c.w, c.h, 0x5A)};
        for (TestPicture& o : out)
            ASSERT_EQ(av_picture_pad(&o.pic, &src.pic, c.h, c.w, c.f, c.top, c.bottom, c.left,
                                     c.right, colour),
                      0);
        for (size_t i = 0; i < planes.size(); i++)
            for (int64_t y = 0; y < planes[i].rows; y++) {
                ASSERT_EQ(std::memcmp(out[0].row(i, y), out[1].row(i, y), size_t(planes[i].row_bytes)), 0)
                    << "plane " << i << " row " << y << " has unwritten bytes";
                // The stride margin is not part of the picture.
                EXPECT_EQ(out[0].row(i, y)[planes[i].row_bytes], 0xA5);
            }
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                // The inner area is half-open on both axes. For width 7 with left 1 and right 2 it
                // covers x = 1 to 4.
                const bool inner = y >= c.top && y < c.h - c.bottom && x >= c.left && x < c.w - c.right;
                const uint8_t expect = inner ? src.row(0, y - c.top)[x - c.left] : uint8_t(colour[0]);
                ASSERT_EQ(out[0].row(0, y)[x], expect) << "luma " << x << "," << y;
            }
        // Chroma is either the colour or a copied source sample; NV chroma keeps its pair order.
        if (c.f == PIX_FMT_NV12 || c.f == PIX_FMT_NV21) {
            // Colours are given as Y, U, V. NV12 stores U first and NV21 V first, so the same
            // colour must come out in swapped byte order. The first pair lies in the padding in
            // both NV cases.
            const int first = c.f == PIX_FMT_NV12 ? colour[1] : colour[2];
            const int second = c.f == PIX_FMT_NV12 ? colour[2] : colour[1];
            EXPECT_EQ(out[0].row(1, 0)[0], first);
            EXPECT_EQ(out[0].row(1, 0)[1], second);
        } else {
            // Looks at the last sample of plane 1, which is padding if there is a bottom or right
            // band or no inner area. Of these cases only the 1x1 picture without bands reaches the
            // copied source sample.
            EXPECT_EQ(out[0].row(1, planes[1].rows - 1)[planes[1].row_bytes - 1],
                      (c.bottom || c.right || iw == 0 || ih == 0) ? colour[1] : src.row(1, src.planes[1].rows - 1)[src.planes[1].row_bytes - 1]);
        }

        // Without a source the inner luma keeps what was there.
        TestPicture keep(c.f, c.w, c.h, 0xA5);
        // Checks the same null-source rule through img_pad, on a fresh picture so that copied
        // samples cannot hide a write to the inner area.
        ASSERT_EQ(img_pad(&keep.pic, nullptr, c.h, c.w, c.f, c.top, c.bottom, c.left, c.right,
                          colour),
                  0);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                const bool inner = y >= c.top && y < c.h - c.bottom && x >= c.left && x < c.w - c.right;
                ASSERT_EQ(keep.row(0, y)[x], inner ? 0xA5 : colour[0]) << "luma " << x << "," << y;
            }
    }
}

TEST(PicturePad, RefusesBadRequestsAndLeavesTheDestination) {
    LogCapture quiet;
    const int colour[3] = {1, 2, 3};
    // Height precedes width in this table, following the argument order of the call. The sum of
    // the two huge bands would wrap to -2 in 32 bits and look smaller than the picture, so it must
    // not be formed that way.
    struct {
        const char* what;
        int f, h, w, top, bottom, left, right;
    } const bad[] = {
        {"packed format", PIX_FMT_YUYV422, 8, 8, 2, 2, 2, 2},
        {"rgb", PIX_FMT_RGB24, 8, 8, 2, 2, 2, 2},
        {"gray", PIX_FMT_GRAY, 8, 8, 2, 2, 2, 2},
        {"unknown", PIX_FMT_NB, 8, 8, 2, 2, 2, 2},
        {"none", -1, 8, 8, 2, 2, 2, 2},
        {"negative band", PIX_FMT_YUV420P, 8, 8, -2, 2, 2, 2},
        {"negative right", PIX_FMT_YUV420P, 8, 8, 0, 0, 0, -1},
        {"bands taller than the picture", PIX_FMT_YUV420P, 8, 8, 6, 4, 0, 0},
        {"bands wider than the picture", PIX_FMT_YUV420P, 8, 8, 0, 0, 9, 0},
        {"huge bands", PIX_FMT_YUV420P, 8, 8, INT_MAX, INT_MAX, 0, 0},
        {"empty picture", PIX_FMT_YUV420P, 0, 8, 0, 0, 0, 0},
        {"oversized picture", PIX_FMT_YUV420P, INT_MAX, INT_MAX, 0, 0, 0, 0},
    };
    TestPicture src(PIX_FMT_YUV420P, 8, 8, 7);
    for (const auto& c : bad) {
        // The destination is always an 8x8 YUV420P picture, whatever the request says, so a
        // refusal has to come before any byte is written. A new one per case keeps a failure from
        // spreading.
        TestPicture dst(PIX_FMT_YUV420P, 8, 8, 0xA5);
        EXPECT_EQ(av_picture_pad(&dst.pic, &src.pic, c.h, c.w, c.f, c.top, c.bottom, c.left,
                                 c.right, colour),
                  -1)
            << c.what;
        // Walks the whole buffers, margins included.
        for (const auto& b : dst.bufs)
            for (uint8_t v : b)
                ASSERT_EQ(v, 0xA5) << c.what;
    }
    // One destination serves all the requests below. Each defect is undone before the next is
    // made, so that every refusal has a single cause.
    TestPicture dst(PIX_FMT_YUV420P, 8, 8, 0xA5);
    EXPECT_EQ(av_picture_pad(&dst.pic, &src.pic, 8, 8, PIX_FMT_YUV420P, 1, 1, 1, 1, nullptr), -1);
    EXPECT_EQ(av_picture_pad(nullptr, &src.pic, 8, 8, PIX_FMT_YUV420P, 1, 1, 1, 1, colour), -1);
    dst.pic.data[2] = nullptr;
    EXPECT_EQ(av_picture_pad(&dst.pic, &src.pic, 8, 8, PIX_FMT_YUV420P, 1, 1, 1, 1, colour), -1);
    dst.pic.data[2] = dst.bufs[2].data();
    dst.pic.linesize[1] = 3;  // rows of 4 chroma samples would overlap
    EXPECT_EQ(av_picture_pad(&dst.pic, &src.pic, 8, 8, PIX_FMT_YUV420P, 1, 1, 1, 1, colour), -1);
    // The two chroma planes have equal strides in a TestPicture, so plane 2 supplies the value
    // that was overwritten.
    dst.pic.linesize[1] = dst.pic.linesize[2];
    src.pic.data[1] = nullptr;
    EXPECT_EQ(av_picture_pad(&dst.pic, &src.pic, 8, 8, PIX_FMT_YUV420P, 1, 1, 1, 1, colour), -1);
    // One check at the end covers all the refused calls above, since nothing in between resets the
    // buffers.
    for (const auto& b : dst.bufs)
        for (uint8_t v : b)
            ASSERT_EQ(v, 0xA5);
}

}  // namespace
