/*
 * Turns raw bytes into checked chunks, records and stream data. Bytes pass from Reader::feed to
 * chunk(), which sorts them into master, blank and data chunks; data_chunk() cuts records, pend_
 * joins split ones, and record() checks timing and order before emitting payload. A master chunk
 * is kept as read and compared when its segment closes, because its expected content depends on
 * the chunks behind it. Call feed in file order, then finish once: the last record, last segment
 * and XML are judged there. Faults collect in Result::errors, and parsing goes on after them where
 * it can.
 */
#pragma once
// An independent reader of TY recordings, used to prove the writer's output. It walks the
// 128 KiB chunks, recomputes every master chunk from the data chunks that follow it,
// reassembles every record (split records included), checks each record's PES header and
// TiVo time, checks the XML description at the end, and hands back the video and audio
// elementary streams with a list of faults, each naming the chunk and byte offset.
//
// It depends on nothing of the project. Input can be fed in pieces of any size; memory stays
// bounded by a few chunks, one record and the XML text, whatever the lengths in the file say.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tyreader {

inline constexpr int64_t CHUNK_SIZE = 131072;
// With 511 records the header table takes 16 * 511 + 4 = 8180 bytes of the chunk.
inline constexpr int MAX_RECORDS = 511;
// One master, 4094 data chunks and one blank chunk make 4096, which is why chunk() expects master
// chunks at multiples of 4096.
inline constexpr int SEGMENT_DATA_CHUNKS = 4094;
inline constexpr uint32_t MASTER_MAGIC = 0xF5467ABD;
inline constexpr int MARKER_LEN = 512;
// The writer assembles one PES header and packet in 512 KiB; nothing longer can be a record.
inline constexpr int64_t MAX_RECORD = 524288 + 32;
// Text beyond 8 MiB is dropped and reported once, which bounds memory when a file runs on after
// its marker.
inline constexpr int64_t MAX_XML = 8 << 20;

// Compared byte for byte through generated_xml(), so any change here, even in whitespace, turns
// Result::xml_generated false.
inline const char* const XML_HEAD =
    "<?xml version=\"1.1\" tivoversion=\"3.1.5e-01-2-357\"?>\n"
    "<Object type=\"Recording\" id=\"_top\">\n";

struct Error {
    int64_t chunk;   // chunk index, or -1 when the fault is not inside a chunk
    int64_t offset;  // byte offset in the file
    std::string text;
};

// Auto settles on File or Pipe from the first four bytes of the first full chunk; the other two
// force the choice.
enum class Mode { Auto, File, Pipe };

struct Options {
    Mode mode = Mode::Auto;
    // The writer flushes a chunk only when the next record cannot start in it; report chunks
    // that were written out with room left (all but the last one).
    bool check_packing = true;
    // Time-discontinuity limit of the master pass; 0 accepts every data chunk.
    uint64_t gap_limit_ns = 0;
    // When set, elementary-stream bytes go here instead of into Result::video / audio / ac3.
    std::function<void(const uint8_t*, size_t)> on_video, on_audio, on_ac3;
};

struct Result {
    std::vector<Error> errors;
    std::vector<uint8_t> video;  // stream 0xE0 records without their PES headers, in order
    std::vector<uint8_t> audio;  // MPEG audio frames (stream 0xC0)
    std::vector<uint8_t> ac3;    // AC-3 frames (private stream 1, id 0x80)
    bool pipe = false;           // no master, blank chunk or XML
    int64_t chunks = 0, data_chunks = 0, master_chunks = 0, blank_chunks = 0;
    // Data chunks whose header byte 3 has its top bit clear, so count and sequence index are
    // single bytes.
    int64_t old_layout_chunks = 0;
    std::vector<int> segment_sizes;  // n of every master chunk, as recomputed
    // A record split over three chunks adds 1 to records, 3 to pieces and 1 to split_records.
    int64_t records = 0, pieces = 0, split_records = 0;
    std::map<int, int64_t> subtype_count;  // per record subtype (first pieces)
    int64_t video_pes = 0, audio_pes = 0;
    int first_video_pstd = -1;  // P-STD buffer size in KiB of the first video PES header
    int32_t duration = 0;       // seconds, as the master pass measures it
    uint64_t first_time = 0, last_time = 0;  // TiVo times of the first and last record
    bool has_xml = false, xml_generated = false;
    bool xml_duration_clamped = false;  // a negative duration was written as 0
    std::string xml;                            // the description between the markers
    std::map<std::string, std::string> xml_elements;  // the writer's elements found
    // Stays -1 when no description was found; otherwise the offset of the opening marker, not of
    // the text.
    int64_t xml_offset = -1;

    // Before finish() a true result means no more than that nothing has been found so far.
    bool ok() const { return errors.empty(); }
    // Lists at most max faults and then the number left over: 25 faults with max 20 give 20 lines
    // and "5 more".
    std::string error_text(size_t max = 20) const {
        std::string s;
        for (size_t i = 0; i < errors.size() && i < max; i++) {
            const Error& e = errors[i];
            // Two 64-bit numbers of up to 20 characters plus the fixed words need 58 characters,
            // so 80 is enough.
            char where[80];
            if (e.chunk >= 0)
                std::snprintf(where, sizeof where, "chunk %lld (offset %lld): ", (long long)e.chunk,
                              (long long)e.offset);
            else
                std::snprintf(where, sizeof where, "offset %lld: ", (long long)e.offset);
            s += where + e.text + "\n";
        }
        if (errors.size() > max)
            s += std::to_string(errors.size() - max) + " more\n";
        return s;
    }
};

namespace detail {
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The upper half is widened to uint32_t before the shift; shifting it as a promoted int could
// overflow the sign bit.
inline uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}
// The length is tested first, so a payload shorter than four bytes gives false without being read.
inline bool has_prefix(const uint8_t* p, size_t n, uint8_t code) {
    return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}
// First position of 00 00 01 code in p[0..n), or -1.
inline int64_t find_code(const uint8_t* p, size_t n, uint8_t code) {
    // Written as i + 4 <= n because n - 4 would wrap to a huge value for inputs shorter than a
    // start code.
    for (size_t i = 0; i + 4 <= n; i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == code) return int64_t(i);
    return -1;
}
}  // namespace detail

