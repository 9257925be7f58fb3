#pragma once
// A byte ring buffer owned by whoever embeds it. Empty when read_ptr equals
// write_ptr, so a storage of n bytes holds at most n - 1.
#include <cstdint>

struct AVFifo {
    uint8_t* buffer;      // start of the storage (av_malloc)
    uint8_t* read_ptr;    // next byte to read
    uint8_t* write_ptr;   // next byte to write
    uint8_t* end;         // one past the storage
};

// Allocates size bytes of storage. 0, or -1 when size is negative or the
// allocation failed (the FIFO is then empty and safe to free).
int av_fifo_init(AVFifo* f, int size);
void av_fifo_free(AVFifo* f);
// Bytes stored.
int av_fifo_size(const AVFifo* f);
// Copies n bytes out. -1, with nothing changed, when fewer are stored.
int av_fifo_read(AVFifo* f, uint8_t* dst, int n);
// Like av_fifo_read, but hands each contiguous piece (at most two) to sink,
// always with the same dst. Without a sink it is av_fifo_read.
int av_fifo_generic_read(AVFifo* f, int n, void (*sink)(void* dst, const uint8_t* data, int len),
                         void* dst);
// Copies n bytes in, growing the storage first when they would not fit.
// 0, or ERR_NO_MEMORY (nothing written) when it cannot grow.
int av_fifo_write(AVFifo* f, const uint8_t* src, int n);
// Makes the storage at least new_size bytes, keeping the contents; never
// shrinks. 0, or ERR_NO_MEMORY with the FIFO unchanged.
int av_fifo_realloc(AVFifo* f, int new_size);
// Discards n bytes (at most what is stored).
void av_fifo_drain(AVFifo* f, int n);
