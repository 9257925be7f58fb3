// Feeds arbitrary bytes to the mpegaudio parser in fuzz-chosen packet sizes.
#include "fuzz/parser_fuzz_common.h"
#include "fuzz/fuzz_cpu_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    fuzz_parser(size && (data[0] & 0x40) ? CODEC_ID_MP2 : CODEC_ID_MP3, data, size);
    return 0;
}