// The master chunk the writer must have written for a segment of n chunks whose k-th chunk
// has the sequence time seq[k] (0: no sequence header).
inline std::vector<uint8_t> expected_master(const std::vector<uint64_t>& seq, int n) {
    using namespace detail;
    std::vector<uint8_t> m(CHUNK_SIZE, 0);
    // Rounds up to whole groups of 16 chunks: n = 17 needs 2 groups.
    const int groups = (n + 15) / 16;
    // Each group takes 10 bytes, an 8-byte time and a 2-byte mask, and one 8-byte last time
    // follows them: 2 groups give 28.
    const uint32_t g_size = uint32_t(10 * groups + 8);
    // The eight words fill bytes 0 to 31, so the group table starts at 32. The fourth depends on
    // n: a full segment has n = 4095 and gives 4095 * 256 + 4 = 1048324.
    const uint32_t head[8] = {MASTER_MAGIC, 2, 131072, uint32_t(n) * 256 + 4, 8, 2, 1000000000,
                              g_size};
    for (int i = 0; i < 8; i++) put_be32(&m[4 * i], head[i]);
    uint64_t last = 0;
    for (int g = 0; g < groups; g++) {
        uint8_t* e = &m[32 + 10 * g];
        uint64_t t = 0;
        for (int b = 0; b < 16; b++) {
            const int j = 16 * g + b;
            // Chunks without a sequence header leave their mask bit clear and do not touch either
            // time.
            if (j >= n || j >= int(seq.size()) || !seq[j]) continue;
            // The group keeps the time of its first chunk with a sequence header, while last is
            // overwritten each time and ends as the latest one of the segment.
            if (!t) t = seq[j];
            last = seq[j];
            // Bits run from the least significant up, the first eight chunks in byte 8: chunk 10
            // of a group sets bit 2 of byte 9.
            e[8 + b / 8] |= uint8_t(1 << (b % 8));
        }
        // A group without any sequence header is written with time 0 and an empty mask.
        put_be64(e, t);
    }
    put_be64(&m[32 + 10 * groups], last);
    return m;
}

// The description the writer generates when it is given none.
inline std::string generated_xml(uint64_t file_size, int32_t duration) {
    std::string s = XML_HEAD;
    auto el = [&](const char* n, const std::string& v) {
        s.append("<").append(n).append(">").append(v).append("</").append(n).append(">\n");
    };
    // Size in KiB, cut to 32 bits.
    el("StreamFileSize", std::to_string(uint32_t(file_size >> 10)));
    // Printed unsigned, so a duration of -1 reads 4294967295. check_xml() relies on the same
    // conversion.
    el("Duration", std::to_string(uint32_t(duration)));
    el("StartTime", "1");
    // Added as unsigned, so it wraps instead of overflowing: a duration of -1 gives a StopTime of
    // 0.
    el("StopTime", std::to_string(uint32_t(duration) + 1u));
    el("CallSign", "tavrin");
    s += "</Object>\n";
    return s;
}

// Between calls it holds one partly filled chunk, one open record, and the current segment's
// master chunk with its table of sequence times. Times, expected record order and stream counts
// carry over from segment to segment, so one Reader serves one recording.
class Reader {
public:
    explicit Reader(Options opt = {}) : opt_(std::move(opt)) { cur_.reserve(CHUNK_SIZE); }

    void feed(const uint8_t* p, size_t n) {
        while (n) {
            // There is no way back from the XML state: whatever follows the marker is description
            // text.
            if (in_xml_) {
                // Space left under the limit. The flag below keeps the fault to a single entry
                // although feed may come here many times.
                const size_t room = size_t(MAX_XML) - std::min(xml_raw_.size(), size_t(MAX_XML));
                if (n > room && !xml_too_long_) {
                    xml_too_long_ = true;
                    err(-1, xml_start_, fmt("the XML description is longer than %lld bytes",
                                            (long long)MAX_XML));
                }
                xml_raw_.insert(xml_raw_.end(), p, p + std::min(n, room));
                return;
            }
            // Never takes bytes past the chunk boundary, so chunk() gets exactly one whole chunk
            // however the input was cut.
            const size_t take = std::min(n, size_t(CHUNK_SIZE) - cur_.size());
            cur_.insert(cur_.end(), p, p + take);
            p += take;
            n -= take;
            // Tested after every piece and before the chunk counts as full, because a description
            // is usually not a multiple of the chunk size. Bytes still unread in p go to the XML
            // branch on the next turn.
            if (starts_xml()) {
                begin_xml();
                continue;
            }
            if (cur_.size() == size_t(CHUNK_SIZE)) {
                chunk(cur_.data());
                cur_.clear();
                // Offset and index advance after chunk() has returned, so its faults name the
                // chunk being read and not the next one.
                offset_ += CHUNK_SIZE;
                chunk_index_++;
            }
        }
    }

    // Settles leftover bytes, then runs the checks that need the end of the input. The reference
    // points into this Reader, so copy the result if it must outlive it.
    Result& finish() {
        if (!cur_.empty()) {
            // Leftovers that begin with '#' are taken for a description cut off within its first
            // marker; check_xml() then reports the marker as incomplete.
            if (cur_[0] == '#')
                begin_xml();
            else
                err(chunk_index_, offset_,
                    fmt("the file ends %zu bytes into a chunk of %lld bytes", cur_.size(),
                        (long long)CHUNK_SIZE));
            cur_.clear();
        }
        end_recording();
        return r_;
    }

    // Can be read between feeds, but the last record, the open segment and the XML are not yet
    // judged then.
    const Result& result() const { return r_; }

private:
    using Bytes = std::vector<uint8_t>;
    struct Pending {  // a record whose last piece filled its chunk: it may continue
        bool open = false;
        uint8_t type = 0, subtype = 0;
        uint64_t time = 0;
        int64_t chunk = 0, offset = 0;
        int pieces = 0;
        Bytes data;
    };
    // The count tells a stream's first PES header, the one place where a P-STD extension is
    // accepted.
    struct StreamState {
        int64_t pes_count = 0;
    };

