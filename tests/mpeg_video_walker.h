#pragma once
// A small, independent reader of MPEG-1/2 video elementary stream headers for the
// tests: sequence header and extension, GOP headers with their time codes, picture
// headers and picture coding extensions, and the size of every coded picture. It
// shares no code with the codec library, so it can judge what the encoder writes.
// Also a video buffering verifier after ISO/IEC 13818-2 Annex C.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace walker {

struct SequenceHeader {
    int width = 0, height = 0;
    int aspect_code = 0, frame_rate_code = 0;
    int bit_rate = 0;         // the 18-bit field (with the extension for MPEG-2), units of 400 bit/s
    int vbv_buffer_size = 0;  // the 10-bit field (with the extension), units of 16384 bits
    int constrained = 0;
    bool intra_matrix = false, non_intra_matrix = false;
    int intra_q[64] = {}, non_intra_q[64] = {};  // in zigzag order, when present
    // Sequence extension (MPEG-2 only).
    bool mpeg2 = false;
    int profile_and_level = 0;  // 8 bits: escape, profile (3), level (4)
    int progressive_sequence = 0, chroma_format = 0, low_delay = 0;
    int frame_rate_ext_n = 0, frame_rate_ext_d = 0;
};

struct GopHeader {
    int drop_frame = 0, hours = 0, minutes = 0, seconds = 0, pictures = 0;
    int closed_gop = 0, broken_link = 0;
    int marker = 0;
    int64_t offset = 0;
};

struct PictureHeader {
    int temporal_reference = 0, type = 0;  // 1 I, 2 P, 3 B
    int vbv_delay = 0;
    int full_pel_forward = 0, forward_f_code = 0, full_pel_backward = 0, backward_f_code = 0;
    // Picture coding extension (MPEG-2 only).
    bool has_coding_ext = false;
    int f_code[2][2] = {};
    int intra_dc_precision = 0, picture_structure = 0, top_field_first = 0;
    int frame_pred_frame_dct = 0, concealment_motion_vectors = 0, q_scale_type = 0;
    int intra_vlc_format = 0, alternate_scan = 0, repeat_first_field = 0;
    int chroma_420_type = 0, progressive_frame = 0;
    int slices = 0;               // slice start codes seen
    std::vector<int> slice_rows;  // vertical position of each slice (start code - 0x100)
    std::vector<int> slice_quantiser_codes;
    int64_t offset = 0;      // byte offset of the picture start code
    int64_t first_byte = 0;  // where its data begins: the sequence or GOP header before it
    int64_t bytes = 0;       // from first_byte to the next picture's first byte
};

struct Stream {
    std::vector<SequenceHeader> sequences;  // every sequence header in stream order
    std::vector<GopHeader> gops;
    std::vector<PictureHeader> pictures;    // decode order
    bool sequence_end = false;
    std::string error;  // what did not parse, empty when all did
};

