// The default picture pool: plane layout, edges and strides, reuse and age, the limits.
#include "codec/sonvid.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/pixfmt.h"
#include "util/log.h"

namespace {

// Returns the context to sonvid_free_context on scope exit, so a test that leaves early through a
// failed ASSERT still frees it.
struct FreeContext {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, FreeContext>;

// Error text gathered by capture since the last clear. Messages are appended without a separator,
// so a test that provokes a second error clears the string first to compare one message at a time.
std::string log_text;
// Levels other than AV_LOG_ERROR are dropped, so other output cannot upset the exact comparisons
// of log_text. vsnprintf cuts a message after 511 characters.
void capture(void*, int level, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    if (level == AV_LOG_ERROR)
        log_text += line;
}

class PicturePool : public ::testing::Test {
protected:
    void SetUp() override {
        log_text.clear();
        av_log_set_callback(capture);
    }
    // The log callback is not tied to a context, so without this reset capture would stay
    // installed for tests outside the fixture, such as PictureAlignment.
    void TearDown() override { av_log_set_callback(av_log_default_callback); }

    // Sets just the fields that the pool requests here depend on and opens no codec. get_buffer,
    // release_buffer and reget_buffer come from sonvid_alloc_context2, which is why tests can call
    // them through the context straight away.
    static ContextPtr context(int pix_fmt, int width, int height, int flags = 0,
                              CodecID id = CODEC_ID_NONE) {
        ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        c->pix_fmt = pix_fmt;
        c->width = width;
        c->height = height;
        c->flags = flags;
        c->codec_id = id;
        return c;
    }
    // The defaults leave data[0] null, which get_buffer demands: RefusedRequests shows that a
    // frame with a plane already set is turned down.
    static AVFrame frame() {
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        return f;
    }
};

struct LayoutCase {
    const char* what;
    int pix_fmt, width, height, flags;
    CodecID id;
    // Expected bytes per row. A zero means the plane does not exist and its data pointer must be
    // null.
    int linesize[3];
    int lines;          // rows allocated for plane 0
    // Distance of the first visible pixel from the start of the allocation. It is nonzero in the
    // cases that have three planes and an edge; packed, gray, palette and nv12 pictures start at
    // their base.
    int offset[3];      // data - base per plane
};

// The expected sizes follow from adding 16 pixels on each side first and rounding up afterwards.
// For svq1, 100x50 becomes 132x82 and then 192x128 in steps of 64; rounding first would give
// 128x64 and, with the edge, only 160x96. CODEC_FLAG_EMU_EDGE leaves the 16 pixels out, so PAL
// keeps a stride of 720.
TEST_F(PicturePool, PlaneLayoutEdgesAndStrides) {
    const LayoutCase cases[] = {
        {"yuv420p PAL", PIX_FMT_YUV420P, 720, 576, 0, CODEC_ID_NONE, {752, 376, 376}, 608,
         {16 * 752 + 16, 376 * 8 + 8, 376 * 8 + 8}},
        {"yuv420p without edge", PIX_FMT_YUV420P, 720, 576, CODEC_FLAG_EMU_EDGE, CODEC_ID_NONE,
         {720, 360, 360}, 576, {0, 0, 0}},
        {"yuv420p odd size", PIX_FMT_YUV420P, 33, 17, 0, CODEC_ID_NONE, {80, 40, 40}, 64,
         {16 * 80 + 16, 40 * 8 + 8, 40 * 8 + 8}},
        {"yuv422p", PIX_FMT_YUV422P, 100, 50, 0, CODEC_ID_NONE, {144, 72, 72}, 96,
         {16 * 144 + 16, 72 * 16 + 8, 72 * 16 + 8}},
        {"yuv411p", PIX_FMT_YUV411P, 100, 50, 0, CODEC_ID_NONE, {160, 40, 40}, 88,
         {16 * 160 + 16, 648, 648}},    // 40 * 16 + 4 rounded up to 8
        {"yuv410p for svq1", PIX_FMT_YUV410P, 100, 50, 0, CODEC_ID_SVQ1, {192, 48, 48}, 128,
         {16 * 192 + 16, 200, 200}},    // 48 * 16 / 4 + 4 rounded up to 8
        {"rgb24 widened to 8 pixels", PIX_FMT_RGB24, 100, 50, 0, CODEC_ID_NONE, {408, 0, 0},
         82, {0, 0, 0}},
        {"yuyv422 packed", PIX_FMT_YUYV422, 100, 50, 0, CODEC_ID_NONE, {288, 0, 0}, 96,
         {0, 0, 0}},
        {"gray", PIX_FMT_GRAY, 100, 50, 0, CODEC_ID_NONE, {144, 0, 0}, 96, {0, 0, 0}},
        {"pal8 with palette", PIX_FMT_PAL8, 10, 10, 0, CODEC_ID_NONE, {48, 4, 0}, 42,
         {0, 0, 0}},
        {"nv12", PIX_FMT_NV12, 100, 50, 0, CODEC_ID_NONE, {144, 144, 0}, 82, {0, 0, 0}},
    };
    for (const LayoutCase& k : cases) {
        ContextPtr c = context(k.pix_fmt, k.width, k.height, k.flags, k.id);
        AVFrame pic = frame();
        ASSERT_EQ(c->get_buffer(c.get(), &pic), 0) << k.what;
        EXPECT_EQ(pic.type, BUFFER_TYPE_INTERNAL) << k.what;
        // This age marks planes that have not held an earlier picture. A new context per case
        // means no planes are left over to be reused.
        EXPECT_EQ(pic.age, 0x40000000) << k.what;
        EXPECT_EQ(c->internal_buffer_count, 1) << k.what;
        int sx = 0, sy = 0;
        sonvid_get_chroma_sub_sample(k.pix_fmt, &sx, &sy);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(pic.linesize[i], k.linesize[i]) << k.what << " plane " << i;
            if (!k.linesize[i]) {
                EXPECT_EQ(pic.data[i], nullptr) << k.what << " plane " << i;
                continue;
            }
            ASSERT_NE(pic.base[i], nullptr) << k.what << " plane " << i;
            // For PAL luma this is 16 rows of 752 bytes plus 16 pixels, 12048 bytes. Chroma is
            // halved both ways, so its edge is 8 rows of 376 bytes plus 8.
            EXPECT_EQ(pic.data[i] - pic.base[i], k.offset[i]) << k.what << " plane " << i;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pic.base[i]) % 16, 0u) << k.what;
            // Checks the expectation table itself: a new row must keep its offsets on 8 byte
            // steps.
            EXPECT_EQ(k.offset[i] % 8, 0) << k.what;
            // The stride is a multiple of 8 << chroma shift for planar formats.
            if (i == 0 && k.linesize[2]) {
                EXPECT_EQ(pic.linesize[0] % (8 << sx), 0) << k.what;
            }
            // Every byte the layout promises exists (AddressSanitizer checks the writes) and
            // starts out as 128.
            const bool palette = k.pix_fmt == PIX_FMT_PAL8 && i == 1;
            // Negating before and after the shift rounds up instead of down: 17 rows with a shift
            // of 1 give 9, where a plain shift would give 8. A last, half covered chroma row is
            // thus counted.
            const int64_t rows = i == 0 ? k.lines : -((-int64_t{k.lines}) >> sy);
            // The palette is 256 entries of 4 bytes whatever the picture height. Rows times stride
            // would give only 42 * 4 = 168 bytes for the 10x10 case.
            const int64_t bytes = palette ? 1024 : rows * pic.linesize[i];
            EXPECT_EQ(pic.base[i][0], 128) << k.what;
            EXPECT_EQ(pic.base[i][bytes - 1], 128) << k.what;
            std::memset(pic.base[i], 0, static_cast<size_t>(bytes));
        }
        // The visible picture with its edge lies inside plane 0.
        const int64_t last = int64_t{k.height - 1} * pic.linesize[0] + pic.linesize[0] - 1;
        EXPECT_LT(pic.data[0] - pic.base[0] + last, int64_t{k.lines} * pic.linesize[0]);
        c->release_buffer(c.get(), &pic);
        EXPECT_EQ(pic.data[0], nullptr);
        EXPECT_EQ(c->internal_buffer_count, 0);
    }
}