    Options opt_;
    Result r_;
    Bytes cur_;
    // Offset and index of the chunk now being collected in cur_.
    int64_t offset_ = 0, chunk_index_ = 0;
    bool decided_ = false, in_xml_ = false, xml_too_long_ = false;
    int64_t xml_start_ = -1;
    Bytes xml_raw_;
    // Segment structure.
    bool in_segment_ = false;     // a master chunk was seen and its segment not yet closed
    bool segment_closed_ = true;  // the last segment ended with its blank chunk
    int seg_k_ = 0;               // chunks after the master chunk, blank included
    // Data chunks alone. Unlike seg_k_ it leaves the blank chunk out, so a full segment reads 4094
    // here and 4095 there.
    int seg_data_ = 0;
    int64_t seg_master_chunk_ = -1;
    // The master chunk as read, held until close_segment() can compute what it should contain.
    Bytes master_;
    // Indexed by a chunk's position after the master, starting at 0. Zero means no sequence
    // header, so a real time of 0 is stored as 1.
    std::vector<uint64_t> seq_time_;
    bool scan_stopped_ = false;
    // First sequence time and last accepted record-0 time of the whole recording. They are not
    // reset per segment, as the duration is their difference.
    uint64_t first_seq_time_ = 0, last_chunk_time_ = 0;
    bool prev_chunk_room_ = false;  // the previous data chunk was written out with room left
    int64_t prev_chunk_index_ = -1;
    // Records.
    Pending pend_;
    // Keyed by stream id for video and by id and subtype together for audio, which keeps AC-3 on
    // 0xBD apart from video on 0xBD.
    std::map<int, StreamState> streams_;
    // first_ms_ is the origin of TiVo time, with 0 meaning not set yet. last_tivo_ is the floor
    // for computed times, and prev_time_ the time of the record before.
    uint64_t first_ms_ = 0, last_tivo_ = 0, prev_time_ = 0;
    bool any_record_ = false;
    int expect_ = 0;  // 7: last record was a sequence header, 12: a GOP header
    // Time and stream id of the current sequence/GOP/I-picture group, for those records in it that
    // carry no PES header of their own.
    uint64_t group_time_ = 0;
    int group_stream_ = 0xE0;

    using Str = std::string;
    // The attribute lets the compiler check arguments against the format string, which matters
    // with this many 64-bit and size_t values.
    static Str fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

    // Keeps the first 1000 faults and drops later ones, so a badly damaged file cannot fill
    // memory. ok() is not affected by the limit.
    void err(int64_t chunk, int64_t off, Str text) {
        if (r_.errors.size() < 1000) r_.errors.push_back({chunk, off, std::move(text)});
    }

    // True once 512 '#' bytes are there. A shorter run gives false, and feed() asks again when
    // more bytes have arrived.
    bool starts_xml() const {
        if (cur_.empty() || cur_[0] != '#') return false;
        const size_t n = std::min(cur_.size(), size_t(MARKER_LEN));
        for (size_t i = 0; i < n; i++)
            if (cur_[i] != '#') return false;
        return n == size_t(MARKER_LEN);
    }

    // Moves the collected bytes, marker included, to the XML buffer. offset_ still marks the
    // chunk's start and is therefore the marker's position.
    void begin_xml() {
        in_xml_ = true;
        xml_start_ = offset_;
        xml_raw_.assign(cur_.begin(), cur_.end());
        cur_.clear();
    }

    // Runs on the first chunk and then keeps its answer, so a later chunk cannot change how the
    // recording is judged.
    void decide(const uint8_t* c) {
        if (decided_) return;
        decided_ = true;
        if (opt_.mode == Mode::Auto)
            r_.pipe = detail::be32(c) != MASTER_MAGIC;
        else
            r_.pipe = opt_.mode == Mode::Pipe;
    }

    static bool all_bytes(const uint8_t* c, int64_t from, uint8_t v) {
        for (int64_t i = from; i < CHUNK_SIZE; i++)
            if (c[i] != v) return false;
        return true;
    }

    void chunk(const uint8_t* c) {
        using namespace detail;
        // Must come first, since the checks below depend on whether the recording is a pipe one.
        decide(c);
        r_.chunks++;
        const int64_t idx = chunk_index_, off = offset_;
        if (be32(c) == MASTER_MAGIC) {
            r_.master_chunks++;
            if (r_.pipe) err(idx, off, "a master chunk in a recording written to a pipe");
            if (in_segment_ && !segment_closed_)
                err(idx, off, "a master chunk before the previous segment's blank chunk");
            else if (in_segment_ && seg_data_ != SEGMENT_DATA_CHUNKS)
                err(idx, off, fmt("a new segment after a segment of %d data chunks, not 4094",
                                  seg_data_));
            // Has to run before the counters, master_ and seq_time_ are overwritten, because it
            // compares the old segment using them.
            if (in_segment_) close_segment();
            if (idx % 4096 != 0)
                err(idx, off, fmt("a master chunk at index %lld, not at a multiple of 4096",
                                  (long long)idx));
            in_segment_ = true;
            segment_closed_ = false;
            seg_k_ = seg_data_ = 0;
            seg_master_chunk_ = idx;
            master_.assign(c, c + CHUNK_SIZE);
            seq_time_.assign(4096, 0);
            return;
        }
        // Neither a master nor a blank chunk touches pend_, so a record split at the end of one
        // segment can continue in the first data chunk of the next.
        if (le16(c) == 0xFFFF) {
            r_.blank_chunks++;
            if (!all_bytes(c, 0, 0xFF)) err(idx, off, "a blank chunk holds bytes other than 0xFF");
            if (r_.pipe) err(idx, off, "a blank chunk in a recording written to a pipe");
            else if (!in_segment_ || segment_closed_)
                err(idx, off, "a blank chunk outside a segment");
            else if (seg_data_ == 0)
                err(idx, off, "a blank chunk closes a segment without data chunks");
            else {
                // A well-placed blank chunk counts towards the n stored in the master chunk: 4094
                // data chunks and the blank one give 4095. A misplaced one is reported and not
                // counted.
                seg_k_++;
                segment_closed_ = true;
            }
            // The master pass stops at a blank chunk unless it closes a full segment.
            if (!r_.pipe && seg_data_ != SEGMENT_DATA_CHUNKS) stop_scan_here_ = true;
            return;
        }
        // Reported for the first such chunk, after which the flag is cleared; the chunk is still
        // parsed like any other.
        if (stop_scan_here_) {
            err(idx, off, "a data chunk after the blank chunk that ends the recording");
            stop_scan_here_ = false;
        }
        if (!r_.pipe) {
            if (!in_segment_ || segment_closed_)
                err(idx, off, "a data chunk that no master chunk introduces");
            // seg_data_ does not include this chunk yet. The test for equality makes the fault
            // appear once, at data chunk 4095, and not again for those after it.
            if (seg_data_ == SEGMENT_DATA_CHUNKS)
                err(idx, off, "a segment holds more than 4094 data chunks");
        }
        data_chunk(c, idx, off);
    }
    // Set by a blank chunk that closes a segment of fewer than 4094 data chunks, which marks the
    // end of the recording.
    bool stop_scan_here_ = false;

