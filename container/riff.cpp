// RIFF codec tags, the WAVE format header and chunk helpers. RIFF is little-endian
// throughout; a FourCC is its four characters in file order read as a little-endian number.
#include "container/riff.h"

#include "container/byteio.h"
#include "container/demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Each character passes through uint8_t first, so one at or above 0x80 cannot sign-extend into the
// bytes above it. The first character lands in the lowest byte: 'H', '2', '6', '4' are 0x48, 0x32,
// 0x36, 0x34 and give 0x34363248, which put_le32 would store in reading order. Being constexpr, it
// lets the tag tables be built at compile time.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// Turns a bare number into a CodecID. Two constants given the same number would become one codec
// to codec_get_tag, which compares nothing but the id.
constexpr CodecID cid(int v) { return static_cast<CodecID>(v); }

// Identities of codecs this program does not implement, needed only to name their tags.
constexpr CodecID ID_H261 = cid(4), ID_H263 = cid(5), ID_MJPEG = cid(8), ID_LJPEG = cid(10),
                  ID_JPEGLS = cid(12), ID_MPEG4 = cid(13), ID_MSMPEG4V1 = cid(15),
                  ID_MSMPEG4V2 = cid(16), ID_MSMPEG4V3 = cid(17), ID_WMV1 = cid(18),
                  ID_WMV2 = cid(19), ID_H263P = cid(20), ID_H263I = cid(21), ID_FLV1 = cid(22),
                  ID_DVVIDEO = cid(25), ID_HUFFYUV = cid(26), ID_CYUV = cid(27),
                  ID_H264 = cid(28), ID_INDEO3 = cid(29), ID_VP3 = cid(30), ID_THEORA = cid(31),
                  ID_ASV1 = cid(32), ID_ASV2 = cid(33), ID_4XM = cid(35), ID_VCR1 = cid(36),
                  ID_CINEPAK = cid(44), ID_MSRLE = cid(46), ID_MSVIDEO1 = cid(47),
                  ID_TRUEMOTION1 = cid(52), ID_SNOW = cid(57), ID_TSCC = cid(58),
                  ID_ULTI = cid(59), ID_VIXL = cid(61), ID_QPEG = cid(62), ID_VC1 = cid(73),
                  ID_WMV3 = cid(74), ID_LOCO = cid(75), ID_WNV1 = cid(76), ID_AASC = cid(77),
                  ID_INDEO2 = cid(78), ID_FRAPS = cid(79), ID_TRUEMOTION2 = cid(80),
                  ID_CSCD = cid(82), ID_ZMBV = cid(84), ID_KMVC = cid(88),
                  ID_FLASHSV = cid(89), ID_CAVS = cid(90), ID_VMNC = cid(92), ID_VP5 = cid(93),
                  ID_VP6 = cid(94), ID_VP6F = cid(95), ID_TARGA = cid(96);

// Some of these do more than name a tag: put_wav_header picks the sample width, block align or
// extra fields by the ADPCM, G726 and GSM identities.
constexpr CodecID ID_ADPCM_IMA_WAV = cid(0x11001), ID_ADPCM_IMA_DK3 = cid(0x11002),
                  ID_ADPCM_IMA_DK4 = cid(0x11003), ID_ADPCM_MS = cid(0x11006),
                  ID_G726 = cid(0x1100B), ID_ADPCM_CT = cid(0x1100C),
                  ID_ADPCM_SWF = cid(0x1100D), ID_ADPCM_YAMAHA = cid(0x1100E),
                  ID_VORBIS = cid(0x15006), ID_WMAV1 = cid(0x15008), ID_WMAV2 = cid(0x15009),
                  ID_SONIC = cid(0x1500D), ID_SONIC_LS = cid(0x1500E), ID_FLAC = cid(0x1500F),
                  ID_TRUESPEECH = cid(0x15018), ID_IMC = cid(0x1501E),
                  ID_GSM_MS = cid(0x15021), ID_ATRAC3 = cid(0x15022);

// ASCII only and independent of the locale; bytes outside a-z, including those at or above 0x80,
// come back unchanged.
uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }

// Compares two tags one byte at a time, ignoring letter case, so a file that says "xvid" finds the
// row for "XVID". All four bytes must agree; a short tag therefore needs zeros in its upper bytes.
bool tags_match(uint32_t a, uint32_t b) {
    for (int shift = 0; shift < 32; shift += 8)
        if (upper(uint8_t(a >> shift)) != upper(uint8_t(b >> shift)))
            return false;
    // Reached only after shifts 0, 8, 16 and 24 have all agreed.
    return true;
}

}  // namespace