TEST_F(PicturePool, ThirtyThirdBufferOverflows) {
    ContextPtr c = context(PIX_FMT_YUV420P, 16, 16);
    // One frame more than the pool can hold, each a copy of a default frame and so without planes.
    std::vector<AVFrame> pics(SONVID_BUFFER_POOL_SIZE + 1, frame());
    for (int i = 0; i < SONVID_BUFFER_POOL_SIZE; i++)
        ASSERT_EQ(c->get_buffer(c.get(), &pics[i]), 0) << i;
    // Filling the pool to its exact capacity must not log anything; the error belongs to the
    // request after that.
    EXPECT_EQ(log_text, "");
    EXPECT_EQ(c->get_buffer(c.get(), &pics.back()), -1);
    EXPECT_EQ(log_text, "internal_buffer_count overflow (missing release_buffer?)\n");
    // A refused request leaves the frame without planes and the count unchanged, so the caller has
    // nothing to release.
    EXPECT_EQ(pics.back().data[0], nullptr);
    EXPECT_EQ(c->internal_buffer_count, SONVID_BUFFER_POOL_SIZE);
    // All 32 hold distinct planes.
    for (int i = 0; i < SONVID_BUFFER_POOL_SIZE; i++)
        for (int j = i + 1; j < SONVID_BUFFER_POOL_SIZE; j++)
            ASSERT_NE(pics[i].data[0], pics[j].data[0]);
    // Odd indices go back first, then the even ones, so most releases hit an entry that is not the
    // last one in use. The count reaches zero only if the pool finds each picture again after
    // entries have moved.
    for (int i = SONVID_BUFFER_POOL_SIZE - 1; i >= 0; i -= 2)
        c->release_buffer(c.get(), &pics[i]);
    for (int i = SONVID_BUFFER_POOL_SIZE - 2; i >= 0; i -= 2)
        c->release_buffer(c.get(), &pics[i]);
    EXPECT_EQ(c->internal_buffer_count, 0);
}