    void data_chunk(const uint8_t* c, int64_t idx, int64_t off) {
        using namespace detail;
        r_.data_chunks++;
        // Judged one chunk late: spare room is allowed in the last data chunk, and only the
        // arrival of another shows that the previous one was not the last.
        if (prev_chunk_room_ && opt_.check_packing)
            err(prev_chunk_index_, prev_chunk_index_ * CHUNK_SIZE,
                "the chunk was written out although the next record could still start in it");
        int n, seq;
        // The top bit of byte 3 selects the layout with two little-endian 16-bit fields. Bytes 05
        // 00 02 80 mean 5 records with the first sequence header in record 2; FF FF in the second
        // field means none.
        if (c[3] & 0x80) {
            n = le16(c);
            const uint16_t s = le16(c + 2);
            seq = s == 0xFFFF ? -1 : (s & 0x7FFF);
            if (s != 0xFFFF && !(s & 0x8000))
                err(idx, off + 2, fmt("the sequence-record field 0x%04x lacks its 0x8000 flag", s));
        } else {
            r_.old_layout_chunks++;
            // The old layout has one byte for the count and one for the sequence index, where 0xFF
            // stands for none.
            n = c[0];
            seq = c[1] == 0xFF ? -1 : c[1];
        }
        // With an impossible count the record table cannot be located. The chunk still goes to
        // after_chunk_scan() with n = 0, so it keeps its place in the segment and later chunks
        // keep their positions.
        if (n < 1 || n > MAX_RECORDS) {
            err(idx, off, fmt("the chunk claims %d records (1 to %d possible)", n, MAX_RECORDS));
            pend_close();
            after_chunk_scan(c, 0, -1);
            prev_chunk_room_ = false;
            return;
        }
        // The index is dropped because after_chunk_scan() uses it to address a record header, and
        // this one would lie outside the table.
        if (seq >= n) {
            err(idx, off + 2, fmt("the sequence-record index %d is not below the record count %d",
                                  seq, n));
            seq = -1;
        }
        const int64_t hdr_len = 16 * int64_t(n) + 4;
        // Payloads lie back to back behind the header table; with 5 records the first starts at
        // byte 84.
        int64_t pos = hdr_len;
        int first_seq = -1;
        bool last_fills = false;
        for (int i = 0; i < n; i++) {
            const uint8_t* h = c + 4 + 16 * i;
            const int64_t hoff = off + 4 + 16 * i;
            // The length is 20 bits wide and shares its third byte with the subtype: bytes 01 23
            // 4x give 0x01234 = 4660.
            const uint32_t len = uint32_t(h[0]) << 12 | uint32_t(h[1]) << 4 | h[2] >> 4;
            const uint8_t sub = h[2] & 0x0F, type = h[3];
            const uint64_t t = be64(h + 8);
            if (be32(h + 4) != 0) err(idx, hoff + 4, fmt("record %d: bytes 4-7 of its header are not zero", i));
            if (type != 0xC0 && type != 0xE0)
                err(idx, hoff + 3, fmt("record %d: record type 0x%02x is neither 0xC0 nor 0xE0", i, type));
            if (len % 4)
                err(idx, hoff, fmt("record %d: length %u is not a multiple of 4", i, len));
            // Checked before the payload is touched. Positions of later payloads depend on this
            // length, so the rest of the chunk is given up; records already closed stay counted.
            if (pos + len > CHUNK_SIZE) {
                err(idx, hoff, fmt("record %d: length %u runs past the end of the chunk "
                                   "(payload at %lld)", i, len, (long long)pos));
                pend_close();
                after_chunk_scan(c, 0, seq);
                prev_chunk_room_ = false;
                return;
            }
            if (sub == 7 && type == 0xE0 && first_seq < 0) first_seq = i;
            const uint8_t* payload = c + pos;
            // Only a last record that ends exactly at the chunk's end can go on in the next chunk.
            const bool fills = i == n - 1 && pos + len == CHUNK_SIZE;
            // Advanced before the continue statements below, so a rejected piece still moves the
            // position for the records after it.
            pos += len;
            if (sub == 2) {
                if (i != 0) {
                    err(idx, hoff, fmt("record %d: a continuation piece that is not the chunk's "
                                       "first record", i));
                    continue;
                }
                // Nothing is open when the previous record ended short of its chunk's end or was
                // dropped for its size.
                if (!pend_.open) {
                    err(idx, hoff, "record 0: a continuation piece with no record to continue");
                    continue;
                }
                // A mismatch is reported but the piece is still joined, under the type and time of
                // the first piece.
                if (type != pend_.type || t != pend_.time)
                    err(idx, hoff, fmt("record 0: the continuation piece has type 0x%02x time %llu, "
                                       "the record it continues 0x%02x time %llu",
                                       type, (unsigned long long)t, pend_.type,
                                       (unsigned long long)pend_.time));
                r_.pieces++;
                // Limits what a chain of pieces can collect. The record is dropped without going
                // through record(), and its further pieces are reported as having nothing to
                // continue.
                if (pend_.data.size() + len > size_t(MAX_RECORD)) {
                    err(idx, hoff, "record 0: the split record grows past the longest record "
                                   "the writer can build");
                    pend_.open = false;
                    continue;
                }
                // True at the second piece only, so a record in three or more pieces is counted
                // once.
                if (pend_.pieces == 1) r_.split_records++;
                pend_.pieces++;
                pend_.data.insert(pend_.data.end(), payload, payload + len);
                if (fills) last_fills = true;  // it may go on in the next chunk
                else pend_close();
                continue;
            }
            // A record still open here filled its chunk exactly and was not continued. Closing it
            // first keeps record() calls in file order.
            pend_close();
            r_.pieces++;
            pend_.open = true;
            pend_.pieces = 1;
            pend_.type = type;
            pend_.subtype = sub;
            pend_.time = t;
            pend_.chunk = idx;
            // Faults inside a record are located from its first payload byte, not from its header
            // in the table.
            pend_.offset = off + (payload - c);
            // Copied, because the chunk buffer is refilled before a continuation arrives.
            pend_.data.assign(payload, payload + len);
            if (fills) last_fills = true;
            else pend_close();
        }
        if (!all_bytes(c, pos, 0))
            err(idx, off + pos, "the bytes after the last record's payload are not all zero");
        // seq may have been reset to -1 above; a sequence-header record in the chunk then causes
        // this fault as well.
        if (first_seq != seq)
            err(idx, off + 2, fmt("the chunk header names sequence record %d, but the first "
                                  "sequence-header record is %d", seq, first_seq));
        after_chunk_scan(c, n, seq);
        // Room for one more record header and at least 4 payload bytes means the writer had no
        // reason to write this chunk out, unless it was the last one.
        const int64_t room = CHUNK_SIZE - pos - 16;
        // Payload ending at byte 131052 leaves 131072 - 131052 - 16 = 4, enough for a header and 4
        // bytes; ending at 131056 leaves 0, and the chunk counts as full.
        prev_chunk_room_ = !last_fills && n < MAX_RECORDS && room > 3;
        prev_chunk_index_ = idx;
    }