// Row order is part of the meaning, as both lookups stop at the first hit. Going from tag to
// codec, 0x0001 yields PCM_S16LE, which wav_codec_get_id then refines by width, and 0x2048 yields
// ID_SONIC. Going from codec to tag, AAC is written as 0x706D while 0x00FF is only recognised on
// reading. The CODEC_ID_NONE row must stay last, since it is what ends the scan.
const CodecTagRow codec_wav_tags[] = {
    {CODEC_ID_MP2, 0x0050},
    {CODEC_ID_MP3, 0x0055},
    {CODEC_ID_AC3, 0x2000},
    {CODEC_ID_DTS, 0x2001},
    {CODEC_ID_PCM_S16LE, 0x0001},
    {CODEC_ID_PCM_U8, 0x0001},   // the header's bits per sample tell these four apart
    {CODEC_ID_PCM_S24LE, 0x0001},
    {CODEC_ID_PCM_S32LE, 0x0001},
    {CODEC_ID_PCM_ALAW, 0x0006},
    {CODEC_ID_PCM_MULAW, 0x0007},
    {ID_ADPCM_MS, 0x0002},
    {ID_ADPCM_IMA_WAV, 0x0011},
    {ID_ADPCM_YAMAHA, 0x0020},
    {ID_G726, 0x0045},
    {ID_ADPCM_IMA_DK4, 0x0061},
    {ID_ADPCM_IMA_DK3, 0x0062},
    {ID_WMAV1, 0x0160},
    {ID_WMAV2, 0x0161},
    {CODEC_ID_AAC, 0x706D},
    {CODEC_ID_AAC, 0x00FF},
    {ID_VORBIS, 0x566F},
    {ID_SONIC, 0x2048},
    {ID_SONIC_LS, 0x2048},
    {ID_ADPCM_CT, 0x0200},
    {ID_ADPCM_SWF, 0x5346},
    {ID_TRUESPEECH, 0x0022},
    {ID_FLAC, 0xF1AC},
    {ID_IMC, 0x0401},
    {ID_GSM_MS, 0x0031},
    {ID_ATRAC3, 0x0270},
    // Tags some writers put into AVI audio headers.
    {CODEC_ID_PCM_S16LE, fourcc('R', 'A', 'W', 'A')},
    {CODEC_ID_MP3, fourcc('L', 'A', 'M', 'E')},
    {CODEC_ID_MP3, fourcc('M', 'P', '3', ' ')},
    {CODEC_ID_NONE, 0},
};

