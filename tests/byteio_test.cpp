// The buffered byte stream over files, pipes and memory: every reader and writer checked
// against a hand-written encoder, seeks served from the buffer and through the source, skips
// by reading on pipes, checksums against zlib, dynamic buffers, and write failures.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "container/byteio.h"
#include "container/conmux.h"
#include "container/url.h"
#include "util/mem.h"

namespace {

// A reader that goes away must give EPIPE, not kill the test program.
const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    // Runs during static initialization, so registration has finished before a test body makes its
    // first url_fopen call.
    tq_register_all_formats();
    return true;
}();

using Bytes = std::vector<uint8_t>;

// A fresh directory per object, removed with everything in it on destruction. Tests declare it
// before the streams that use its files, so it outlives them.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tavrin-byteio-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return path + "/" + name; }
};

// Returns the raw bytes with no whitespace skipping or newline translation. A file that cannot be
// opened comes back as an empty vector, which then fails the comparison in the calling test.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Repeatable pseudo-random bytes from a linear congruential generator. The same seed gives the
// same sequence whatever n is, so pattern(3, 7) is a prefix of pattern(10, 7). Different seeds let
// a test tell blocks apart if they land in the wrong order or place.
Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345;
        // Takes bits 16 to 23 of the state, because the low bits of a generator modulo 2^32 repeat
        // after very short periods.
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Points a standard descriptor somewhere else for the life of the object.
class Redirect {
public:
    Redirect(int fd, int target) : target_(target) {
        // Test output still held by stdio must reach the real standard output now. Otherwise a
        // later flush would push it into the pipe and mix it with the bytes under test.
        std::fflush(stdout);
        // The duplicate has to be taken before dup2 replaces the target, since it is the one
        // remaining handle on the original. After the constructor the caller may close fd: the
        // target holds its own reference to the same open file.
        saved_ = dup(target);
        dup2(fd, target);
    }
    ~Redirect() {
        // dup2 also closes whatever the target pointed at, so if a pipe end still sits there, that
        // reference goes away here.
        dup2(saved_, target_);
        close(saved_);
    }

private:
    int target_;
    int saved_;
};

// Closes the pipe's write end that sits on standard output, so the reader sees the end.
void detach_stdout() {
    const int null_fd = open("/dev/null", O_WRONLY);
    // Replacing the descriptor drops the pipe reference but leaves descriptor 1 open, so it cannot
    // be handed out by a later open and Redirect can still restore over it.
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}

// ---------------------------------------------------------------------------------------------
// One item of every writer, with a straightforward reference encoding.

enum class Op { U8, LE16, BE16, LE24, BE24, LE32, BE32, LE64, BE64, TAG, STRZ, BUF };

// One write operation with its operand. Integer operations use value, TAG and STRZ use text, BUF
// uses bytes, and the unused fields keep their defaults. Equality compares every field, so a
// reader that filled in a field its operation does not use would show up as a mismatch.
struct Item {
    Op op;
    uint64_t value = 0;
    std::string text;
    Bytes bytes;
    bool operator==(const Item&) const = default;
};

// Byte count of the integer operations. Zero marks TAG, STRZ and BUF, whose length comes from
// their operand; encode_item branches on it.
int width(Op op) {
    switch (op) {
    case Op::U8: return 1;
    case Op::LE16: case Op::BE16: return 2;
    case Op::LE24: case Op::BE24: return 3;
    case Op::LE32: case Op::BE32: return 4;
    case Op::LE64: case Op::BE64: return 8;
    default: return 0;
    }
}

bool big_endian(Op op) {
    return op == Op::BE16 || op == Op::BE24 || op == Op::BE32 || op == Op::BE64;
}

uint64_t masked(const Item& it) {
    const int w = width(it.op);
    // Eight bytes are handled apart because shifting a 64-bit one by 64 is undefined. For U8 with
    // 0x1A5 the mask is 0xFF and the result 0xA5. A width of zero gives mask 0, so text and buffer
    // items come out with value 0, which is what read_item leaves in them.
    return w == 8 ? it.value : it.value & ((uint64_t{1} << (8 * w)) - 1);
}

// Values carry bits above their width to show that only the low bits are written; the big
// buffer crosses several 32 KiB buffer boundaries at odd offsets.
std::vector<Item> sample_items() {
    std::vector<Item> items = {
        {Op::U8, 0x1A5},
        {Op::LE16, 0xF1234},
        {Op::BE16, 0xBEEF},
        {Op::LE24, 0x7F123456},
        {Op::BE24, 0xABCDEF},
        {Op::LE32, 0xDEADBEEF},
        {Op::BE32, 0x80000001},
        {Op::LE64, 0x0102030405060708ull},
        {Op::BE64, 0xF0E1D2C3B4A59687ull},
        {Op::TAG, 0, "RIFF"},
        {Op::STRZ, 0, "hello, world"},
        {Op::STRZ, 0, ""},
    };
    // The items before this one encode to 53 bytes, so the block starts at offset 53 and ends at
    // 70054, beyond two full 32 KiB buffers.
    items.push_back({Op::BUF, 0, "", pattern(70001)});
    // One 64-bit value goes through seven writers, each of which must keep its own low part: LE24
    // stores 0x332211 as 11 22 33, BE16 stores 0x2211 as 22 11.
    for (Op op : {Op::BE64, Op::LE24, Op::BE32, Op::LE64, Op::U8, Op::BE16, Op::LE32})
        items.push_back({op, 0x8877665544332211ull});
    items.push_back({Op::BUF, 0, "", pattern(3, 7)});
    items.push_back({Op::TAG, 0, "fmt "});
    return items;
}

void put_item(AVByteIO* s, const Item& it) {
    // Cut to 32 bits but no further, so the 8-, 16- and 24-bit writers still receive excess high
    // bits that they must drop themselves.
    const auto v32 = static_cast<unsigned int>(it.value);
    switch (it.op) {
    // Sixteen bits are kept so that put_byte sees a value above 255, such as 0x1A5, while the int
    // stays non-negative.
    case Op::U8: put_byte(s, static_cast<int>(it.value & 0xFFFF)); break;
    case Op::LE16: put_le16(s, v32); break;
    case Op::BE16: put_be16(s, v32); break;
    case Op::LE24: put_le24(s, v32); break;
    case Op::BE24: put_be24(s, v32); break;
    case Op::LE32: put_le32(s, v32); break;
    case Op::BE32: put_be32(s, v32); break;
    case Op::LE64: put_le64(s, it.value); break;
    case Op::BE64: put_be64(s, it.value); break;
    case Op::TAG: put_tag(s, it.text.c_str()); break;
    case Op::STRZ: put_strz(s, it.text.c_str()); break;
    case Op::BUF: put_buffer(s, it.bytes.data(), static_cast<int>(it.bytes.size())); break;
    }
}

