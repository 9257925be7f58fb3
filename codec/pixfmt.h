#pragma once
// Raw pictures: the pixel-format table and its queries, the layout of a picture
// in one buffer, and the copy, crop and pad operations built on that layout.
//
// Every function takes the pixel format as a plain int so that the codec
// context's `pix_fmt` field and the PixelFormat constants can both be passed.
// Values outside 0..PIX_FMT_NB-1 are never used to index the table.
#include <cstddef>
#include <cstdint>

enum PixelFormat : int {
    PIX_FMT_NONE = -1,
    PIX_FMT_YUV420P = 0,   // planar Y, U, V; chroma halved both ways
    PIX_FMT_YUYV422,       // packed Y0 U Y1 V
    PIX_FMT_RGB24,         // packed R, G, B bytes
    PIX_FMT_BGR24,         // packed B, G, R bytes
    PIX_FMT_YUV422P,       // planar; chroma halved horizontally
    PIX_FMT_YUV444P,       // planar; full-size chroma
    PIX_FMT_RGB32,         // host-order 32-bit words 0xAARRGGBB
    PIX_FMT_YUV410P,       // planar; chroma quartered both ways
    PIX_FMT_YUV411P,       // planar; chroma quartered horizontally
    PIX_FMT_RGB565,        // host-order 16-bit words, R in bits 15..11
    PIX_FMT_RGB555,        // host-order 16-bit words, R in bits 14..10
    PIX_FMT_GRAY,          // 8-bit luma only
    PIX_FMT_MONOW,         // 1 bit per pixel, MSB first, 1 = black
    PIX_FMT_MONOB,         // 1 bit per pixel, MSB first, 1 = white
    PIX_FMT_PAL8,          // 8-bit indices plus 256 palette words 0xAARRGGBB
    PIX_FMT_YUVJ420P,      // as yuv420p, full 0..255 range
    PIX_FMT_YUVJ422P,
    PIX_FMT_YUVJ444P,
    PIX_FMT_XVMCMC,        // hardware surfaces: no pixel data, never laid out
    PIX_FMT_XVMCIDCT,
    PIX_FMT_UYVY422,       // packed U Y0 V Y1
    PIX_FMT_UYYVYY411,     // packed U Y0 Y1 V Y2 Y3
    PIX_FMT_BGR32,
    PIX_FMT_BGR565,
    PIX_FMT_BGR555,
    PIX_FMT_BGR8,
    PIX_FMT_BGR4,          // two 4-bit pixels per byte
    PIX_FMT_BGR4_BYTE,     // one 4-bit pixel per byte
    PIX_FMT_RGB8,
    PIX_FMT_RGB4,
    PIX_FMT_RGB4_BYTE,
    PIX_FMT_NV12,          // luma plane, then one plane of interleaved U, V pairs
    PIX_FMT_NV21,          // as nv12 with V first; its table name is also "nv12"
    PIX_FMT_RGB32_1,
    PIX_FMT_BGR32_1,
    PIX_FMT_GRAY16BE,
    PIX_FMT_GRAY16LE,
    PIX_FMT_NB,            // number of formats; also what a failed name lookup yields

    // Longer spellings of the same formats.
    PIX_FMT_GRAY8 = PIX_FMT_GRAY,
    PIX_FMT_MONOWHITE = PIX_FMT_MONOW,
    PIX_FMT_MONOBLACK = PIX_FMT_MONOB,
};
static_assert(PIX_FMT_NV12 == 31 && PIX_FMT_GRAY16LE == 36 && PIX_FMT_NB == 37);

// Colour families.
inline constexpr uint8_t PIX_COLOUR_RGB = 0;
inline constexpr uint8_t PIX_COLOUR_GRAY = 1;
inline constexpr uint8_t PIX_COLOUR_YUV = 2;        // video range: luma 16..235, chroma 16..240
inline constexpr uint8_t PIX_COLOUR_YUV_FULL = 3;   // full range 0..255

// How the samples are stored.
inline constexpr uint8_t PIX_STORAGE_PLANAR = 0;
inline constexpr uint8_t PIX_STORAGE_PACKED = 1;
inline constexpr uint8_t PIX_STORAGE_PALETTE = 2;

struct PixelFormatDescriptor {
    const char* name;
    uint8_t nb_channels;
    uint8_t colour_family;     // PIX_COLOUR_*
    uint8_t storage;           // PIX_STORAGE_*
    uint8_t is_alpha : 1;
    uint8_t chroma_shift_x;    // a chroma plane is 2^shift narrower ...
    uint8_t chroma_shift_y;    // ... and 2^shift shorter than the luma plane
    uint8_t depth;             // bits per component
};

// Indexed by pixel format, PIX_FMT_NB entries.
extern const PixelFormatDescriptor tq_pix_fmt_info[PIX_FMT_NB];

// Four plane pointers and their line strides in bytes. An AVFrame begins with
// the same eight fields and may be passed wherever this is expected. Planes a
// format does not use are null.
struct PicturePlanes {
    uint8_t* data[4];
    int linesize[4];
};

// Loss bits of sonvid_get_pix_fmt_loss.
inline constexpr int PIX_LOSS_RESOLUTION = 0x01;   // coarser chroma sub-sampling
inline constexpr int PIX_LOSS_DEPTH = 0x02;        // fewer bits per component
inline constexpr int PIX_LOSS_COLOURSPACE = 0x04;  // conversion between colour families
inline constexpr int PIX_LOSS_ALPHA = 0x08;        // alpha dropped
inline constexpr int PIX_LOSS_COLOURQUANT = 0x10;  // reduced to a palette
inline constexpr int PIX_LOSS_CHROMA = 0x20;       // colour dropped altogether

