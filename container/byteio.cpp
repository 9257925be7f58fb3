// The buffered byte stream: set-up over protocol handles, refill and flush, byte and block
// access, and seeking. A reader keeps its last block after the end of the data, so a seek back
// into it is still served from memory. A writer's cursor is always the end of what it holds:
// a seek back flushes and repositions the source, so nothing buffered is ever dropped, and a
// seek forward inside the buffer fills the gap with zeros, as a seek past the end of a file
// does.
#include "container/byteio.h"

#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/mem.h"

namespace {

// How far past its buffered data a reader that cannot seek skips forward by reading.
constexpr int64_t MAX_SKIP_BY_READING = 65536;

int handle_read(void* opaque, uint8_t* dest, int size) noexcept {
    return url_read(static_cast<AVUrlHandle*>(opaque), dest, size);
}

int handle_write(void* opaque, const uint8_t* src, int size) noexcept {
    return url_write(static_cast<AVUrlHandle*>(opaque), src, size);
}

int64_t handle_seek(void* opaque, int64_t offset, int whence) noexcept {
    return url_seek(static_cast<AVUrlHandle*>(opaque), offset, whence);
}

// A stream without callbacks in its direction works on its block alone: the block is all of
// a reader's data, or the whole of a writer's output.
bool is_memory_target(const AVByteIO* s) { return s->writable ? !s->write_fn : !s->read_fn; }

void set_error(AVByteIO* s, int code) {
    if (s->error == 0 && code < 0)
        s->error = code;
}

void feed_checksum(AVByteIO* s, const uint8_t* end) {
    if (s->checksum_fn && end > s->checksum_start)
        s->checksum = s->checksum_fn(s->checksum, s->checksum_start,
                                     static_cast<uint32_t>(end - s->checksum_start));
}

void refill(AVByteIO* s) {
    if (s->at_eof)
        return;
    if (s->checksum_fn) {
        feed_checksum(s, s->limit);
        s->checksum_start = s->limit;   // everything buffered has been counted
    }
    const int n = s->read_fn ? s->read_fn(s->opaque, s->buffer, s->buffer_size) : 0;
    if (n <= 0) {
        // The last block stays in place for seeks back into it.
        s->at_eof = 1;
        set_error(s, n);
        return;
    }
    const int got = n < s->buffer_size ? n : s->buffer_size;   // a callback that overstates
    s->position += got;
    s->cursor = s->buffer;
    s->limit = s->buffer + got;
    s->checksum_start = s->buffer;
}

// Hands size bytes to write_fn, again and again if it takes only part of them.
void write_out(AVByteIO* s, const uint8_t* bytes, int size) {
    while (size > 0) {
        const int r = s->write_fn(s->opaque, bytes, size);
        if (r < 0) {
            set_error(s, r);
            return;
        }
        if (r == 0 || r >= size)   // 0: a callback that does not count what it took
            return;
        bytes += r;
        size -= r;
    }
}

void flush_buffer(AVByteIO* s) {
    if (!s->write_fn || s->cursor <= s->buffer)
        return;   // a memory target's block is its output and is never flushed
    const int n = static_cast<int>(s->cursor - s->buffer);
    if (s->error == 0)
        write_out(s, s->buffer, n);
    feed_checksum(s, s->cursor);
    s->checksum_start = s->buffer;
    s->position += n;
    s->cursor = s->buffer;
}

// Makes room for at least one byte; false when a memory target is full.
bool make_room(AVByteIO* s) {
    if (s->cursor < s->limit)
        return true;
    flush_buffer(s);
    if (s->cursor < s->limit)
        return true;
    set_error(s, -ENOSPC);
    return false;
}

}  // namespace

int init_put_byte(AVByteIO* s, uint8_t* buffer, int buffer_size, int writable, void* opaque,
                  AVByteReadFn read_fn, AVByteWriteFn write_fn, AVByteSeekFn seek_fn) {
    if (buffer_size < 0)
        buffer_size = 0;
    s->buffer = buffer;
    s->buffer_size = buffer_size;
    s->cursor = buffer;
    s->opaque = opaque;
    s->read_fn = read_fn;
    s->write_fn = write_fn;
    s->seek_fn = seek_fn;
    s->position = 0;
    s->needs_flush = 0;
    s->at_eof = 0;
    s->writable = writable ? 1 : 0;
    s->streamed = 0;
    s->max_packet = 0;
    s->checksum = 0;
    s->checksum_start = buffer;
    s->checksum_fn = nullptr;
    s->error = 0;
    if (s->writable) {
        s->limit = buffer + buffer_size;
    } else if (!read_fn) {
        s->limit = buffer + buffer_size;
        s->position = buffer_size;
    } else {
        s->limit = buffer;
    }
    return 0;
}