// The reference encoder. It uses shifts and vector appends alone and calls none of the stream
// functions, so a mistake in a writer cannot cancel itself out in the expected bytes.
void encode_item(Bytes& out, const Item& it) {
    const int w = width(it.op);
    if (w) {
        const uint64_t v = masked(it);
        for (int i = 0; i < w; i++) {
            // Byte i of a big-endian value comes from the top down. For BE24 0xABCDEF the shifts
            // are 16, 8, 0 and give AB CD EF; LE24 uses 0, 8, 16 and would give EF CD AB.
            const int shift = big_endian(it.op) ? 8 * (w - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
        return;
    }
    if (it.op == Op::BUF) {
        out.insert(out.end(), it.bytes.begin(), it.bytes.end());
        return;
    }
    out.insert(out.end(), it.text.begin(), it.text.end());
    // A tag is its bare characters. A string also gets a terminator, even an empty one, which
    // therefore encodes to a single zero byte.
    if (it.op == Op::STRZ)
        out.push_back(0);
}

Bytes encode_all(const std::vector<Item>& items) {
    Bytes out;
    for (const Item& it : items)
        encode_item(out, it);
    return out;
}

// Reads back an item shaped like `like`, so results can be compared after the fact (the pipe
// test cannot report while standard output is redirected).
Item read_item(AVByteIO* s, const Item& like) {
    // Just the operation is copied from the model item; its value is left out, so nothing expected
    // leaks into the result. The model's lengths are used below, because tags and buffers carry no
    // length in the stream.
    Item got{like.op};
    switch (like.op) {
    case Op::U8: got.value = static_cast<unsigned>(get_byte(s)); break;
    case Op::LE16: got.value = get_le16(s); break;
    case Op::BE16: got.value = get_be16(s); break;
    case Op::LE24: got.value = get_le24(s); break;
    case Op::BE24: got.value = get_be24(s); break;
    case Op::LE32: got.value = get_le32(s); break;
    case Op::BE32: got.value = get_be32(s); break;
    case Op::LE64: got.value = get_le64(s); break;
    case Op::BE64: got.value = get_be64(s); break;
    case Op::TAG: {
        std::string t(like.text.size(), '\0');
        get_buffer(s, reinterpret_cast<uint8_t*>(t.data()), static_cast<int>(t.size()));
        got.text = t;
        break;
    }
    case Op::STRZ: {
        // Must hold the longest sample string with its terminator; "hello, world" needs 13 bytes.
        char t[256];
        got.text = get_strz(s, t, sizeof(t));
        break;
    }
    case Op::BUF:
        got.bytes.resize(like.bytes.size());
        // Shrinks to the count actually read, so a short read makes the sizes differ instead of
        // leaving zero padding that might pass for data.
        got.bytes.resize(static_cast<size_t>(
            get_buffer(s, got.bytes.data(), static_cast<int>(got.bytes.size()))));
        break;
    }
    return got;
}

// A reader can return no more than what was stored, so the bits above the operation's width are
// removed before comparing. Text and bytes pass through unchanged.
Item expected_read(const Item& it) {
    Item e = it;
    e.value = masked(it);
    return e;
}

void expect_items(const std::vector<Item>& items, const std::vector<Item>& got) {
    // The loop indexes both vectors by the same i, so unequal sizes must stop the helper here. The
    // assertion leaves this function and not the calling test.
    ASSERT_EQ(got.size(), items.size());
    for (size_t i = 0; i < items.size(); i++)
        EXPECT_TRUE(got[i] == expected_read(items[i])) << "item " << i;
}

// Reads in the order of writing, which is needed because nothing in the stream marks where one
// item ends and the next begins.
std::vector<Item> read_all(AVByteIO* s, const std::vector<Item>& items) {
    std::vector<Item> got;
    for (const Item& it : items)
        got.push_back(read_item(s, it));
    return got;
}

// ---------------------------------------------------------------------------------------------

TEST(ByteIORoundTrip, Memory) {
    const auto items = sample_items();
    const Bytes want = encode_all(items);

    AVByteIO w{};
    ASSERT_EQ(url_open_dyn_buf(&w), 0);
    for (const Item& it : items)
        put_item(&w, it);
    EXPECT_EQ(url_ftell(&w), static_cast<int64_t>(want.size()));
    uint8_t* data = nullptr;
    // Closing hands the finished block to the caller. The AvPtr takes it over at once and keeps it
    // alive to the end of the test, past the reader opened over the same bytes below.
    const int size = url_close_dyn_buf(&w, &data);
    AvPtr<uint8_t> owned(data);
    ASSERT_EQ(size, static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(data, data + size), want);

    AVByteIO r{};
    ASSERT_EQ(url_open_buf(&r, data, size, URL_READ_ONLY), 0);
    expect_items(items, read_all(&r, items));
    // Consuming the last byte does not raise the end flag; an attempt to read beyond it does.
    // get_byte then yields 0, which looks like data, so callers need url_feof to tell the two
    // apart. Reaching the end is not an error.
    EXPECT_FALSE(url_feof(&r));
    EXPECT_EQ(get_byte(&r), 0);
    EXPECT_TRUE(url_feof(&r));
    EXPECT_EQ(url_ferror(&r), 0);
    url_close_buf(&r);
}

TEST(ByteIORoundTrip, File) {
    TempDir dir;
    const std::string path = dir.file("round.bin");
    const auto items = sample_items();
    const Bytes want = encode_all(items);

    AVByteIO w{};
    // The writer uses the "file:" prefix and the reader below the bare path, so both spellings of
    // a file name are covered.
    ASSERT_EQ(url_fopen(&w, ("file:" + path).c_str(), URL_WRITE_ONLY), 0);
    EXPECT_TRUE(w.writable);
    for (const Item& it : items)
        put_item(&w, it);
    // Pushes the buffered tail out before url_ferror is asked, so a failure to write it would be
    // visible in the check.
    put_flush_packet(&w);
    EXPECT_EQ(url_ferror(&w), 0);
    EXPECT_EQ(url_fclose(&w), 0);
    EXPECT_EQ(read_file(path), want);

    AVByteIO r{};
    ASSERT_EQ(url_fopen(&r, path.c_str(), URL_READ_ONLY), 0);
    EXPECT_FALSE(r.writable);
    EXPECT_EQ(url_fsize(&r), static_cast<int64_t>(want.size()));
    expect_items(items, read_all(&r, items));
    // Unlike get_byte, url_fgetc returns -1 at the end, so it can be told from a stored zero byte.
    EXPECT_EQ(url_fgetc(&r), -1);
    EXPECT_TRUE(url_feof(&r));
    EXPECT_EQ(url_fclose(&r), 0);
}

TEST(ByteIORoundTrip, Pipe) {
    const auto items = sample_items();
    const Bytes want = encode_all(items);
    std::vector<Item> got;
    // The starting values are ones the checks below reject: if a step is skipped, open_w stays 1
    // instead of 0 and tail stays -2 instead of -1.
    int open_w = 1, open_r = 1, write_error = 1, tail = -2, streamed = 0;
    int64_t size = 0;
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The two redirects are undone in reverse order at the end of the block, after the writer
        // thread has been joined, so neither side loses its descriptor while still using it.
        Redirect in(fds[0], STDIN_FILENO), out(fds[1], STDOUT_FILENO);
        close(fds[0]);
        // Standard output must hold the sole write end. With this copy left open the reader would
        // wait forever for the end of the data.
        close(fds[1]);
        // The sample encodes to 70091 bytes, more than a Linux pipe holds by default, so writing
        // and reading have to run at the same time. In a single thread the writer would block with
        // nobody to drain the pipe.
        std::thread writer([&] {
            AVByteIO w{};
            open_w = url_fopen(&w, "pipe:", URL_WRITE_ONLY);
            if (open_w == 0) {
                for (const Item& it : items)
                    put_item(&w, it);
                put_flush_packet(&w);
                write_error = url_ferror(&w);
                url_fclose(&w);
            }
            // Needed even after url_fclose, which leaves the descriptor open, and also when
            // opening failed. Without it the reader's last url_fgetc would never see the end.
            detach_stdout();
        });
        AVByteIO r{};
        // "-" names standard input here, while the writer reaches standard output through "pipe:".
        open_r = url_fopen(&r, "-", URL_READ_ONLY);
        if (open_r == 0) {
            streamed = r.streamed;
            size = url_fsize(&r);
            got = read_all(&r, items);
            tail = url_fgetc(&r);
            url_fclose(&r);
        }
        // Joining before the block ends keeps the redirects in place while the writer runs, and
        // makes the results it stored readable by this thread.
        writer.join();
    }
    // Checks wait until standard output is restored, because a failure message printed earlier
    // would go into the pipe.
    ASSERT_EQ(open_w, 0);
    ASSERT_EQ(open_r, 0);
    EXPECT_EQ(write_error, 0);
    EXPECT_TRUE(streamed);
    EXPECT_EQ(size, -32);
    expect_items(items, got);
    EXPECT_EQ(tail, -1);
    // Closing the pipe handles left the standard descriptors open.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

// ---------------------------------------------------------------------------------------------
// Truncated data and text helpers.

TEST(ByteIORead, TruncatedIntegersReadZerosAndSetEof) {
    // The reader is a plain function pointer, so each case can use a captureless lambda that
    // widens its result to 64 bits.
    struct Case {
        const char* what;
        Bytes data;
        uint64_t (*read)(AVByteIO*);
        uint64_t want;
    };
    // Missing bytes count as zeros in the places they would have filled. Big-endian 12 34
    // therefore becomes 0x12340000, with the known bytes on top, while little-endian 01 02 03
    // becomes 0x00030201, with the known bytes at the bottom.
    const Case cases[] = {
        {"be32 of 2", {0x12, 0x34}, [](AVByteIO* s) -> uint64_t { return get_be32(s); }, 0x12340000},
        {"le32 of 3", {1, 2, 3}, [](AVByteIO* s) -> uint64_t { return get_le32(s); }, 0x030201},
        {"be24 of 1", {0xAB}, [](AVByteIO* s) -> uint64_t { return get_be24(s); }, 0xAB0000},
        {"le16 of 0", {}, [](AVByteIO* s) -> uint64_t { return get_le16(s); }, 0},
        {"be64 of 5", {1, 2, 3, 4, 5},
         [](AVByteIO* s) -> uint64_t { return get_be64(s); }, 0x0102030405000000ull},
        {"le64 of 6", {1, 2, 3, 4, 5, 6},
         [](AVByteIO* s) -> uint64_t { return get_le64(s); }, 0x060504030201ull},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy, so a read past its end is caught by the sanitizers.
        AvPtr<uint8_t> block(static_cast<uint8_t*>(av_malloc(c.data.size())));
        // The data pointer of an empty vector may be null, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (!c.data.empty())
            std::memcpy(block.get(), c.data.data(), c.data.size());
        AVByteIO s{};
        url_open_buf(&s, block.get(), static_cast<int>(c.data.size()), URL_READ_ONLY);
        EXPECT_EQ(c.read(&s), c.want) << c.what;
        EXPECT_TRUE(url_feof(&s)) << c.what;
        EXPECT_EQ(url_ferror(&s), 0) << c.what;
        uint8_t extra[4];
        // Once the end has been hit, further reads keep reporting it: get_buffer returns a count
        // of 0 and url_fgetc -1, with no error recorded.
        EXPECT_EQ(get_buffer(&s, extra, 4), 0) << c.what;
        EXPECT_EQ(url_fgetc(&s), -1) << c.what;
    }
}

TEST(ByteIORead, LinesAndStrings) {
    Bytes lines = {'a', 'b', '\n', 'c', 'd'};
    AVByteIO s{};
    url_open_buf(&s, lines.data(), 5, URL_READ_ONLY);
    char text[16];
    // The newline is consumed but not stored. The last line comes back although no newline follows
    // it, and the null pointer appears when there is nothing left at all.
    ASSERT_NE(url_fgets(&s, text, sizeof(text)), nullptr);
    EXPECT_STREQ(text, "ab");
    ASSERT_NE(url_fgets(&s, text, sizeof(text)), nullptr);
    EXPECT_STREQ(text, "cd");
    EXPECT_EQ(url_fgets(&s, text, sizeof(text)), nullptr);

    // An overlong line is cut and its rest dropped; an empty line is still a line.
    Bytes longer = {'1', '2', '3', '4', '5', '\n', '\n', 'z'};
    url_open_buf(&s, longer.data(), static_cast<int>(longer.size()), URL_READ_ONLY);
    // A size of 3 leaves room for two characters and the terminator. "12" is kept and "345" is
    // dropped together with its newline, so the next call starts at the empty line and not in the
    // middle of the long one.
    ASSERT_NE(url_fgets(&s, text, 3), nullptr);
    EXPECT_STREQ(text, "12");
    ASSERT_NE(url_fgets(&s, text, 3), nullptr);
    EXPECT_STREQ(text, "");
    ASSERT_NE(url_fgets(&s, text, 3), nullptr);
    EXPECT_STREQ(text, "z");

    Bytes strz = {'a', 'b', 'c', 'd', 'e', 'f', 0, 'x', 'y'};
    url_open_buf(&s, strz.data(), static_cast<int>(strz.size()), URL_READ_ONLY);
    char four[4];
    // Three characters fit beside the terminator. The rest, "def" and its zero, is still consumed,
    // which is why the following get_byte yields 'x' and not 'd'.
    EXPECT_EQ(get_strz(&s, four, 4), four);
    EXPECT_STREQ(four, "abc");
    EXPECT_EQ(get_byte(&s), 'x');
    // An unterminated string at the end of the data is still returned.
    EXPECT_STREQ(get_strz(&s, text, sizeof(text)), "y");
    EXPECT_TRUE(url_feof(&s));
}

TEST(ByteIORead, PartialBufferRefillsOnceAtMost) {
    const Bytes data = pattern(100);
    // The log shows which requests reached the source and how large they were, which the returned
    // data alone could not reveal.
    std::vector<int> reads;   // sizes asked of the callback
    struct Src {
        const Bytes* data;
        size_t pos;
        std::vector<int>* reads;
    } src{&data, 0, &reads};
    AVByteIO s{};
    uint8_t buf[16];
    // The fourth argument is 0 for a reader; the writer tests below pass 1. There is no seek
    // callback, so the stream can move forward by reading alone.
    init_put_byte(&s, buf, sizeof(buf), 0, &src,
                  [](void* o, uint8_t* d, int n) noexcept {
                      auto* p = static_cast<Src*>(o);
                      p->reads->push_back(n);
                      // Limits the request to what is left, so the callback returns 0 once the
                      // vector is used up.
                      const int k = std::min<int>(n, static_cast<int>(p->data->size() - p->pos));
                      std::memcpy(d, p->data->data() + p->pos, static_cast<size_t>(k));
                      p->pos += static_cast<size_t>(k);
                      return k;
                  },
                  nullptr, nullptr);
    uint8_t out[64];
    // A negative size is refused with -1 and reads nothing, so the next call still starts at the
    // first byte.
    EXPECT_EQ(get_partial_buffer(&s, out, -1), -1);
    // The first call loads a 16-byte block and hands out 10. The second asks for 64 but gets the
    // remaining 6, since a partial read returns what is buffered without going back to the source.
    EXPECT_EQ(get_partial_buffer(&s, out, 10), 10);
    EXPECT_EQ(get_partial_buffer(&s, out + 10, 64), 6);   // the rest of the block, no refill
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(data.begin(), data.begin() + 16));
    // A large request bypasses the 16-byte buffer.
    EXPECT_EQ(get_buffer(&s, out, 64), 64);
    EXPECT_EQ(Bytes(out, out + 64), Bytes(data.begin() + 16, data.begin() + 80));
    EXPECT_EQ(reads.back(), 64);
    EXPECT_EQ(url_ftell(&s), 80);
}

TEST(ByteIOWrite, PrintfCutsAt4095) {
    AVByteIO s{};
    ASSERT_EQ(url_open_dyn_buf(&s), 0);
    const std::string text(5000, 'q');
    // The return value is the number of bytes written after the cut, not the 5000 the text would
    // have needed. The second call shows that the stream goes on normally directly after the cut
    // text.
    EXPECT_EQ(url_fprintf(&s, "%s", text.c_str()), 4095);
    EXPECT_EQ(url_fprintf(&s, "<%d>", 42), 4);
    // A null string is written as an empty one, a single zero byte, which accounts for the 1 in
    // the expected size.
    put_strz(&s, nullptr);
    uint8_t* data = nullptr;
    const int size = url_close_dyn_buf(&s, &data);
    AvPtr<uint8_t> owned(data);
    ASSERT_EQ(size, 4095 + 4 + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4095), std::string(4095, 'q'));
    // The explicit length of 5 keeps the zero byte in the comparison; built from the literal
    // alone, the string would end after "<42>".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 4095, 5), std::string("<42>\0", 5));
}

