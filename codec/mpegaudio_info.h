#pragma once
// The info frame that VBR-aware MPEG audio layer III encoders put first: a frame of silence
// whose main data holds a "Xing" (VBR) or "Info" (CBR) tag with the stream's frame and byte
// counts, often followed by an encoder tag that records the samples the encoder added at
// the start (its delay) and at the end (padding up to a whole frame).
#include <cstdint>

struct MpaInfoFrame {
    int64_t frames;          // audio frames after the info frame; -1 when not recorded
    int64_t bytes;           // bytes of the stream, the info frame included; -1 when not recorded
    int encoder_delay;       // samples added at the start; -1 when there is no encoder tag
    int encoder_padding;     // samples added at the end; -1 when there is no encoder tag
    int samples_per_frame;   // 1152 (MPEG-1) or 576 (MPEG-2 and 2.5)
    int sample_rate;
};

// What decoders that trim the encoder delay add to it: the delay of the synthesis filter
// bank of the decoder, less one sample, counted from the first decoded sample.
inline constexpr int TQ_MPA_DECODER_DELAY = 529;

// Reads the info frame at frame (size bytes available from its header on). Returns 1 and
// fills *info when it is one (a layer III frame holding a Xing or Info tag), 0 when it is an
// ordinary frame or too short to tell. The encoder tag is believed when it names LAME or
// when its own CRC is right.
int tq_mpa_read_info_frame(const uint8_t* frame, int size, MpaInfoFrame* info);
