// Byte ring buffer.
#include "util/fifo.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/error.h"
#include "util/mem.h"

namespace {

// Keeps bytes in a ring that grows on demand. Writes copy in at write_ptr, reads copy out or hand
// pieces to a sink at read_ptr, and both pointers wrap to buffer on reaching end. The stored count
// is derived from the two pointers alone, so growing drains the old ring through the normal read
// path and lays the bytes out from the front of the new block.
int64_t capacity(const AVFifo* f) { return f->end - f->buffer; }

void advance(const AVFifo* f, uint8_t*& p, int64_t len) {
    p += len;
    if (p >= f->end)
        p = f->buffer;
}

}  // namespace

int av_fifo_init(AVFifo* f, int size) {
    *f = {};
    if (size < 0)
        return -1;
    f->buffer = static_cast<uint8_t*>(av_malloc(size));
    if (!f->buffer)
        return -1;
    f->read_ptr = f->write_ptr = f->buffer;
    f->end = f->buffer + size;
    return 0;
}

void av_fifo_free(AVFifo* f) {
    av_freep(&f->buffer);
    f->read_ptr = f->write_ptr = f->end = nullptr;
}

int av_fifo_size(const AVFifo* f) {
    // Negative once the writer has wrapped: with capacity 10, read offset 8 and write offset 3, -5
    // + 10 gives 5.
    int64_t n = f->write_ptr - f->read_ptr;
    if (n < 0)
        n += capacity(f);
    return static_cast<int>(n);
}

int av_fifo_generic_read(AVFifo* f, int n, void (*sink)(void* dst, const uint8_t* data, int len),
                         void* dst) {
    if (n < 0 || av_fifo_size(f) < n)
        return -1;
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
        // Data that wraps takes two passes, first up to end and then from buffer.
        const int len = static_cast<int>(std::min<int64_t>(n, f->end - f->read_ptr));
        if (sink) {
            sink(dst, f->read_ptr, len);
        } else {
            std::memcpy(out, f->read_ptr, len);
            out += len;
        }
        advance(f, f->read_ptr, len);
        n -= len;
    }
    return 0;
}

int av_fifo_read(AVFifo* f, uint8_t* dst, int n) { return av_fifo_generic_read(f, n, nullptr, dst); }

int av_fifo_realloc(AVFifo* f, int new_size) {
    if (capacity(f) >= new_size)
        return 0;
    uint8_t* block = static_cast<uint8_t*>(av_malloc(new_size));
    if (!block)
        return ERR_NO_MEMORY;
    // Counted before the read, which moves read_ptr up to write_ptr; the new write_ptr needs this
    // count.
    const int stored = av_fifo_size(f);
    av_fifo_read(f, block, stored);
    av_free(f->buffer);
    f->buffer = f->read_ptr = block;
    f->write_ptr = block + stored;
    f->end = block + new_size;
    return 0;
}

int av_fifo_write(AVFifo* f, const uint8_t* src, int n) {
    if (n <= 0)
        return 0;
    // One byte always stays free so that a full FIFO is not mistaken for an empty one.
    const int64_t need = static_cast<int64_t>(av_fifo_size(f)) + n + 1;
    if (need > capacity(f)) {
        // Doubling is only a preference, clamped to INT_MAX below; need itself has to fit in an
        // int.
        const int64_t grown = std::max(need, capacity(f) * 2);
        if (need > INT_MAX)
            return ERR_NO_MEMORY;
        if (int ret = av_fifo_realloc(f, static_cast<int>(std::min<int64_t>(grown, INT_MAX))); ret < 0)
            return ret;
    }
    while (n > 0) {
        const int len = static_cast<int>(std::min<int64_t>(n, f->end - f->write_ptr));
        std::memcpy(f->write_ptr, src, len);
        advance(f, f->write_ptr, len);
        src += len;
        n -= len;
    }
    return 0;
}

void av_fifo_drain(AVFifo* f, int n) {
    n = std::clamp(n, 0, av_fifo_size(f));
    // A drain that reaches end continues from buffer: with first = 2, n = 5 lands at offset 3.
    const int64_t first = f->end - f->read_ptr;
    if (n < first)
        f->read_ptr += n;
    else
        f->read_ptr = f->buffer + (n - first);
}
