// Aligned memory, static allocations, string helpers and the byte FIFO.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "codec/static_alloc.h"
#include "util/avstring.h"
#include "util/crc.h"
#include "util/error.h"
#include "util/fifo.h"
#include "util/mem.h"

namespace {

bool aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

TEST(Mem, AlignedBlocksAndLimits) {
    std::set<void*> seen;
    // The sizes cover the empty block, both sides of the 16-byte alignment step, and larger
    // blocks. For size 0 the zero check below runs no iterations, so only the pointer itself is
    // tested.
    for (size_t size : {0, 1, 15, 16, 17, 4095, 100000}) {
        AvPtr<uint8_t> p{static_cast<uint8_t*>(av_malloc(size))};
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(aligned16(p.get())) << size;
        AvPtr<uint8_t> z{static_cast<uint8_t*>(av_mallocz(size))};
        ASSERT_NE(z, nullptr);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(z.get()[i], 0) << i;
    }
    // Zero-byte blocks are distinct, so null can only mean failure.
    AvPtr<void> a{av_malloc(0)}, b{av_malloc(0)};
    EXPECT_NE(a.get(), b.get());

    // 0x7FFFFFF0 is 15 below the largest 32-bit int and must already be refused. SIZE_MAX checks
    // the other end: adding room for alignment to it would wrap round to a tiny request.
    EXPECT_EQ(av_malloc(0x7FFFFFF0), nullptr);
    EXPECT_EQ(av_mallocz(0x7FFFFFF0), nullptr);
    EXPECT_EQ(av_malloc(SIZE_MAX), nullptr);
    void* r = av_malloc(8);
    EXPECT_EQ(av_realloc(r, 0x7FFFFFF0), nullptr);   // r is still ours
    av_free(r);
    // The product SIZE_MAX / 2 * 3 does not fit in size_t, so the element count and size must be
    // checked before they are multiplied.
    EXPECT_EQ(tq_malloc_array(SIZE_MAX / 2, 3), nullptr);
    AvPtr<int32_t> arr{static_cast<int32_t*>(tq_malloc_array(10, sizeof(int32_t)))};
    EXPECT_NE(arr, nullptr);
    av_free(nullptr);
}

TEST(Mem, ReallocFreepStrdup) {
    auto* p = static_cast<uint8_t*>(av_malloc(16));
    for (int i = 0; i < 16; i++)
        p[i] = static_cast<uint8_t>(i * 7);
    p = static_cast<uint8_t*>(av_realloc(p, 100000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p[i], static_cast<uint8_t>(i * 7));
    p = static_cast<uint8_t*>(av_realloc(p, 0));   // still a valid block
    ASSERT_NE(p, nullptr);
    // av_freep takes the address of the pointer, because it has to clear the caller's variable as
    // well as free the block.
    av_freep(&p);
    EXPECT_EQ(p, nullptr);
    av_freep(&p);   // freeing null again is harmless

    char* s = av_strdup("tavrin");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "tavrin");
    av_free(s);
    EXPECT_EQ(av_strdup(nullptr), nullptr);
}

TEST(Mem, FastReallocGrowsWithHeadroom) {
    unsigned int allocated = 0;
    auto* p = static_cast<uint8_t*>(av_fast_realloc(nullptr, &allocated, 100));
    ASSERT_NE(p, nullptr);
    // Growth adds a sixteenth plus 32 bytes in integer arithmetic: 100 * 17 / 16 is 106, and 32
    // more makes 138. Requests of 50 and 137 then get the same block back and leave the recorded
    // size alone.
    EXPECT_EQ(allocated, 100u * 17 / 16 + 32);
    std::memset(p, 0xAB, 100);
    EXPECT_EQ(av_fast_realloc(p, &allocated, 50), p);    // enough already
    EXPECT_EQ(av_fast_realloc(p, &allocated, 137), p);   // 137 < 138
    EXPECT_EQ(allocated, 138u);
    p = static_cast<uint8_t*>(av_fast_realloc(p, &allocated, 1000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(allocated, 1000u * 17 / 16 + 32);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0xAB);
    // A refused request leaves the old block valid and resets the size.
    EXPECT_EQ(av_fast_realloc(p, &allocated, 0x7FFFFFF0), nullptr);
    // With the size back at 0, a later call cannot mistake the old block for one that is large
    // enough. The caller still owns that block, hence the av_free at the end.
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(p[99], 0xAB);
    av_free(p);
}

TEST(StaticAlloc, RegistryGrowsReallocsAndFrees) {
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 200; i++) {   // enough to grow the registry several times
        auto* b = static_cast<uint8_t*>(av_mallocz_static(32 + i));
        ASSERT_NE(b, nullptr);
        // Block i has 32 + i bytes, so this reads its last one. The index is then stored in the
        // first byte, which lets the reallocation below prove that contents were kept: block 5
        // must still start with 5.
        EXPECT_EQ(b[31 + i], 0);
        b[0] = static_cast<uint8_t>(i);
        blocks.push_back(b);
    }
    auto* grown = static_cast<uint8_t*>(tq_realloc_static(blocks[5], 1 << 20));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 5);
    blocks[5] = grown;
    // The registry now tracks the new address: reallocating it again works, the old one is unknown.
    EXPECT_NE(tq_realloc_static(grown, 64), nullptr);
    uint8_t local[4];
    // An address that the registry does not hold gives null; here it is a stack array, which could
    // not be reallocated anyway.
    EXPECT_EQ(tq_realloc_static(local, 64), nullptr);
    EXPECT_NE(tq_realloc_static(nullptr, 8), nullptr);   // acts as av_mallocz_static
    av_free_static();   // ASan reports any block this misses
    EXPECT_NE(av_mallocz_static(4), nullptr);   // usable again after a full release
    av_free_static();
}

