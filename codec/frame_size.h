#pragma once
// Picture sizes and frame rates as the command line writes them.
#include "util/rational.h"

// Largest accepted picture: each side at most this, and width * height at most
// TQ_MAX_FRAME_AREA, so that later byte counts (several planes, padding,
// 32-bit strides) stay far inside the int range.
inline constexpr int TQ_MAX_FRAME_SIDE = 32768;
inline constexpr int64_t TQ_MAX_FRAME_AREA = INT32_MAX / 8;

// An abbreviation ("pal", "hd720", ...) or "<width><any one char><height>".
// 0, or -1 with the outputs unchanged when a side is below 1, too large, or
// not a number.
int av_parse_video_frame_size(int* width, int* height, const char* text);
// An abbreviation ("ntsc", "pal", "film", ...), "num/den", "num:den" or a
// decimal number. 0, or -1 with *rate unchanged when the rate is not positive
// and finite or a term does not fit in an int.
int av_parse_video_frame_rate(AVRatio* rate, const char* text);
