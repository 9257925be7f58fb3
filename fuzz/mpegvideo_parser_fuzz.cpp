// Feeds arbitrary bytes to the mpegvideo parser in fuzz-chosen packet sizes.
#include "fuzz/parser_fuzz_common.h"
#include "fuzz/fuzz_cpu_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    fuzz_parser(CODEC_ID_MPEG2VIDEO, data, size);
    mpegvideo_parser.split(nullptr, data, int(size));
    return 0;
}
