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

// ---------------------------------------------------------------------------------------------
// Set-up and tear-down.

// Sets up s over a caller's buffer; returns 0. A reader without read_fn takes the whole block
// as its data. A writer without write_fn is a memory target whose block is the data: seeks
// stay inside it, and writes beyond its end are dropped with error -28.
int init_put_byte(AVByteIO* s, uint8_t* buffer, int buffer_size, int writable, void* opaque,
                  AVByteReadFn read_fn, AVByteWriteFn write_fn, AVByteSeekFn seek_fn);
// Buffers an open handle: a writer when it was opened for writing or reading and writing.
// 0, or -12 (the handle stays open and is still the caller's).
int url_fdopen(AVByteIO* s, AVUrlHandle* h);
// url_open and url_fdopen in one: 0, url_open's negative code, or -12.
int url_fopen(AVByteIO* s, const char* url, int flags);
// Replaces the working buffer; meant for right after opening. Buffered bytes are dropped.
// 0, -12 (the old buffer stays), or -22 for a size below 1.
int url_setbufsize(AVByteIO* s, int size);
// Gives a writer over a URL handle without a packet limit, while it holds nothing, a working
// buffer of at least size bytes, for writers of many small pieces that would otherwise make
// a system call for every few of them. 0 (also when the stream is left as it is), or -12
// (the old buffer stays).
int url_fgrow_write_buffer(AVByteIO* s, int size);
// Frees the working buffer, closes the handle and clears s; returns url_close's result. It
// does not flush: a writer calls put_flush_packet first.
int url_fclose(AVByteIO* s);
AVUrlHandle* url_fileno(AVByteIO* s);
int url_fget_max_packet_size(AVByteIO* s);
// Sticky state: end of data reached (cleared by a successful seek), and the first negative
// result of a read or write (0 when none).
int url_feof(AVByteIO* s);
int url_ferror(AVByteIO* s);

// ---------------------------------------------------------------------------------------------
// Reading. At the end of the data the missing bytes read as 0 and url_feof turns true.

int get_byte(AVByteIO* s);
// The next byte, or -1 at the end of the data.
int url_fgetc(AVByteIO* s);
// Bytes copied: fewer than size only at the end of the data or on an error; 0 for size <= 0.
int get_buffer(AVByteIO* s, uint8_t* dest, int size);
// What is buffered (after at most one refill), up to size; -1 for a negative size.
int get_partial_buffer(AVByteIO* s, uint8_t* dest, int size);
unsigned int get_le16(AVByteIO* s);
unsigned int get_be16(AVByteIO* s);
unsigned int get_le24(AVByteIO* s);
unsigned int get_be24(AVByteIO* s);
unsigned int get_le32(AVByteIO* s);
unsigned int get_be32(AVByteIO* s);
uint64_t get_le64(AVByteIO* s);
uint64_t get_be64(AVByteIO* s);
// Reads through the next 0 byte (or the end of the data); stores at most max - 1 bytes and a
// terminator when max > 0. The rest of an overlong string is consumed. Returns dest.
char* get_strz(AVByteIO* s, char* dest, int max);
// Reads one line through its newline, which is not stored; stores at most max - 1 bytes and a
// terminator when max > 0, and drops the rest of an overlong line. Null when the data ended
// before the first byte, else dest.
char* url_fgets(AVByteIO* s, char* dest, int max);

// ---------------------------------------------------------------------------------------------
// Writing. Nothing is returned: a failed write leaves url_ferror negative, and from then on
// bytes are counted but no longer written.

void put_byte(AVByteIO* s, int b);
void put_buffer(AVByteIO* s, const uint8_t* bytes, int size);
void put_le16(AVByteIO* s, unsigned int value);
void put_be16(AVByteIO* s, unsigned int value);
void put_le24(AVByteIO* s, unsigned int value);
void put_be24(AVByteIO* s, unsigned int value);
void put_le32(AVByteIO* s, unsigned int value);
void put_be32(AVByteIO* s, unsigned int value);
void put_le64(AVByteIO* s, uint64_t value);
void put_be64(AVByteIO* s, uint64_t value);
// The characters of text without a terminator (four-character codes).
void put_tag(AVByteIO* s, const char* text);
// The characters of text and a 0; a null text writes a single 0.
void put_strz(AVByteIO* s, const char* text);
// Formats into 4096 bytes (longer output is cut to 4095 characters) and writes the result.
// Returns the characters written, or -22 when the format cannot be expanded.
int url_fprintf(AVByteIO* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hands everything buffered to the write callback.
void put_flush_packet(AVByteIO* s);

// ---------------------------------------------------------------------------------------------
// Positioning.

// whence SEEK_SET or SEEK_CUR. Returns the new offset, or:
//   -22 another whence, or a target below 0;
//   -32 the stream cannot reach the target (no seek callback, a pipe asked to go back or more
//       than 64 KiB past its buffered data, an offset outside a memory block);
//   the seek callback's negative code.
// A reader's state is unchanged by a failed seek; a writer has flushed its buffer. A writer
// that seeks back flushes first, so bytes written past the seek target are never lost; a
// forward seek past the end leaves zeros.
int64_t url_fseek(AVByteIO* s, int64_t offset, int whence);
int64_t url_ftell(AVByteIO* s);
int64_t url_fskip(AVByteIO* s, int64_t n);
// Total size of the underlying source: -32 without a seek callback, or the callback's code.
int64_t url_fsize(AVByteIO* s);

// ---------------------------------------------------------------------------------------------
// Running checksum over the bytes that pass through the buffer.

// Starts fn at initial from the current byte; a null fn stops the checksum.
void init_checksum(AVByteIO* s, AVChecksumFn fn, uint32_t initial);
// Brings the checksum up to the current byte, stops it and returns it.
uint32_t get_checksum(AVByteIO* s);

// ---------------------------------------------------------------------------------------------
// Memory targets.

// A stream over a caller's block (no callbacks): a reader of all size bytes, or a writer into
// the block when flags is URL_WRITE_ONLY or URL_READ_WRITE. Returns 0.
int url_open_buf(AVByteIO* s, uint8_t* bytes, int size, int flags);
int url_close_buf(AVByteIO* s);
// A writer into a growing block that can seek (to patch length fields). 0, or -1 when out of
// memory. Bytes skipped by a seek past the end read as 0.
int url_open_dyn_buf(AVByteIO* s);
// A writer that stores every packet of at most max_packet_size bytes as a 4-byte big-endian
// length followed by the packet; it cannot seek. 0, or -1 for a size below 1 or out of memory.
int url_open_dyn_packet_buf(AVByteIO* s, int max_packet_size);
// Flushes and ends a dynamic buffer: *bytes receives the block (the caller frees it with
// av_free; null when nothing was written) and the result is its length. s is cleared and must
// not be used or closed afterwards. A write that could not grow the block left url_ferror at
// -1234 (or -1 beyond 1 GiB) before this call.
int url_close_dyn_buf(AVByteIO* s, uint8_t** bytes);