class Bits {
public:
    Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    uint32_t get(int k) {
        uint32_t v = 0;
        for (int i = 0; i < k; i++) {
            const size_t byte = pos_ >> 3;
            const int bit = byte < n_ ? (p_[byte] >> (7 - (pos_ & 7))) & 1 : 0;
            v = (v << 1) | uint32_t(bit);
            pos_++;
        }
        return v;
    }
    bool past_end() const { return (pos_ >> 3) > n_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

inline const uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline Stream walk(const std::vector<uint8_t>& es) {
    Stream out;
    const size_t n = es.size();
    // Byte offsets of every start code.
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 < n; i++)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            codes.push_back(i);
            i += 2;
        }
    int64_t pending_start = -1;  // first header byte of the next picture (sequence or GOP)
    enum { NONE, SEQ, PIC } last_ext_target = NONE;
    for (size_t k = 0; k < codes.size(); k++) {
        const size_t at = codes[k];
        const int code = es[at + 3];
        const size_t end = k + 1 < codes.size() ? codes[k + 1] : n;
        Bits b(es.data() + at + 4, end - at - 4);
        if (code == 0xB3) {
            SequenceHeader s;
            s.width = int(b.get(12));
            s.height = int(b.get(12));
            s.aspect_code = int(b.get(4));
            s.frame_rate_code = int(b.get(4));
            s.bit_rate = int(b.get(18));
            if (!b.get(1))
                out.error = "sequence header marker bit";
            s.vbv_buffer_size = int(b.get(10));
            s.constrained = int(b.get(1));
            if ((s.intra_matrix = b.get(1)))
                for (int i = 0; i < 64; i++)
                    s.intra_q[i] = int(b.get(8));
            if ((s.non_intra_matrix = b.get(1)))
                for (int i = 0; i < 64; i++)
                    s.non_intra_q[i] = int(b.get(8));
            out.sequences.push_back(s);
            last_ext_target = SEQ;
            if (pending_start < 0)
                pending_start = int64_t(at);
        } else if (code == 0xB5) {
            const int id = int(b.get(4));
            if (id == 1 && last_ext_target == SEQ && !out.sequences.empty()) {
                SequenceHeader& s = out.sequences.back();
                s.mpeg2 = true;
                s.profile_and_level = int(b.get(8));
                s.progressive_sequence = int(b.get(1));
                s.chroma_format = int(b.get(2));
                s.width |= int(b.get(2)) << 12;
                s.height |= int(b.get(2)) << 12;
                s.bit_rate |= int(b.get(12)) << 18;
                b.get(1);  // marker
                s.vbv_buffer_size |= int(b.get(8)) << 10;
                s.low_delay = int(b.get(1));
                s.frame_rate_ext_n = int(b.get(2));
                s.frame_rate_ext_d = int(b.get(5));
            } else if (id == 8 && last_ext_target == PIC && !out.pictures.empty()) {
                PictureHeader& p = out.pictures.back();
                p.has_coding_ext = true;
                p.f_code[0][0] = int(b.get(4));
                p.f_code[0][1] = int(b.get(4));
                p.f_code[1][0] = int(b.get(4));
                p.f_code[1][1] = int(b.get(4));
                p.intra_dc_precision = int(b.get(2));
                p.picture_structure = int(b.get(2));
                p.top_field_first = int(b.get(1));
                p.frame_pred_frame_dct = int(b.get(1));
                p.concealment_motion_vectors = int(b.get(1));
                p.q_scale_type = int(b.get(1));
                p.intra_vlc_format = int(b.get(1));
                p.alternate_scan = int(b.get(1));
                p.repeat_first_field = int(b.get(1));
                p.chroma_420_type = int(b.get(1));
                p.progressive_frame = int(b.get(1));
            }
        } else if (code == 0xB8) {
            GopHeader g;
            g.offset = int64_t(at);
            g.drop_frame = int(b.get(1));
            g.hours = int(b.get(5));
            g.minutes = int(b.get(6));
            g.marker = int(b.get(1));
            g.seconds = int(b.get(6));
            g.pictures = int(b.get(6));
            g.closed_gop = int(b.get(1));
            g.broken_link = int(b.get(1));
            out.gops.push_back(g);
            last_ext_target = NONE;
            if (pending_start < 0)
                pending_start = int64_t(at);
        } else if (code == 0x00) {
            PictureHeader p;
            p.offset = int64_t(at);
            p.temporal_reference = int(b.get(10));
            p.type = int(b.get(3));
            p.vbv_delay = int(b.get(16));
            if (p.type == 2 || p.type == 3) {
                p.full_pel_forward = int(b.get(1));
                p.forward_f_code = int(b.get(3));
            }
            if (p.type == 3) {
                p.full_pel_backward = int(b.get(1));
                p.backward_f_code = int(b.get(3));
            }
            p.first_byte = pending_start >= 0 ? pending_start : int64_t(at);
            pending_start = -1;
            out.pictures.push_back(p);
            last_ext_target = PIC;
        } else if (code >= 0x01 && code <= 0xAF) {
            if (!out.pictures.empty()) {
                PictureHeader& p = out.pictures.back();
                p.slices++;
                p.slice_rows.push_back(code - 1);
                p.slice_quantiser_codes.push_back(int(b.get(5)));
            }
        } else if (code == 0xB7) {
            out.sequence_end = true;
            if (pending_start < 0)
                pending_start = int64_t(at);
        }
    }
    for (size_t i = 0; i < out.pictures.size(); i++) {
        PictureHeader& p = out.pictures[i];
        const int64_t stop = i + 1 < out.pictures.size()
                                 ? out.pictures[i + 1].first_byte
                                 : (pending_start >= 0 ? pending_start : int64_t(n));
        p.bytes = stop - p.first_byte;
    }
    return out;
}

