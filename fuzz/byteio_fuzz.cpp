// Drives a byte-stream reader (over memory, over a seekable callback source with a tiny
// buffer, or over a pipe-like source that returns short reads) and a dynamic-buffer writer
// with fuzz-chosen calls, and checks every result against a plain model of the data.
//
// Input: mode, buffer size, chunk size, op count, then 3 bytes per op, then the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/byteio.h"
#include "util/mem.h"

namespace {

// Aborts on a mismatch, which the fuzzer records as a crash; the message tells which check failed.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "byteio_fuzz: %s\n", what);
        std::abort();
    }
}

// State behind the two callbacks. The data is borrowed from the fuzz input, and pos may lie beyond
// size after a seek.
struct Source {
    const uint8_t* data;
    int64_t size;
    int64_t pos;
    int chunk;   // most bytes one read returns
};

// Returns the smallest of the request, the chunk limit and the bytes left, so short reads are
// normal. It returns 0 at the end or beyond it, where n is zero or negative.
int source_read(void* opaque, uint8_t* dest, int size) noexcept {
    auto* src = static_cast<Source*>(opaque);
    int64_t n = src->size - src->pos;
    if (n <= 0)
        return 0;
    if (n > size)
        n = size;
    if (n > src->chunk)
        n = src->chunk;
    std::memcpy(dest, src->data + src->pos, static_cast<size_t>(n));
    src->pos += n;
    return static_cast<int>(n);
}

int64_t source_seek(void* opaque, int64_t offset, int whence) noexcept {
    auto* src = static_cast<Source*>(opaque);
    if (whence == SEEK_END)
        offset += src->size;
    else if (whence != SEEK_SET)
        return -22;   // no size query: url_fsize falls back to seeking from the end
    if (offset < 0)
        return -22;
    // No upper limit: a seek past the end succeeds, and later reads there return 0.
    return src->pos = offset;
}

// A checksum that depends on byte order. The + 1 makes zero bytes count even from a zero state.
// expect_bytes in fuzz_reader repeats this formula, so both must change together.
uint32_t mix(uint32_t c, const uint8_t* bytes, uint32_t len) noexcept {
    for (uint32_t i = 0; i < len; i++)
        c = c * 31 + bytes[i] + 1;
    return c;
}

// Holds after every operation of reader and writer: the cursor stays between the start of the
// buffer and the limit, and the limit stays within the allocated size.
void check_invariants(const AVByteIO* s) {
    check(s->buffer <= s->cursor && s->cursor <= s->limit &&
              s->limit <= s->buffer + s->buffer_size,
          "pointers outside the buffer");
}