    // The master pass's view of one data chunk: its record-0 time and its sequence time.
    void after_chunk_scan(const uint8_t* c, int n, int seq) {
        using namespace detail;
        // A pipe recording has no master chunk to check, so neither segment counters nor times are
        // kept.
        if (r_.pipe) return;
        // Position before counting: the chunk right behind the master has k = 0.
        const int k = seg_k_;
        seg_k_++;
        seg_data_++;
        // Counting comes before this return, so a damaged chunk, passed with n = 0, takes a
        // position but supplies no time.
        if (scan_stopped_ || n < 1) return;
        // Record 0's header starts at byte 4 and its time 8 bytes further on.
        const uint64_t t = be64(c + 12);
        // The first chunk passes without a comparison. The difference is unsigned, so when a limit
        // is set, a time that goes back wraps to a huge gap and stops the scan.
        const bool cont = last_chunk_time_ == 0 || opt_.gap_limit_ns == 0 ||
                          t - last_chunk_time_ <= opt_.gap_limit_ns;
        if (!cont) {
            scan_stopped_ = true;  // later masters keep their placeholders
            // Taken after the increment, so the chunk with the gap belongs to the count: a gap at
            // k = 4 gives 5.
            stop_k_ = seg_k_;
            return;
        }
        last_chunk_time_ = t;
        if (seq >= 0 && k < 4096) {
            uint64_t st = be64(c + 4 + 16 * seq + 8);
            // Zero marks a chunk without a sequence header, so a sequence header at time 0 is
            // entered as 1 to stay visible.
            if (!st) st = 1;
            if (!first_seq_time_) first_seq_time_ = st;
            seq_time_[k] = st;
        }
    }

    // Compares the stored master with the one computed from the chunks behind it. It runs when the
    // next master arrives or at the end, and clearing in_segment_ first makes a repeated call do
    // nothing.
    void close_segment() {
        using namespace detail;
        if (!in_segment_) return;
        in_segment_ = false;
        // True for the one segment in which the scan stopped; its master covers the chunks up to
        // the gap. Segments before it use their full count, and those after it must still hold the
        // placeholder.
        const bool stopped_here = scan_stopped_ && !master_checked_stop_;
        const int n = stopped_here ? stop_k_ : seg_k_;
        r_.segment_sizes.push_back(n);
        const int64_t off = seg_master_chunk_ * CHUNK_SIZE;
        if (scan_stopped_ && master_checked_stop_) {
            // The pass stopped before this segment: its placeholder stays as written.
            Bytes skel(CHUNK_SIZE, 0);
            put_be32(skel.data(), MASTER_MAGIC);
            if (master_ != skel)
                err(seg_master_chunk_, off, "the master placeholder of a segment after the scan "
                                            "stopped was rewritten");
            return;
        }
        if (scan_stopped_) master_checked_stop_ = true;
        if (n == 0) {
            err(seg_master_chunk_, off, "a master chunk with no chunk after it");
            return;
        }
        const Bytes want = expected_master(seq_time_, n);
        // Stops at the first differing byte, since one wrong time or count would otherwise give a
        // whole series of faults. For n = 17 the group table is bytes 32 to 51.
        for (int64_t i = 0; i < CHUNK_SIZE; i++) {
            if (master_[i] != want[i]) {
                err(seg_master_chunk_, off + i,
                    fmt("master chunk for a segment of %d chunks differs at byte %lld: "
                        "0x%02x, expected 0x%02x (%s)", n, (long long)i, master_[i], want[i],
                        i < 32 ? "header" : i < 32 + 10 * ((n + 15) / 16) ? "group table"
                                                                         : "last time or padding"));
                break;
            }
        }
    }
    // Set when the segment holding the gap is closed, which separates it from the segments that
    // follow.
    bool master_checked_stop_ = false;
    int stop_k_ = 0;

    // Hands the open record to record() and marks it closed, so calls with nothing open have no
    // effect. Its data stays in place until the next record overwrites it.
    void pend_close() {
        if (!pend_.open) return;
        pend_.open = false;
        record(pend_);
    }