// ---------------------------------------------------------------------------------------------
// Seeking.

// A reader over a byte vector that counts its callbacks.
struct CountingSource {
    // First member, so CountingSource src{pattern(100)} sets the data and leaves the position and
    // both counters at zero.
    Bytes data;
    int64_t pos = 0;
    int reads = 0;
    int seeks = 0;
    static int read(void* o, uint8_t* dest, int size) noexcept {
        auto* c = static_cast<CountingSource*>(o);
        c->reads++;
        // The position may lie past the end after a seek. The remainder is then negative, and the
        // read gives 0 for the end instead of copying.
        const int64_t left = static_cast<int64_t>(c->data.size()) - c->pos;
        const int n = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(size, left));
        if (n > 0)
            std::memcpy(dest, c->data.data() + c->pos, static_cast<size_t>(n));
        c->pos += n;
        return n;
    }
    // Takes absolute and end-relative offsets. SEEK_CUR is refused with -22, and so is a negative
    // target; both leave the position alone. The call is counted even when refused, so a seeks
    // count of 0 proves that the stream never asked.
    static int64_t seek(void* o, int64_t offset, int whence) noexcept {
        auto* c = static_cast<CountingSource*>(o);
        c->seeks++;
        if (whence == SEEK_END)
            offset += static_cast<int64_t>(c->data.size());
        else if (whence != SEEK_SET)
            return -22;
        if (offset < 0)
            return -22;
        return c->pos = offset;
    }
};