int url_fdopen(AVByteIO* s, AVUrlHandle* h) {
    if (!s || !h)
        return ERR_INVALID_DATA;
    int size = url_get_max_packet_size(h);
    if (size <= 0)
        size = DEFAULT_IO_BUFFER_SIZE;
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
    if (!buffer)
        return ERR_NO_MEMORY;
    init_put_byte(s, buffer, size, h->flags != URL_READ_ONLY, h, handle_read, handle_write,
                  handle_seek);
    s->streamed = h->streamed;
    s->max_packet = h->max_packet;
    return 0;
}

int url_fopen(AVByteIO* s, const char* url, int flags) {
    if (!s)
        return ERR_INVALID_DATA;
    AVUrlHandle* h = nullptr;
    if (int ret = url_open(&h, url, flags); ret < 0)
        return ret;
    if (int ret = url_fdopen(s, h); ret < 0) {
        url_close(h);
        return ret;
    }
    return 0;
}

int url_setbufsize(AVByteIO* s, int size) {
    if (size <= 0)
        return ERR_INVALID_DATA;
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size)));
    if (!buffer)
        return ERR_NO_MEMORY;
    // A writer hands over what it holds rather than dropping output.
    if (s->writable)
        flush_buffer(s);
    feed_checksum(s, s->cursor);
    av_free(s->buffer);
    s->buffer = buffer;
    s->buffer_size = size;
    s->cursor = buffer;
    s->checksum_start = buffer;
    if (s->writable) {
        s->limit = buffer + size;
    } else {
        s->limit = buffer;
    }
    return 0;
}

int url_fgrow_write_buffer(AVByteIO* s, int size) {
    if (!s || !s->writable || s->write_fn != handle_write || s->max_packet > 0 ||
        s->cursor != s->buffer || s->buffer_size >= size)
        return 0;
    return url_setbufsize(s, size);
}

int url_fclose(AVByteIO* s) {
    if (!s)
        return 0;
    auto* h = static_cast<AVUrlHandle*>(s->opaque);
    av_free(s->buffer);
    std::memset(s, 0, sizeof(*s));
    return url_close(h);
}

AVUrlHandle* url_fileno(AVByteIO* s) { return static_cast<AVUrlHandle*>(s->opaque); }

int url_fget_max_packet_size(AVByteIO* s) { return s->max_packet; }

int url_feof(AVByteIO* s) { return s ? s->at_eof : 0; }

int url_ferror(AVByteIO* s) { return s ? s->error : 0; }

int get_byte(AVByteIO* s) {
    if (s->cursor < s->limit)
        return *s->cursor++;
    refill(s);
    if (s->cursor < s->limit)
        return *s->cursor++;
    return 0;
}

int url_fgetc(AVByteIO* s) {
    if (s->cursor < s->limit)
        return *s->cursor++;
    refill(s);
    if (s->cursor < s->limit)
        return *s->cursor++;
    return -1;
}

int get_buffer(AVByteIO* s, uint8_t* dest, int size) {
    int copied = 0;
    while (size > 0) {
        const int buffered = static_cast<int>(s->limit - s->cursor);
        if (buffered > 0) {
            const int n = buffered < size ? buffered : size;
            std::memcpy(dest, s->cursor, static_cast<size_t>(n));
            s->cursor += n;
            dest += n;
            size -= n;
            copied += n;
            continue;
        }
        if (s->at_eof)
            break;
        if (size > s->buffer_size && !s->checksum_fn && s->read_fn) {
            // Large requests go straight to the destination.
            const int n = s->read_fn(s->opaque, dest, size);
            if (n <= 0) {
                s->at_eof = 1;
                set_error(s, n);
                break;
            }
            const int got = n < size ? n : size;
            s->position += got;
            s->cursor = s->limit = s->buffer;
            dest += got;
            size -= got;
            copied += got;
        } else {
            refill(s);
            if (s->cursor == s->limit)
                break;
        }
    }
    return copied;
}

int get_partial_buffer(AVByteIO* s, uint8_t* dest, int size) {
    if (size < 0)
        return -1;
    if (s->cursor >= s->limit)
        refill(s);
    const int buffered = static_cast<int>(s->limit - s->cursor);
    const int n = buffered < size ? buffered : size;
    if (n > 0) {
        std::memcpy(dest, s->cursor, static_cast<size_t>(n));
        s->cursor += n;
    }
    return n;
}