TEST(StaticAlloc, SharedCrcTablesAreIdempotentAndReset) {
    ASSERT_EQ(tq_crc_init_shared(), 0);
    const AVCRC* t32 = av_crc04C11DB7;
    ASSERT_NE(t32, nullptr);
    ASSERT_NE(av_crc8005, nullptr);
    ASSERT_NE(av_crc07, nullptr);
    // The shared init fills three tables and leaves this one null.
    EXPECT_EQ(av_crcEDB88320, nullptr);
    ASSERT_EQ(tq_crc_init_shared(), 0);
    EXPECT_EQ(av_crc04C11DB7, t32);   // filled once
    // The table has 256 entries plus one. Building it separately from the same 16-bit polynomial
    // and comparing all 257 shows that the shared copy is complete.
    AVCRC fresh[257];
    ASSERT_EQ(av_crc_init(fresh, 0, 16, 0x8005, sizeof(fresh)), 0);
    EXPECT_EQ(std::memcmp(fresh, av_crc8005, sizeof(fresh)), 0);
    av_free_static();
    // Releasing the memory must also clear the shared pointers. A stale pointer would look like a
    // filled table to the next init and would refer to freed memory.
    EXPECT_EQ(av_crc04C11DB7, nullptr);
    EXPECT_EQ(av_crc07, nullptr);
    ASSERT_EQ(tq_crc_init_shared(), 0);
    EXPECT_NE(av_crc07, nullptr);
    av_free_static();
}

