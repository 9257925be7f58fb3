/*
 * Read and seek callbacks over a caller-owned byte array, sharing the one position kept in
 * FuzzSource, plus a loop that reads and frees packets up to a limit.
 */
#pragma once
// A seekable in-memory source for demuxer fuzz targets, and a bounded packet drain.
#include <cstdint>
#include <cstring>

#include "container/byteio.h"
#include "container/demux.h"
#include "container/url.h"

struct FuzzSource {
    const uint8_t* data;
    int64_t size;
    int64_t pos;
};

inline int fuzz_source_read(void* opaque, uint8_t* dest, int size) noexcept {
    auto* src = static_cast<FuzzSource*>(opaque);
    int64_t n = src->size - src->pos;
    // A seek may leave pos beyond size, as with size 10 and pos 12; that remainder of -2 reads as
    // end of data.
    if (n <= 0)
        return 0;
    if (n > size)
        n = size;
    std::memcpy(dest, src->data + src->pos, static_cast<size_t>(n));
    src->pos += n;
    return static_cast<int>(n);
}

inline int64_t fuzz_source_seek(void* opaque, int64_t offset, int whence) noexcept {
    auto* src = static_cast<FuzzSource*>(opaque);
    // A size query returns before the position is touched.
    if (whence == SEEK_SIZE_QUERY)
        return src->size;
    if (whence == SEEK_END)
        offset += src->size;
    else if (whence == SEEK_CUR)
        offset += src->pos;
    else if (whence != SEEK_SET)
        return -22;
    if (offset < 0)
        return -22;
    return src->pos = offset;
}

inline void fuzz_read_frames(ConmuxContext* ctx, int limit) {
    AVDataPacket pkt;
    for (int i = 0; i < limit && av_read_frame(ctx, &pkt) == 0; i++)
        av_free_packet(&pkt);
}
