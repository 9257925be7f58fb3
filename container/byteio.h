#pragma once
// The buffered byte stream every demuxer and muxer reads and writes through. It sits on an
// open protocol handle, on a caller's block of memory, or on a growable memory sink. Small
// reads and writes report no errors: a failing callback leaves a sticky `error` and `at_eof`
// that callers test with url_ferror and url_feof.
#include <cstdint>
#include <type_traits>

#include "container/url.h"

// Working buffer of a byte stream opened on a handle without a packet limit.
inline constexpr int DEFAULT_IO_BUFFER_SIZE = 32768;

// Callbacks get `opaque` unchanged: the AVUrlHandle, or the dynamic buffer's sink.
// read_fn: bytes read, 0 at end of data, or a negative error code.
using AVByteReadFn = int (*)(void* opaque, uint8_t* dest, int size) noexcept;
// write_fn: bytes written, or a negative error code.
using AVByteWriteFn = int (*)(void* opaque, const uint8_t* src, int size) noexcept;
// seek_fn: the new position (or the size for SEEK_SIZE_QUERY), or a negative error code.
using AVByteSeekFn = int64_t (*)(void* opaque, int64_t offset, int whence) noexcept;
// checksum_fn: the checksum continued over len bytes.
using AVChecksumFn = uint32_t (*)(uint32_t checksum, const uint8_t* bytes, uint32_t len) noexcept;

// Invariant: buffer <= cursor <= limit <= buffer + buffer_size. The logical stream offset is
// position - (limit - cursor) in read mode and position + (cursor - buffer) in write mode.
// In write mode the buffer is never left full: the write that fills it flushes it.
struct AVByteIO {
    uint8_t* buffer;            // start of the working buffer
    int buffer_size;            // capacity of the working buffer
    uint8_t* cursor;            // next byte to read, or next free byte to write
    uint8_t* limit;             // read: one past the last valid byte; write: buffer + buffer_size
    void* opaque;
    AVByteReadFn read_fn;
    AVByteWriteFn write_fn;
    AVByteSeekFn seek_fn;       // null: the stream cannot be repositioned (-32)
    int64_t position;           // read: offset of the byte at limit; write: of the byte at buffer
    int needs_flush;            // a seek left the buffer in write mode: no in-buffer seeks
    int at_eof;                 // a read callback returned 0 or less
    int writable;               // write mode
    int streamed;               // the source cannot seek (pipes, network)
    int max_packet;             // largest packet of the underlying handle; 0 = unlimited
    uint32_t checksum;          // running checksum value
    uint8_t* checksum_start;    // first buffered byte not yet fed to checksum_fn
    AVChecksumFn checksum_fn;   // null when no checksum runs
    int error;                  // first negative callback result; 0 when none
};
// Held by value in every ConmuxContext and zeroed with it.
static_assert(std::is_trivially_default_constructible_v<AVByteIO> &&
              std::is_trivially_copyable_v<AVByteIO>);