    // One whole record, in file order.
    void record(Pending& rec) {
        using namespace detail;
        r_.records++;
        r_.subtype_count[rec.subtype]++;
        const int64_t ci = rec.chunk, ro = rec.offset;
        const uint8_t* d = rec.data.data();
        const size_t n = rec.data.size();
        const uint64_t t = rec.time;
        if (!any_record_) r_.first_time = t;
        r_.last_time = t;
        // Compares stored times with each other; the test further down compares them with the PES
        // timestamps.
        if (any_record_ && t < prev_time_)
            err(ci, ro, fmt("TiVo time %llu goes back from %llu", (unsigned long long)t,
                            (unsigned long long)prev_time_));
        any_record_ = true;
        prev_time_ = t;

        const bool audio = rec.type == 0xC0;
        if (audio && rec.subtype != 3 && rec.subtype != 9) {
            err(ci, ro, fmt("an audio record of subtype %d (3 or 9 expected)", rec.subtype));
            return;
        }
        if (!audio && rec.type == 0xE0 && rec.subtype != 7 && rec.subtype != 8 &&
            rec.subtype != 10 && rec.subtype != 11 && rec.subtype != 12) {
            err(ci, ro, fmt("a video record of subtype %d", rec.subtype));
            return;
        }
        // An unknown type was already reported by data_chunk(), and its payload cannot be
        // interpreted.
        if (rec.type != 0xC0 && rec.type != 0xE0) return;

        // A sequence header's record is followed by the GOP's and the GOP's by the I
        // picture's: the writer makes all three from one packet, one after the other.
        const int was = expect_;
        expect_ = 0;
        const bool is_gop = rec.type == 0xE0 && rec.subtype == 12;
        const bool is_i = rec.type == 0xE0 && rec.subtype == 8;
        if (was == 7 && !is_gop) err(ci, ro, "a sequence-header record not followed by a GOP record");
        if (was == 12 && !is_i) err(ci, ro, "a GOP record not followed by an I-picture record");
        if (is_i && was != 12) err(ci, ro, "an I-picture record that does not follow a GOP record");

        // The GOP record of a group without a sequence header may carry the PES header or not;
        // the I-picture record never does.
        if (is_i || (is_gop && has_prefix(d, n, 0xB8))) {
            // Records of one group come from one packet and must repeat its time exactly.
            if (was && t != group_time_)
                err(ci, ro, fmt("TiVo time %llu differs from the %llu of the record before it in "
                                "the same picture group", (unsigned long long)t,
                                (unsigned long long)group_time_));
            // Without a preceding group record the stored time is taken over as it is. Raising
            // last_tivo_ keeps later records from being expected to lie before it.
            if (!was) {
                // The packet's own time is unseen here; keep the clamp in step with it.
                group_time_ = t;
                group_stream_ = 0xE0;
                last_tivo_ = std::max(last_tivo_, t);
            }
            if (is_i && !has_prefix(d, n, 0x00))
                err(ci, ro, "an I-picture record that does not start with a picture start code");
            if (is_gop) {
                if (find_code(d, n, 0x00) >= 0) err(ci, ro, "a GOP record that holds a picture start code");
                expect_ = 12;
            }
            // Video of other stream ids is checked like the rest but not added to the output.
            if (group_stream_ == 0xE0) emit_video(d, n);
            return;
        }
        int hl = 0;
        int sid = 0;
        uint64_t ms = 0;
        // False means the header cannot be relied on to find the payload, so the record is given
        // up after its fault is reported.
        if (!pes(rec, audio, hl, sid, ms)) return;
        // TiVo time from the presentation time: milliseconds from the first timestamped
        // packet, never below the latest time written.
        uint64_t want;
        if (first_ms_ == 0) {
            first_ms_ = ms;
            want = 0;
        } else {
            // A packet without a PTS has ms = 0, is raised to first_ms_ and so ends up at
            // last_tivo_, the latest time. With first_ms_ = 1000, ms = 1040 gives 40 * 1000000 =
            // 40000000 ns.
            uint64_t m = ms < first_ms_ ? first_ms_ : ms;
            want = (m - first_ms_) * 1000000u;
            if (want >= last_tivo_)
                last_tivo_ = want;
            else
                want = last_tivo_;
        }
        if (t != want)
            err(ci, ro, fmt("TiVo time %llu, but the PES presentation time gives %llu",
                            (unsigned long long)t, (unsigned long long)want));
        // The audio check has cut the padding off; the data may have shrunk.
        const uint8_t* pl = rec.data.data() + hl;
        const size_t pn = rec.data.size() - size_t(hl);
        if (audio) {
            // The earlier subtype check leaves 3 for MPEG audio and 9 for AC-3.
            if (rec.subtype == 3) emit(opt_.on_audio, r_.audio, pl, pn);
            else emit(opt_.on_ac3, r_.ac3, pl, pn);
            return;
        }
        switch (rec.subtype) {
        case 7:
            if (!has_prefix(pl, pn, 0xB3))
                err(ci, ro + hl, "a sequence-header record whose payload does not start with 00 00 01 B3");
            if (find_code(pl, pn, 0xB8) >= 0 || find_code(pl, pn, 0x00) >= 0)
                err(ci, ro + hl, "a sequence-header record that holds a GOP or picture start code");
            expect_ = 7;
            group_time_ = t;
            group_stream_ = sid;
            break;
        case 12:
            if (!has_prefix(pl, pn, 0xB8))
                err(ci, ro + hl, "a GOP record whose payload does not start with 00 00 01 B8");
            if (find_code(pl, pn, 0x00) >= 0)
                err(ci, ro + hl, "a GOP record that holds a picture start code");
            expect_ = 12;
            group_time_ = t;
            group_stream_ = sid;
            break;
        default: {  // 10, 11
            // The coding type lies in payload bytes 4 and 5, hence the minimum of 6.
            if (!has_prefix(pl, pn, 0x00) || pn < 6) {
                err(ci, ro + hl, "a P/B record whose payload does not start with a picture start code");
                break;
            }
            // Behind the start code come 10 bits of temporal reference and then 3 bits of coding
            // type. Bytes 00 10 give 0x0010 >> 3 = 2, a P picture, which needs subtype 10; other
            // values need 11.
            const bool p = ((be16(pl + 4) >> 3) & 3) == 2;
            if (p != (rec.subtype == 10))
                err(ci, ro + hl, fmt("a picture of coding type %d recorded with subtype %d",
                                     (be16(pl + 4) >> 3) & 7, rec.subtype));
        }
        }
        if (sid == 0xE0) emit_video(pl, pn);
    }

    void emit_video(const uint8_t* p, size_t n) { emit(opt_.on_video, r_.video, p, n); }
    // With a callback set nothing is stored, so the Result vector for that stream stays empty. The
    // pointer refers to the record's buffer, which the next record overwrites, so the callback
    // must copy what it keeps.
    static void emit(const std::function<void(const uint8_t*, size_t)>& f, Bytes& v,
                     const uint8_t* p, size_t n) {
        if (f) f(p, n);
        else v.insert(v.end(), p, p + n);
    }