TEST_F(PicturePool, RefusedRequests) {
    ContextPtr c = context(PIX_FMT_YUV420P, 16, 16);
    AVFrame pic = frame();
    uint8_t byte = 0;
    pic.data[0] = &byte;
    EXPECT_EQ(c->get_buffer(c.get(), &pic), -1);
    EXPECT_EQ(log_text, "pic->data[0]!=NULL in sonvid_default_get_buffer\n");
    log_text.clear();

    // A fresh frame is needed here, or the request would again fail on data[0] before the size is
    // looked at.
    pic = frame();
    c->width = 0;
    EXPECT_EQ(c->get_buffer(c.get(), &pic), -1);
    EXPECT_EQ(log_text, "picture size invalid (0x16)\n");
    c->width = 16;
    c->pix_fmt = PIX_FMT_NONE;    // nothing to lay out
    EXPECT_EQ(c->get_buffer(c.get(), &pic), -1);
    // This format has a table entry but zero channels and zero depth, so being a known format is
    // not enough to get planes.
    c->pix_fmt = PIX_FMT_XVMCMC;
    EXPECT_EQ(c->get_buffer(c.get(), &pic), -1);
    EXPECT_EQ(pic.data[0], nullptr);
    EXPECT_EQ(c->internal_buffer_count, 0);

    // Releasing a picture that is not from the pool only clears it.
    c->pix_fmt = PIX_FMT_YUV420P;
    AVFrame mine = frame();
    ASSERT_EQ(c->get_buffer(c.get(), &mine), 0);
    AVFrame stranger = frame();
    // The plane pointer is the address of a local variable. The release must match it against the
    // pool's entries and must not free it.
    stranger.data[0] = &byte;
    c->release_buffer(c.get(), &stranger);
    EXPECT_EQ(stranger.data[0], nullptr);
    // The stranger must not use up the entry that mine still holds.
    EXPECT_EQ(c->internal_buffer_count, 1);
    c->release_buffer(c.get(), &mine);
    c->release_buffer(c.get(), &mine);    // a second release finds nothing
    EXPECT_EQ(c->internal_buffer_count, 0);
}