// The first row for a codec gives the tag to write and the first row for a tag gives the codec to
// read, so moving a row can change either. "mpg2" reads as MPEG-1 video because that row comes
// earlier, yet MPEG-2 video is still written as "mpg2". Likewise "LJPG" reads as ID_MJPEG but is
// what ID_LJPEG writes, and "H263" reads as ID_H263 though ID_H263P writes it too.
const CodecTagRow codec_bmp_tags[] = {
    {ID_H264, fourcc('H', '2', '6', '4')},
    {ID_H264, fourcc('h', '2', '6', '4')},
    {ID_H264, fourcc('X', '2', '6', '4')},
    {ID_H264, fourcc('x', '2', '6', '4')},
    {ID_H264, fourcc('a', 'v', 'c', '1')},
    {ID_H264, fourcc('V', 'S', 'S', 'H')},
    {ID_H263, fourcc('H', '2', '6', '3')},
    {ID_H263P, fourcc('H', '2', '6', '3')},
    {ID_H263I, fourcc('I', '2', '6', '3')},
    {ID_H261, fourcc('H', '2', '6', '1')},
    {ID_H263P, fourcc('U', '2', '6', '3')},
    {ID_H263P, fourcc('v', 'i', 'v', '1')},
    {ID_MPEG4, fourcc('F', 'M', 'P', '4')},
    {ID_MPEG4, fourcc('D', 'I', 'V', 'X')},
    {ID_MPEG4, fourcc('D', 'X', '5', '0')},
    {ID_MPEG4, fourcc('X', 'V', 'I', 'D')},
    {ID_MPEG4, fourcc('M', 'P', '4', 'S')},
    {ID_MPEG4, fourcc('M', '4', 'S', '2')},
    {ID_MPEG4, 0x00000004},   // some AVI writers store the bytes 04 00 00 00
    {ID_MPEG4, fourcc('D', 'I', 'V', '1')},
    {ID_MPEG4, fourcc('B', 'L', 'Z', '0')},
    {ID_MPEG4, fourcc('m', 'p', '4', 'v')},
    {ID_MPEG4, fourcc('U', 'M', 'P', '4')},
    {ID_MPEG4, fourcc('W', 'V', '1', 'F')},
    {ID_MPEG4, fourcc('S', 'E', 'D', 'G')},
    {ID_MPEG4, fourcc('R', 'M', 'P', '4')},
    {ID_MPEG4, fourcc('3', 'I', 'V', '2')},
    {ID_MPEG4, fourcc('D', 'M', '4', 'V')},
    {ID_MPEG4, fourcc('M', 'P', '4', 'V')},
    {ID_MPEG4, fourcc('D', 'X', 'G', 'M')},
    {ID_MPEG4, fourcc('F', 'V', 'F', 'W')},
    {ID_MSMPEG4V3, fourcc('D', 'I', 'V', '3')},
    {ID_MSMPEG4V3, fourcc('M', 'P', '4', '3')},
    {ID_MSMPEG4V3, fourcc('M', 'P', 'G', '3')},
    {ID_MSMPEG4V3, fourcc('D', 'I', 'V', '5')},
    {ID_MSMPEG4V3, fourcc('D', 'I', 'V', '6')},
    {ID_MSMPEG4V3, fourcc('D', 'I', 'V', '4')},
    {ID_MSMPEG4V3, fourcc('A', 'P', '4', '1')},
    {ID_MSMPEG4V3, fourcc('C', 'O', 'L', '1')},
    {ID_MSMPEG4V3, fourcc('C', 'O', 'L', '0')},
    {ID_MSMPEG4V2, fourcc('M', 'P', '4', '2')},
    {ID_MSMPEG4V2, fourcc('D', 'I', 'V', '2')},
    {ID_MSMPEG4V1, fourcc('M', 'P', 'G', '4')},
    {ID_WMV1, fourcc('W', 'M', 'V', '1')},
    {ID_WMV2, fourcc('W', 'M', 'V', '2')},
    {ID_DVVIDEO, fourcc('d', 'v', 's', 'd')},
    {ID_DVVIDEO, fourcc('d', 'v', 'h', 'd')},
    {ID_DVVIDEO, fourcc('d', 'v', 's', 'l')},
    {ID_DVVIDEO, fourcc('d', 'v', '2', '5')},
    {ID_DVVIDEO, fourcc('d', 'v', '5', '0')},
    {CODEC_ID_MPEG1VIDEO, fourcc('m', 'p', 'g', '1')},
    {CODEC_ID_MPEG1VIDEO, fourcc('m', 'p', 'g', '2')},
    {CODEC_ID_MPEG2VIDEO, fourcc('m', 'p', 'g', '2')},
    {CODEC_ID_MPEG2VIDEO, fourcc('M', 'P', 'E', 'G')},
    {CODEC_ID_MPEG1VIDEO, fourcc('P', 'I', 'M', '1')},
    {CODEC_ID_MPEG1VIDEO, fourcc('V', 'C', 'R', '2')},
    {CODEC_ID_MPEG1VIDEO, 0x10000001},
    {CODEC_ID_MPEG2VIDEO, 0x10000002},
    {CODEC_ID_MPEG2VIDEO, fourcc('D', 'V', 'R', ' ')},
    {CODEC_ID_MPEG2VIDEO, fourcc('M', 'M', 'E', 'S')},
    {ID_MJPEG, fourcc('M', 'J', 'P', 'G')},
    {ID_MJPEG, fourcc('L', 'J', 'P', 'G')},
    {ID_LJPEG, fourcc('L', 'J', 'P', 'G')},
    {ID_MJPEG, fourcc('J', 'P', 'G', 'L')},
    {ID_JPEGLS, fourcc('M', 'J', 'L', 'S')},
    {ID_MJPEG, fourcc('d', 'm', 'b', '1')},
    {ID_MJPEG, fourcc('A', 'V', 'R', 'n')},
    {ID_MJPEG, fourcc('A', 'C', 'D', 'V')},
    {ID_MJPEG, fourcc('Q', 'I', 'V', 'G')},
    {ID_HUFFYUV, fourcc('H', 'F', 'Y', 'U')},
    {ID_CYUV, fourcc('C', 'Y', 'U', 'V')},
    {CODEC_ID_RAWVIDEO, 0x00000000},
    {CODEC_ID_RAWVIDEO, fourcc('I', '4', '2', '0')},
    {CODEC_ID_RAWVIDEO, fourcc('Y', 'U', 'Y', '2')},
    {CODEC_ID_RAWVIDEO, fourcc('Y', '4', '2', '2')},
    {CODEC_ID_RAWVIDEO, fourcc('Y', 'V', '1', '2')},
    {CODEC_ID_RAWVIDEO, fourcc('U', 'Y', 'V', 'Y')},
    {CODEC_ID_RAWVIDEO, fourcc('I', 'Y', 'U', 'V')},
    {CODEC_ID_RAWVIDEO, fourcc('Y', '8', '0', '0')},
    {ID_INDEO2, fourcc('R', 'T', '2', '1')},
    {ID_INDEO3, fourcc('I', 'V', '3', '1')},
    {ID_INDEO3, fourcc('I', 'V', '3', '2')},
    {ID_VP3, fourcc('V', 'P', '3', '1')},
    {ID_VP3, fourcc('V', 'P', '3', '0')},
    {ID_VP5, fourcc('V', 'P', '5', '0')},
    {ID_VP6, fourcc('V', 'P', '6', '0')},
    {ID_VP6, fourcc('V', 'P', '6', '1')},
    {ID_VP6, fourcc('V', 'P', '6', '2')},
    {ID_VP6F, fourcc('V', 'P', '6', 'F')},
    {ID_THEORA, fourcc('t', 'h', 'e', 'o')},
    {ID_ASV1, fourcc('A', 'S', 'V', '1')},
    {ID_ASV2, fourcc('A', 'S', 'V', '2')},
    {ID_VCR1, fourcc('V', 'C', 'R', '1')},
    {ID_VIXL, fourcc('V', 'I', 'X', 'L')},
    {ID_QPEG, fourcc('Q', 'P', 'E', 'G')},
    {ID_QPEG, fourcc('Q', '1', '.', '0')},
    {ID_QPEG, fourcc('Q', '1', '.', '1')},
    {ID_CINEPAK, fourcc('c', 'v', 'i', 'd')},
    {ID_MSRLE, 0x00000001},   // BI_RLE8 stored as the compression number
    {ID_MSVIDEO1, fourcc('M', 'S', 'V', 'C')},
    {ID_MSVIDEO1, fourcc('m', 's', 'v', 'c')},
    {ID_MSVIDEO1, fourcc('C', 'R', 'A', 'M')},
    {ID_MSVIDEO1, fourcc('c', 'r', 'a', 'm')},
    {ID_MSVIDEO1, fourcc('W', 'H', 'A', 'M')},
    {ID_MSVIDEO1, fourcc('w', 'h', 'a', 'm')},
    {ID_4XM, fourcc('4', 'X', 'M', 'V')},
    {ID_TRUEMOTION1, fourcc('D', 'U', 'C', 'K')},
    {ID_TRUEMOTION2, fourcc('T', 'M', '2', '0')},
    {CODEC_ID_MSZH, fourcc('M', 'S', 'Z', 'H')},
    {CODEC_ID_ZLIB, fourcc('Z', 'L', 'I', 'B')},
    {ID_SNOW, fourcc('S', 'N', 'O', 'W')},
    {CODEC_ID_SVQ1, fourcc('S', 'V', 'Q', '1')},
    {ID_FLV1, fourcc('F', 'L', 'V', '1')},
    {ID_FLASHSV, fourcc('F', 'S', 'V', '1')},
    {ID_ULTI, fourcc('U', 'L', 'T', 'I')},
    {ID_AASC, fourcc('A', 'A', 'S', 'C')},
    {ID_LOCO, fourcc('L', 'O', 'C', 'O')},
    {ID_WNV1, fourcc('W', 'N', 'V', '1')},
    {ID_TSCC, fourcc('T', 'S', 'C', 'C')},
    {ID_CSCD, fourcc('C', 'S', 'C', 'D')},
    {ID_FRAPS, fourcc('F', 'P', 'S', '1')},
    {ID_KMVC, fourcc('K', 'M', 'V', 'C')},
    {ID_ZMBV, fourcc('Z', 'M', 'B', 'V')},
    {ID_VC1, fourcc('W', 'V', 'C', '1')},
    {ID_WMV3, fourcc('W', 'M', 'V', '3')},
    {ID_CAVS, fourcc('C', 'A', 'V', 'S')},
    {ID_TARGA, fourcc('t', 'g', 'a', ' ')},
    {ID_VMNC, fourcc('V', 'M', 'n', 'c')},
    {CODEC_ID_NONE, 0},
};