TEST(ByteIOSeek, ReaderServesSeeksInsideItsBlock) {
    CountingSource src{pattern(100)};
    // Larger than the 100 bytes of data, so the first refill loads everything and every valid
    // target lies inside the block.
    uint8_t buf[256];
    AVByteIO s{};
    init_put_byte(&s, buf, sizeof(buf), 0, &src, CountingSource::read, nullptr,
                  CountingSource::seek);
    uint8_t ten[10];
    ASSERT_EQ(get_buffer(&s, ten, 10), 10);
    EXPECT_EQ(url_ftell(&s), 10);
    EXPECT_EQ(url_fseek(&s, 4, SEEK_SET), 4);
    EXPECT_EQ(get_byte(&s), src.data[4]);
    // Reading byte 4 left the position at 5, so 50 further on is 55. The counters below show that
    // neither move reached the source.
    EXPECT_EQ(url_fseek(&s, 50, SEEK_CUR), 55);
    EXPECT_EQ(get_byte(&s), src.data[55]);
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(src.seeks, 0);

    EXPECT_EQ(url_fseek(&s, 0, SEEK_END), -22);
    // The position is 56 here, so this would land at -44.
    EXPECT_EQ(url_fseek(&s, -100, SEEK_CUR), -22);
    EXPECT_EQ(url_ftell(&s), 56);   // refused seeks change nothing

    // Reading to the end keeps the last block for a seek back; a seek clears the end flag.
    uint8_t rest[100];
    // Bytes 56 to 99 remain, 44 in all, so the request for 100 comes back short and sets the end
    // flag.
    EXPECT_EQ(get_buffer(&s, rest, 100), 44);
    EXPECT_TRUE(url_feof(&s));
    EXPECT_EQ(url_fseek(&s, 99, SEEK_SET), 99);
    EXPECT_FALSE(url_feof(&s));
    EXPECT_EQ(get_byte(&s), src.data[99]);
    EXPECT_EQ(src.seeks, 0);
}

TEST(ByteIOSeek, FileReaderBothDirectionsAcrossBlocks) {
    TempDir dir;
    const std::string path = dir.file("seek.bin");
    const Bytes data = pattern(10000, 3);
    write_file(path, data);
    AVByteIO s{};
    ASSERT_EQ(url_fopen(&s, path.c_str(), URL_READ_ONLY), 0);
    // A 64-byte block over 10000 bytes makes most jumps below leave the buffer. The refused size
    // of 0 that follows must not damage the stream, since the whole loop runs after it.
    ASSERT_EQ(url_setbufsize(&s, 64), 0);
    EXPECT_EQ(url_setbufsize(&s, 0), -22);
    // Mixes long jumps both ways with single steps, both sides of the boundary at 64, and the
    // first and last byte of the file.
    const int64_t targets[] = {9000, 10, 11, 5000, 4999, 63, 64, 0, 9999, 2000, 1999};
    for (int64_t t : targets) {
        ASSERT_EQ(url_fseek(&s, t, SEEK_SET), t);
        EXPECT_EQ(url_ftell(&s), t);
        EXPECT_EQ(get_byte(&s), data[static_cast<size_t>(t)]) << t;
        // The byte at t has been read, so the position is t + 1 and skipping one gives t + 2. For
        // t = 9999 that is 10001, past the end: the skip still succeeds, but there is no byte to
        // compare.
        EXPECT_EQ(url_fskip(&s, 1), t + 2);
        if (t + 2 < 10000) {
            EXPECT_EQ(get_byte(&s), data[static_cast<size_t>(t + 2)]) << t;
        }
    }
    // Past the end: the seek succeeds and the next read reports the end.
    EXPECT_EQ(url_fseek(&s, 20000, SEEK_SET), 20000);
    EXPECT_EQ(url_fgetc(&s), -1);
    EXPECT_TRUE(url_feof(&s));
    EXPECT_EQ(url_ferror(&s), 0);
    EXPECT_EQ(url_fsize(&s), 10000);
    // Seeking back from beyond the end must clear the end flag and load real data again.
    EXPECT_EQ(url_fseek(&s, 3, SEEK_SET), 3);
    EXPECT_EQ(get_be16(&s), static_cast<unsigned>(data[3] << 8 | data[4]));
    url_fclose(&s);
}

TEST(ByteIOSeek, MemoryReaderStaysInsideItsBlock) {
    Bytes data = pattern(32);
    AVByteIO s{};
    url_open_buf(&s, data.data(), 32, URL_READ_ONLY);
    EXPECT_EQ(url_fseek(&s, 32, SEEK_SET), 32);   // the end is a valid place
    EXPECT_EQ(url_fgetc(&s), -1);
    // A memory reader has nothing behind its block, so a target past the end is refused, where a
    // file reader accepts it. The seek to 31 afterwards shows that the refusal left the stream
    // usable.
    EXPECT_EQ(url_fseek(&s, 33, SEEK_SET), -32);
    EXPECT_EQ(url_fseek(&s, 31, SEEK_SET), 31);
    EXPECT_EQ(get_byte(&s), data[31]);
    EXPECT_EQ(url_fsize(&s), -32);
}