TEST_F(PicturePool, ReleaseKeepsEntriesInUseFirstAndAgeCountsPictures) {
    ContextPtr c = context(PIX_FMT_YUV420P, 32, 32);
    // Three pictures are the smallest set in which a release can hit a first, a middle and a last
    // entry.
    AVFrame a = frame(), b = frame(), d = frame();
    for (AVFrame* p : {&a, &b, &d}) {
        ASSERT_EQ(c->get_buffer(c.get(), p), 0);
        EXPECT_EQ(p->age, 0x40000000);    // fresh planes never held a picture
    }
    // The plane addresses are saved now because a release sets data[0] to null.
    uint8_t* const planes_a = a.data[0];
    uint8_t* const planes_d = d.data[0];
    // Releasing in reverse order means each picture is the last entry in use, so no entry moves.
    // The next requests therefore hand out the planes in the original order, which the address
    // checks below rely on.
    for (AVFrame* p : {&d, &b, &a})
        c->release_buffer(c.get(), p);

    // Planes that came fresh count as very old on their first reuse.
    for (AVFrame* p : {&a, &b, &d}) {
        ASSERT_EQ(c->get_buffer(c.get(), p), 0);
        EXPECT_GE(p->age, 0x40000000);
    }
    EXPECT_EQ(a.data[0], planes_a);
    EXPECT_EQ(d.data[0], planes_d);

    // Releasing the first of three moves the third into its place, so the next picture gets
    // the released planes and not the third's, which are still in use.
    c->release_buffer(c.get(), &a);
    EXPECT_EQ(c->internal_buffer_count, 2);
    AVFrame e = frame();
    ASSERT_EQ(c->get_buffer(c.get(), &e), 0);
    EXPECT_EQ(e.data[0], planes_a);
    EXPECT_NE(e.data[0], d.data[0]);
    // Counting requests from the start, a last took its planes as number 4, b and d followed as 5
    // and 6, and e is number 7. The age is 7 - 4 = 3.
    EXPECT_EQ(e.age, 3);    // b and d were handed out after a, then e itself

    // The same with the middle entry.
    uint8_t* const planes_b = b.data[0];
    c->release_buffer(c.get(), &b);
    AVFrame f = frame();
    ASSERT_EQ(c->get_buffer(c.get(), &f), 0);
    EXPECT_EQ(f.data[0], planes_b);
    // b took its planes as request 5 and f is request 8, so the age is again 3.
    EXPECT_EQ(f.age, 3);    // d, e, f since b
    for (AVFrame* p : {&d, &e, &f})
        c->release_buffer(c.get(), p);
    EXPECT_EQ(c->internal_buffer_count, 0);
}