// The lists av_codec_get_id and av_codec_get_tag walk: pointers to tables, ended by a null
// pointer, while each table inside ends with its own CODEC_ID_NONE row.
const CodecTagRow* const codec_wav_tag_list[] = {codec_wav_tags, nullptr};
const CodecTagRow* const codec_bmp_tag_list[] = {codec_bmp_tags, nullptr};

// Returns the tag of the first row holding the id. A result of 0 has two meanings: no row was
// found, or the row's tag really is 0, as for raw video in the bitmap table. A null table counts
// as empty.
uint32_t codec_get_tag(const CodecTagRow* table, CodecID id) {
    for (; table && table->id != CODEC_ID_NONE; table++)
        if (table->id == id)
            return table->tag;
    // Asking for CODEC_ID_NONE also ends here, because the closing row stops the loop before its
    // id is compared.
    return 0;
}

// Returns the codec of the first row whose tag matches, ignoring letter case. The loop ends on the
// closing row's id, not on its zero tag, so a genuine tag of 0 can be looked up: it gives raw
// video in the bitmap table and CODEC_ID_NONE in the WAV table.
CodecID codec_get_id(const CodecTagRow* table, uint32_t tag) {
    for (; table && table->id != CODEC_ID_NONE; table++)
        if (tags_match(table->tag, tag))
            return table->id;
    return CODEC_ID_NONE;
}

// These four fix the table and inherit the rules of the general lookups: first row wins, 0 or
// CODEC_ID_NONE when nothing matches.
uint32_t codec_get_wav_tag(CodecID id) { return codec_get_tag(codec_wav_tags, id); }
uint32_t codec_get_bmp_tag(CodecID id) { return codec_get_tag(codec_bmp_tags, id); }
// The tag alone cannot tell the PCM widths apart, so 0x0001 gives PCM_S16LE here; wav_codec_get_id
// also takes the width into account.
CodecID codec_get_wav_id(uint32_t tag) { return codec_get_id(codec_wav_tags, tag); }
CodecID codec_get_bmp_id(uint32_t tag) { return codec_get_id(codec_bmp_tags, tag); }