// The pipe writer thread feeds `data` to standard input while the body runs.
template <class Body>
void with_stdin_pipe(const Bytes& data, Body body) {
    int fds[2];
    // The data may be larger than the pipe can hold, so it is written from a second thread that
    // blocks until the body reads.
    ASSERT_EQ(pipe(fds), 0);
    Redirect in(fds[0], STDIN_FILENO);
    close(fds[0]);
    std::thread writer([&] {
        tq_fd_write_all(fds[1], data.data(), static_cast<int>(data.size()));
        // Closes the one write end, which is what lets both the body and the drain loop see the
        // end of the data.
        close(fds[1]);
    });
    body();
    // Drain whatever the body left, so the writer can finish.
    uint8_t sink[4096];
    // Without this loop a body that stops early would leave the writer blocked on a full pipe, and
    // the join would never return.
    while (read(STDIN_FILENO, sink, sizeof(sink)) > 0) {
    }
    writer.join();
}

TEST(ByteIOSeek, PipeSkipsForwardByReading) {
    const Bytes data = pattern(200000, 5);
    struct Step {
        const char* what;
        int64_t offset;
        int whence;
        int64_t result;
        int64_t next;   // offset of the byte read afterwards, -1 for the end
    };
    // Pipe reads may return short blocks, so every step is chosen to hold for any block of
    // at most 32 KiB that contains the byte just read.
    const Step steps[] = {
        {"skip 1000 from 10", 1000, SEEK_CUR, 1010, 1010},
        {"back by one, inside the block", -1, SEEK_CUR, 1010, 1010},
        {"60000 ahead", 60000, SEEK_CUR, 61011, 61011},
        {"back before the block", 61012 - 40000, SEEK_SET, -32, 61012},
        {"far beyond 64 KiB", 100000, SEEK_CUR, -32, 61013},
        {"just under 64 KiB ahead", 65535, SEEK_CUR, 61014 + 65535, 61014 + 65535},
        {"near the end", 190000, SEEK_SET, 190000, 190000},
        {"past the end by reading", 200999, SEEK_SET, 200999, -1},
    };
    std::vector<std::string> failures;
    with_stdin_pipe(data, [&] {
        AVByteIO s{};
        if (url_fopen(&s, "pipe:", URL_READ_ONLY) != 0) {
            failures.push_back("open");
            return;
        }
        uint8_t first[10];
        get_buffer(&s, first, 10);
        for (const Step& st : steps) {
            const int64_t r = url_fseek(&s, st.offset, st.whence);
            // The cursor has to stay between the start of the buffer and its limit after each
            // seek, whether the seek was granted or refused. Reads rely on those bounds.
            if (s.cursor < s.buffer || s.cursor > s.limit)
                failures.push_back(std::string(st.what) + ": cursor outside the block");
            const int b = url_fgetc(&s);
            const int want = st.next < 0 ? -1 : data[static_cast<size_t>(st.next)];
            if (r != st.result || b != want)
                failures.push_back(std::string(st.what) + ": " + std::to_string(r) + " " +
                                   std::to_string(b));
        }
        if (!url_feof(&s) || url_ferror(&s) != 0)
            failures.push_back("end state");
        url_fclose(&s);
    });
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
}

TEST(ByteIOSeek, WriterPatchesEarlierBytes) {
    // A header with a length field at offset 4, patched after the body was written.
    for (size_t body : {size_t{100}, size_t{100000}}) {
        // With a body of 100 the header is still in the 32 KiB buffer when it is patched. With
        // 100000 it no longer fits there, so the patch has to reach the file.
        TempDir dir;
        const std::string path = dir.file("patch.bin");
        AVByteIO s{};
        ASSERT_EQ(url_fopen(&s, path.c_str(), URL_WRITE_ONLY), 0);
        const Bytes payload = pattern(body, 9);
        put_tag(&s, "RIFF");
        put_le32(&s, 0);
        put_buffer(&s, payload.data(), static_cast<int>(payload.size()));
        const int64_t end = url_ftell(&s);
        EXPECT_EQ(end, static_cast<int64_t>(8 + body));
        EXPECT_EQ(url_fseek(&s, 4, SEEK_SET), 4);
        put_le32(&s, static_cast<unsigned>(body));
        // The end was saved before going back, because the position after the patch is 8 and the
        // trailer would otherwise overwrite the body.
        EXPECT_EQ(url_fseek(&s, end, SEEK_SET), end);
        put_tag(&s, "END!");
        put_flush_packet(&s);
        url_fclose(&s);

        Bytes want = {'R', 'I', 'F', 'F'};
        // The length in little-endian order, computed apart from put_le32: 100000 is 0x186A0 and
        // gives A0 86 01 00.
        for (int i = 0; i < 4; i++)
            want.push_back(static_cast<uint8_t>(body >> (8 * i)));
        want.insert(want.end(), payload.begin(), payload.end());
        want.insert(want.end(), {'E', 'N', 'D', '!'});
        EXPECT_EQ(read_file(path), want) << body;
    }
}

TEST(ByteIOSeek, WriterKeepsBytesPastASeekBack) {
    // Patching without seeking back to the end before flushing must not drop the bytes that
    // were buffered after the patch point.
    TempDir dir;
    const std::string path = dir.file("back.bin");
    AVByteIO s{};
    ASSERT_EQ(url_fopen(&s, path.c_str(), URL_READ_WRITE), 0);
    const Bytes ff(100, 0xFF);
    put_buffer(&s, ff.data(), 100);
    EXPECT_EQ(url_fseek(&s, 4, SEEK_SET), 4);
    put_be32(&s, 0x01020304);
    // The cursor stands at 8 while 100 bytes were written. The flush has to cover the furthest
    // byte written and not stop at the cursor, or bytes 8 to 99 would be lost.
    put_flush_packet(&s);
    // Forward again, over bytes already in the file: they stay as written.
    EXPECT_EQ(url_fseek(&s, 50, SEEK_SET), 50);
    put_byte(&s, 'x');
    put_flush_packet(&s);
    EXPECT_EQ(url_ferror(&s), 0);
    url_fclose(&s);
    Bytes want = ff;
    want[4] = 1, want[5] = 2, want[6] = 3, want[7] = 4, want[50] = 'x';
    EXPECT_EQ(read_file(path), want);
}

TEST(ByteIOSeek, WriterGapsAreZero) {
    // The buffer still holds the first 32 KiB block when the forward seek lands inside it.
    TempDir dir;
    const std::string path = dir.file("gaps.bin");
    AVByteIO s{};
    ASSERT_EQ(url_fopen(&s, path.c_str(), URL_WRITE_ONLY), 0);
    const Bytes body = pattern(40000, 21);
    put_buffer(&s, body.data(), 40000);
    // Leaves a gap from 40000 to 40099. Those bytes must come out as zeros and not as whatever the
    // buffer held before.
    EXPECT_EQ(url_fseek(&s, 100, SEEK_CUR), 40100);
    put_byte(&s, 'x');
    EXPECT_EQ(url_fseek(&s, 100000, SEEK_SET), 100000);   // past the buffer and the file
    put_byte(&s, 'z');
    put_flush_packet(&s);
    EXPECT_EQ(url_ferror(&s), 0);
    // The last byte is at offset 100000, so the size is one more.
    EXPECT_EQ(url_fsize(&s), 100001);
    url_fclose(&s);

    Bytes want = body;
    // Growing the vector fills everything after the body with zeros, which covers both gaps; the
    // two single bytes are then set on top.
    want.resize(100001, 0);
    want[40100] = 'x', want[100000] = 'z';
    EXPECT_EQ(read_file(path), want);
}

