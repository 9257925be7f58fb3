// The second pass: reading the first pass's statistics lines and fitting a
// quantiser curve to the whole sequence that spends the requested bits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "codec/ratecontrol.h"
#include "codec/ratecontrol_internal.h"
#include "codec/sonvid.h"
#include "util/mem.h"

namespace {

constexpr float DEFAULT_LAMBDA = 2 * RC_LAMBDA_PER_QP;
constexpr int FIT_ITERATIONS = 40;
constexpr double FIT_FIRST_STEP = 65536;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields of a statistics line in their order, with the range a value may take.
struct Field {
    const char* label;
    int64_t min, max;
};
enum FieldIndex {
    F_IN,
    F_OUT,
    F_TYPE,
    F_Q,
    F_ITEX,
    F_PTEX,
    F_MV,
    F_MISC,
    F_FCODE,
    F_BCODE,
    F_MCVAR,
    F_VAR,
    F_ICOUNT,
    F_SKIPCOUNT,
    F_HBITS,
    FIELD_COUNT
};
constexpr int64_t INT_TOP = INT32_MAX;
const Field fields[FIELD_COUNT] = {
    {"in:", 0, INT_TOP},         {"out:", 0, INT_TOP},       {"type:", 1, 3},
    {"q:", 0, RC_LAMBDA_MAX},    {"itex:", 0, INT_TOP},      {"ptex:", 0, INT_TOP},
    {"mv:", 0, INT_TOP},         {"misc:", 0, INT_TOP},      {"fcode:", 0, RC_MAX_FCODE},
    {"bcode:", 0, RC_MAX_FCODE}, {"mc-var:", 0, INT_TOP},    {"var:", 0, INT_TOP},
    {"icount:", 0, INT_TOP},     {"skipcount:", 0, INT_TOP}, {"hbits:", 0, INT_TOP},
};

// Why a record could not be read.
enum class RecordFault { None, Missing, OutOfRange, TrailingText };

// One record's text, between the previous ';' and its own. Values are read as the
// writer prints them: white space may stand before a label and before a number,
// a number has an optional sign, and the quantiser may have a fraction.
class RecordReader {
public:
    RecordReader(const char* p, const char* end) : p_(p), end_(end) {}

    // Reads every field into v (the quantiser into q). On failure field() and
    // text() tell where, and values_read() how many values came before it (the
    // output number not counted, as it is not stored).
    RecordFault read(int64_t v[FIELD_COUNT], double* q) {
        for (int f = 0; f < FIELD_COUNT; f++) {
            field_ = f;
            skip_space();
            const size_t len = std::strlen(fields[f].label);
            if (size_t(end_ - p_) < len || std::memcmp(p_, fields[f].label, len) != 0)
                return missing();
            p_ += len;
            skip_space();
            const char* start = p_;
            if (p_ < end_ && *p_ == '+') {
                p_++;
                if (p_ < end_ && *p_ == '-')
                    return missing();
            }
            bool in_range;
            if (f == F_Q) {
                double d = 0;
                const auto r = std::from_chars(p_, end_, d, std::chars_format::general);
                if (r.ec == std::errc::invalid_argument)
                    return missing();
                p_ = r.ptr;
                in_range = r.ec == std::errc() && std::isfinite(d) && d >= fields[f].min &&
                           d <= fields[f].max;
                *q = d;
            } else {
                int64_t n = 0;
                const auto r = std::from_chars(p_, end_, n);
                if (r.ec == std::errc::invalid_argument)
                    return missing();
                p_ = r.ptr;
                while (p_ < end_ && *p_ >= '0' && *p_ <= '9')    // digits past an overflow
                    p_++;
                in_range = r.ec == std::errc() && n >= fields[f].min && n <= fields[f].max;
                v[f] = n;
            }
            if (!in_range) {
                text_ = start;
                text_len_ = p_ - start;
                return RecordFault::OutOfRange;
            }
            if (f != F_OUT)
                values_read_++;
        }
        skip_space();
        if (p_ != end_) {
            text_ = p_;
            text_len_ = end_ - p_;
            return RecordFault::TrailingText;
        }
        return RecordFault::None;
    }