// Finds the codec from a tag and a sample width. Float is settled before the table is consulted,
// because the table has no float PCM row, and a float width other than 32 or 64 gives
// CODEC_ID_NONE.
CodecID wav_codec_get_id(uint32_t tag, int bits_per_sample) {
    if (tag == WAV_TAG_FLOAT)
        return bits_per_sample == 64 ? CODEC_ID_PCM_F64LE
               : bits_per_sample == 32 ? CODEC_ID_PCM_F32LE
                                       : CODEC_ID_NONE;
    const CodecID id = codec_get_id(codec_wav_tags, tag);
    // PCM_S16LE is what the table gives for every linear PCM tag, so it is the one result whose
    // width still has to be checked.
    if (id != CODEC_ID_PCM_S16LE)
        return id;
    switch (bits_per_sample) {
    case 8: return CODEC_ID_PCM_U8;
    case 24: return CODEC_ID_PCM_S24LE;
    case 32: return CODEC_ID_PCM_S32LE;
    // Any other width, including 16 and a missing 0, stays 16-bit.
    default: return id;
    }
}

// Tables are tried in list order and the first one that knows the tag decides, so an earlier table
// hides later ones. A null list is treated as empty.
CodecID av_codec_get_id(const CodecTagRow* const* tables, uint32_t tag) {
    for (; tables && *tables; tables++)
        if (CodecID id = codec_get_id(*tables, tag); id != CODEC_ID_NONE)
            return id;
    return CODEC_ID_NONE;
}

// A tag of 0 counts as not found and the search goes on to the next table. A codec whose only tag
// is 0 therefore ends with the same result as an unknown one.
uint32_t av_codec_get_tag(const CodecTagRow* const* tables, CodecID id) {
    for (; tables && *tables; tables++)
        if (uint32_t tag = codec_get_tag(*tables, id); tag != 0)
            return tag;
    return 0;
}

// Opens a chunk with a placeholder size of 0 and returns the position of its first body byte,
// which the caller keeps and hands to end_tag. Opened at offset 12, the tag takes 12 to 15, the
// size 16 to 19, and the result is 20.
int64_t start_tag(AVByteIO* io, const char* tag) {
    put_tag(io, tag);
    put_le32(io, 0);
    return url_ftell(io);
}

// Closes the chunk begun by start_tag, with the stream standing just after the body. With start 20
// and the stream at 120, it writes 100 at offset 16 and returns to 120. Because the position is
// restored, chunks may be nested, each closed with its own start value.
void end_tag(AVByteIO* io, int64_t start) {
    const int64_t here = url_ftell(io);
    // The eight bytes of tag and size are not counted, as start already lies behind them.
    const int64_t size = here - start;
    // A chunk past 4 GiB cannot say its size; the largest value is the least wrong one.
    const uint32_t stored = size < 0 ? 0 : size > int64_t{UINT32_MAX} ? UINT32_MAX : uint32_t(size);
    // On a pipe the size cannot be patched; writing it here would corrupt the stream.
    if (url_fseek(io, start - 4, SEEK_SET) < 0)
        return;
    put_le32(io, stored);
    // Without this return to the end, the next write would overwrite the body just closed.
    url_fseek(io, here, SEEK_SET);
}