// Frame rate of a frame_rate_code (Table 6-4), 0 when reserved.
inline double frame_rate(int code) {
    static const double rates[16] = {0,  24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                                     60000.0 / 1001, 60, 0, 0, 0, 0, 0, 0, 0};
    return code >= 0 && code < 16 ? rates[code] : 0;
}

// The result of a buffer check.
struct VbvResult {
    bool ok = true;
    std::string problem;      // the first underflow or overflow, with the picture index
    double min_fullness = 0;  // lowest occupancy just before a removal, bits
    double max_fullness = 0;  // highest occupancy just before a removal, bits
};

// Annex C of ISO/IEC 13818-2 for a stream coded at a constant rate: bits enter the
// buffer at bit_rate from time 0; the first picture is removed after the vbv_delay
// of its header (in 90 kHz ticks) and each later one a picture period after the one
// before, all its bits at once (a picture's bits include the sequence and GOP
// headers before it). Underflow: a picture is not complete at its removal time.
// Overflow: the buffer would hold more than buffer_bits before a removal.
// With variable_rate (vbv_delay 0xFFFF), bits enter at bit_rate only while the
// buffer is not full, the first removal comes when it first fills, and only
// underflow is possible.
inline VbvResult check_vbv(const Stream& s, double bit_rate, double buffer_bits,
                           double fps, bool variable_rate) {
    VbvResult r;
    if (s.pictures.empty() || bit_rate <= 0 || buffer_bits <= 0 || fps <= 0) {
        r.ok = false;
        r.problem = "no pictures or no rate";
        return r;
    }
    const double period = 1.0 / fps;
    r.min_fullness = 1e300;
    if (!variable_rate) {
        // Byte k of the stream enters the buffer at 8k / R. The first picture is removed
        // vbv_delay after the last byte of its start code entered, each later one a
        // period after the one before; all of a picture's bytes must be in by then.
        const PictureHeader& first = s.pictures[0];
        const double t0 = double(first.offset + 4) * 8 / bit_rate + first.vbv_delay / 90000.0;
        double total = double(first.first_byte) * 8;
        for (const PictureHeader& p : s.pictures)
            total += double(p.bytes) * 8;
        double removed = double(first.first_byte) * 8;  // bytes before the first picture
        for (size_t n = 0; n < s.pictures.size(); n++) {
            const double bits = double(s.pictures[n].bytes) * 8;
            const double t_remove = t0 + double(n) * period;
            const double arrived = std::min(t_remove * bit_rate, total);
            const double fullness = arrived - removed;
            if (fullness + 1e-6 < bits) {
                r.ok = false;
                r.problem = "underflow at picture " + std::to_string(n);
                return r;
            }
            if (fullness > buffer_bits + 1e-6) {
                r.ok = false;
                r.problem = "overflow at picture " + std::to_string(n);
                return r;
            }
            r.min_fullness = std::min(r.min_fullness, fullness);
            r.max_fullness = std::max(r.max_fullness, fullness);
            removed += bits;
        }
        return r;
    }
    // Variable rate: fill until full, then remove one picture per period.
    double fullness = 0;
    size_t n = 0;
    // The first picture is removed when the buffer is full, or once all data is in.
    double total = 0;
    for (const PictureHeader& p : s.pictures)
        total += double(p.bytes) * 8;
    fullness = std::min(buffer_bits, total);
    double pending = total - fullness;  // bits not yet in the buffer
    for (; n < s.pictures.size(); n++) {
        const double bits = double(s.pictures[n].bytes) * 8;
        if (fullness + 1e-6 < bits) {
            r.ok = false;
            r.problem = "underflow at picture " + std::to_string(n);
            return r;
        }
        r.min_fullness = std::min(r.min_fullness, fullness);
        r.max_fullness = std::max(r.max_fullness, fullness);
        fullness -= bits;
        const double in = std::min({bit_rate * period, buffer_bits - fullness, pending});
        fullness += in;
        pending -= in;
    }
    return r;
}

}  // namespace walker