    // Checks the PES header at the start of a record: its length in hl, its stream id in
    // sid, its presentation time in milliseconds (0 without one) in ms.
    bool pes(Pending& rec, bool audio, int& hl, int& sid, uint64_t& ms) {
        using namespace detail;
        const int64_t ci = rec.chunk, ro = rec.offset;
        const uint8_t* d = rec.data.data();
        const size_t n = rec.data.size();
        // Nine bytes are the fixed part of the header, and all of them are read below.
        if (n < 9 || d[0] || d[1] || d[2] != 1) {
            err(ci, ro, fmt("a record of type 0x%02x subtype %d without a PES start code",
                            rec.type, rec.subtype));
            return false;
        }
        sid = d[3];
        if (audio) {
            const int want = rec.subtype == 9 ? 0xBD : 0xC0;
            if (sid != want) {
                err(ci, ro + 3, fmt("audio subtype %d in a PES packet of stream 0x%02x, not 0x%02x",
                                    rec.subtype, sid, want));
                return false;
            }
        } else if (!(sid == 0xBD || (sid >= 0xC1 && sid <= 0xEF))) {
            err(ci, ro + 3, fmt("a video record in a PES packet of stream 0x%02x", sid));
            return false;
        }
        if (d[6] != 0x80)
            err(ci, ro + 6, fmt("PES byte 6 is 0x%02x, not 0x80", d[6]));
        const uint8_t flags = d[7];
        const uint8_t ts = flags & 0xC0;
        const bool pstd = flags & 0x01;
        // Accepts no flags beyond PTS, DTS and the extension bit. 0x40 would be a DTS without a
        // PTS, which MPEG forbids.
        if ((flags & 0x3E) || ts == 0x40) {
            err(ci, ro + 7, fmt("PES flags 0x%02x", flags));
            return false;
        }
        StreamState& ss = streams_[audio ? (sid << 8 | rec.subtype) : sid];
        // Must be tested before the count goes up, as zero means this is the stream's first
        // header.
        if (pstd && (audio || ss.pes_count != 0))
            err(ci, ro + 7, audio ? "an audio PES header with a P-STD extension"
                                  : "a P-STD extension in a PES header other than the stream's first");
        ss.pes_count++;
        if (audio) r_.audio_pes++;
        else r_.video_pes++;
        const int stuffing = audio ? 2 : 1;
        // PTS, then DTS, extension and stuffing: a video header with both times and a P-STD field
        // needs 10 + 3 + 1 = 14, an audio header with a PTS alone 5 + 2 = 7.
        const int want_len = (ts == 0x80 ? 5 : ts == 0xC0 ? 10 : 0) + (pstd ? 3 : 0) + stuffing;
        if (d[8] != want_len) {
            err(ci, ro + 8, fmt("PES header data length %d, expected %d for flags 0x%02x", d[8],
                                want_len, flags));
            return false;
        }
        hl = 9 + want_len;
        // Comes before the optional fields are read, so q stays inside the record.
        if (size_t(hl) > n) {
            err(ci, ro, "the record is shorter than its PES header");
            return false;
        }
        const uint8_t* q = d + 9;
        uint64_t pts = 0, dts = 0;
        // Joins the 33-bit time from parts of 3, 15 and 15 bits, dropping the marker bit behind
        // each. Bytes 21 00 05 BF 21 give 0, 2 and 24464, so 2 * 32768 + 24464 = 90000. Wrong
        // prefix or marker bits are reported, and the value is used all the same.
        auto stamp = [&](const uint8_t* s, uint8_t prefix, uint64_t& v, const char* what) {
            bool good = (s[0] & 0xF1) == (prefix | 1) && (s[2] & 1) && (s[4] & 1);
            v = uint64_t((s[0] >> 1) & 7) << 30 | uint64_t(be16(s + 1) >> 1) << 15 | (be16(s + 3) >> 1);
            if (!good)
                err(ci, ro + (s - d), fmt("the %s field %02x %02x %02x %02x %02x has wrong prefix or "
                                          "marker bits", what, s[0], s[1], s[2], s[3], s[4]));
        };
        if (ts) {
            stamp(q, ts == 0xC0 ? 0x30 : 0x20, pts, "PTS");
            q += 5;
            // The clock runs at 90 kHz, so 90000 becomes 1000 ms; fractions are cut off.
            ms = pts / 90;
        }
        if (ts == 0xC0) {
            stamp(q, 0x10, dts, "DTS");
            q += 5;
            if (dts == pts) err(ci, ro + 7, "a PES header with a DTS equal to its PTS");
        }
        if (pstd) {
            // The second byte must start with bits 01 and a scale bit of 1, which gives the size
            // in units of 1024 bytes. Bytes 60 E8 then mean 232 KiB.
            if (q[0] != 0x10 || (q[1] & 0xE0) != 0x60)
                err(ci, ro + (q - d), fmt("P-STD extension bytes %02x %02x %02x", q[0], q[1], q[2]));
            if (!audio && r_.first_video_pstd < 0 && sid == 0xE0)
                r_.first_video_pstd = be16(q + 1) & 0x1FFF;
            q += 3;
        }
        for (int i = 0; i < stuffing; i++)
            if (q[i] != 0xFF)
                err(ci, ro + (q + i - d), fmt("PES stuffing byte 0x%02x, not 0xFF", q[i]));
        const uint16_t plen = be16(d + 4);
        if (!audio) {
            if (plen != 0) err(ci, ro + 4, fmt("video PES packet length %u, not 0", plen));
            return true;
        }
        // The stored record length is rounded up to 4: the PES length gives the true end.
        size_t true_len = 0;
        // Rounding to 4 adds at most 3 bytes, so four candidates are enough. The length field
        // counts from byte 6: with n = 1000 and plen = 991 the true length is 997. Comparing in 16
        // bits lets a packet too long for the field match by its low bits.
        for (size_t cand = n >= 3 ? n - 3 : 0; cand <= n; cand++)
            if (cand >= 6 && uint16_t(cand - 6) == plen) true_len = cand;
        if (!true_len || true_len < size_t(hl)) {
            err(ci, ro + 4, fmt("audio PES packet length %u does not fit a record of %zu bytes",
                                plen, n));
            return false;
        }
        for (size_t i = true_len; i < n; i++)
            if (d[i]) {
                err(ci, ro + int64_t(i), "the padding after an audio frame is not zero");
                break;
            }
        // Cuts the padding so that it does not get into the audio stream; record() computes the
        // payload size after this.
        rec.data.resize(true_len);
        return true;
    }