// Runs each op on the reader and on a model made of the plain bytes and pos. Each op takes 3
// bytes: a selector and a 16-bit argument, high byte first. The model moves pos only by what the
// call should consume, and the end of the loop compares it with url_ftell.
void fuzz_reader(int mode, int buffer_size, int chunk, const uint8_t* ops, int op_count,
                 const uint8_t* data, int64_t size) {
    // The order must match the mode numbers 0 to 2 passed by the entry point.
    enum { MEMORY, SEEKABLE, STREAMED };
    Source src{data, size, 0, chunk};
    std::vector<uint8_t> copy(data, data + size);   // an exact-size block for the memory mode
    std::vector<uint8_t> buffer(static_cast<size_t>(buffer_size));
    AVByteIO s{};
    if (mode == MEMORY) {
        url_open_buf(&s, copy.data(), static_cast<int>(size), URL_READ_ONLY);
    } else {
        init_put_byte(&s, buffer.data(), buffer_size, 0, &src, source_read, nullptr,
                      mode == SEEKABLE ? source_seek : nullptr);
        s.streamed = mode == STREAMED;
    }
    const uint8_t* bytes = mode == MEMORY ? copy.data() : data;
    // Past the end the model yields 0, which is what get_byte and the integer reads are expected
    // to return there.
    auto at = [&](int64_t p) { return p >= 0 && p < size ? bytes[p] : 0; };
    int64_t pos = 0;
    // summing means that a checksum is running; clean means that no seek has happened since it
    // began.
    bool summing = false, clean = false;
    uint32_t sum = 0;

    for (int i = 0; i < op_count; i++) {
        const int op = ops[3 * i] % 16;
        const int arg = ops[3 * i + 1] << 8 | ops[3 * i + 2];
        const int64_t left = pos < size ? size - pos : 0;
        // Compares n bytes with the model, adds them to the running sum and only then advances
        // pos. Checks that use the old pos must therefore come before this call.
        auto expect_bytes = [&](const uint8_t* got, int64_t n) {
            for (int64_t k = 0; k < n; k++) {
                check(got[k] == at(pos + k), "wrong byte");
                if (summing)
                    sum = sum * 31 + got[k] + 1;
            }
            pos += n;
        };
        switch (op) {
        case 0: {
            const int b = get_byte(&s);
            check(b == at(pos), "get_byte");
            uint8_t v = static_cast<uint8_t>(b);
            // At the end nothing is consumed, so pos stays put although get_byte returned a 0.
            expect_bytes(&v, left ? 1 : 0);
            break;
        }
        case 1: {
            const int c = url_fgetc(&s);
            check(c == (left ? at(pos) : -1), "url_fgetc");
            uint8_t v = static_cast<uint8_t>(c);
            expect_bytes(&v, left ? 1 : 0);
            break;
        }
        case 2: case 3: {
            static constexpr int widths[] = {2, 3, 4, 8};
            const int width = widths[arg % 4];
            const bool be = op == 3;
            uint64_t v = 0;
            switch (width) {
            case 2: v = be ? get_be16(&s) : get_le16(&s); break;
            case 3: v = be ? get_be24(&s) : get_le24(&s); break;
            case 4: v = be ? get_be32(&s) : get_le32(&s); break;
            default: v = be ? get_be64(&s) : get_le64(&s); break;
            }
            // Splits the value back into stream order: a big-endian 4-byte 0x11223344 gives got[0]
            // = 0x11, a little-endian one gives 0x44.
            uint8_t got[8];
            for (int k = 0; k < width; k++)
                got[k] = static_cast<uint8_t>(v >> (8 * (be ? width - 1 - k : k)));
            for (int k = 0; k < width; k++)
                check(got[k] == at(pos + k), "integer read");
            // A read across the end is padded with zeros but consumes just what was left: 4 bytes
            // wanted with 1 left moves pos by 1.
            expect_bytes(got, left < width ? left : width);
            break;
        }
        case 4: case 5: {
            const int n = arg % 3000;
            // The extra byte keeps out.data() a real pointer when n is 0.
            std::vector<uint8_t> out(static_cast<size_t>(n) + 1);
            const int r = op == 4 ? get_buffer(&s, out.data(), n)
                                  : get_partial_buffer(&s, out.data(), n);
            const int64_t want = left < n ? left : n;
            if (op == 4)
                check(r == want, "get_buffer count");
            else
                check(r >= 0 && r <= want && (r > 0 || want == 0), "get_partial_buffer count");
            // Advances by r, not by n, since get_partial_buffer may stop early; it may return 0
            // only when nothing was wanted or left.
            expect_bytes(out.data(), r);
            break;
        }
        case 6: case 7: {
            const int max = arg % 40;
            char out[40];
            // The filler makes a missing terminator visible, as out would otherwise hold an
            // indeterminate byte.
            std::memset(out, 'Q', sizeof(out));
            // At the end the two calls differ: get_strz returns the empty string, url_fgets
            // returns null. A max of 0 leaves no room for even the terminator.
            if (left == 0) {
                char* r = op == 6 ? get_strz(&s, out, max) : url_fgets(&s, out, max);
                check(op == 6 ? r == out : r == nullptr, "string at the end");
                check(max == 0 || out[0] == '\0', "empty string");
                break;
            }
            const int stop = op == 6 ? 0 : '\n';
            int64_t len = 0;   // bytes the call consumes
            while (pos + len < size && bytes[pos + len] != stop)
                len++;
            const bool ended = pos + len >= size;
            char* r = op == 6 ? get_strz(&s, out, max) : url_fgets(&s, out, max);
            check(r == out, "string result");
            // The whole string is consumed even if it doesn't fit. For "hello" and a newline with
            // max 4, three characters and the terminator are stored, yet pos moves by 6. The stop
            // byte itself is not stored.
            const int64_t stored = len < max - 1 ? len : (max > 0 ? max - 1 : 0);
            for (int64_t k = 0; k < stored; k++)
                check(out[k] == static_cast<char>(bytes[pos + k]), "string byte");
            if (max > 0)
                check(out[stored] == '\0', "terminator");
            // Taken from the model because out may be truncated; the call below then serves to
            // update the sum and pos. The stop byte is included unless the data ended first.
            std::vector<uint8_t> consumed(bytes + pos, bytes + pos + len + (ended ? 0 : 1));
            expect_bytes(consumed.data(), static_cast<int64_t>(consumed.size()));
            break;
        }
        case 8: case 9: case 10: {
            // Op 8 seeks widely, including negative and far targets, op 9 moves relative to pos,
            // and op 10 stays within the first 64 bytes, so that it often lands near a small
            // buffer.
            const int64_t offset = op == 8 ? arg * 3 - 1000 : op == 9 ? arg - 32768 : arg % 64;
            const int64_t r = op == 8 ? url_fseek(&s, offset, SEEK_SET)
                              : op == 9 ? url_fskip(&s, offset)
                                        : url_fseek(&s, offset, SEEK_SET);
            const int64_t target = op == 9 ? pos + offset : offset;
            // Seeking breaks the link between the bytes returned and the bytes summed, so the next
            // checksum is fetched but not compared. Even a refused seek clears the flag.
            clean = false;
            if (r >= 0) {
                check(r == target && target >= 0, "seek result");
                if (mode == MEMORY)
                    check(target <= size, "memory seek past the end");
                // A stream can't move beyond its data: the seek may report the target, but the
                // position stops at size. A seekable source does keep the larger position.
                pos = mode == STREAMED && target > size ? size : target;
            } else {
                // With a seekable source, only a negative target may fail; the other modes may
                // refuse more. A failed seek must leave pos unchanged, as the url_ftell check
                // confirms.
                check(target < 0 || mode != SEEKABLE, "seekable source refused a seek");
                check(r == -22 || r == -32, "seek error code");
            }
            break;
        }
        case 11:
            check(url_fseek(&s, 0, 2) == -22, "SEEK_END accepted");
            break;
        case 12: {
            const int64_t r = url_fsize(&s);
            // An empty seekable source has no last byte to seek to, so a negative result is
            // expected instead of 0.
            if (mode == SEEKABLE)
                check(size ? r == size : r < 0, "url_fsize");
            else
                check(r == -32, "url_fsize without seek");
            break;
        }
        case 13:
            init_checksum(&s, mix, 7);
            summing = clean = true;
            // Must equal the seed given to init_checksum.
            sum = 7;
            break;
        case 14: {
            const uint32_t c = get_checksum(&s);
            if (summing && clean)
                check(c == sum, "checksum");
            // Fetching ends the sum, so a further get_checksum is not compared until op 13 starts
            // a new one.
            summing = false;
            break;
        }
        default:
            check(url_ferror(&s) == 0, "error on a clean source");
            break;
        }
        check_invariants(&s);
        check(url_ftell(&s) == pos, "url_ftell");
    }
}

