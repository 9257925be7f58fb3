#pragma once
// The TiVo TY recording writer: the mpegty muxer, the chunk writer that packs its records into
// 128 KiB chunks on the output's descriptor, the master-chunk pass that indexes every segment
// once the recording is complete, and the XML description appended after the last chunk.
//
// The writer keeps its state in process-wide globals, so a process writes one TY recording.
// Failed writes and seeks on the recording are fatal: `error` prints its message (and the
// system's text for the failing call) and ends the program with status 1.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "container/conmux.h"

// ---- layout --------------------------------------------------------------------------------

inline constexpr int TY_CHUNK_SIZE = 131072;            // every chunk, data or master or blank
inline constexpr int TY_MAX_RECORDS = 511;              // records per data chunk
inline constexpr int TY_SEGMENT_DATA_CHUNKS = 4094;     // data chunks between master and blank
inline constexpr int TY_SEGMENT_CHUNKS = 4096;          // master + data + blank
inline constexpr uint32_t TY_MASTER_MAGIC = 0xF5467ABD;
inline constexpr int TY_CHUNK_HEADER_SIZE = 4 + TY_MAX_RECORDS * 16;   // 8180
inline constexpr int TY_ASSEMBLY_SIZE = 524288;         // one PES-wrapped record being built
inline constexpr uint64_t TY_GAP_LIMIT = 10000000000ULL;   // 10 s in nanoseconds
inline constexpr int TY_XML_MARKER_SIZE = 512;
inline constexpr int TY_XML_MAX_ATTRS = 20;
inline constexpr int TY_XML_GENERATED_SIZE = 262144;

// Record types (byte 3) and subtypes (low 4 bits of byte 2).
inline constexpr int TY_TYPE_AUDIO = 0xC0;
inline constexpr int TY_TYPE_VIDEO = 0xE0;
inline constexpr int TY_SUB_CONTINUATION = 2;
inline constexpr int TY_SUB_MPEG_AUDIO = 3;
inline constexpr int TY_SUB_SEQUENCE = 7;
inline constexpr int TY_SUB_I_PICTURE = 8;
inline constexpr int TY_SUB_AC3_AUDIO = 9;
inline constexpr int TY_SUB_P_PICTURE = 10;
inline constexpr int TY_SUB_B_PICTURE = 11;
inline constexpr int TY_SUB_GOP = 12;

// One record header as stored in a data chunk: bytes 0-2 the 20-bit length and the subtype,
// byte 3 the type, bytes 4-7 zero, bytes 8-15 the TiVo time (big-endian nanoseconds).
struct TyRecordHeader {
    uint8_t bytes[16];
};

// The chunk writer's state; one per process, allocated zeroed by init_globals.
struct TyWriter {
    uint8_t chunk_data[TY_CHUNK_SIZE];           // payloads of the chunk being filled
    uint8_t chunk_header[TY_CHUNK_HEADER_SIZE];  // count, sequence index, record headers
    uint16_t record_count;
    int32_t data_used;            // payload bytes used, a multiple of 4
    uint8_t has_seq;
    uint8_t not_seekable;         // pipe: data chunks only
    uint8_t verbose;
    uint16_t seq_record;
    int32_t chunk_number;         // chunks written = index of the next chunk in the file
    int32_t chunks_since_master;
    int32_t fd;
    uint64_t gap_limit;
};

// ---- globals -------------------------------------------------------------------------------

extern TyWriter* ty_writer;
extern uint8_t chunk_skel[TY_CHUNK_SIZE];    // master placeholder: magic, then zeros
extern uint8_t chunk_blank[TY_CHUNK_SIZE];   // 0xFF throughout
extern int debug;                            // diagnostic level of the TY writer, 0

// TiVo times of the muxer (nanoseconds) and the origin of the presentation times (ms).
extern uint64_t first_vid_pes_timestamp;
extern uint64_t first_vid_tivo_timestamp;
extern uint64_t tivo_timestamp;

// The muxer record ("ty", extensions "ty,ty+").
extern constinit AVMuxer mpegty_muxer;
// The demuxer record ("ty"): reads recordings from files (master chunks, XML) and pipes.
extern constinit AVDemuxer ty_demuxer;

// ---- byte order and record headers ---------------------------------------------------------

uint32_t get32(const uint8_t* p);
int getshort(const uint8_t* p);
uint64_t get64(const uint8_t* p);
void put32(uint8_t* p, uint32_t v);
void putshort(uint8_t* p, int v);
void put64(uint8_t* p, uint64_t v);
// Stores the 20-bit length L, keeping the subtype in the low 4 bits of byte 2.
void ty_putlen(TyRecordHeader* h, uint32_t len);
// 16n + 4: the header part of a data chunk of n records.
int chunk_hdr_len(int n);
// Reads the record count and the sequence-header record index of a data chunk (both chunk
// header layouts). 1 when the chunk has a sequence-header record, else 0.
int chunk_parse_rechdr(const uint8_t* chunk, int* count, int* seq_index);
// Type (byte 3), subtype (low 4 bits of byte 2) and, when ts is not null, the timestamp.
void chunk_parse_rec(const uint8_t* rec, int* type, int* subtype, uint64_t* ts);

// ---- start codes ---------------------------------------------------------------------------