TEST(ByteIOSeek, PipeWriterCannotGoBack) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int64_t back = 0;
    int err = 1;
    {
        Redirect out(fds[1], STDOUT_FILENO);
        close(fds[1]);
        AVByteIO s{};
        ASSERT_EQ(url_fopen(&s, "pipe:", URL_WRITE_ONLY), 0);
        // put_tag writes the whole string, eight characters in this case, and is not limited to
        // four.
        put_tag(&s, "abcdefgh");
        put_flush_packet(&s);
        put_tag(&s, "ij");
        // Offset 2 has already gone down the pipe. The seek is refused, but this counts as a
        // refusal and not as a write failure, so url_ferror stays 0.
        back = url_fseek(&s, 2, SEEK_SET);
        err = url_ferror(&s);
        url_fclose(&s);
        detach_stdout();
    }
    EXPECT_EQ(back, -32);
    EXPECT_EQ(err, 0);
    char got[16] = {};
    // Both pieces are in the pipe before this single read, so it returns 8 + 2 bytes together. The
    // array is zeroed and longer than that, so it can be compared as a string.
    EXPECT_EQ(read(fds[0], got, sizeof(got)), 10);   // the failed seek still flushed
    EXPECT_STREQ(got, "abcdefghij");
    close(fds[0]);
}

// ---------------------------------------------------------------------------------------------
// Checksums, against zlib's crc32 over the same span.

uint32_t zlib_crc(uint32_t crc, const uint8_t* bytes, uint32_t len) noexcept {
    // zlib returns an unsigned long, which is 64 bits wide on many systems; the checksum itself
    // fits in 32.
    return static_cast<uint32_t>(crc32(crc, bytes, len));
}

TEST(ByteIOChecksum, ReaderSpanAcrossRefills) {
    TempDir dir;
    const std::string path = dir.file("crc.bin");
    const Bytes data = pattern(5000, 11);
    write_file(path, data);
    AVByteIO s{};
    ASSERT_EQ(url_fopen(&s, path.c_str(), URL_READ_ONLY), 0);
    // A 100-byte buffer makes the 3000-byte span cross many refills, each of which has to add its
    // part to the checksum exactly once.
    ASSERT_EQ(url_setbufsize(&s, 100), 0);
    uint8_t skip[37];
    get_buffer(&s, skip, 37);
    // The span begins at the cursor, offset 37, in the middle of the first block. The 37 bytes
    // before it must stay out.
    init_checksum(&s, zlib_crc, 0);
    Bytes mid(3000);
    // A large request, which would otherwise bypass the buffer and the checksum.
    ASSERT_EQ(get_buffer(&s, mid.data(), 3000), 3000);
    get_be32(&s);
    // 3000 bytes from get_buffer and 4 from get_be32. The read after get_checksum takes 4 more
    // without being counted, so the next span starts at 37 + 3004 + 4 = 3045.
    const uint32_t want = static_cast<uint32_t>(crc32(0, data.data() + 37, 3004));
    EXPECT_EQ(get_checksum(&s), want);
    // Stopped: more reads do not change it.
    get_be32(&s);
    EXPECT_EQ(get_checksum(&s), want);

    // To the end of the data: the end-of-data refill must not count the last block twice.
    init_checksum(&s, zlib_crc, 0);
    Bytes rest(5000);
    // Asks for more than is left. The 1955 bytes from 3045 to the end arrive, and the refill that
    // finds no more data must leave the checksum as it is.
    const int n = get_buffer(&s, rest.data(), 5000);
    EXPECT_EQ(n, 5000 - 3041 - 4);
    EXPECT_EQ(get_checksum(&s), static_cast<uint32_t>(crc32(0, data.data() + 3045, 1955)));
    url_fclose(&s);
}

TEST(ByteIOChecksum, WriterSpanAcrossFlushes) {
    AVByteIO s{};
    ASSERT_EQ(url_open_dyn_buf(&s), 0);   // 1 KiB working buffer
    put_tag(&s, "head");
    // A non-zero start value shows that it is passed on to the checksum function. The tag already
    // written, though still buffered, lies outside the span.
    init_checksum(&s, zlib_crc, 0x12345678);
    const Bytes body = pattern(5000, 13);
    put_buffer(&s, body.data(), 5000);
    put_be16(&s, 0xABCD);
    // Taken before the checksum is itself written, so the span is the 5000 body bytes and the 2
    // after them, starting at offset 4.
    const uint32_t got = get_checksum(&s);
    put_be32(&s, got);
    uint8_t* data = nullptr;
    const int size = url_close_dyn_buf(&s, &data);
    AvPtr<uint8_t> owned(data);
    ASSERT_EQ(size, 4 + 5000 + 2 + 4);
    EXPECT_EQ(got, static_cast<uint32_t>(crc32(0x12345678, data + 4, 5002)));
}

// ---------------------------------------------------------------------------------------------
// Dynamic and memory buffers.

TEST(ByteIODynBuf, GrowsWithContentAndZeroFilledGaps) {
    AVByteIO s{};
    ASSERT_EQ(url_open_dyn_buf(&s), 0);
    Bytes want;
    // Writes of many sizes, so growth happens inside and across working-buffer flushes.
    for (size_t n = 1, total = 0; total < 300000; n = n * 3 % 9973 + 1) {
        // The sizes run 1, 4, 13, 40, 121 and so on, and stay between 1 and 9973, so they fall on
        // both sides of the 1 KiB working buffer. Seeding with the running total gives each chunk
        // its own content.
        const Bytes chunk = pattern(n, static_cast<unsigned>(total));
        put_buffer(&s, chunk.data(), static_cast<int>(n));
        want.insert(want.end(), chunk.begin(), chunk.end());
        total += n;
    }
    const int64_t end = url_ftell(&s);
    EXPECT_EQ(end, static_cast<int64_t>(want.size()));
    // Patch inside, then continue well past the end: the gap reads as zeros.
    EXPECT_EQ(url_fseek(&s, 10, SEEK_SET), 10);
    put_be32(&s, 0xCAFEBABE);
    // The cursor is at 14 after the patch, but the size has to remain the furthest byte written.
    EXPECT_EQ(url_fsize(&s), end);
    EXPECT_EQ(url_fseek(&s, end + 70000, SEEK_SET), end + 70000);
    put_byte(&s, 0x5A);
    EXPECT_EQ(url_ferror(&s), 0);
    want[10] = 0xCA, want[11] = 0xFE, want[12] = 0xBA, want[13] = 0xBE;
    want.resize(want.size() + 70000, 0);
    want.push_back(0x5A);

    uint8_t* data = nullptr;
    const int size = url_close_dyn_buf(&s, &data);
    AvPtr<uint8_t> owned(data);
    ASSERT_EQ(size, static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(data, data + size), want);
}

TEST(ByteIODynBuf, EmptyGivesNull) {
    AVByteIO s{};
    ASSERT_EQ(url_open_dyn_buf(&s), 0);
    // Starts as a non-null address, so the null checked below must have been stored by
    // url_close_dyn_buf.
    uint8_t* data = reinterpret_cast<uint8_t*>(&s);
    EXPECT_EQ(url_close_dyn_buf(&s, &data), 0);
    EXPECT_EQ(data, nullptr);
}