// A released entry is only worth reusing while its planes fit the context. After the size changes,
// the old 32x32 planes would be far too small for the new picture.
TEST_F(PicturePool, NewSizeGetsNewPlanes) {
    ContextPtr c = context(PIX_FMT_YUV420P, 32, 32);
    AVFrame pic = frame();
    ASSERT_EQ(c->get_buffer(c.get(), &pic), 0);
    c->release_buffer(c.get(), &pic);
    c->width = 640;
    c->height = 480;
    ASSERT_EQ(c->get_buffer(c.get(), &pic), 0);
    EXPECT_EQ(pic.age, 0x40000000);
    // 640 + 32 = 672 and 480 + 32 = 512 are multiples of 16 already, so rounding adds nothing.
    EXPECT_EQ(pic.linesize[0], 672);
    std::memset(pic.base[0], 1, size_t{672} * 512);    // the whole plane, edges included
    c->release_buffer(c.get(), &pic);
    // The size stays the same and only the flag changes, yet the released planes with their edge
    // offset must not come back as they were.
    c->flags |= CODEC_FLAG_EMU_EDGE;
    ASSERT_EQ(c->get_buffer(c.get(), &pic), 0);
    EXPECT_EQ(pic.data[0], pic.base[0]);
    c->release_buffer(c.get(), &pic);
    // Called with no picture in use. It drops the pool array itself as well as the planes, hence
    // the null buffer_pool.
    sonvid_default_free_buffers(c.get());
    EXPECT_EQ(c->buffer_pool, nullptr);
    EXPECT_EQ(c->internal_buffer_count, 0);
}

std::vector<uint8_t*> released_planes;
// Records the address before passing the picture on, since the default release clears data[0].
void recording_release(SonvidContext* c, AVFrame* pic) noexcept {
    released_planes.push_back(pic->data[0]);
    sonvid_default_release_buffer(c, pic);
}

TEST_F(PicturePool, RegetKeepsTheContent) {
    ContextPtr c = context(PIX_FMT_YUV420P, 64, 48);
    c->release_buffer = recording_release;
    released_planes.clear();

    // Without planes: a normal request marked readable.
    AVFrame pic = frame();
    // The frame has no planes, so nothing is released and the recorder stays empty; the size check
    // further down depends on that.
    ASSERT_EQ(c->reget_buffer(c.get(), &pic), 0);
    EXPECT_NE(pic.data[0], nullptr);
    EXPECT_TRUE(pic.buffer_usage & BUFFER_HINT_READABLE);
    // A pool picture keeps its planes.
    uint8_t* const planes = pic.data[0];
    ASSERT_EQ(c->reget_buffer(c.get(), &pic), 0);
    EXPECT_EQ(pic.data[0], planes);
    EXPECT_EQ(c->internal_buffer_count, 1);

    // A picture in the caller's own planes is copied into pool planes.
    PicturePlanes own{};
    ASSERT_EQ(avpicture_alloc(&own, PIX_FMT_YUV420P, 64, 48), 0);
    // The value changes along both x and y, so a copy that mixes up the two strides or shifts a
    // row shows up. Pool rows are 96 bytes here, 64 pixels plus the edge.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            own.data[0][y * own.linesize[0] + x] = static_cast<uint8_t>(x * 3 + y);
    // The term p * 50 keeps the two chroma planes apart, so swapping them would fail the
    // comparison.
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++)
                own.data[p][y * own.linesize[p] + x] = static_cast<uint8_t>(p * 50 + x - y);
    AVFrame shared = frame();
    shared.type = BUFFER_TYPE_SHARED;
    for (int i = 0; i < 4; i++) {
        shared.data[i] = shared.base[i] = own.data[i];
        shared.linesize[i] = own.linesize[i];
    }
    ASSERT_EQ(c->reget_buffer(c.get(), &shared), 0);
    EXPECT_EQ(shared.type, BUFFER_TYPE_INTERNAL);
    EXPECT_NE(shared.data[0], own.data[0]);
    // The replaced picture must pass through the context's own release_buffer exactly once, not
    // straight to the default one, so that callers with their own callbacks see it go.
    ASSERT_EQ(released_planes.size(), 1u);
    EXPECT_EQ(released_planes[0], own.data[0]);
    // own can still be read after the release: the pool does not own these planes, so it clears
    // the frame's pointers and leaves the memory to avpicture_free below.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(shared.data[0][y * shared.linesize[0] + x],
                      own.data[0][y * own.linesize[0] + x]);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(shared.data[p][y * shared.linesize[p] + x],
                          own.data[p][y * own.linesize[p] + x]);

    // When no new planes can be had the picture stays as it was.
    AVFrame again = frame();
    again.type = BUFFER_TYPE_SHARED;
    again.data[0] = own.data[0];
    again.linesize[0] = own.linesize[0];
    // A zero width makes the inner get_buffer fail, which is the moment when the old planes could
    // be lost.
    c->width = 0;
    EXPECT_EQ(c->reget_buffer(c.get(), &again), -1);
    EXPECT_EQ(again.data[0], own.data[0]);
    EXPECT_EQ(again.type, BUFFER_TYPE_SHARED);
    avpicture_free(&own);
}

