// codec/pixfmt.cpp: the pixel-format table and the queries on it.
#include "codec/pixfmt.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds one table row from plain ints; the casts are needed because braces reject narrowing from
// non-constant values.
constexpr PixelFormatDescriptor fmt(const char* name, int channels, uint8_t family,
                                    uint8_t storage, bool alpha, int sx, int sy, int depth) {
    return PixelFormatDescriptor{
        .name = name,
        .nb_channels = static_cast<uint8_t>(channels),
        .colour_family = family,
        .storage = storage,
        .is_alpha = static_cast<uint8_t>(alpha ? 1 : 0),
        .chroma_shift_x = static_cast<uint8_t>(sx),
        .chroma_shift_y = static_cast<uint8_t>(sy),
        .depth = static_cast<uint8_t>(depth),
    };
}

// Short names that keep the table rows below readable.
constexpr uint8_t RGB = PIX_COLOUR_RGB;
constexpr uint8_t GRAY = PIX_COLOUR_GRAY;
constexpr uint8_t YUV = PIX_COLOUR_YUV;
constexpr uint8_t YUVJ = PIX_COLOUR_YUV_FULL;
constexpr uint8_t PLANAR = PIX_STORAGE_PLANAR;
constexpr uint8_t PACKED = PIX_STORAGE_PACKED;
constexpr uint8_t PALETTE = PIX_STORAGE_PALETTE;

// Guards every table lookup that takes a caller's format; it turns away PIX_FMT_NONE and
// PIX_FMT_NB as well.
bool valid(int pix_fmt) {
    return pix_fmt >= 0 && pix_fmt < PIX_FMT_NB;
}

// The 16-bit packed words count as 16 bits per pixel whatever their components add up to.
bool is_16bit_packed(int pix_fmt) {
    switch (pix_fmt) {
    case PIX_FMT_YUYV422:
    case PIX_FMT_UYVY422:
    case PIX_FMT_RGB565:
    case PIX_FMT_RGB555:
    case PIX_FMT_BGR565:
    case PIX_FMT_BGR555:
        return true;
    default:
        return false;
    }
}

// Storage cost used to rank candidate formats. The format must already be valid, as the table is
// indexed unchecked.
int average_bits_per_pixel(int pix_fmt) {
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    // The table lists four channels for the palette's colours, but each pixel stores only an 8-bit
    // index.
    if (d.storage == PIX_STORAGE_PALETTE)
        return 8;
    if (is_16bit_packed(pix_fmt))
        return 16;
    // Its table row has a single channel, so the general formula would give 8.
    if (pix_fmt == PIX_FMT_UYYVYY411)
        return 12;
    // Two chroma planes, each smaller by both shifts, are added to the luma. yuv420p gives 8 + (16
    // >> 2) = 12 and yuv410p gives 8 + (16 >> 4) = 9.
    const int shifts = d.chroma_shift_x + d.chroma_shift_y;
    if (d.storage == PIX_STORAGE_PLANAR && shifts > 0)
        return d.depth + ((2 * d.depth) >> shifts);
    return d.nb_channels * d.depth;
}

// Serves both as the answer for unknown formats and as the last resort in the search, where it
// admits any candidate.
constexpr int ALL_LOSSES = PIX_LOSS_RESOLUTION | PIX_LOSS_DEPTH | PIX_LOSS_COLOURSPACE |
                           PIX_LOSS_ALPHA | PIX_LOSS_COLOURQUANT | PIX_LOSS_CHROMA;

}  // namespace