    void end_recording() {
        // Comes first because the last record may itself set expect_, which the next two checks
        // read.
        pend_close();
        if (expect_ == 7) err(-1, offset_, "the recording ends after a sequence-header record");
        if (expect_ == 12) err(-1, offset_, "the recording ends after a GOP record");
        if (r_.pipe) {
            if (in_xml_) err(-1, xml_start_, "an XML description after a recording written to a pipe");
            return;
        }
        // Neither a full chunk nor a description was seen, so there is nothing more to check.
        if (!decided_ && !in_xml_) {
            err(-1, 0, "the file holds no chunk");
            return;
        }
        if (in_segment_ && !segment_closed_)
            err(chunk_index_, offset_, "the last segment has no blank chunk");
        close_segment();
        // The unsigned difference is read as signed, so a first sequence header after the last
        // chunk time gives a negative value. Division cuts towards zero: a sequence time of 0
        // stored as 1 and a last chunk at 60000000000 ns give 59.
        r_.duration = int32_t(int64_t(last_chunk_time_ - first_seq_time_) / 1000000000);
        if (!in_xml_) {
            err(-1, offset_, "the recording has no XML description after its last chunk");
            return;
        }
        // Needs the duration computed above for the values it expects.
        check_xml();
    }

    void check_xml() {
        r_.has_xml = true;
        r_.xml_offset = xml_start_;
        const Bytes& x = xml_raw_;
        const std::string marker(MARKER_LEN, '#');
        // Tests for a marker at pos, checking the bounds before any byte is compared.
        auto at = [&](size_t pos) {
            return pos + MARKER_LEN <= x.size() && std::memcmp(&x[pos], marker.data(), MARKER_LEN) == 0;
        };
        if (!at(0) || x.size() < MARKER_LEN + 1 || x[MARKER_LEN] != '\n') {
            err(-1, xml_start_, "the XML description does not begin with its marker line and a newline");
            return;
        }
        // Two markers and the newline take 1025 bytes; requiring that many keeps the opening
        // marker from passing as the closing one too.
        if (x.size() < 2 * MARKER_LEN + 1 || !at(x.size() - MARKER_LEN)) {
            err(-1, xml_start_ + int64_t(x.size()), "the XML description does not end with its marker");
            return;
        }
        r_.xml.assign(x.begin() + MARKER_LEN + 1, x.end() - MARKER_LEN);
        if (r_.xml.find(marker) != std::string::npos)
            err(-1, xml_start_, "a marker line inside the XML description");
        const uint64_t size = uint64_t(r_.chunks) * CHUNK_SIZE;
        if (uint64_t(xml_start_) != size)
            err(-1, xml_start_, "the XML description does not start right after the last chunk");
        // A first sequence header later than the last chunk's first record gives a negative
        // duration, which printed unsigned reads as some 136 years; a writer may print 0.
        const int32_t sound = std::max<int32_t>(r_.duration, 0);
        // Accepts the generated text with the measured duration or, when that is negative, with 0
        // in its place.
        r_.xml_generated = r_.xml == generated_xml(size, r_.duration) ||
                           (sound != r_.duration && r_.xml == generated_xml(size, sound));
        const std::string dur = std::to_string(uint32_t(r_.duration)),
                          stop = std::to_string(uint32_t(r_.duration) + 1u);
        const std::pair<const char*, std::string> want[] = {
            {"StreamFileSize", std::to_string(uint32_t(size >> 10))},
            {"Duration", dur},
            {"StartTime", "1"},
            {"StopTime", stop},
        };
        for (const auto& [name, value] : want) {
            std::string open = "<", close = "</";
            open.append(name).append(">");
            close.append(name).append(">");
            const size_t a = r_.xml.find(open);
            // An absent element is no fault, since a description supplied from outside need not
            // contain it.
            if (a == std::string::npos) continue;
            const size_t b = r_.xml.find(close, a);
            if (b == std::string::npos) {
                err(-1, xml_start_, fmt("the XML element %s is not closed", name));
                continue;
            }
            const std::string got = r_.xml.substr(a + open.size(), b - a - open.size());
            r_.xml_elements[name] = got;
            // For a duration of -5 the unsigned Duration reads 4294967291; a writer that prints 0,
            // with StopTime 1, is accepted as well and noted in xml_duration_clamped.
            const bool clamped = sound != r_.duration &&
                                 ((value == dur && got == std::to_string(sound)) ||
                                  (value == stop && got == std::to_string(sound + 1)));
            if (clamped) r_.xml_duration_clamped = true;
            if (got != value && !clamped)
                err(-1, xml_start_ + MARKER_LEN + 1 + int64_t(a),
                    fmt("the XML element %s reads \"%s\", expected \"%s\"", name,
                        got.substr(0, 200).c_str(), value.c_str()));
        }
        // Recorded without comparison, because the call sign in a supplied description can be
        // anything.
        const size_t cs = r_.xml.find("<CallSign>"), ce = r_.xml.find("</CallSign>");
        if (cs != std::string::npos && ce != std::string::npos && ce > cs)
            r_.xml_elements["CallSign"] = r_.xml.substr(cs + 10, ce - cs - 10);
    }
};

// Messages longer than 599 characters are cut by vsnprintf, not overrun; check_xml() also shortens
// the quoted element text to 200.
inline std::string Reader::fmt(const char* f, ...) {
    char buf[600];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Runs a complete recording from memory through one Reader and returns a copy of its result.
inline Result read_image(const uint8_t* p, size_t n, Options opt = {}) {
    Reader r(std::move(opt));
    r.feed(p, n);
    return r.finish();
}
inline Result read_image(const std::vector<uint8_t>& v, Options opt = {}) {
    return read_image(v.data(), v.size(), std::move(opt));
}

// Reads a file in pieces of 1 MiB. A file that cannot be opened is reported as an error.
inline Result read_file(const std::string& path, Options opt = {}) {
    Reader r(std::move(opt));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // Gives a normal empty result. The faults finish() raises for empty input are then
        // replaced by the one that tells the cause.
        r.finish();
        Result res = r.result();
        res.errors.clear();
        res.errors.push_back({-1, 0, "cannot open " + path});
        return res;
    }
    std::vector<uint8_t> buf(1 << 20);
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.feed(buf.data(), got);
    std::fclose(f);
    return r.finish();
}

}  // namespace tyreader