TEST(ByteIODynBuf, PacketsAreLengthPrefixed) {
    AVByteIO s{};
    // Packet sizes of zero and below are refused with -1, and the same handle can still be opened
    // properly afterwards.
    EXPECT_EQ(url_open_dyn_packet_buf(&s, 0), -1);
    EXPECT_EQ(url_open_dyn_packet_buf(&s, -5), -1);
    ASSERT_EQ(url_open_dyn_packet_buf(&s, 4), 0);
    EXPECT_EQ(url_fget_max_packet_size(&s), 4);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    put_buffer(&s, ten, 10);
    // Length prefixes already placed between the packets make going back meaningless, so a packet
    // buffer refuses to seek.
    EXPECT_EQ(url_fseek(&s, 0, SEEK_SET), -32);
    uint8_t* data = nullptr;
    const int size = url_close_dyn_buf(&s, &data);
    AvPtr<uint8_t> owned(data);
    // Ten bytes in packets of at most 4 split into 4, 4 and 2, each after a 4-byte big-endian
    // length: 3 * 4 + 10 = 22 bytes.
    const Bytes want = {0, 0, 0, 4, 0, 1, 2, 3, 0, 0, 0, 4, 4, 5, 6, 7, 0, 0, 0, 2, 8, 9};
    ASSERT_EQ(size, 22);
    EXPECT_EQ(Bytes(data, data + size), want);
}

// Only a file or pipe writer that holds nothing gets the larger buffer; the bytes are the
// same either way, and a memory target keeps its caller's block.
TEST(ByteIOWrite, GrowWriteBufferOnlyForAnEmptyHandleWriter) {
    TempDir dir;
    const std::string path = dir.file("grown.bin");
    const auto items = sample_items();
    AVByteIO w{};
    ASSERT_EQ(url_fopen(&w, path.c_str(), URL_WRITE_ONLY), 0);
    ASSERT_EQ(url_fgrow_write_buffer(&w, 1 << 18), 0);
    EXPECT_EQ(w.buffer_size, 1 << 18);
    put_byte(&w, 1);
    // Declining to grow is not an error: the call returns 0 and the old size stays. The byte
    // already held must survive, which the file comparison below confirms.
    ASSERT_EQ(url_fgrow_write_buffer(&w, 1 << 19), 0);   // holds a byte: left alone
    EXPECT_EQ(w.buffer_size, 1 << 18);
    for (const Item& it : items)
        put_item(&w, it);
    put_flush_packet(&w);
    EXPECT_EQ(url_fclose(&w), 0);
    // Braces make this a vector holding the single byte 1, the one written before the items.
    Bytes want{1};
    const Bytes rest = encode_all(items);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(read_file(path), want);

    uint8_t block[8];
    AVByteIO m{};
    url_open_buf(&m, block, 8, URL_WRITE_ONLY);
    // Again 0 without any change. Replacing the buffer here would send later writes somewhere
    // other than the caller's block.
    ASSERT_EQ(url_fgrow_write_buffer(&m, 1 << 18), 0);
    EXPECT_EQ(m.buffer, block);
    EXPECT_EQ(url_close_buf(&m), 0);
}

TEST(ByteIOMemory, WriterNeverWrapsOrOverruns) {
    // A heap block of exactly 8 bytes lets a memory checker notice a write past its end, and the
    // dots would show any position that was never written.
    AvPtr<uint8_t> block(static_cast<uint8_t*>(av_malloc(8)));
    std::memset(block.get(), '.', 8);
    AVByteIO s{};
    url_open_buf(&s, block.get(), 8, URL_WRITE_ONLY);
    put_tag(&s, "abcdef");
    EXPECT_EQ(url_fseek(&s, 1, SEEK_SET), 1);
    put_byte(&s, 'B');
    // Offset 6 is the end of what was written so far. Going back there continues the text instead
    // of overwriting "cdef".
    EXPECT_EQ(url_fseek(&s, 6, SEEK_SET), 6);
    put_tag(&s, "gh");
    EXPECT_EQ(url_ferror(&s), 0);   // exactly full is fine
    put_tag(&s, "XYZ");
    EXPECT_EQ(url_ferror(&s), -ENOSPC);
    // Unlike a failed callback writer, a full memory block does not advance the position for
    // dropped bytes: it stays at 8. Nothing wraps round to the start, as the final comparison
    // shows.
    EXPECT_EQ(url_ftell(&s), 8);
    EXPECT_EQ(url_fseek(&s, 9, SEEK_SET), -32);
    EXPECT_EQ(url_close_buf(&s), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.get()), 8), "aBcdefgh");
}

// ---------------------------------------------------------------------------------------------
// Write failures.

TEST(ByteIOWriteError, DiskFullIsStickyAndStopsWriting) {
    AVByteIO s{};
    // Linux accepts opening this device but fails every write to it with ENOSPC, so the error
    // appears at the flush and not at open or put time.
    ASSERT_EQ(url_fopen(&s, "/dev/full", URL_WRITE_ONLY), 0);
    put_tag(&s, "data");
    EXPECT_EQ(url_ferror(&s), 0);   // still buffered
    put_flush_packet(&s);
    EXPECT_EQ(url_ferror(&s), -ENOSPC);
    url_fclose(&s);

    // The same through a counting callback: after the failure nothing reaches it, and
    // positions keep counting.
    struct Sink {
        int calls = 0;
        Bytes got;
    } sink;
    uint8_t buf[16];
    init_put_byte(&s, buf, sizeof(buf), 1, &sink, nullptr,
                  [](void* o, const uint8_t* b, int n) noexcept {
                      auto* k = static_cast<Sink*>(o);
                      // The first call succeeds with a full 16-byte buffer and the second fails.
                      // The counter goes up before the test, so a third call would be seen as
                      // calls == 3.
                      if (++k->calls == 2)
                          return -EIO;
                      k->got.insert(k->got.end(), b, b + n);
                      return n;
                  },
                  nullptr);
    const Bytes data = pattern(100);
    for (int i = 0; i < 100; i += 10)   // pieces smaller than the buffer go through it
        put_buffer(&s, data.data() + i, 10);
    put_flush_packet(&s);
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(url_ferror(&s), -EIO);
    EXPECT_EQ(sink.got, Bytes(data.begin(), data.begin() + 16));
    // All 100 bytes count towards the position although just 16 arrived, so offsets computed by a
    // caller stay consistent after an error.
    EXPECT_EQ(url_ftell(&s), 100);
    put_buffer(&s, data.data(), 100);   // a block that would go to the writer whole
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(url_ftell(&s), 200);
}

TEST(ByteIOWriteError, ClosedPipeGivesEpipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the read end gone before anything is written, the first write fails at once. SIGPIPE is
    // ignored, so it comes back as an error code.
    close(fds[0]);
    int err = 0;
    {
        Redirect out(fds[1], STDOUT_FILENO);
        close(fds[1]);
        AVByteIO s{};
        ASSERT_EQ(url_fopen(&s, "pipe:", URL_WRITE_ONLY), 0);
        put_tag(&s, "nobody reads this");
        put_flush_packet(&s);
        // Stored and checked after the block, when standard output is the real one again.
        err = url_ferror(&s);
        url_fclose(&s);
    }
    EXPECT_EQ(err, -EPIPE);
}

TEST(ByteIOWriteError, ShortWritesAreCompleted) {
    struct Sink {
        Bytes got;
        int calls = 0;
    } sink;
    uint8_t buf[64];
    AVByteIO s{};
    init_put_byte(&s, buf, sizeof(buf), 1, &sink, nullptr,
                  [](void* o, const uint8_t* b, int n) noexcept {
                      auto* k = static_cast<Sink*>(o);
                      k->calls++;
                      const int take = n < 7 ? n : 7;   // never more than 7 bytes at a time
                      // Records the accepted bytes and no more. If the stream moved on by what it
                      // offered instead of what was taken, bytes would be missing from got.
                      k->got.insert(k->got.end(), b, b + take);
                      return take;
                  },
                  nullptr);
    const Bytes data = pattern(1000, 17);
    put_buffer(&s, data.data(), 1000);
    put_flush_packet(&s);
    EXPECT_EQ(url_ferror(&s), 0);
    EXPECT_EQ(sink.got, data);
    // At 7 bytes a call at most, 1000 bytes cannot be delivered in fewer than 1000 / 7 = 142
    // calls.
    EXPECT_GE(sink.calls, 1000 / 7);
}