// The position of a row is its format number, so the order must follow the PixelFormat enum. A
// missing row would leave a null name at the end, which the name lookup would then pass to strcmp.
constexpr PixelFormatDescriptor tq_pix_fmt_info[PIX_FMT_NB] = {
    fmt("yuv420p", 3, YUV, PLANAR, false, 1, 1, 8),
    fmt("yuyv422", 1, YUV, PACKED, false, 1, 0, 8),
    fmt("rgb24", 3, RGB, PACKED, false, 0, 0, 8),
    fmt("bgr24", 3, RGB, PACKED, false, 0, 0, 8),
    fmt("yuv422p", 3, YUV, PLANAR, false, 1, 0, 8),
    fmt("yuv444p", 3, YUV, PLANAR, false, 0, 0, 8),
    fmt("rgb32", 4, RGB, PACKED, true, 0, 0, 8),
    fmt("yuv410p", 3, YUV, PLANAR, false, 2, 2, 8),
    fmt("yuv411p", 3, YUV, PLANAR, false, 2, 0, 8),
    fmt("rgb565", 3, RGB, PACKED, false, 0, 0, 5),
    fmt("rgb555", 3, RGB, PACKED, false, 0, 0, 5),
    fmt("gray", 1, GRAY, PLANAR, false, 0, 0, 8),
    fmt("monow", 1, GRAY, PLANAR, false, 0, 0, 1),
    fmt("monob", 1, GRAY, PLANAR, false, 0, 0, 1),
    fmt("pal8", 4, RGB, PALETTE, true, 0, 0, 8),
    fmt("yuvj420p", 3, YUVJ, PLANAR, false, 1, 1, 8),
    fmt("yuvj422p", 3, YUVJ, PLANAR, false, 1, 0, 8),
    fmt("yuvj444p", 3, YUVJ, PLANAR, false, 0, 0, 8),
    fmt("xvmcmc", 0, RGB, PLANAR, false, 0, 0, 0),
    fmt("xvmcidct", 0, RGB, PLANAR, false, 0, 0, 0),
    fmt("uyvy422", 1, YUV, PACKED, false, 1, 0, 8),
    fmt("uyyvyy411", 1, YUV, PACKED, false, 2, 0, 8),
    fmt("bgr32", 4, RGB, PACKED, true, 0, 0, 8),
    fmt("bgr565", 3, RGB, PACKED, false, 0, 0, 5),
    fmt("bgr555", 3, RGB, PACKED, false, 0, 0, 5),
    fmt("bgr8", 1, RGB, PACKED, false, 0, 0, 8),
    fmt("bgr4", 1, RGB, PACKED, false, 0, 0, 4),
    fmt("bgr4_byte", 1, RGB, PACKED, false, 0, 0, 8),
    fmt("rgb8", 1, RGB, PACKED, false, 0, 0, 8),
    fmt("rgb4", 1, RGB, PACKED, false, 0, 0, 4),
    fmt("rgb4_byte", 1, RGB, PACKED, false, 0, 0, 8),
    fmt("nv12", 2, YUV, PLANAR, false, 1, 1, 8),
    fmt("nv12", 2, YUV, PLANAR, false, 1, 1, 8),
    fmt("rgb32_1", 4, RGB, PACKED, true, 0, 0, 8),
    fmt("bgr32_1", 4, RGB, PACKED, true, 0, 0, 8),
    fmt("gray16be", 1, GRAY, PLANAR, false, 0, 0, 16),
    fmt("gray16le", 1, GRAY, PLANAR, false, 0, 0, 16),
};

// The result points into the static table, so it stays valid and must not be freed.
const PixelFormatDescriptor* sonvid_pix_fmt_descriptor(int pix_fmt) noexcept {
    return valid(pix_fmt) ? &tq_pix_fmt_info[pix_fmt] : nullptr;
}

// Either output may be null when the caller needs only one shift.
void sonvid_get_chroma_sub_sample(int pix_fmt, int* shift_x, int* shift_y) noexcept {
    const PixelFormatDescriptor* d = sonvid_pix_fmt_descriptor(pix_fmt);
    if (shift_x)
        *shift_x = d ? d->chroma_shift_x : 0;
    if (shift_y)
        *shift_y = d ? d->chroma_shift_y : 0;
}

const char* sonvid_get_pix_fmt_name(int pix_fmt) noexcept {
    return valid(pix_fmt) ? tq_pix_fmt_info[pix_fmt].name : "???";
}

// Case-sensitive search in table order, so when two rows share a name the lower number wins:
// "nv12" gives 31, never 32.
int sonvid_get_pix_fmt(const char* name) noexcept {
    if (!name)
        return PIX_FMT_NB;
    for (int i = 0; i < PIX_FMT_NB; i++)
        if (std::strcmp(tq_pix_fmt_info[i].name, name) == 0)
            return i;
    return PIX_FMT_NB;
}