void put_byte(AVByteIO* s, int b) {
    if (!make_room(s))
        return;
    *s->cursor++ = static_cast<uint8_t>(b);
    if (s->cursor >= s->limit)
        flush_buffer(s);
}

void put_buffer(AVByteIO* s, const uint8_t* bytes, int size) {
    // Once nothing is buffered, a block of at least the buffer's size would only pass
    // through it in pieces (a raw picture): it goes to the writer whole. A handle with a
    // packet limit and a running checksum keep the buffer.
    const bool may_bypass = s->writable && s->write_fn && !s->checksum_fn &&
                            s->max_packet == 0 && s->buffer_size > 0;
    while (size > 0) {
        if (may_bypass && s->cursor == s->buffer && size >= s->buffer_size) {
            if (s->error == 0)
                write_out(s, bytes, size);
            s->position += size;
            return;
        }
        if (!make_room(s))
            return;
        const int room = static_cast<int>(s->limit - s->cursor);
        const int n = room < size ? room : size;
        std::memcpy(s->cursor, bytes, static_cast<size_t>(n));
        s->cursor += n;
        bytes += n;
        size -= n;
        if (s->cursor >= s->limit)
            flush_buffer(s);
    }
}

void put_flush_packet(AVByteIO* s) {
    flush_buffer(s);
    // needs_flush stays set: after a seek away from the end the buffer may lie over bytes
    // already written, and a forward seek inside it would overwrite them with zeros.
}

int64_t url_fseek(AVByteIO* s, int64_t offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return ERR_INVALID_DATA;
    const int64_t block = s->limit - s->buffer;   // reader: bytes held; writer: capacity
    const int64_t base = s->writable ? s->position : s->position - block;
    if (whence == SEEK_CUR) {
        const int64_t current = base + (s->cursor - s->buffer);
        if (offset == 0)
            return current;
        if (__builtin_add_overflow(offset, current, &offset))
            return ERR_INVALID_DATA;
    }
    if (offset < 0)
        return ERR_INVALID_DATA;
    int64_t d;
    if (__builtin_sub_overflow(offset, base, &d))
        d = -1;

    if (is_memory_target(s)) {
        // The block is all there is; the end of it is a valid place to be.
        if (d < 0 || d > block)
            return ERR_CANNOT_SEEK;
        s->cursor = s->buffer + d;
    } else if (!s->writable && d >= 0 && d < block) {
        s->cursor = s->buffer + d;
    } else if (s->writable && !s->needs_flush && d >= s->cursor - s->buffer && d < block) {
        // Forward inside the buffer, which still lies at the end of the output.
        uint8_t* target = s->buffer + d;
        std::memset(s->cursor, 0, static_cast<size_t>(target - s->cursor));
        s->cursor = target;
    } else if (s->streamed && !s->writable && d >= 0 && d < block + MAX_SKIP_BY_READING) {
        // A source that cannot seek is skipped forward by reading. If its data ends first,
        // the reader stays at the end and the next read reports it.
        while (s->position < offset && !s->at_eof)
            refill(s);
        s->cursor = s->position >= offset ? s->limit - (s->position - offset) : s->limit;
    } else {
        if (s->writable) {
            flush_buffer(s);
            s->needs_flush = 1;
        }
        if (!s->seek_fn)
            return ERR_CANNOT_SEEK;
        const int64_t r = s->seek_fn(s->opaque, offset, SEEK_SET);
        if (r < 0)
            return r;   // a reader still has its block and its place in it
        if (!s->writable) {
            feed_checksum(s, s->cursor);
            s->cursor = s->limit = s->buffer;
            s->checksum_start = s->buffer;
        }
        s->position = offset;
    }
    s->at_eof = 0;
    return offset;
}

int64_t url_ftell(AVByteIO* s) { return url_fseek(s, 0, SEEK_CUR); }

int64_t url_fskip(AVByteIO* s, int64_t n) { return url_fseek(s, n, SEEK_CUR); }

int64_t url_fsize(AVByteIO* s) {
    if (!s->seek_fn)
        return ERR_CANNOT_SEEK;
    int64_t size = s->seek_fn(s->opaque, 0, SEEK_SIZE_QUERY);
    if (size >= 0)
        return size;
    size = s->seek_fn(s->opaque, -1, SEEK_END);
    if (size < 0)
        return size;
    // The source's own offset always equals position, in both modes.
    if (const int64_t back = s->seek_fn(s->opaque, s->position, SEEK_SET); back < 0) {
        set_error(s, back >= -0x7FFFFFFF ? static_cast<int>(back) : ERR_IO);
        return back;
    }
    return size + 1;
}