// Writes the format header from the codec's fields and returns how many bytes it wrote, or -1 with
// nothing written when the tag is 0 or too large for the 16-bit field. The common part is 16
// bytes: 2 + 2 + 4 + 4 + 2 + 2. Each return below adds the bytes of its own extension to that, so
// a field added to a branch must also be added to its return value.
int put_wav_header(AVByteIO* io, SonvidContext* codec) {
    if (codec->codec_tag == 0 || codec->codec_tag > 0xFFFF)
        return -1;
    const CodecID id = codec->codec_id;
    const bool framed = id == CODEC_ID_MP2 || id == CODEC_ID_MP3 || id == ID_GSM_MS;

    put_le16(io, codec->codec_tag);
    put_le16(io, unsigned(codec->channels));
    put_le32(io, unsigned(codec->sample_rate));

    // The width is derived from the codec, not taken from the caller's bits_per_sample; a
    // differing request is only logged. Framed formats store 0, since their compressed data has no
    // fixed width per sample.
    int bps;
    switch (id) {
    case CODEC_ID_PCM_U8:
    case CODEC_ID_PCM_MULAW:
    case CODEC_ID_PCM_ALAW: bps = 8; break;
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_F32LE: bps = 32; break;
    case CODEC_ID_PCM_F64LE: bps = 64; break;
    case CODEC_ID_PCM_S24LE: bps = 24; break;
    default:
        if (id == ID_ADPCM_IMA_WAV || id == ID_ADPCM_MS || id == ID_G726 ||
            id == ID_ADPCM_YAMAHA)
            bps = 4;
        else if (framed)
            bps = 0;
        else
            bps = 16;
    }
    if (codec->bits_per_sample != 0 && codec->bits_per_sample != bps)
        av_log(codec, 1, "requested bits_per_sample (%d) and actually stored (%d) differ\n",
               codec->bits_per_sample, bps);

    // For linear PCM with no block align set, this is one sample for every channel: stereo 24-bit
    // gives (2 * 24) >> 3 = 6 bytes. A block align already set in the codec takes precedence over
    // that calculation.
    int block_align;
    if (framed)
        block_align = codec->frame_size;
    else if (id == ID_G726)
        block_align = 1;
    else if (codec->block_align != 0)
        block_align = codec->block_align;
    else
        block_align = (codec->channels * bps) >> 3;

    // Linear PCM computes the rate from the fields just chosen, so it agrees with them whatever
    // bit_rate holds: 44100 Hz with 4-byte blocks gives 176400. Everything else, A-law and mu-law
    // included, relies on bit_rate. The product is formed in 64 bits so that it cannot overflow
    // int.
    int64_t bytes_per_second;
    if (id == CODEC_ID_PCM_S16LE || id == CODEC_ID_PCM_U8 || id == CODEC_ID_PCM_S32LE ||
        id == CODEC_ID_PCM_S24LE || id == CODEC_ID_PCM_F32LE || id == CODEC_ID_PCM_F64LE)
        bytes_per_second = int64_t{codec->sample_rate} * block_align;
    else
        bytes_per_second = codec->bit_rate / 8;

    put_le32(io, uint32_t(bytes_per_second));
    put_le16(io, unsigned(block_align));
    put_le16(io, unsigned(bps));

    // The extra size counts only what follows it: 2 + 4 + 2 + 2 + 2 = 12. With the 16 common bytes
    // and the size field itself that makes 30.
    if (id == CODEC_ID_MP3) {
        put_le16(io, 12);     // extra size
        put_le16(io, 1);      // wID: MPEG layer 3
        put_le32(io, 2);      // fdwFlags: no padding
        put_le16(io, 1152);   // nBlockSize
        put_le16(io, 1);      // nFramesPerBlock
        put_le16(io, 1393);   // nCodecDelay
        return 30;
    }
    // Here the fields after the size add up to 22, and 16 + 2 + 22 = 40.
    if (id == CODEC_ID_MP2) {
        put_le16(io, 22);                                  // extra size
        put_le16(io, 2);                                   // fwHeadLayer: layer 2
        put_le32(io, unsigned(codec->bit_rate));           // dwHeadBitrate
        put_le16(io, codec->channels == 2 ? 1 : 8);        // fwHeadMode: stereo or mono
        put_le16(io, 0);                                   // fwHeadModeExt
        put_le16(io, 1);                                   // wHeadEmphasis
        put_le16(io, 16);                                  // fwHeadFlags
        put_le32(io, 0);                                   // dwPTSLow
        put_le32(io, 0);                                   // dwPTSHigh
        return 40;
    }
    if (id == CODEC_ID_PCM_F32LE || id == CODEC_ID_PCM_F64LE) {
        put_le16(io, 0);   // every format but plain PCM says how many extra bytes follow
        return 18;
    }
    if (id == ID_ADPCM_IMA_WAV || id == ID_GSM_MS) {
        put_le16(io, 2);
        put_le16(io, unsigned(codec->frame_size));   // samples per block
        return 20;
    }
    // Codecs without a fixed extension carry their extradata as it is, cut to 0xFFFF bytes because
    // the size field has 16 bits. The pad byte that makes the total even is counted in the return
    // value but not in the stored size: 5 bytes of extradata store 5 and return 24.
    if (codec->extradata_size > 0 && codec->extradata) {
        const int n = codec->extradata_size > 0xFFFF ? 0xFFFF : codec->extradata_size;
        put_le16(io, unsigned(n));
        put_buffer(io, codec->extradata, n);
        int written = 18 + n;
        if (written & 1) {
            put_byte(io, 0);
            written++;
        }
        return written;
    }
    return 16;
}

namespace {

// The fields of a format header in the file's byte order (RIFX files are big-endian).
struct FieldReader {
    AVByteIO* io;
    bool big_endian;
    // Every call advances the shared stream, so calls must follow the order of the fields, and a
    // field that is not wanted still has to be read or skipped.
    unsigned u16() const { return big_endian ? get_be16(io) : get_le16(io); }
    unsigned u32() const { return big_endian ? get_be32(io) : get_le32(io); }
};

// Integer and float PCM are read by the size of the container each sample occupies, which
// the block align gives; the valid bits inside it (left-justified) do not change the layout.
// CODEC_ID_NONE for containers no decoder reads.
CodecID pcm_layout(uint32_t tag, int container_bytes, bool big_endian) {
    // 8-bit PCM is unsigned and has no byte order, so both kinds of file share one codec for it.
    if (tag == WAV_TAG_PCM) {
        switch (container_bytes) {
        case 1: return CODEC_ID_PCM_U8;
        case 2: return big_endian ? CODEC_ID_PCM_S16BE : CODEC_ID_PCM_S16LE;
        case 3: return big_endian ? CODEC_ID_PCM_S24BE : CODEC_ID_PCM_S24LE;
        case 4: return big_endian ? CODEC_ID_PCM_S32BE : CODEC_ID_PCM_S32LE;
        default: return CODEC_ID_NONE;
        }
    }
    // Any tag other than PCM is treated as float here; the caller passes only those two.
    switch (container_bytes) {
    case 4: return big_endian ? CODEC_ID_PCM_F32BE : CODEC_ID_PCM_F32LE;
    case 8: return big_endian ? CODEC_ID_PCM_F64BE : CODEC_ID_PCM_F64LE;
    default: return CODEC_ID_NONE;
    }
}

}  // namespace