// As with snprintf, a return value of buf_size or more means the text was cut short.
int sonvid_pix_fmt_string(char* buf, size_t buf_size, int pix_fmt) noexcept {
    if (pix_fmt < 0)
        return std::snprintf(buf, buf_size, "name       nb_channels depth is_alpha");
    if (!valid(pix_fmt)) {
        // Leaves a valid empty string, and tolerates a null or zero-sized buffer.
        if (buf && buf_size > 0)
            buf[0] = '\0';
        return -1;
    }
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    return std::snprintf(buf, buf_size, "%-10s      %1d        %2d      %c   ", d.name,
                         d.nb_channels, d.depth, d.is_alpha ? 'y' : 'n');
}

// Collects independent loss bits. For example, rgb32 to yuv420p with has_alpha set loses
// resolution (1), colour space (4) and alpha (8), which makes 13.
int sonvid_get_pix_fmt_loss(int dst_pix_fmt, int src_pix_fmt, int has_alpha) noexcept {
    if (!valid(dst_pix_fmt) || !valid(src_pix_fmt))
        return ALL_LOSSES;
    const PixelFormatDescriptor& dst = tq_pix_fmt_info[dst_pix_fmt];
    const PixelFormatDescriptor& src = tq_pix_fmt_info[src_pix_fmt];

    int loss = 0;
    // Only coarser chroma counts; going to finer chroma loses nothing.
    if (dst.chroma_shift_x > src.chroma_shift_x || dst.chroma_shift_y > src.chroma_shift_y)
        loss |= PIX_LOSS_RESOLUTION;
    // 565 keeps a sixth green bit that 555 cannot hold, though both claim depth 5.
    if (dst.depth < src.depth ||
        (dst_pix_fmt == PIX_FMT_RGB555 && src_pix_fmt == PIX_FMT_RGB565))
        loss |= PIX_LOSS_DEPTH;

    const uint8_t sf = src.colour_family;
    bool space_lost = false;
    // The relation is not symmetric. Grey fits into RGB and full-range YUV without loss, while
    // video-range YUV accepts only its own family; full-range YUV also accepts video range.
    switch (dst.colour_family) {
    case PIX_COLOUR_RGB:
        space_lost = sf != PIX_COLOUR_RGB && sf != PIX_COLOUR_GRAY;
        break;
    case PIX_COLOUR_GRAY:
        space_lost = sf != PIX_COLOUR_GRAY;
        break;
    case PIX_COLOUR_YUV:
        space_lost = sf != PIX_COLOUR_YUV;
        break;
    case PIX_COLOUR_YUV_FULL:
        space_lost = sf != PIX_COLOUR_YUV_FULL && sf != PIX_COLOUR_YUV && sf != PIX_COLOUR_GRAY;
        break;
    }
    if (space_lost)
        loss |= PIX_LOSS_COLOURSPACE;

    // has_alpha lets the caller say that the source's alpha does not matter; with 0, dropping it
    // is not counted.
    if (!dst.is_alpha && src.is_alpha && has_alpha)
        loss |= PIX_LOSS_ALPHA;
    // Grey sources are exempt because 256 palette entries can hold every 8-bit grey level.
    if (dst.storage == PIX_STORAGE_PALETTE && src.storage != PIX_STORAGE_PALETTE &&
        sf != PIX_COLOUR_GRAY)
        loss |= PIX_LOSS_COLOURQUANT;
    // Colour turned into grey therefore reports both this bit and the colour space bit, 0x24
    // together.
    if (dst.colour_family == PIX_COLOUR_GRAY && sf != PIX_COLOUR_GRAY)
        loss |= PIX_LOSS_CHROMA;
    return loss;
}

