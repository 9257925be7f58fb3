// Filters registered by name whose rewriting is not built yet: "mp3comp" and "mp3decomp"
// (compress and restore MPEG audio frame headers), "mjpegadump" (Motion-JPEG-A headers) and
// "imxdump" (IMX MPEG-2 headers). Until then they hand every packet on unchanged, so a
// command line naming them still works.
#include "codec/sonvid.h"

namespace {

int pass_through(AVBitFilterContext*, SonvidContext*, const char*, uint8_t**, int*,
                 const uint8_t*, int, int) noexcept {
    return 0;    // the framework has already made the output the input
}

}  // namespace

constinit AVBitFilterDef mp3comp_bsf = {.name = "mp3comp", .filter = pass_through};
constinit AVBitFilterDef mp3decomp_bsf = {.name = "mp3decomp", .filter = pass_through};
constinit AVBitFilterDef mjpegadump_bsf = {.name = "mjpegadump", .filter = pass_through};
constinit AVBitFilterDef imxdump_bsf = {.name = "imxdump", .filter = pass_through};