    int field() const { return field_; }
    int values_read() const { return values_read_; }
    // The text at fault, made printable and cut to a few dozen characters.
    const char* text() {
        size_t n = 0;
        for (; n < size_t(text_len_) && n + 1 < sizeof(quote_); n++) {
            const char c = text_[n];
            quote_[n] = c >= 0x20 && c < 0x7f ? c : '?';
        }
        quote_[n] = 0;
        return quote_;
    }

private:
    void skip_space() {
        while (p_ < end_ && is_space(*p_))
            p_++;
    }
    RecordFault missing() {
        text_ = p_;
        text_len_ = 0;
        while (p_ + text_len_ < end_ && !is_space(p_[text_len_]))
            text_len_++;
        return RecordFault::Missing;
    }

    const char* p_;
    const char* end_;
    int field_ = 0;
    int values_read_ = 0;
    const char* text_ = "";
    ptrdiff_t text_len_ = 0;
    char quote_[41] = {};
};

// Counts the line breaks in [p, end).
long long count_lines(const char* p, const char* end) {
    return std::count(p, end, '\n');
}

int parse_records(RateControlState* rc, const char* stats, size_t count) {
    AvPtr<uint8_t> seen{static_cast<uint8_t*>(av_mallocz(size_t(rc->num_entries)))};
    if (!seen)
        return -1;
    const char* p = stats;
    long long line = 1;    // as an editor counts them
    for (size_t i = 0; i < count; i++) {
        const char* start = p;
        while (is_space(*start))
            start++;
        line += count_lines(p, start);
        const char* end = std::strchr(start, ';');
        int64_t v[FIELD_COUNT] = {};
        double q = 0;
        RecordReader reader(start, end);
        const RecordFault fault = reader.read(v, &q);
        if (fault != RecordFault::None) {
            const Field& f = fields[reader.field()];
            switch (fault) {
            case RecordFault::Missing:
                av_log(rc->log_ctx, AV_LOG_ERROR,
                       "statistics are damaged at line %lld, parser out=%d\n", line,
                       reader.values_read());
                av_log(rc->log_ctx, AV_LOG_ERROR,
                       "statistics are damaged at line %lld: %s expected at \"%s\"\n", line, f.label,
                       reader.text());
                break;
            case RecordFault::OutOfRange:
                av_log(rc->log_ctx, AV_LOG_ERROR,
                       "statistics are damaged at line %lld: %s%s is out of range (%lld to %lld)\n",
                       line, f.label, reader.text(), (long long)f.min, (long long)f.max);
                break;
            default:
                av_log(rc->log_ctx, AV_LOG_ERROR,
                       "statistics are damaged at line %lld: unexpected text \"%s\" after hbits\n",
                       line, reader.text());
                break;
            }
            return -1;
        }
        const int64_t index = v[F_IN];
        if (index >= rc->num_entries) {
            av_log(rc->log_ctx, AV_LOG_ERROR,
                   "statistics are damaged at line %lld: picture %lld is beyond the %d records\n",
                   line, (long long)index, rc->num_entries);
            return -1;
        }
        if (seen.get()[index]) {
            av_log(rc->log_ctx, AV_LOG_ERROR,
                   "statistics are damaged at line %lld: picture %lld appears twice\n", line,
                   (long long)index);
            return -1;
        }
        seen.get()[index] = 1;
        RcFrameStats* rce = &rc->entry[index];
        rce->pict_type = int(v[F_TYPE]);
        rce->qscale = static_cast<float>(q);
        rce->i_tex_bits = int(v[F_ITEX]);
        rce->p_tex_bits = int(v[F_PTEX]);
        rce->mv_bits = int(v[F_MV]);
        rce->misc_bits = int(v[F_MISC]);
        rce->f_code = int(v[F_FCODE]);
        rce->b_code = int(v[F_BCODE]);
        rce->mc_mb_var_sum = int(v[F_MCVAR]);
        rce->mb_var_sum = int(v[F_VAR]);
        rce->i_count = int(v[F_ICOUNT]);
        rce->skip_count = int(v[F_SKIPCOUNT]);
        rce->header_bits = int(v[F_HBITS]);
        line += count_lines(start, end);
        p = end + 1;
    }
    // Only white space may follow the last ';': anything else is a record cut off,
    // as a first pass that ran out of disk space leaves it.
    const char* rest = p;
    while (is_space(*rest))
        rest++;
    if (*rest) {
        line += count_lines(p, rest);
        av_log(rc->log_ctx, AV_LOG_ERROR,
               "statistics are damaged at line %lld: the last record has no ';'\n", line);
        return -1;
    }
    for (size_t i = 0; i < count; i++) {
        if (!seen.get()[i]) {
            av_log(rc->log_ctx, AV_LOG_ERROR, "statistics are damaged: no record for picture %zu\n",
                   i);
            return -1;
        }
    }
    return 0;
}

// Weighted mean of the planned quantisers of the records of the same type around
// each record.
void blur_curve(const RateControlState* rc, const double* qscale, double* blurred) {
    const int n = rc->num_entries;
    const double qblur = rc->qblur;
    // An odd window of 4 x qblur records; beyond the sequence it holds nothing more.
    const double width = qblur * 4;
    int filter_size = width >= 2.0 * n + 1 ? 2 * n + 1 : (tq_rc_saturate<int>(width) | 1);
    if (filter_size < 1)
        filter_size = 1;
    const int half = filter_size / 2;
    for (int i = 0; i < n; i++) {
        const int t = rc->entry[i].new_pict_type;
        double q = 0, weight_sum = 0;
        for (int j = std::max(0, i - half); j <= std::min(n - 1, i + half); j++) {
            if (rc->entry[j].new_pict_type != t)
                continue;
            const double d = j - i;
            const double weight = qblur == 0 ? 1.0 : std::exp(-d * d / (qblur * double(qblur)));
            q += qscale[j] * weight;
            weight_sum += weight;
        }
        blurred[i] = q / weight_sum;
    }
}

int fit_curve(RateControlState* rc) {
    const int n = rc->num_entries;
    double const_bits[5] = {};
    for (int i = 0; i < n; i++) {
        RcFrameStats* rce = &rc->entry[i];
        const int t = rce->pict_type;
        rce->new_pict_type = t;
        tq_rc_add_saturated(&rc->i_cplx_sum[t], rce->i_tex_bits * double(rce->qscale));
        tq_rc_add_saturated(&rc->p_cplx_sum[t], rce->p_tex_bits * double(rce->qscale));
        tq_rc_add_saturated(&rc->mv_bits_sum[t], rce->mv_bits);
        tq_rc_add_saturated(&rc->frame_count[t], 1);
        const_bits[t] += double(rce->mv_bits) + rce->misc_bits;
    }
    const double available = std::round(rc->bit_rate * double(n) / rc->fps);
    if (const_bits[1] + const_bits[2] + const_bits[3] > available) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "requested bitrate is too low\n");
        return -1;
    }

    AvPtr<double> qscale{static_cast<double*>(tq_malloc_array(size_t(n), sizeof(double)))};
    AvPtr<double> blurred{static_cast<double*>(tq_malloc_array(size_t(n), sizeof(double)))};
    if (!qscale || !blurred)
        return -1;

    double rate_factor = 0, expected = 0, step = FIT_FIRST_STEP;
    int toobig = 0;
    for (int iteration = 0; iteration < FIT_ITERATIONS; iteration++, step *= 0.5) {
        expected = 0;
        rate_factor += step;
        rc->buffer_index = rc->bufsize / 2.0;
        for (int i = 0; i < n; i++)
            if (!tq_rc_equation_q(rc, &rc->entry[i], rate_factor, i, &qscale.get()[i]))
                return -1;
        // I and B pictures follow the P quantiser around them.
        for (int i = n - 1; i >= 0; i--)
            qscale.get()[i] = tq_rc_diff_limited_q(rc, &rc->entry[i], qscale.get()[i]);
        blur_curve(rc, qscale.get(), blurred.get());
        for (int i = 0; i < n; i++) {
            RcFrameStats* rce = &rc->entry[i];
            rce->new_qscale = static_cast<float>(tq_rc_limit_q(rc, rce, blurred.get()[i], i));
            double bits = tq_rc_qp2bits(rc, rce, rce->new_qscale) + rce->mv_bits + rce->misc_bits;
            bits += 8.0 * tq_rc_vbv_step(rc, bits, false);
            rce->expected_bits = tq_rc_saturate<int64_t>(expected);
            expected += bits;
        }
        if (expected > available) {
            rate_factor -= step;
            toobig++;
        }
    }

    double qscale_sum = 0;
    for (int i = 0; i < n; i++)
        qscale_sum += std::clamp(rc->entry[i].new_qscale / double(RC_LAMBDA_PER_QP),
                                 double(rc->qmin), double(rc->qmax));
    av_log(rc->log_ctx, AV_LOG_DEBUG,
           "[snvc rc] requested bitrate: %d bps  expected bitrate: %d bps\n", rc->bit_rate,
           tq_rc_saturate<int>(expected * rc->fps / n));
    av_log(rc->log_ctx, AV_LOG_DEBUG, "[snvc rc] estimated target average qp: %.3f\n",
           qscale_sum / n);
    if (toobig == 0) {
        av_log(rc->log_ctx, AV_LOG_INFO,
               "[snvc rc] Using all of requested bitrate is not necessary for this video with "
               "these parameters.\n");
    } else if (toobig == FIT_ITERATIONS) {
        av_log(rc->log_ctx, AV_LOG_ERROR,
               "[snvc rc] Error: bitrate too low for this video with these parameters.\n");
        return -1;
    } else if (!(std::fabs(expected / available - 1.0) <= 0.01)) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "[snvc rc] Error: 2pass curve failed to converge\n");
        return -1;
    }
    return 0;
}

}    // namespace