// Reads a format header of `size` bytes into codec. Beyond the fixed fields it resolves an
// extensible header to its real tag, keeps the remaining extra bytes as extradata, and picks the
// codec last, when tag, width and block align are all known. A return of 0 does not promise a
// known codec: an unrecognised compressed tag leaves codec_id at CODEC_ID_NONE. On every error
// after the size check, codec has already been partly filled.
int tq_get_wav_header(AVByteIO* io, SonvidContext* codec, int64_t size, int big_endian) {
    if (size < 14)
        return ERR_INVALID_DATA;
    const FieldReader r{io, big_endian != 0};
    uint32_t tag = r.u16();
    codec->codec_type = CODEC_TYPE_AUDIO;
    // This keeps the tag as the file states it. For an extensible header the local tag is replaced
    // further down, while codec_tag stays at the extensible value.
    codec->codec_tag = tag;
    codec->channels = int(r.u16());
    const uint32_t rate = r.u32();
    codec->sample_rate = rate > INT32_MAX ? 0 : int(rate);   // nonsense: the caller refuses 0
    // Widened before the multiplication by 8, which can exceed 32 bits, and then capped to what
    // the int field can hold.
    const int64_t bit_rate = int64_t{r.u32()} * 8;
    codec->bit_rate = bit_rate > INT32_MAX ? INT32_MAX : int(bit_rate);
    codec->block_align = int(r.u16());
    int64_t consumed = 14;
    if (size == 14) {
        codec->bits_per_sample = 8;   // the plain WAVEFORMAT has no sample width
    } else {
        codec->bits_per_sample = int(r.u16());
        consumed += 2;
    }
    if (size >= 18) {
        int64_t extra = r.u16();
        consumed += 2;
        // The extra size is the header's own claim; the chunk size limits it, so a claim of 22 in
        // an 18-byte chunk becomes 0 and no bytes of the next chunk are taken.
        if (extra > size - 18)
            extra = size - 18;
        // The extension is 22 bytes: 2 for valid bits, 4 for the channel mask and 16 for the GUID.
        // Both byte orders use up all of the GUID, as 4 + 12 or as 2 + 14, so whatever extra
        // remains starts right behind it.
        if (extra >= 22 && tag == WAV_TAG_EXTENSIBLE) {
            codec->bits_per_sample = int(r.u16());   // wValidBitsPerSample
            r.u32();                                 // dwChannelMask
            // The GUID starts with the tag: its first 4 bytes as a number, or in a RIFX
            // file the first 2 bytes big-endian (the 2 after them are zero).
            tag = big_endian ? r.u16() : r.u32();
            url_fskip(io, big_endian ? 14 : 12);
            consumed += 22;
            extra -= 22;
        }
        // Never more than the file still holds, whatever the header claims.
        if (const int64_t total = url_fsize(io); total >= 0) {
            const int64_t remaining = total - url_ftell(io);
            if (extra > remaining)
                extra = remaining > 0 ? remaining : 0;
        }
        // Releases what an earlier header may have left and resets the size with it, so pointer
        // and size still agree if the allocation below fails or there are no extra bytes.
        av_freep(&codec->extradata);
        codec->extradata_size = 0;
        if (extra > 0) {
            // The 8 bytes past the data are zeroed and not counted in extradata_size, so a parser
            // that reads slightly ahead finds zeros.
            codec->extradata = static_cast<uint8_t*>(av_mallocz(size_t(extra) + 8));
            if (!codec->extradata)
                return ERR_NO_MEMORY;
            codec->extradata_size = int(extra);
            get_buffer(io, codec->extradata, int(extra));
            consumed += extra;
        }
    }
    // Leaves the stream at the end of the chunk even when it holds more than was used: a size of
    // 50 with an extra size of 0 has consumed 18, so 32 are skipped.
    if (size > consumed)
        url_fskip(io, size - consumed);
    if (tag != WAV_TAG_PCM && tag != WAV_TAG_FLOAT) {
        codec->codec_id = wav_codec_get_id(tag, codec->bits_per_sample);
        return 0;
    }
    const int bits = codec->bits_per_sample;
    // The width rounded up to whole bytes, 20 bits giving 3, is only a fallback. When the block
    // align divides evenly among the channels it decides instead: 24-bit stereo with 8-byte blocks
    // has 4-byte containers and is read as 32-bit. This also corrects the width of 8 assumed for a
    // 14-byte header, where stereo with 4-byte blocks turns out to be 16-bit.
    int container = (bits + 7) / 8;
    if (codec->channels > 0 && codec->block_align > 0 && codec->block_align % codec->channels == 0)
        container = codec->block_align / codec->channels;
    if (container == 0 && tag == WAV_TAG_PCM)
        container = 2;   // a header that gives no width at all: 16 bits, as always read
    codec->codec_id = pcm_layout(tag, container, big_endian != 0);
    if (codec->codec_id == CODEC_ID_NONE) {
        av_log(nullptr, AV_LOG_ERROR,
               "%d-bit %s samples in %d-byte containers are not supported\n", bits,
               tag == WAV_TAG_FLOAT ? "floating-point" : "PCM", container);
        return ERR_NOT_SUPPORTED;
    }
    return 0;
}

