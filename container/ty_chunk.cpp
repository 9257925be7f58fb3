// TY chunks: packing records into 128 KiB data chunks, the master placeholder before and the
// blank chunk after every segment, the end-of-recording sequence, and the byte-order, search
// and diagnostic helpers the whole TY writer shares. All output goes straight to the
// descriptor with write(2) and lseek64, never through the buffered byte layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/ty.h"
#include "util/error.h"
#include "util/mem.h"

TyWriter* ty_writer = nullptr;
uint8_t chunk_skel[TY_CHUNK_SIZE];
uint8_t chunk_blank[TY_CHUNK_SIZE];
int debug = 0;
int tq_ty_output_started = 0;

namespace {

TyFatalHook fatal_hook = nullptr;
TyWritevFn writev_fn = ::writev;

// What the writer itself saw go out, so the duration is known even when the file cannot be
// read back: the first sequence time and the time of the last data chunk's first record.
uint64_t written_first_seq_time = 0;
uint64_t written_last_chunk_time = 0;

// A descriptor the master pass can read the recording through. A write-only descriptor (a
// shell redirect of standard output) is reopened read-only through /proc; ERR_IO when neither
// works. *owned tells whether the caller must close it.
int readable_descriptor(int fd, bool* owned) {
    *owned = false;
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_ACCMODE) != O_WRONLY)
        return fd;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    int rfd;
    do
        rfd = ::open64(path, O_RDONLY | O_CLOEXEC);
    while (rfd < 0 && errno == EINTR);
    if (rfd < 0)
        return ERR_IO;
    // The reopened name must still be the file being written, not one renamed over it.
    struct stat64 a, b;
    if (fstat64(fd, &a) != 0 || fstat64(rfd, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        ::close(rfd);
        return ERR_IO;
    }
    *owned = true;
    return rfd;
}

}  // namespace

// ---- byte order ----------------------------------------------------------------------------

uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int getshort(const uint8_t* p) { return (p[0] << 8) | p[1]; }