// Blocks of at least a buffer's size with nothing buffered go to the writer whole instead of
// through the buffer; anything already buffered goes out first, so order and offsets hold.
TEST(ByteIOWrite, LargeBlocksBypassTheBufferInOrder) {
    struct Sink {
        Bytes got;
        std::vector<int> calls;
    };
    struct Case {
        const char* name;
        std::vector<int> writes;   // sizes of put_buffer calls, buffer of 64 bytes
        std::vector<int> calls;    // sizes the writer receives, the final flush included
    };
    // For {10, 1000} the first 10 bytes are buffered, 54 more fill the buffer to 64, and the
    // remaining 946 go out in one call. For {64, 200, 5} two blocks go straight through and the
    // last 5 wait for the flush. {63, 1} fills the buffer exactly, and the final flush adds no
    // empty call.
    const Case cases[] = {
        {"one buffer exactly", {64}, {64}},
        {"larger than the buffer", {1000}, {1000}},
        {"small first: topped up, then the rest", {10, 1000}, {64, 946}},
        {"after a flush boundary", {64, 200, 5}, {64, 200, 5}},
        {"below the buffer size", {63, 1}, {64}},
    };
    for (const Case& c : cases) {
        Sink sink;
        uint8_t buf[64];
        AVByteIO s{};
        init_put_byte(&s, buf, sizeof(buf), 1, &sink, nullptr,
                      [](void* o, const uint8_t* b, int n) noexcept {
                          auto* k = static_cast<Sink*>(o);
                          k->calls.push_back(n);
                          k->got.insert(k->got.end(), b, b + n);
                          return n;
                      },
                      nullptr);
        Bytes want;
        unsigned seed = 1;
        for (int n : c.writes) {
            // A new seed for each block, so two blocks delivered in the wrong order would not
            // compare equal.
            const Bytes block = pattern(size_t(n), seed++);
            put_buffer(&s, block.data(), n);
            want.insert(want.end(), block.begin(), block.end());
            // Checked after every write, because the position has to include both bytes still
            // buffered and bytes that went past the buffer.
            EXPECT_EQ(url_ftell(&s), int64_t(want.size())) << c.name;
        }
        put_flush_packet(&s);
        EXPECT_EQ(url_ferror(&s), 0) << c.name;
        EXPECT_EQ(sink.got, want) << c.name;
        EXPECT_EQ(sink.calls, c.calls) << c.name;
    }
}

TEST(ByteIOSeek, LargeBlockAfterASeekBackLandsThere) {
    TempDir dir;
    const std::string path = dir.file("big.bin");
    AVByteIO s{};
    ASSERT_EQ(url_fopen(&s, path.c_str(), URL_READ_WRITE), 0);
    const Bytes first = pattern(100000, 3), patch = pattern(70000, 4);
    put_buffer(&s, first.data(), int(first.size()));
    EXPECT_EQ(url_fseek(&s, 1000, SEEK_SET), 1000);
    // 70000 bytes exceed the 32 KiB buffer. They must be written at offset 1000, where the seek
    // left the stream, and not at the end of the earlier 100000 bytes.
    put_buffer(&s, patch.data(), int(patch.size()));
    EXPECT_EQ(url_ftell(&s), 71000);
    EXPECT_EQ(url_fseek(&s, 0, SEEK_SET), 0);
    put_tag(&s, "HEAD");
    put_flush_packet(&s);
    EXPECT_EQ(url_ferror(&s), 0);
    url_fclose(&s);
    Bytes want = first;
    // The patch replaces bytes 1000 to 70999 and leaves the length at 100000, so the original tail
    // must still follow it.
    std::copy(patch.begin(), patch.end(), want.begin() + 1000);
    std::copy_n("HEAD", 4, want.begin());
    EXPECT_EQ(read_file(path), want);
}

// Raised by the handler on the writer and reader threads and read by the test, hence atomic. It
// lives outside the test because a signal handler must be a captureless function.
std::atomic<int> signals_seen{0};

TEST(ByteIOWriteError, InterruptedReadsAndWritesAreRetried) {
    // A handler without SA_RESTART makes blocked read and write calls return early.
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) { signals_seen++; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Fill the pipe first, so the writer's first call blocks before moving a byte and the
    // signal makes it fail with EINTR rather than return short.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t filler = 0;
    for (uint8_t zeros[4096] = {}; ; ) {
        const ssize_t n = write(fds[1], zeros, sizeof(zeros));
        // With O_NONBLOCK set, a write to a full pipe returns -1 instead of waiting, which ends
        // the loop. The bytes counted in filler must be skipped later.
        if (n <= 0)
            break;
        filler += static_cast<size_t>(n);
    }
    // Back to blocking mode before the writer starts; otherwise its first write would fail at once
    // instead of waiting for a signal.
    fcntl(fds[1], F_SETFL, 0);
    // One mebibyte is far more than the pipe holds, so the writer has to block again and again
    // while this thread drains it.
    const Bytes data = pattern(1 << 20, 19);
    std::atomic<bool> done{false};
    int written = 0;
    std::thread writer([&] {
        written = tq_fd_write_all(fds[1], data.data(), static_cast<int>(data.size()));
        done = true;
        close(fds[1]);
    });
    Bytes got;
    uint8_t chunk[4096];
    // Nothing is read during these signals, so the pipe stays full and the writer has to remain in
    // its retry loop.
    for (int i = 0; i < 3; i++) {
        usleep(2000);
        pthread_kill(writer.native_handle(), SIGUSR1);
    }
    for (size_t skipped = 0; skipped < filler;) {
        // Limited to the filler that remains, so the last of these reads cannot swallow the first
        // bytes of the real data.
        const int n = tq_fd_read(fds[0], chunk, static_cast<int>(std::min(sizeof(chunk), filler - skipped)));
        ASSERT_GT(n, 0);
        skipped += static_cast<size_t>(n);
    }
    for (;;) {
        // A signal before every read also hits writes that have already moved some bytes, which
        // return short and must go on from where they stopped. The flag ends the signals once the
        // writer has finished.
        if (!done)
            pthread_kill(writer.native_handle(), SIGUSR1);
        usleep(50);
        const int n = tq_fd_read(fds[0], chunk, sizeof(chunk));
        // Zero arrives after the writer closes its end and the pipe is empty.
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    writer.join();
    close(fds[0]);
    EXPECT_GT(signals_seen, 0);
    EXPECT_EQ(written, static_cast<int>(data.size()));
    EXPECT_TRUE(got == data);

    // A reader blocked on an empty pipe is interrupted, retries, and gets the bytes.
    ASSERT_EQ(pipe(fds), 0);
    // The counter keeps running from the first half, so the check needs the value from before this
    // reader starts.
    const int before = signals_seen;
    int read_result = 0;
    std::thread reader([&] { read_result = tq_fd_read(fds[0], chunk, sizeof(chunk)); });
    for (int i = 0; i < 5; i++) {
        usleep(2000);
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    // Five bytes end the wait although the reader offered a 4096-byte chunk: tq_fd_read returns
    // what has arrived and does not wait to fill the buffer.
    EXPECT_EQ(write(fds[1], "12345", 5), 5);
    reader.join();
    EXPECT_EQ(read_result, 5);
    EXPECT_GT(signals_seen, before);
    close(fds[0]);
    close(fds[1]);
    // The handler is process-wide, so the earlier one is put back for the tests that follow.
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
