// codec/img_resample.cpp: 4-tap polyphase picture resampling.
//
// Each input row is filtered horizontally once, when the vertical filter
// first needs it, into a ring of 16 rows; the first four slots are mirrored
// after the ring's end so the four rows under the vertical filter are always
// consecutive. Ring slots hold virtual rows, so the rows above the top and
// below the bottom edge repeat the edge row without any test in the loop.
#include "codec/img_resample.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "codec/resample.h"
#include "util/mem.h"

namespace {

constexpr int RING = 16;
constexpr int64_t MAX_OUT_WIDTH = 214748363;

inline uint8_t clip8(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The chroma size for a luma size: 5 gives 3 and 4 gives 2. The sum is 64-bit, so the largest int
// does not overflow.
inline int half_up(int v) {
    return static_cast<int>((int64_t{v} + 1) >> 1);
}

// Rounding down keeps the last position inside the input: 5 samples into 3 step by 109226, so the
// third output starts at 218452, which is still in sample 3 of 0 to 4.
int64_t make_step(int in, int out) {
    return (int64_t{in} << 16) / out;
}

// Horizontal pass over one input row of `iw` samples into `ow` samples.
void filter_row(uint8_t* dst, int ow, const uint8_t* src, int iw, int64_t step,
                const int16_t (*filters)[RESAMPLE_TAPS]) {
    int64_t p = 0;
    for (int x = 0; x < ow; x++, p += step) {
        // The upper bits of p pick the sample and the next four bits the filter phase: p = 0x18000
        // is position 1.5, so sample 1 and phase 8 of 16.
        const int64_t s = p >> 16;
        const int16_t* f = filters[(p >> 12) & (RESAMPLE_PHASES - 1)];
        int sum;
        // The taps cover samples s-1 to s+2, so this path needs one sample to the left and two to
        // the right. Near the edges the other path clamps each index instead; at s = 0 the first
        // tap reads sample 0 a second time.
        if (s >= 1 && s + 2 < iw) {
            const uint8_t* q = src + s - 1;
            sum = f[0] * q[0] + f[1] * q[1] + f[2] * q[2] + f[3] * q[3];
        } else {
            sum = 0;
            for (int k = 0; k < RESAMPLE_TAPS; k++) {
                const int64_t c = std::clamp<int64_t>(s - 1 + k, 0, iw - 1);
                sum += f[k] * src[c];
            }
        }
        // The taps add up to 256, so 128 is one half and the shift rounds to nearest. The clip is
        // needed because cubic taps can be negative and overshoot at sharp edges.
        dst[x] = clip8((sum + 128) >> 8);
    }
}

// The cubic bank of the audio resampler's builder. Rounding each tap leaves a
// row off by one or two; the remainder goes to the largest (centre) tap so
// flat areas keep their exact level through both passes.
void build_bank(int16_t (*bank)[RESAMPLE_TAPS], double factor) {
    av_build_filter(&bank[0][0], factor, RESAMPLE_TAPS, RESAMPLE_PHASES, 256, 0);
    for (int ph = 0; ph < RESAMPLE_PHASES; ph++) {
        int16_t* row = bank[ph];
        int total = 0, largest = 0;
        for (int k = 0; k < RESAMPLE_TAPS; k++) {
            total += row[k];
            if (row[k] > row[largest])
                largest = k;
        }
        // A row adding up to 254 gets 2 more on its largest tap. Without that, a flat area of 100
        // would come out as (25400 + 128) >> 8 = 99, and the second pass would darken it again.
        row[largest] = static_cast<int16_t>(row[largest] + (256 - total));
    }
}

// One plane with its bands and pads already taken off, so luma and chroma run through the same
// loop. Sizes are in samples, strides in bytes, and the steps are 16.16 input samples per output
// sample.
struct PlaneGeometry {
    uint8_t* out;
    int out_stride, ow, oh;
    const uint8_t* in;
    int in_stride, iw, ih;
    int64_t h_step, v_step;
};

void resample_plane(const PictureResampleState* s, const PlaneGeometry& g) {
    uint8_t* ring = s->line_buf;
    // Slots are spaced by the luma width for all planes; a chroma row is no wider, so it fits.
    const size_t row_bytes = static_cast<size_t>(s->inner_out_width);
    auto slot_row = [&](int slot) { return ring + static_cast<size_t>(slot) * row_bytes; };

    // Starting at -2 makes the first output row load from virtual row -1. The ring still holds
    // rows of the plane done before, so nothing may be taken as loaded at this point.
    int64_t last_virtual = -2;  // last virtual row filtered into the ring
    int64_t last_real = -1;     // the input row it came from
    int last_slot = 0;
    int64_t q = 0;
    for (int y = 0; y < g.oh; y++, q += g.v_step) {
        const int64_t first = (q >> 16) - 1;  // >= -1
        // Loads just the rows the window lacks. With a step of 2.0, output row 0 loads rows -1 to
        // 2 and output row 1, whose window is 1 to 4, adds 3 and 4. With a step of 5.0 the second
        // window is 4 to 7, so row 3 is skipped without being filtered.
        for (int64_t r = std::max(last_virtual + 1, first); r <= first + 3; r++) {
            // The added 1 keeps the remainder non-negative for virtual row -1, which lands in slot
            // 0.
            const int slot = static_cast<int>((r + 1) % RING);
            const int64_t real = std::clamp<int64_t>(r, 0, g.ih - 1);
            uint8_t* row = slot_row(slot);
            // Beyond an edge several virtual rows share one input row, so the filtered result is
            // copied rather than computed again: row -1 is filtered and row 0 copied from it. If a
            // jump of a multiple of 16 rows lands on the same slot, the data is already there and
            // a copy onto itself must be avoided.
            if (real != last_real)
                filter_row(row, g.ow, g.in + static_cast<ptrdiff_t>(real) * g.in_stride, g.iw,
                           g.h_step, s->h_filters);
            else if (slot != last_slot)
                std::memcpy(row, slot_row(last_slot), static_cast<size_t>(g.ow));
            // Slots 0 to 3 are repeated at 16 to 19. A window starting at slot 14 then reads 14,
            // 15, 16 and 17, the last two standing for slots 0 and 1. The copy has to follow each
            // write to a low slot, or the window would see an older row.
            if (slot < RESAMPLE_LINE_BUF_ROWS - RING)
                std::memcpy(slot_row(slot + RING), row, static_cast<size_t>(g.ow));
            last_real = real;
            last_slot = slot;
        }
        last_virtual = std::max(last_virtual, first + 3);

        const int16_t* f = s->v_filters[(q >> 12) & (RESAMPLE_PHASES - 1)];
        const int base = static_cast<int>((first + 1) % RING);
        const uint8_t* r0 = slot_row(base);
        const uint8_t* r1 = slot_row(base + 1);
        const uint8_t* r2 = slot_row(base + 2);
        const uint8_t* r3 = slot_row(base + 3);
        uint8_t* d = g.out + static_cast<ptrdiff_t>(y) * g.out_stride;
        for (int x = 0; x < g.ow; x++)
            d[x] = clip8((f[0] * r0[x] + f[1] * r1[x] + f[2] * r2[x] + f[3] * r3[x] + 128) >> 8);
    }
}

}  // namespace

PictureResampleState* img_resample_full_init(int out_width, int out_height, int in_width,
                                             int in_height, int top_band, int bottom_band,
                                             int left_band, int right_band, int pad_top,
                                             int pad_bottom, int pad_left, int pad_right) noexcept {
    if (out_width < 1 || out_height < 1 || in_width < 1 || in_height < 1 ||
        out_width > MAX_OUT_WIDTH)
        return nullptr;
    if (!tq_picture_size_ok(out_width, out_height) || !tq_picture_size_ok(in_width, in_height))
        return nullptr;
    if (top_band < 0 || bottom_band < 0 || left_band < 0 || right_band < 0 || pad_top < 0 ||
        pad_bottom < 0 || pad_left < 0 || pad_right < 0)
        return nullptr;
    // Done in 64 bits because each band or pad may be as large as an int allows, and their sum
    // could wrap to a size that looks valid.
    const int64_t inner_ow = int64_t{out_width} - pad_left - pad_right;
    const int64_t inner_oh = int64_t{out_height} - pad_top - pad_bottom;
    const int64_t inner_iw = int64_t{in_width} - left_band - right_band;
    const int64_t inner_ih = int64_t{in_height} - top_band - bottom_band;
    if (inner_ow < 1 || inner_oh < 1 || inner_iw < 1 || inner_ih < 1)
        return nullptr;

    auto* s = static_cast<PictureResampleState*>(av_mallocz(sizeof(PictureResampleState)));
    if (!s)
        return nullptr;
    s->out_width = out_width;
    s->out_height = out_height;
    s->in_width = in_width;
    s->in_height = in_height;
    s->top_band = top_band;
    s->bottom_band = bottom_band;
    s->left_band = left_band;
    s->right_band = right_band;
    s->pad_top = pad_top;
    s->pad_bottom = pad_bottom;
    s->pad_left = pad_left;
    s->pad_right = pad_right;
    s->inner_out_width = static_cast<int>(inner_ow);
    s->inner_out_height = static_cast<int>(inner_oh);
    s->h_step = make_step(static_cast<int>(inner_iw), s->inner_out_width);
    s->v_step = make_step(static_cast<int>(inner_ih), s->inner_out_height);
    // The factor is output over input, the inverse of the step. Both banks come from the luma
    // sizes and are used for chroma as well.
    build_bank(s->h_filters, static_cast<double>(inner_ow) / inner_iw);
    build_bank(s->v_filters, static_cast<double>(inner_oh) / inner_ih);
    s->line_buf = static_cast<uint8_t*>(
        tq_malloc_array(RESAMPLE_LINE_BUF_ROWS, static_cast<size_t>(inner_ow)));
    // The state is released when its ring cannot be had, so the caller gets either a complete
    // resampler or null.
    if (!s->line_buf) {
        av_free(s);
        return nullptr;
    }
    return s;
}

PictureResampleState* img_resample_init(int out_width, int out_height, int in_width,
                                        int in_height) noexcept {
    return img_resample_full_init(out_width, out_height, in_width, in_height, 0, 0, 0, 0, 0, 0,
                                  0, 0);
}

// The state's ring is scratch space written by each call, so one state must not be used by two
// calls at the same time. Planes are handled one after another for the same reason.
void img_resample(PictureResampleState* s, PicturePlanes* output,
                  const PicturePlanes* input) noexcept {
    if (!s || !s->line_buf || !output || !input)
        return;
    const int inner_iw = s->in_width - s->left_band - s->right_band;
    const int inner_ih = s->in_height - s->top_band - s->bottom_band;
    for (int i = 0; i < 3; i++) {
        // A plane missing on either side is skipped and the others are still resampled.
        if (!output->data[i] || !input->data[i])
            continue;
        const int shift = i ? 1 : 0;
        PlaneGeometry g;
        g.ow = i ? half_up(s->inner_out_width) : s->inner_out_width;
        g.oh = i ? half_up(s->inner_out_height) : s->inner_out_height;
        g.iw = i ? half_up(inner_iw) : inner_iw;
        g.ih = i ? half_up(inner_ih) : inner_ih;
        g.out_stride = output->linesize[i];
        g.in_stride = input->linesize[i];
        // Offsets round down while sizes round up, which keeps chroma inside its plane: with an
        // output width of 6 and a left pad of 3, chroma starts at column 1 and covers 2 columns,
        // ending at the plane's width of 3.
        g.out = output->data[i] + static_cast<ptrdiff_t>(s->pad_top >> shift) * g.out_stride +
                (s->pad_left >> shift);
        g.in = input->data[i] + static_cast<ptrdiff_t>(s->top_band >> shift) * g.in_stride +
               (s->left_band >> shift);
        // Halved sizes give the luma steps exactly when they are even.
        g.h_step = i ? make_step(g.iw, g.ow) : s->h_step;
        // With odd sizes the chroma ratio differs from luma: 5 rows into 4 step by 1.25, but their
        // chroma is 3 rows into 2 and steps by 1.5. Using the luma step there would leave the last
        // input row out of reach of its proper position.
        g.v_step = i ? make_step(g.ih, g.oh) : s->v_step;
        resample_plane(s, g);
    }
}

void img_resample_close(PictureResampleState* s) noexcept {
    if (!s)
        return;
    av_free(s->line_buf);
    av_free(s);
}