struct AlignCase {
    int pix_fmt;
    CodecID id;
    int width, height, want_width, want_height;
};

// Width and height are rounded up to a step chosen by pixel format and, for some formats, by
// codec. yuv410p shows both: svq1 takes 65x1 to 128x64, rpza takes 5x5 to 8x8, and with no codec
// 5x5 stays as it is.
TEST(PictureAlignment, TableByFormatAndCodec) {
    const AlignCase cases[] = {
        {PIX_FMT_YUV420P, CODEC_ID_NONE, 17, 17, 32, 32},
        {PIX_FMT_YUV420P, CODEC_ID_NONE, 720, 576, 720, 576},
        {PIX_FMT_YUYV422, CODEC_ID_NONE, 1, 1, 16, 16},
        {PIX_FMT_GRAY16LE, CODEC_ID_NONE, 1, 31, 16, 32},
        {PIX_FMT_UYVY422, CODEC_ID_NONE, 16, 16, 16, 16},
        {PIX_FMT_YUV411P, CODEC_ID_NONE, 33, 9, 64, 16},
        {PIX_FMT_UYYVYY411, CODEC_ID_NONE, 1, 1, 32, 8},
        {PIX_FMT_YUV410P, CODEC_ID_SVQ1, 65, 1, 128, 64},
        {PIX_FMT_YUV410P, CODEC_ID_RPZA, 5, 5, 8, 8},
        {PIX_FMT_YUV410P, CODEC_ID_SMC, 5, 5, 8, 8},
        {PIX_FMT_YUV410P, CODEC_ID_NONE, 5, 5, 5, 5},
        {PIX_FMT_RGB555, CODEC_ID_RPZA, 5, 6, 8, 8},
        {PIX_FMT_RGB555, CODEC_ID_SMC, 5, 6, 8, 8},
        {PIX_FMT_RGB555, CODEC_ID_SVQ1, 5, 6, 5, 6},
        {PIX_FMT_PAL8, CODEC_ID_SMC, 1, 1, 4, 4},
        {PIX_FMT_PAL8, CODEC_ID_RPZA, 1, 1, 1, 1},
        {PIX_FMT_BGR24, CODEC_ID_MSZH, 3, 3, 4, 4},
        {PIX_FMT_BGR24, CODEC_ID_ZLIB, 3, 3, 4, 4},
        {PIX_FMT_BGR24, CODEC_ID_NONE, 3, 3, 3, 3},
        {PIX_FMT_RGB24, CODEC_ID_NONE, 3, 3, 3, 3},
        {PIX_FMT_NONE, CODEC_ID_NONE, 3, 3, 3, 3},
    };
    for (const AlignCase& k : cases) {
        ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        c->pix_fmt = k.pix_fmt;
        c->codec_id = k.id;
        // The function reads and overwrites both values through pointers, so the constant table
        // row is copied first.
        int w = k.width, h = k.height;
        sonvid_align_dimensions(c.get(), &w, &h);
        EXPECT_EQ(w, k.want_width) << k.pix_fmt << " " << k.id;
        EXPECT_EQ(h, k.want_height) << k.pix_fmt << " " << k.id;
    }
}

}  // namespace