int tq_rc_init_pass2(RateControlState* rc, const char* stats) {
    if (!stats)
        stats = "";
    const size_t len = std::strlen(stats);
    const size_t count = size_t(std::count(stats, stats + len, ';'));
    if (count == 0) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "the statistics of the first pass hold no record\n");
        return -1;
    }
    // Each record needs the bytes of the shortest valid line, so a log's size bounds
    // its records, and the allocation below stays smaller than the log.
    if (count > len / RC_MIN_STATS_LINE_BYTES) {
        av_log(rc->log_ctx, AV_LOG_ERROR,
               "statistics are damaged: %zu records cannot fit in %zu bytes\n", count, len);
        return -1;
    }
    if (count + size_t(rc->max_b_frames) > size_t(RC_MAX_PASS2_RECORDS)) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "the statistics hold too many records (%zu)\n", count);
        return -1;
    }
    rc->num_entries = int(count) + rc->max_b_frames;
    rc->entry =
        static_cast<RcFrameStats*>(tq_malloc_array(size_t(rc->num_entries), sizeof(RcFrameStats)));
    if (!rc->entry)
        return -1;
    // Records the log does not fill (the look-ahead past its end) are plain P pictures.
    for (int i = 0; i < rc->num_entries; i++) {
        RcFrameStats& rce = rc->entry[i];
        rce = RcFrameStats{};
        rce.pict_type = rce.new_pict_type = PICT_TYPE_P;
        rce.qscale = rce.new_qscale = DEFAULT_LAMBDA;
        rce.misc_bits = tq_rc_saturate<int>(double(rc->mb_count) + 10);
        rce.mb_var_sum = tq_rc_saturate<int>(100.0 * rc->mb_count);
    }
    if (parse_records(rc, stats, count) < 0)
        return -1;
    if (fit_curve(rc) < 0)
        return -1;
    // The fit ran the buffer model over the whole sequence; the stream itself starts
    // with the buffer as the settings say.
    rc->buffer_index = rc->rc_init_occupancy;
    return 0;
}
