// Picture sizes from arbitrary text.
#include <cstdint>
#include <string>

#include "codec/frame_size.h"
#include "container/parse_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);   // NUL-terminated
    int w = -1, h = -1;
    if (parse_image_size(&w, &h, text.c_str()) == 0) {
        // Whatever is accepted must be safe for later size arithmetic.
        if (w < 1 || h < 1 || w > TQ_MAX_FRAME_SIDE || h > TQ_MAX_FRAME_SIDE ||
            int64_t{w} * h > TQ_MAX_FRAME_AREA)
            __builtin_trap();
    } else if (w != -1 || h != -1) {
        __builtin_trap();   // a failure leaves the outputs alone
    }
    return 0;
}