TEST(Strings, StartAndBoundedCopies) {
    const char* rest = nullptr;
    EXPECT_EQ(av_strstart("file:name.wav", "file:", &rest), 1);
    EXPECT_STREQ(rest, "name.wav");
    EXPECT_EQ(av_strstart("fil", "file:", &rest), 0);
    EXPECT_EQ(av_strstart("pipe:", "file:", nullptr), 0);
    EXPECT_EQ(av_strstart("abc", "", &rest), 1);
    EXPECT_STREQ(rest, "abc");
    EXPECT_EQ(av_stristart("HTTP://host", "http://", &rest), 1);
    EXPECT_STREQ(rest, "host");
    EXPECT_EQ(av_stristart("htt", "http://", &rest), 0);

    char buf[8];
    // The return value is the full source length, so a result of at least the buffer size means
    // truncation: 10 against 8 leaves seven characters and the terminator.
    EXPECT_EQ(av_strlcpy(buf, "abcdefghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(av_strlcpy(buf, "xy", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "xy");
    buf[0] = 'Q';
    EXPECT_EQ(av_strlcpy(buf, "zzz", 0), 3u);   // size 0 writes nothing
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_EQ(av_strlcpy(buf, "zzz", 1), 3u);
    EXPECT_STREQ(buf, "");

    std::strcpy(buf, "ab");
    EXPECT_EQ(av_strlcat(buf, "cd", sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "abcd");
    // The result is the length that the joined string would have had: 4 + 6 = 10, of which 7
    // characters fit.
    EXPECT_EQ(av_strlcat(buf, "efghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(av_strlcat(buf, "x", sizeof(buf)), 8u);   // full: unchanged
    EXPECT_STREQ(buf, "abcdefg");
    char raw[4] = {'a', 'b', 'c', 'd'};   // unterminated within size: never read past it
    // With no terminator inside the size, the destination counts as 4 long, so the result is 4 + 2
    // = 6 and nothing is written.
    EXPECT_EQ(av_strlcat(raw, "xy", sizeof(raw)), 6u);
    EXPECT_EQ(raw[3], 'd');
}

// A FIFO whose read position sits at `offset` of its storage, holding `count` bytes 0, 1, ...
void fill_at(AVFifo* f, int offset, int count) {
    // Equal pointers mean an empty FIFO, so both can be moved together to any offset. With offset
    // 12 and 10 bytes in a storage of 16, four bytes go to 12..15 and six to 0..5, leaving the
    // write position at 6.
    f->read_ptr = f->write_ptr = f->buffer + offset;
    std::vector<uint8_t> bytes(count);
    for (int i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(av_fifo_write(f, bytes.data(), count), 0);
}

TEST(Fifo, ReadAcrossWrap) {
    AVFifo f;
    ASSERT_EQ(av_fifo_init(&f, 16), 0);
    fill_at(&f, 12, 10);
    EXPECT_EQ(f.end - f.buffer, 16);   // 10 bytes fit without growing
    EXPECT_EQ(f.write_ptr, f.buffer + 6);
    EXPECT_EQ(av_fifo_size(&f), 10);
    uint8_t out[10];
    EXPECT_EQ(av_fifo_read(&f, out, 11), -1);   // too few: nothing changes
    EXPECT_EQ(av_fifo_size(&f), 10);
    EXPECT_EQ(av_fifo_read(&f, out, 10), 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(out[i], i);
    EXPECT_EQ(av_fifo_size(&f), 0);
    av_fifo_free(&f);
    EXPECT_EQ(f.buffer, nullptr);
}

struct Pieces {
    std::vector<std::vector<uint8_t>> parts;
};
void collect(void* dst, const uint8_t* data, int len) {
    // Each call is stored as its own part, so a test can see where the FIFO split the data and not
    // just the joined bytes.
    static_cast<Pieces*>(dst)->parts.emplace_back(data, data + len);
}

TEST(Fifo, GenericReadHandsOverBothPieces) {
    AVFifo f;
    ASSERT_EQ(av_fifo_init(&f, 16), 0);
    fill_at(&f, 12, 10);
    Pieces sink;
    EXPECT_EQ(av_fifo_generic_read(&f, 20, collect, &sink), -1);
    EXPECT_TRUE(sink.parts.empty());
    // Reading 7 bytes from offset 12 takes the 4 up to the end of the storage and then 3 from its
    // start, in two calls.
    EXPECT_EQ(av_fifo_generic_read(&f, 7, collect, &sink), 0);
    ASSERT_EQ(sink.parts.size(), 2u);
    EXPECT_EQ(sink.parts[0], (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(sink.parts[1], (std::vector<uint8_t>{4, 5, 6}));
    uint8_t out[3];
    // Without a callback the bytes are copied straight to the destination; these are the last
    // three, 7 to 9.
    EXPECT_EQ(av_fifo_generic_read(&f, 3, nullptr, out), 0);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[2], 9);
    av_fifo_free(&f);
}

TEST(Fifo, ReallocKeepsWrappedContentsAndNeverShrinks) {
    AVFifo f;
    ASSERT_EQ(av_fifo_init(&f, 16), 0);
    fill_at(&f, 12, 10);
    uint8_t* before = f.buffer;
    EXPECT_EQ(av_fifo_realloc(&f, 8), 0);
    EXPECT_EQ(f.buffer, before);
    EXPECT_EQ(f.read_ptr, before + 12);
    EXPECT_EQ(av_fifo_realloc(&f, 64), 0);
    EXPECT_EQ(f.end - f.buffer, 64);
    // Growing also straightens the contents: the wrapped bytes are joined at the start of the new
    // storage, so the read position is 0 and the write position 10.
    EXPECT_EQ(f.read_ptr, f.buffer);
    EXPECT_EQ(f.write_ptr, f.buffer + 10);
    uint8_t out[10];
    ASSERT_EQ(av_fifo_read(&f, out, 10), 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(out[i], i);
    av_fifo_free(&f);
}

TEST(Fifo, WriteGrowsInsteadOfOverrunning) {
    AVFifo f;
    ASSERT_EQ(av_fifo_init(&f, 4), 0);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13);
    // One byte of storage stays unused, because a full FIFO would otherwise have equal pointers
    // and look empty. A storage of 4 therefore holds 3 bytes.
    ASSERT_EQ(av_fifo_write(&f, data.data(), 3), 0);   // exactly fills size - 1
    EXPECT_EQ(f.end - f.buffer, 4);
    ASSERT_EQ(av_fifo_write(&f, data.data() + 3, 997), 0);
    EXPECT_EQ(av_fifo_size(&f), 1000);
    std::vector<uint8_t> out(1000);
    ASSERT_EQ(av_fifo_read(&f, out.data(), 1000), 0);
    EXPECT_EQ(out, data);
    // The source vector has only 1000 bytes, so the refusal must come before anything is read from
    // it.
    EXPECT_EQ(av_fifo_write(&f, data.data(), INT32_MAX), ERR_NO_MEMORY);   // cannot hold it
    EXPECT_EQ(av_fifo_size(&f), 0);
    av_fifo_free(&f);
    EXPECT_EQ(av_fifo_init(&f, -1), -1);
    av_fifo_free(&f);   // safe after a failed init
}

TEST(Fifo, RandomOperationsMatchAQueue) {
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 rng(7);
    AVFifo f;
    ASSERT_EQ(av_fifo_init(&f, 0), 0);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; step++) {
        const int n = static_cast<int>(rng() % 40);
        switch (rng() % 4) {
        case 0: {
            std::vector<uint8_t> in(n);
            for (auto& b : in) {
                b = next++;
                model.push_back(b);
            }
            ASSERT_EQ(av_fifo_write(&f, in.data(), n), 0);
            break;
        }
        case 1: {
            std::vector<uint8_t> out(n);
            const int ret = av_fifo_read(&f, out.data(), n);
            if (n > static_cast<int>(model.size())) {
                ASSERT_EQ(ret, -1);
                // This leaves the switch, not the loop, so the size check below still confirms
                // that the refused read took nothing.
                break;
            }
            ASSERT_EQ(ret, 0);
            for (int i = 0; i < n; i++, model.pop_front())
                ASSERT_EQ(out[i], model.front()) << "step " << step;
            break;
        }
        case 2: {
            av_fifo_drain(&f, n);   // more than stored drains everything
            for (int i = 0; i < n && !model.empty(); i++)
                model.pop_front();
            break;
        }
        default:
            // Requests run from 0 to 156 bytes and are often below the current storage or even the
            // stored count; these must succeed without losing data.
            ASSERT_EQ(av_fifo_realloc(&f, n * 4), 0);
        }
        ASSERT_EQ(av_fifo_size(&f), static_cast<int>(model.size()));
        // The stored count has to stay below the storage size. The added term is 1 only for a
        // storage of zero bytes, where 0 < 0 would fail.
        ASSERT_LT(av_fifo_size(&f), f.end - f.buffer + (f.end == f.buffer));
    }
    av_fifo_free(&f);
}

}  // namespace
