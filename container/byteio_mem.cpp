// Byte streams over memory: a caller's fixed block, a growing block that can be patched
// through seeks, and a growing block of length-prefixed packets. Also the running checksum.
#include <cstring>

#include "container/byteio.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Refusal codes of the sinks below, seen through url_ferror.
constexpr int DYNBUF_TOO_LARGE = -1;
constexpr int DYNBUF_NO_MEMORY = -1234;
// The block never grows past 1 GiB, so every size below stays far from int overflow.
constexpr int64_t DYNBUF_MAX_SIZE = 0x3FFFFFFF;
constexpr int DYNBUF_WORK_SIZE = 1024;

// Allocated in one block with its working buffer, which follows it.
struct AVDynBuffer {
    int write_pos;      // offset in data of the next write
    int data_size;      // bytes of data that hold written data (high-water mark)
    int allocated;      // allocated size of data
    uint8_t* data;      // the growing block, handed to the caller at the end
    int work_size;      // size of the working buffer
};

uint8_t* work_buffer(AVDynBuffer* d) { return reinterpret_cast<uint8_t*>(d + 1); }

// Makes room for n bytes at write_pos; 0 or a refusal code.
int dynbuf_reserve(AVDynBuffer* d, int64_t n) {
    const int64_t end = d->write_pos + n;
    if (n < 0 || end > DYNBUF_MAX_SIZE)
        return DYNBUF_TOO_LARGE;
    if (end > d->allocated) {
        int64_t size = d->allocated ? d->allocated : end;
        while (size < end)
            size += size / 2 + 1;
        auto* data = static_cast<uint8_t*>(av_realloc(d->data, static_cast<size_t>(size)));
        if (!data)
            return DYNBUF_NO_MEMORY;
        d->data = data;
        d->allocated = static_cast<int>(size);
    }
    // A seek past the end left a gap: it reads as zeros, never as old heap contents.
    if (d->write_pos > d->data_size)
        std::memset(d->data + d->data_size, 0, static_cast<size_t>(d->write_pos - d->data_size));
    return 0;
}

void dynbuf_append(AVDynBuffer* d, const uint8_t* bytes, int n) {
    std::memcpy(d->data + d->write_pos, bytes, static_cast<size_t>(n));
    d->write_pos += n;
    if (d->write_pos > d->data_size)
        d->data_size = d->write_pos;
}

int dynbuf_write_cb(void* opaque, const uint8_t* bytes, int n) noexcept {
    auto* d = static_cast<AVDynBuffer*>(opaque);
    if (int ret = dynbuf_reserve(d, n); ret < 0)
        return ret;
    dynbuf_append(d, bytes, n);
    return n;
}

int dynbuf_packet_write_cb(void* opaque, const uint8_t* bytes, int n) noexcept {
    auto* d = static_cast<AVDynBuffer*>(opaque);
    // Room for the length word and the packet together, so a refusal never leaves a length
    // without its packet.
    if (int ret = dynbuf_reserve(d, int64_t{4} + n); ret < 0)
        return ret;
    const uint32_t len = static_cast<uint32_t>(n);
    const uint8_t word[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    dynbuf_append(d, word, 4);
    dynbuf_append(d, bytes, n);
    return n;
}

int64_t dynbuf_seek_cb(void* opaque, int64_t offset, int whence) noexcept {
    auto* d = static_cast<AVDynBuffer*>(opaque);
    if (whence == SEEK_SIZE_QUERY)
        return d->data_size;
    int64_t target = offset;
    if (whence == SEEK_CUR)
        target = offset > INT64_MAX - d->write_pos ? -1 : offset + d->write_pos;
    else if (whence == SEEK_END)
        target = offset > INT64_MAX - d->data_size ? -1 : offset + d->data_size;
    else if (whence != SEEK_SET)
        return ERR_INVALID_DATA;
    if (target < 0 || target > 0x7FFFFFFF)
        return DYNBUF_TOO_LARGE;
    d->write_pos = static_cast<int>(target);
    return target;
}

int open_dyn(AVByteIO* s, int work_size, AVByteWriteFn write_fn, AVByteSeekFn seek_fn) {
    if (work_size <= 0)
        return -1;
    const size_t total = sizeof(AVDynBuffer) + static_cast<size_t>(work_size);
    if (total < sizeof(AVDynBuffer))
        return -1;
    auto* d = static_cast<AVDynBuffer*>(av_mallocz(total));
    if (!d)
        return -1;
    d->work_size = work_size;
    init_put_byte(s, work_buffer(d), work_size, 1, d, nullptr, write_fn, seek_fn);
    return 0;
}

}  // namespace

int url_open_buf(AVByteIO* s, uint8_t* bytes, int size, int flags) {
    return init_put_byte(s, bytes, size, flags != URL_READ_ONLY, nullptr, nullptr, nullptr,
                         nullptr);
}

int url_close_buf(AVByteIO* s) {
    put_flush_packet(s);
    return 0;
}

int url_open_dyn_buf(AVByteIO* s) {
    return open_dyn(s, DYNBUF_WORK_SIZE, dynbuf_write_cb, dynbuf_seek_cb);
}

int url_open_dyn_packet_buf(AVByteIO* s, int max_packet_size) {
    if (int ret = open_dyn(s, max_packet_size, dynbuf_packet_write_cb, nullptr); ret < 0)
        return ret;
    s->max_packet = max_packet_size;
    return 0;
}

int url_close_dyn_buf(AVByteIO* s, uint8_t** bytes) {
    put_flush_packet(s);
    auto* d = static_cast<AVDynBuffer*>(s->opaque);
    const int size = d->data_size;
    if (size > 0) {
        *bytes = d->data;
    } else {
        av_free(d->data);
        *bytes = nullptr;
    }
    av_free(d);
    std::memset(s, 0, sizeof(*s));
    return size;
}

void init_checksum(AVByteIO* s, AVChecksumFn fn, uint32_t initial) {
    s->checksum_fn = fn;
    if (fn) {
        s->checksum = initial;
        s->checksum_start = s->cursor;
    }
}

uint32_t get_checksum(AVByteIO* s) {
    if (s->checksum_fn && s->cursor > s->checksum_start)
        s->checksum = s->checksum_fn(s->checksum, s->checksum_start,
                                     static_cast<uint32_t>(s->cursor - s->checksum_start));
    s->checksum_fn = nullptr;
    return s->checksum;
}