// Tries the loss sets in order and returns from the first that admits a candidate. The mask has 32
// bits, so formats 32 and above cannot be chosen.
int sonvid_find_best_pix_fmt(uint32_t mask, int src_pix_fmt, int has_alpha,
                             int* loss_ptr) noexcept {
    if (!valid(src_pix_fmt))
        return -1;
    // Losses accepted in turn; a candidate is admitted when its loss lies within the set.
    static constexpr int acceptable[] = {
        0,
        PIX_LOSS_ALPHA,
        PIX_LOSS_RESOLUTION,
        PIX_LOSS_COLOURSPACE | PIX_LOSS_RESOLUTION,
        PIX_LOSS_COLOURQUANT,
        PIX_LOSS_DEPTH,
        ALL_LOSSES,
    };
    // Fidelity outranks size: for rgb32 without used alpha, rgb24 (no loss, 24 bits) beats yuv420p
    // (loss 5, 12 bits). The sets are not cumulative, so a mix such as depth plus resolution waits
    // for the last one.
    for (int accepted : acceptable) {
        int best = -1;
        int best_bits = 0;
        int best_loss = 0;
        for (int f = 0; f < 32; f++) {
            // The unsigned constant keeps the shift well defined for bit 31, which is nv12.
            if (!(mask & (uint32_t{1} << f)))
                continue;
            // Hardware surfaces hold no samples, so nothing converts into them.
            if (tq_pix_fmt_info[f].nb_channels == 0)
                continue;
            const int loss = sonvid_get_pix_fmt_loss(f, src_pix_fmt, has_alpha);
            // Rejects a candidate with any loss bit outside the accepted set.
            if (loss & ~accepted)
                continue;
            const int bits = average_bits_per_pixel(f);
            // The strict comparison keeps the lower format number on a tie, so yuv420p wins over
            // nv12 at 12 bits each.
            if (best < 0 || bits < best_bits) {
                best = f;
                best_bits = bits;
                best_loss = loss;
            }
        }
        if (best >= 0) {
            if (loss_ptr)
                *loss_ptr = best_loss;
            return best;
        }
    }
    // Reached only when the mask names no format with samples, since the last set accepts every
    // loss. *loss_ptr is then left untouched.
    return -1;
}

// Scans the whole picture and merges the class of each pixel; 0 means that every alpha is 255.
int img_get_alpha_info(const PicturePlanes* src, int pix_fmt, int width, int height) noexcept {
    if (!valid(pix_fmt) || !tq_pix_fmt_info[pix_fmt].is_alpha)
        return 0;
    // The remaining alpha formats are not scanned, so they get the cautious answer that both kinds
    // may occur.
    if (pix_fmt != PIX_FMT_RGB32 && pix_fmt != PIX_FMT_PAL8)
        return PIX_ALPHA_TRANSPARENT | PIX_ALPHA_SEMI_TRANSPARENT;
    // A picture that cannot be read might hold any alpha.
    if (!src || !src->data[0] || (pix_fmt == PIX_FMT_PAL8 && !src->data[1]) ||
        !tq_picture_size_ok(width, height))
        return PIX_ALPHA_TRANSPARENT | PIX_ALPHA_SEMI_TRANSPARENT;

    // Alpha is the top byte of the host-order word: 0x80FFFFFF has alpha 0x80 and counts as
    // semi-transparent.
    auto classify = [](uint32_t word) {
        const unsigned a = word >> 24;
        if (a == 0)
            return PIX_ALPHA_TRANSPARENT;
        if (a != 0xFF)
            return PIX_ALPHA_SEMI_TRANSPARENT;
        return 0;
    };
    // Words are read with memcpy: strides need not keep them aligned.
    auto load = [](const uint8_t* p) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };

    int result = 0;
    if (pix_fmt == PIX_FMT_RGB32) {
        for (int y = 0; y < height; y++) {
            // Widening before the multiplication avoids int overflow and also lets negative
            // strides work.
            const uint8_t* row = src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0];
            for (int x = 0; x < width; x++)
                result |= classify(load(row + 4 * static_cast<ptrdiff_t>(x)));
        }
    } else {
        // Each palette entry is classified once, then looked up per pixel. Entries that no pixel
        // uses do not affect the result, but all 256 words must be readable.
        int per_entry[256];
        for (int i = 0; i < 256; i++)
            per_entry[i] = classify(load(src->data[1] + static_cast<ptrdiff_t>(i) * 4));
        for (int y = 0; y < height; y++) {
            const uint8_t* row = src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0];
            for (int x = 0; x < width; x++)
                result |= per_entry[row[x]];
        }
    }
    return result;
}