// Bits of img_get_alpha_info.
inline constexpr int PIX_ALPHA_TRANSPARENT = 0x01;       // some alpha is 0
inline constexpr int PIX_ALPHA_SEMI_TRANSPARENT = 0x02;  // some alpha is 1..254

// ---- Pixel-format queries ------------------------------------------------

// The format's descriptor, or null for a value outside 0..36.
const PixelFormatDescriptor* sonvid_pix_fmt_descriptor(int pix_fmt) noexcept;

// Chroma shifts of the format; both 0 for an unknown format.
void sonvid_get_chroma_sub_sample(int pix_fmt, int* shift_x, int* shift_y) noexcept;

// The format's name, "???" for a value outside 0..36.
const char* sonvid_get_pix_fmt_name(int pix_fmt) noexcept;

// The first format with exactly this name, or PIX_FMT_NB (37) when none has
// it (also for a null name). Callers must treat PIX_FMT_NB as an error.
int sonvid_get_pix_fmt(const char* name) noexcept;

// For pix_fmt < 0 the list header, else the list row of the format (name,
// channels, depth, alpha), as snprintf into buf. Returns what snprintf returns;
// -1 with an empty buf for a format above 36.
int sonvid_pix_fmt_string(char* buf, size_t buf_size, int pix_fmt) noexcept;

// PIX_LOSS_* bits lost when converting src to dst; all bits for an unknown format.
int sonvid_get_pix_fmt_loss(int dst_pix_fmt, int src_pix_fmt, int has_alpha) noexcept;

// The cheapest format of `mask` (bit 1 << format, formats 0..31) that loses the
// least converting from src. Stores its loss in *loss_ptr when loss_ptr is set.
// -1 when the mask holds no usable format or src is unknown.
int sonvid_find_best_pix_fmt(uint32_t mask, int src_pix_fmt, int has_alpha,
                             int* loss_ptr) noexcept;

// PIX_ALPHA_* bits describing the picture's alpha: 0 for formats without
// alpha; rgb32 and pal8 are inspected; other alpha formats give both bits.
int img_get_alpha_info(const PicturePlanes* src, int pix_fmt, int width, int height) noexcept;

// ---- Layout and copy -----------------------------------------------------

// 0 when a width x height picture can be handled, else -1 after logging
// "picture size invalid" on log_obj. Accepted sizes keep every plane size and
// stride well inside 32 bits.
int sonvid_check_dimensions(void* log_obj, int width, int height) noexcept;

// The same test without the message, for paths that must stay quiet.
bool tq_picture_size_ok(int width, int height) noexcept;

// Lays the planes of a picture out in one buffer: sets the plane pointers into
// `buffer` and the strides, and returns the bytes needed. With a null buffer
// the pointers stay null and only the strides and the size are produced.
// Unused planes get a null pointer and stride 0, so linesize[2] != 0 tells
// whether there is a third plane. picture may be null to get only the size.
// -1 with the plane pointers zeroed for an unknown format, a format without
// pixel data, or a size rejected by sonvid_check_dimensions.
int avpicture_fill(PicturePlanes* picture, uint8_t* buffer, int pix_fmt, int width,
                   int height) noexcept;

// Bytes of the one-buffer layout, or -1 as avpicture_fill.
int avpicture_get_size(int pix_fmt, int width, int height) noexcept;

// Allocates one zeroed buffer and lays the picture out in it. 0, or -1 with
// every plane pointer and stride zeroed (bad format or size, out of memory).
int avpicture_alloc(PicturePlanes* picture, int pix_fmt, int width, int height) noexcept;

// Frees the buffer of avpicture_alloc and clears the plane pointers.
void avpicture_free(PicturePlanes* picture) noexcept;

// Writes the picture into `dest` as avpicture_fill lays it out: rows back to
// back, every byte of the avpicture_get_size bytes written (gaps zeroed).
// Returns that size, or -1 when the layout fails or dest_size is smaller.
int avpicture_layout(const PicturePlanes* src, int pix_fmt, int width, int height,
                     uint8_t* dest, int dest_size) noexcept;

// Copies the samples of a width x height picture; strides may differ. Planes
// null in either picture are skipped; unknown formats and bad sizes copy nothing.
void av_picture_copy(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int width,
                     int height) noexcept;
void img_copy(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int width,
              int height) noexcept;

// Copies `rows` rows of `bytes` bytes; nothing when a pointer is null or a
// count is not positive. Strides may be negative.
void tq_img_copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                       int bytes, int rows) noexcept;

// Makes dst a view of src without its top and left bands; dst shares src's
// memory. Planar YUV formats only. 0, or -1 (dst unchanged) for another
// format or a negative band.
int av_picture_crop(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int top_band,
                    int left_band) noexcept;
int img_crop(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int top_band,
             int left_band) noexcept;

// Fills the pad bands of the width x height picture dst with colour[plane]
// (Y, U, V byte values). With src, its (width - left - right) x
// (height - top - bottom) samples are copied into the inner area; without, the
// inner area is left as it is. Planar YUV formats only. 0, or -1 (dst
// unchanged) for another format, a bad size, negative or oversized pads, or a
// missing plane or colour.
int av_picture_pad(PicturePlanes* dst, const PicturePlanes* src, int height, int width,
                   int pix_fmt, int pad_top, int pad_bottom, int pad_left, int pad_right,
                   const int* colour) noexcept;
int img_pad(PicturePlanes* dst, const PicturePlanes* src, int height, int width, int pix_fmt,
            int pad_top, int pad_bottom, int pad_left, int pad_right, const int* colour) noexcept;