// Mirrors writes and seeks on a dynamic buffer in a byte vector, then compares the finished
// output. Writes at an earlier position overwrite, and gaps left by forward seeks read as zeros.
void fuzz_writer(const uint8_t* ops, int op_count, const uint8_t* data, int64_t size) {
    AVByteIO s{};
    if (url_open_dyn_buf(&s) < 0)
        return;
    std::vector<uint8_t> model;
    int64_t pos = 0;
    for (int i = 0; i < op_count; i++) {
        const int op = ops[3 * i] % 4;
        const int arg = ops[3 * i + 1] << 8 | ops[3 * i + 2];
        if (op <= 1) {
            // The modulus size + 1 allows any length from 0 to the full data.
            const int64_t n = size ? arg % (size + 1) : 0;
            if (op == 0) {
                put_buffer(&s, data, static_cast<int>(n));
            } else {
                for (int64_t k = 0; k < n; k++)
                    put_byte(&s, data[k]);
            }
            if (n > 0) {   // writing nothing does not extend the output
                // Seeking to 10 in an empty output and writing 2 bytes makes the model 12 long,
                // the first 10 zero. Seeking alone does not grow it.
                if (static_cast<int64_t>(model.size()) < pos + n)
                    model.resize(static_cast<size_t>(pos + n), 0);
                std::memcpy(model.data() + pos, data, static_cast<size_t>(n));
            }
            pos += n;
        } else {
            // Op 3 moves by -2048 to 2047 and can go below zero near the start; the writer must
            // then refuse and keep its position.
            const int64_t target = op == 2 ? arg : pos + (arg % 4096) - 2048;
            const int64_t r = url_fseek(&s, target, SEEK_SET);
            if (target < 0) {
                check(r == -22, "negative writer seek");
            } else {
                check(r == target, "writer seek");
                pos = target;
            }
        }
        check_invariants(&s);
        check(url_ftell(&s) == pos, "writer url_ftell");
    }
    check(url_ferror(&s) == 0, "dynamic buffer error");
    uint8_t* out = nullptr;
    const int n = url_close_dyn_buf(&s, &out);
    // Closing hands the block to the caller; the owner frees it on return.
    AvPtr<uint8_t> owned(out);
    // A forward seek inside the buffer may have written its zeros out; beyond what the model
    // holds there must be nothing else.
    check(n >= static_cast<int>(model.size()), "dynamic buffer too short");
    check(model.empty() || std::memcmp(out, model.data(), model.size()) == 0, "dynamic buffer");
    for (int k = static_cast<int>(model.size()); k < n; k++)
        check(out[k] == 0, "stale byte in dynamic buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const int mode = data[0] % 4;
    const int buffer_size = 1 + data[1] % 64;
    const int chunk = 1 + data[2] % 97;
    int op_count = data[3];
    data += 4;
    size -= 4;
    // Each op needs 3 bytes, so the count is cut to what is there: 10 bytes and a requested 5 ops
    // give 3 ops and 1 data byte.
    if (static_cast<size_t>(op_count) * 3 > size)
        op_count = static_cast<int>(size / 3);
    const uint8_t* ops = data;
    const uint8_t* rest = data + op_count * 3;
    const int64_t rest_size = static_cast<int64_t>(size) - op_count * 3;
    if (mode == 3)
        fuzz_writer(ops, op_count, rest, rest_size);
    else
        fuzz_reader(mode, buffer_size, chunk, ops, op_count, rest, rest_size);
    return 0;
}
