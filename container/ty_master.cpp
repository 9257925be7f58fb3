// TY master chunks: once the recording is complete, read it back chunk by chunk, note for every
// data chunk the time of its first sequence-header record, and overwrite each segment's
// placeholder with the index a recorder seeks by (which chunks of every group of 16 start a
// sequence, and when the group's first one begins).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/ty.h"
#include "util/error.h"

namespace {

constexpr int MAX_SEGMENT_CHUNKS = TY_SEGMENT_CHUNKS;   // chunk_seq_time entries
constexpr int MAX_GROUPS = (MAX_SEGMENT_CHUNKS + 15) / 16;

uint64_t chunk_seq_time[MAX_SEGMENT_CHUNKS];
uint64_t first_seq_time = 0;
uint64_t last_chunk_time = 0;
int last_seq_chunk = 0;   // in-segment position, from 1, of the latest chunk with a sequence

struct GopGroup {
    uint64_t time;
    uint8_t bits[2];
};
GopGroup groups[MAX_GROUPS];

uint8_t scan_buf[TY_CHUNK_HEADER_SIZE];
uint8_t master_buf[TY_CHUNK_SIZE];

enum class ReadResult { Full, End, Failed };

// Reads what the scan looks at in chunk i: its first bytes, which tell a master or blank chunk
// and hold the record count and the sequence-header index, and the record headers up to that
// of the sequence header (a chunk header ends at TY_CHUNK_HEADER_SIZE). Most chunks have that
// record among their first ones, so a short read usually covers it. Then it checks that the
// chunk's last byte exists, so a chunk cut short by the end of the file still reads as the
// end. Short reads are retried.
ReadResult read_span(int fd, uint8_t* dest, int size, off64_t base) {
    int done = 0;
    while (done < size) {
        const ssize_t r = ::pread64(fd, dest + done, static_cast<size_t>(size - done), base + done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Failed;
        }
        if (r == 0)
            return ReadResult::End;
        done += static_cast<int>(r);
    }
    return ReadResult::Full;
}

ReadResult read_chunk(int fd, uint8_t* dest, int64_t index) {
    static_assert(TY_CHUNK_HEADER_SIZE < TY_CHUNK_SIZE);
    constexpr int FIRST_PART = 4 + 32 * 16;  // the count, the index and 32 record headers
    static_assert(FIRST_PART < TY_CHUNK_HEADER_SIZE);
    const off64_t base = static_cast<off64_t>(index) * TY_CHUNK_SIZE;
    ReadResult head = read_span(fd, dest, FIRST_PART, base);
    if (head != ReadResult::Full)
        return head;
    int count = 0, seq_index = -1;
    if (chunk_parse_rechdr(dest, &count, &seq_index) && seq_index >= 0 &&
        seq_index < TY_MAX_RECORDS) {
        const int need = chunk_hdr_len(seq_index + 1);
        if (need > FIRST_PART) {
            head = read_span(fd, dest + FIRST_PART, need - FIRST_PART, base + FIRST_PART);
            if (head != ReadResult::Full)
                return head;
        }
    }
    uint8_t last;
    return read_span(fd, &last, 1, base + TY_CHUNK_SIZE - 1);
}

// The sequence time of a data chunk, 0 when it has no sequence-header record, negative when its
// header points at a record this writer cannot have made (invalid data).
int64_t chunk_sequence_time(const uint8_t* chunk, int* seq_index, uint64_t* time) {
    int count = 0;
    if (!chunk_parse_rechdr(chunk, &count, seq_index))
        return 0;
    if (count > TY_MAX_RECORDS || *seq_index >= count)
        return ERR_INVALID_DATA;
    int type, subtype;
    chunk_parse_rec(chunk + chunk_hdr_len(*seq_index), &type, &subtype, time);
    if (type != TY_TYPE_VIDEO || subtype != TY_SUB_SEQUENCE)
        return ERR_INVALID_DATA;
    if (*time == 0)
        *time = 1;   // 0 would read as "no sequence here"
    return 1;
}

void write_segment_master(int fd, int m, int last, int k, bool unsigned_form) {
    chunk_seek(fd, m);
    if (unsigned_form)
        dbgprint("Generating master chunk for chunks %u:%u\n", static_cast<unsigned>(m),
                 static_cast<unsigned>(last));
    else
        dbgprint("Generating master chunk for chunks %d:%d\n", m, last);
    if (debug > 1)
        dbgprint("Found %d chunks in segment, last seq at %d\n", k, last_seq_chunk);
    generate_gop(k, fd);
}

}  // namespace

void tq_ty_master_reset() {
    std::memset(chunk_seq_time, 0, sizeof(chunk_seq_time));
    first_seq_time = 0;
    last_chunk_time = 0;
    last_seq_chunk = 0;
}

