// Feeds arbitrary bytes to the ac3 parser in fuzz-chosen packet sizes.
#include "fuzz/parser_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The AAC parser shares the AC-3 frame assembly; one bit of the first byte picks it.
    fuzz_parser(size && (data[0] & 0x40) ? CODEC_ID_AAC : CODEC_ID_AC3, data, size);
    return 0;
}