uint64_t get64(const uint8_t* p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void putshort(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

void ty_putlen(TyRecordHeader* h, uint32_t len) {
    h->bytes[0] = static_cast<uint8_t>((len >> 12) & 0xFF);
    h->bytes[1] = static_cast<uint8_t>((len >> 4) & 0xFF);
    h->bytes[2] = static_cast<uint8_t>(((len & 0x0F) << 4) | (h->bytes[2] & 0x0F));
}

int chunk_hdr_len(int n) { return 16 * n + 4; }

int chunk_parse_rechdr(const uint8_t* chunk, int* count, int* seq_index) {
    if (chunk[3] & 0x80) {
        // Current layout: little-endian count, then the flagged index or 0xFFFF.
        *count = chunk[0] | (chunk[1] << 8);
        const int v = chunk[2] | (chunk[3] << 8);
        if (v == 0xFFFF) {
            *seq_index = -1;
            return 0;
        }
        *seq_index = v & 0x7FFF;
        return 1;
    }
    // Older layout: one byte of count, one byte of index (0xFF: none).
    *count = chunk[0];
    if (chunk[1] == 0xFF) {
        *seq_index = -1;
        return 0;
    }
    *seq_index = chunk[1];
    return 1;
}

void chunk_parse_rec(const uint8_t* rec, int* type, int* subtype, uint64_t* ts) {
    *type = rec[3];
    *subtype = rec[2] & 0x0F;
    if (ts)
        *ts = get64(rec + 8);
}

// ---- start codes ---------------------------------------------------------------------------

int start_code_any(const uint8_t* buf, int from, int to, int size) {
    if (from < 0)
        from = 0;
    for (int i = from; i < to && i + 4 <= size; i++)
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1)
            return i;
    return -1;
}

int start_code_search(const uint8_t* buf, uint32_t code, int from, int to, int size) {
    if (from < 0)
        from = 0;
    for (int i = from; i < to && i + 4 <= size; i++)
        if (get32(buf + i) == code)
            return i;
    return -1;
}

// ---- positioning and time ------------------------------------------------------------------

int chunk_seek_soft(int fd, int64_t index) {
    return ::lseek64(fd, static_cast<off64_t>(index) * TY_CHUNK_SIZE, SEEK_SET) >= 0 ? 1 : 0;
}

void chunk_seek(int fd, int64_t index) {
    if (::lseek64(fd, static_cast<off64_t>(index) * TY_CHUNK_SIZE, SEEK_SET) < 0)
        error("lseek failed");
}

int time_validate(uint64_t t, uint64_t previous, uint64_t limit) {
    if (previous == 0 || limit == 0)
        return 1;
    return t - previous <= limit ? 1 : 0;
}

// ---- diagnostics ---------------------------------------------------------------------------

void dbgprint(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

void tivo_show_time(const char* prefix, uint64_t t, const char* suffix) {
    const int64_t secs = static_cast<int64_t>(t) / 1000000000;
    fprintf(stderr, "%s%d:%.2d (%" PRIx64 ")%s", prefix, static_cast<int>(secs / 60),
            static_cast<int>(secs % 60), t, suffix);
}

void ty_set_fatal_hook(TyFatalHook hook) { fatal_hook = hook; }

void tq_ty_set_writev(TyWritevFn fn) { writev_fn = fn ? fn : ::writev; }

void error(const char* format, ...) {
    // The caller leaves errno as the failing call set it; formatting may change it.
    const int err = errno;
    fputs("error: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    if (err != 0)
        fprintf(stderr, "    System error string: %s\n", strerror(err));
    if (fatal_hook)
        fatal_hook();
    exit(1);
}

// ---- raw writes ----------------------------------------------------------------------------

int tq_ty_write_all(int fd, const void* buf, int n, TyWriteCall* failed) {
    const auto* p = static_cast<const uint8_t*>(buf);
    int done = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, p + done, static_cast<size_t>(n - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (failed)
                *failed = {n - done, static_cast<int>(r)};
            if (r == 0)
                errno = 0;   // nothing refused it, nothing took it: no system reason to give
            return done;
        }
        done += static_cast<int>(r);
    }
    return done;
}

namespace {

[[noreturn]] void write_failed(const TyWriteCall& call) {
    error("error on write: requested: %d got: %d", call.requested, call.result);
}

}  // namespace

void tq_ty_write_or_die(int fd, const void* buf, int n) {
    TyWriteCall call = {n, 0};
    if (tq_ty_write_all(fd, buf, n, &call) != n)
        write_failed(call);
}

namespace {

// The header and the payload of a data chunk in one system call. A refused write is fatal like
// every other failed write of the recording: a retry that happens to succeed would hide a disk
// error. A short write made progress and finishes piece by piece. A failure reports the piece
// it hit exactly as two plain writes would.
void write_chunk_pieces(int fd, const uint8_t* head, int head_len, const uint8_t* body,
                        int body_len) {
    iovec iov[2] = {{const_cast<uint8_t*>(head), static_cast<size_t>(head_len)},
                    {const_cast<uint8_t*>(body), static_cast<size_t>(body_len)}};
    ssize_t r;
    do {
        r = writev_fn(fd, iov, 2);
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(head_len) + body_len)
        return;
    if (r < 0)  // the call itself was refused: fatal, reported with what it asked for
        write_failed({head_len + body_len, -1});
    const int done = static_cast<int>(r);
    TyWriteCall call = {0, 0};
    if (done < head_len) {
        if (tq_ty_write_all(fd, head + done, head_len - done, &call) != head_len - done)
            write_failed(call);
        tq_ty_write_or_die(fd, body, body_len);
        return;
    }
    const int sent = done - head_len;
    if (tq_ty_write_all(fd, body + sent, body_len - sent, &call) != body_len - sent)
        write_failed(call);
}

}  // namespace

// ---- the chunk writer ----------------------------------------------------------------------

void init_globals() {
    debug = 0;
    std::memset(chunk_skel, 0, sizeof(chunk_skel));
    put32(chunk_skel, TY_MASTER_MAGIC);
    std::memset(chunk_blank, 0xFF, sizeof(chunk_blank));
    if (!ty_writer) {
        ty_writer = static_cast<TyWriter*>(av_mallocz(sizeof(TyWriter)));
        if (!ty_writer) {
            errno = ENOMEM;
            error("cannot allocate the TY writer state");
        }
    }
    ty_writer->gap_limit = TY_GAP_LIMIT;
}

void ty_copy_start(int fd) {
    if (!ty_writer)
        init_globals();
    TyWriter* w = ty_writer;
    w->fd = fd;
    // Only a regular file or a block device gets the layout that is rewritten at the end. A
    // descriptor in append mode ignores every seek for its writes, so it is treated as a pipe.
    struct stat64 st;
    const int fl = fcntl(fd, F_GETFL);
    const bool rewritable = fstat64(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) &&
                            fl >= 0 && !(fl & O_APPEND);
    w->not_seekable = (!rewritable || !chunk_seek_soft(fd, 0)) ? 1 : 0;
}

void ty_flush_chunk() {
    TyWriter* w = ty_writer;
    if (!w || w->record_count == 0)
        return;
    const bool seekable = !w->not_seekable;
    if (seekable)
        chunk_seek(w->fd, w->chunk_number);
    if (w->chunks_since_master == 0 && seekable) {
        tq_ty_write_or_die(w->fd, chunk_skel, TY_CHUNK_SIZE);
        w->chunk_number++;
    }
    if (debug > 0)
        dbgprint("Dest chunk %d records %d\n", w->chunk_number, w->record_count);

    const int n = w->record_count;
    w->chunk_header[0] = static_cast<uint8_t>(n & 0xFF);
    w->chunk_header[1] = static_cast<uint8_t>(n >> 8);
    if (w->has_seq) {
        const int v = w->seq_record | 0x8000;
        w->chunk_header[2] = static_cast<uint8_t>(v & 0xFF);
        w->chunk_header[3] = static_cast<uint8_t>(v >> 8);
        const uint8_t* seq = w->chunk_header + chunk_hdr_len(w->seq_record);
        const uint64_t t = get64(seq + 8);
        if (written_first_seq_time == 0)
            written_first_seq_time = t ? t : 1;
    } else {
        w->chunk_header[2] = 0xFF;
        w->chunk_header[3] = 0xFF;
    }
    written_last_chunk_time = get64(w->chunk_header + 4 + 8);

    const int hdr = chunk_hdr_len(n);
    const int payload = TY_CHUNK_SIZE - hdr;
    std::memset(w->chunk_data + w->data_used, 0, static_cast<size_t>(payload - w->data_used));
    write_chunk_pieces(w->fd, w->chunk_header, hdr, w->chunk_data, payload);

    w->chunk_number++;
    w->record_count = 0;
    w->data_used = 0;
    w->has_seq = 0;
    w->chunks_since_master++;
    if (w->chunks_since_master >= TY_SEGMENT_DATA_CHUNKS && seekable) {
        tq_ty_write_or_die(w->fd, chunk_blank, TY_CHUNK_SIZE);
        w->chunk_number++;
        w->chunks_since_master = 0;
    }
}

namespace {

// Copies n bytes of the record made of head then data, advancing through both.
void take_record_bytes(uint8_t* dest, const uint8_t** head, int* head_len, const uint8_t** data,
                       int n) {
    const int from_head = n < *head_len ? n : *head_len;
    if (from_head > 0) {
        std::memcpy(dest, *head, static_cast<size_t>(from_head));
        *head += from_head;
        *head_len -= from_head;
    }
    if (n > from_head) {
        std::memcpy(dest + from_head, *data, static_cast<size_t>(n - from_head));
        *data += n - from_head;
    }
}

}  // namespace

void ty_copy_rec(TyRecordHeader* hdr, const uint8_t* data, int len, int starts_sequence) {
    ty_copy_rec2(hdr, nullptr, 0, data, len, starts_sequence);
}

void ty_copy_rec2(TyRecordHeader* hdr, const uint8_t* head, int head_len, const uint8_t* data,
                  int len, int starts_sequence) {
    if (!ty_writer)
        init_globals();
    TyWriter* w = ty_writer;
    if (head_len < 0)
        head_len = 0;
    if (len < 0)
        len = 0;
    len += head_len;   // from here len counts the whole record
    for (;;) {
        int room = TY_CHUNK_SIZE - w->data_used - chunk_hdr_len(w->record_count + 1);
        if (w->record_count >= TY_MAX_RECORDS || room < 0 || (len > 0 && room <= 3)) {
            ty_flush_chunk();
            room = TY_CHUNK_SIZE - w->data_used - chunk_hdr_len(w->record_count + 1);
        }
        if (starts_sequence && !w->has_seq) {
            w->has_seq = 1;
            w->seq_record = w->record_count;
        }
        uint8_t* slot = w->chunk_header + chunk_hdr_len(w->record_count);
        if (len <= room) {
            if (len > 0)
                take_record_bytes(w->chunk_data + w->data_used, &head, &head_len, &data, len);
            w->data_used += len;
            int stored = len;
            if (len % 4) {
                const int pad = 4 - len % 4;
                std::memset(w->chunk_data + w->data_used, 0, static_cast<size_t>(pad));
                w->data_used += pad;
                stored += pad;
            }
            ty_putlen(hdr, static_cast<uint32_t>(stored));
            std::memcpy(slot, hdr->bytes, sizeof(hdr->bytes));
            w->record_count++;
            return;
        }
        // The piece that fits stays here; the rest continues in the next chunk.
        ty_putlen(hdr, static_cast<uint32_t>(room));
        take_record_bytes(w->chunk_data + w->data_used, &head, &head_len, &data, room);
        w->data_used += room;
        std::memcpy(slot, hdr->bytes, sizeof(hdr->bytes));
        w->record_count++;
        ty_flush_chunk();
        len -= room;
        hdr->bytes[2] = static_cast<uint8_t>((hdr->bytes[2] & 0xF0) | TY_SUB_CONTINUATION);
        starts_sequence = 0;
    }
}

void ty_copy_finish(const uint8_t* xml, int xml_len) {
    if (!ty_writer)
        return;   // no header was ever written
    TyWriter* w = ty_writer;
    ty_flush_chunk();
    if (w->chunks_since_master != 0) {
        if (w->not_seekable)
            return;
        // The chunk writer's position is the end of the last data chunk.
        tq_ty_write_or_die(w->fd, chunk_blank, TY_CHUNK_SIZE);
        w->chunk_number++;
        w->chunks_since_master = 0;
    }
    if (w->not_seekable)
        return;

    int32_t duration = 0;
    if (w->chunk_number > 0) {
        if (w->verbose)
            dbgprint("Rebuilding master chunks\n");
        bool owned = false;
        const int rfd = readable_descriptor(w->fd, &owned);
        if (rfd >= 0) {
            rewrite_master(w->fd, &duration, w->gap_limit, TY_SEGMENT_DATA_CHUNKS,
                           w->chunk_number, rfd);
            if (owned)
                ::close(rfd);
        } else {
            // The recording stays playable from its data chunks; only the index is missing.
            dbgprint("Warning: the output cannot be read back, so its master chunks stay "
                     "placeholders\n");
            const int64_t d =
                static_cast<int64_t>(written_last_chunk_time - written_first_seq_time) /
                1000000000;
            duration = d > 0 ? static_cast<int32_t>(d) : 0;
        }
        if (w->verbose)
            dbgprint("Recording is %d seconds, %d chunks\n", duration, w->chunk_number);
    }
    chunk_seek(w->fd, w->chunk_number);
    xml_addchange(w->fd, xml, xml_len, static_cast<int64_t>(w->chunk_number) * TY_CHUNK_SIZE,
                  duration, nullptr);
}

void tq_ty_reset() {
    writev_fn = ::writev;
    if (ty_writer) {
        av_free(ty_writer);
        ty_writer = nullptr;
    }
    written_first_seq_time = 0;
    written_last_chunk_time = 0;
    first_vid_pes_timestamp = 0;
    first_vid_tivo_timestamp = 0;
    tivo_timestamp = 0;
    tq_ty_output_started = 0;
    tq_ty_master_reset();
    tq_ty_xml_reset();
    tq_ty_mux_reset();
}