// First i with from <= i < to and i + 4 <= size at which 00 00 01 starts; -1 when none.
int start_code_any(const uint8_t* buf, int from, int to, int size);
// First i with from <= i < to and i + 4 <= size at which the four bytes equal code; -1.
int start_code_search(const uint8_t* buf, uint32_t code, int from, int to, int size);

// ---- positioning and time ------------------------------------------------------------------

// Seeks to index * 131072; a failure ends the program with "lseek failed".
void chunk_seek(int fd, int64_t index);
// The same seek: 1 on success, 0 on failure.
int chunk_seek_soft(int fd, int64_t index);
// 1 when t follows previous within limit (always when previous or limit is 0), else 0.
int time_validate(uint64_t t, uint64_t previous, uint64_t limit);

// ---- diagnostics ---------------------------------------------------------------------------

void dbgprint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tivo_show_time(const char* prefix, uint64_t t, const char* suffix);
// "error: ", the text and a newline on standard error, then the system's text for errno when
// it is set; runs the fatal hook and exits with status 1.
[[noreturn]] void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Called by `error` just before the program exits, so the front end can give the terminal
// back (its atexit handler does the same; the hook makes it explicit). Null: none.
using TyFatalHook = void (*)();
void ty_set_fatal_hook(TyFatalHook hook);

// The call that writes a data chunk's header and payload together (writev(2)). Tests put one
// in its place that fails as a disk would; null gives writev back.
using TyWritevFn = ssize_t (*)(int fd, const struct iovec* iov, int count);
void tq_ty_set_writev(TyWritevFn fn);

// The -x description the trailer hands to the XML pass: an av_malloc block of *size bytes,
// no terminator. The trailer frees it and sets the variables to null and 0. Unset, or with
// nothing in it, the writer generates a description.
void ty_set_xml_source(uint8_t** buf, int* size);

// ---- chunk writer --------------------------------------------------------------------------

// Sets debug to 0, fills the chunk images, allocates the writer state. Out of memory is fatal.
void init_globals();
// Prepares the writer for descriptor fd: seekable regular files and block devices get the
// full layout (master, data, blank); anything else gets data chunks only.
void ty_copy_start(int fd);
// Places one record, splitting it over chunks when it does not fit; full chunks are written.
// The header is modified (length, and subtype 2 on continuation pieces).
void ty_copy_rec(TyRecordHeader* hdr, const uint8_t* data, int len, int starts_sequence);
// The same for a record made of head_len bytes at head followed by len bytes at data, so
// that neither has to be joined first.
void ty_copy_rec2(TyRecordHeader* hdr, const uint8_t* head, int head_len, const uint8_t* data,
                  int len, int starts_sequence);
// Writes the chunk being filled, with the master placeholder before it or the blank chunk
// after it where the layout needs one. Nothing when it holds no record.
void ty_flush_chunk();
// Ends the recording: last chunk, blank chunk, master chunks, XML (seekable output only).
void ty_copy_finish(const uint8_t* xml, int xml_len);

// ---- master chunks -------------------------------------------------------------------------

// Reads the recording back, writes each segment's master chunk and stores the duration in
// seconds. Returns the chunk index at which the scan stopped. Reads go through read_fd when it
// is not -1 (a second, read-only descriptor on the same file), else through fd.
int rewrite_master(int fd, int32_t* duration, uint64_t gap_limit, int per_segment,
                   int total_chunks, int read_fd = -1);
// Writes the master chunk of a segment of n chunks at fd's current position.
void generate_gop(int n, int fd);

// ---- XML description -----------------------------------------------------------------------

struct XmlAttr {
    const char* name;
    char value[200];
    int32_t kind;      // 0 numeric, 1 duration, 2 text
};
extern XmlAttr* todo[TY_XML_MAX_ATTRS];
extern int todocnt;

// Appends an entry (value cut to 199 bytes): 0, -1 when the list is full, or ERR_NO_MEMORY.
int xml_set_attr(const char* name, const char* value, int kind);
// StreamFileSize (KiB), Duration, StartTime, StopTime and, when given, Title.
void xml_make_list(int64_t file_size, int duration, const char* title);
// Marker, newline, the generated description and the marker into out (out_size bytes, cut
// if smaller): the length of the whole text.
int originate_xml(char* out, int out_size);
// Appends the description at fd's position: the -x text updated in place when it can be
// parsed, else a generated one.
void xml_addchange(int fd, const uint8_t* xml, int xml_len, int64_t file_size, int duration,
                   const char* title);

// ---- library-private -----------------------------------------------------------------------

// The write(2) call that stopped a write: the bytes it was asked for and what it returned
// (-1 on failure, 0 when the device took nothing).
struct TyWriteCall {
    int requested;
    int result;
};
// write(2) until n bytes are out, retrying EINTR and short writes. Bytes written; below n only
// on a real failure, with errno that of the failing call (0 when the device took nothing) and
// that call in *failed when given.
int tq_ty_write_all(int fd, const void* buf, int n, TyWriteCall* failed = nullptr);
// Writes n bytes or ends the program with "error on write: requested: %d got: %d", the request
// and the result of the call that failed.
void tq_ty_write_or_die(int fd, const void* buf, int n);
// Puts the whole TY writer back to its start-of-process state (tests write several
// recordings in one process).
void tq_ty_reset();
// State the master pass and the XML pass keep between calls, cleared by tq_ty_reset.
void tq_ty_master_reset();
void tq_ty_xml_reset();
void tq_ty_mux_reset();
// 1 once a TY header was written in this process.
extern int tq_ty_output_started;