int get_wav_header(AVByteIO* io, SonvidContext* codec, int64_t size) {
    return tq_get_wav_header(io, codec, size, 0);
}

// Gives a readable name for a tag, or null if the tag is not listed, which callers must handle
// before printing. The match is exact, and the list also names formats that codec_wav_tags cannot
// map to a codec, such as 0x0162. The strings are static and must not be freed.
const char* tq_wav_format_tag_name(uint32_t tag) {
    static const struct {
        uint32_t tag;
        const char* name;
    } names[] = {
        {0x0001, "PCM"},          {0x0002, "ADPCM MS"},       {0x0003, "IEEE float"},
        {0x0006, "A-law"},        {0x0007, "mu-law"},         {0x0011, "IMA ADPCM"},
        {0x0014, "G.723 ADPCM"},  {0x0020, "Yamaha ADPCM"},   {0x0022, "TrueSpeech"},
        {0x0031, "GSM 6.10"},     {0x0040, "G.721 ADPCM"},    {0x0045, "G.726 ADPCM"},
        {0x0050, "MPEG audio"},   {0x0055, "MP3"},            {0x0092, "AC-3 (SPDIF)"},
        {0x00FF, "AAC"},          {0x0160, "WMA v1"},         {0x0161, "WMA v2"},
        {0x0162, "WMA Pro"},      {0x0163, "WMA Lossless"},   {0x0270, "ATRAC3"},
        {0x2000, "AC-3"},         {0x2001, "DTS"},            {0xF1AC, "FLAC"},
        {0xFFFE, "extensible"},
    };
    for (const auto& n : names)
        if (n.tag == tag)
            return n.name;
    return nullptr;
}

// Seeks in a file whose only stream is made of equal-sized blocks. The timestamp is converted to a
// whole number of blocks and then to a byte offset from payload_start, so playback never resumes
// in the middle of a sample. Returns 0 on success and a negative value on failure.
int pcm_read_seek(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) noexcept {
    if (stream_index != 0 || s->stream_count < 1)
        return -1;
    AVElemStream* st = s->streams[0];
    const SonvidContext* codec = st->codec;
    // A missing block align is rebuilt from the codec's sample width, 16-bit stereo giving 16 * 2
    // / 8 = 4, and a missing bit rate from that and the sample rate.
    int64_t block_align = codec->block_align;
    if (block_align == 0)
        block_align = int64_t{av_get_bits_per_sample(codec->codec_id)} * codec->channels / 8;
    int64_t byte_rate = codec->bit_rate / 8;
    if (byte_rate == 0)
        byte_rate = block_align * codec->sample_rate;
    // Rejects values that would make a divisor below zero or negative, including a block align
    // that could not be rebuilt.
    if (block_align <= 0 || byte_rate <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0)
        return -1;
    // A time before the start means the start.
    if (timestamp < 0)
        timestamp = 0;
    // The products of two 32-bit terms cannot overflow; av_rescale_rnd keeps the rest exact.
    int64_t blocks = av_rescale_rnd(timestamp, byte_rate * st->time_base.num,
                                    int64_t{st->time_base.den} * block_align,
                                    (flags & SEEK_BACKWARD) ? ROUND_DOWN : ROUND_UP);
    // Checked by division before multiplying, so that blocks * block_align fits in 64 bits; the
    // next test does the same for adding payload_start.
    if (blocks < 0 || blocks > INT64_MAX / block_align)
        return -1;
    const int64_t pos = blocks * block_align;
    if (pos > INT64_MAX - s->payload_start)
        return -1;
    // Taken from the position actually chosen, not from the requested time, so timestamps match
    // the data after rounding. With a time base of 1/1000, 44100 Hz and 4-byte blocks, timestamp 1
    // is 44.1 blocks: seeking backward picks block 44 at byte 176, otherwise block 45 at byte 180.
    st->next_dts = av_rescale(pos, st->time_base.den, byte_rate * st->time_base.num);
    const int64_t ret = url_fseek(&s->io, s->payload_start + pos, SEEK_SET);
    return ret < 0 ? int(ret) : 0;
}
