#pragma once
// AC-3 decoding through liba52: whole frames are gathered from any packetisation, decoded
// by the library, downmixed by it to mono or stereo on request, and returned as signed
// 16-bit interleaved samples in the library's channel order.
#include "codec/sonvid.h"

// "liba52", CODEC_ID_AC3. The decode operation needs an output capacity of at least
// LIBA52_MIN_OUTPUT_BYTES (six channels of one frame); a smaller one gives
// ERR_INVALID_DATA and consumes nothing. Registered after the other audio decoders.
extern constinit Sonvid liba52_decoder;

inline constexpr int LIBA52_MIN_OUTPUT_BYTES = 6 * 6 * 256 * 2;
