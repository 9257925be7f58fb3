// Frame rates from arbitrary text.
#include <cstdint>
#include <string>

#include "container/parse_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);   // NUL-terminated
    int num = -1, den = -1;
    if (parse_frame_rate(&num, &den, text.c_str()) == 0) {
        if (num <= 0 || den <= 0)
            __builtin_trap();   // callers divide by both terms
    } else if (num != -1 || den != -1) {
        __builtin_trap();
    }
    return 0;
}
