#pragma once
// The duration of a bare MPEG video stream from its GOP time codes.
#include <cstdint>

struct AVByteIO;

// When the stream's sequence header gives no usable rate (the variable-rate marker, 0), or a
// duration from its rate that disagrees with the GOP time codes by more than a twentieth,
// *duration_us gets the time from the first GOP's time code to the end of the pictures after
// the last GOP header, and the result is 0. Otherwise -1: also for unseekable input and for
// time codes that do not count the pictures between them. The read position is kept.
int tq_mpegvideo_duration(AVByteIO* pb, int64_t* duration_us);