void generate_gop(int n, int fd) {
    if (n < 0)
        n = 0;
    if (n > MAX_SEGMENT_CHUNKS)
        n = MAX_SEGMENT_CHUNKS;
    const int b = (n + 15) / 16;
    const int g = 10 * b + 8;
    if (debug > 1) {
        dbgprint("Generating master chunk for %d chunks\n", n);
        dbgprint("gopsize: %d\n", g);
        dbgprint("Bitmaps: %d Tabidx: %d\n", b, b - 1);
    }

    std::memset(groups, 0, sizeof(groups));
    uint64_t last_time = 0;
    for (int j = 0; j < n; j++) {
        const uint64_t t = chunk_seq_time[j];
        if (t == 0)
            continue;
        GopGroup& grp = groups[j / 16];
        if (grp.time == 0)
            grp.time = t;
        const int bit = j % 16;
        grp.bits[bit / 8] = static_cast<uint8_t>(grp.bits[bit / 8] | (1u << (bit % 8)));
        last_time = t;
    }

    uint8_t* p = master_buf;
    std::memset(master_buf, 0, sizeof(master_buf));
    put32(p + 0, TY_MASTER_MAGIC);
    put32(p + 4, 2);
    put32(p + 8, TY_CHUNK_SIZE);
    put32(p + 12, static_cast<uint32_t>(n) * 256 + 4);
    put32(p + 16, 8);
    put32(p + 20, 2);
    put32(p + 24, 1000000000);
    put32(p + 28, static_cast<uint32_t>(g));
    p += 32;
    for (int i = 0; i < b; i++) {
        put64(p, groups[i].time);
        p[8] = groups[i].bits[0];
        p[9] = groups[i].bits[1];
        p += 10;
        if (debug > 1) {
            tivo_show_time("Timestamp: ", groups[i].time, " ");
            dbgprint("GOP bits: %2.2x%2.2x\n", groups[i].bits[0], groups[i].bits[1]);
        }
    }
    put64(p, last_time);
    tq_ty_write_or_die(fd, master_buf, TY_CHUNK_SIZE);
}

int rewrite_master(int fd, int32_t* duration, uint64_t gap_limit, int per_segment,
                   int total_chunks, int read_fd) {
    if (read_fd < 0)
        read_fd = fd;
    if (gap_limit == 0)
        gap_limit = 5000000000ULL;
    // The time test stays off. Record times from this writer never go backwards, and a long
    // pause in the source (a still picture, a gap between programmes) is no reason to leave
    // the rest of the recording out of the index.
    gap_limit = 0;

    int i = 0, m = 0, k = 0;
    last_seq_chunk = 0;
    for (;;) {
        const ReadResult rr = read_chunk(read_fd, scan_buf, i);
        if (rr == ReadResult::Failed) {
            const int err = errno;
            dbgprint("Warning: reading the recording back stopped at chunk %d: %s\n", i,
                     strerror(err));
        }
        if (rr != ReadResult::Full)
            break;

        if (get32(scan_buf) == TY_MASTER_MAGIC) {
            if (k > 0) {
                write_segment_master(fd, m, i - 1, k, true);
                std::memset(chunk_seq_time, 0, sizeof(chunk_seq_time));
                last_seq_chunk = 0;
            }
            m = i;
            k = 0;
            i++;
            continue;
        }

        k++;
        bool valid = k <= MAX_SEGMENT_CHUNKS;   // a longer run has no master chunk of ours
        if (valid && getshort(scan_buf) == 0xFFFF) {
            if (k == per_segment + 1) {
                i++;
                continue;
            }
            valid = false;
        }
        if (valid) {
            const uint64_t t = get64(scan_buf + 12);
            if (time_validate(t, last_chunk_time, gap_limit)) {
                int s = -1;
                uint64_t seq_time = 0;
                const int64_t found = chunk_sequence_time(scan_buf, &s, &seq_time);
                if (found >= 0) {
                    last_chunk_time = t;
                    if (found > 0) {
                        if (debug > 2) {
                            dbgprint("SEQ at %d:%d ", k, s);
                            tivo_show_time("Time: ", seq_time, "\n");
                        }
                        if (first_seq_time == 0)
                            first_seq_time = seq_time;
                        chunk_seq_time[k - 1] = seq_time;
                        last_seq_chunk = k;
                    }
                    i++;
                    continue;
                }
                valid = false;
            } else {
                if (debug > 1)
                    dbgprint("Hit %stime discontinuity at chunk %d\n",
                             k == per_segment + 1 ? "expected " : "", k);
                if (k == per_segment + 1) {
                    i++;
                    continue;
                }
                valid = false;
            }
        }
        // An invalid chunk ends the scan; the blank chunk closing the recording is one too,
        // and being the file's last chunk it is expected.
        if (!(total_chunks > 0 && i == total_chunks - 1))
            dbgprint("Warning: Found invalid chunk at %u\n", static_cast<unsigned>(i));
        if (k > MAX_SEGMENT_CHUNKS)
            k = MAX_SEGMENT_CHUNKS;
        break;
    }

    // A segment with no chunk after its master (an empty recording) has nothing to index.
    if (k > 0)
        write_segment_master(fd, m, i - 1, k, false);

    const int64_t d = static_cast<int64_t>(last_chunk_time - first_seq_time) / 1000000000;
    *duration = d > 0 ? static_cast<int32_t>(d) : 0;
    return i;
}
