#pragma once
// Uncompressed pictures: one packet is one picture in the context's pixel format, planes back
// to back as avpicture_layout lays them out.
#include "codec/sonvid.h"

extern constinit Sonvid rawvideo_encoder;
extern constinit Sonvid rawvideo_decoder;
