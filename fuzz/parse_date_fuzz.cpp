// Dates and durations from arbitrary text; the first byte picks the mode.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "container/parse_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int is_duration = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);   // NUL-terminated
    parse_date(text.c_str(), is_duration);
    // The calendar helpers must round-trip whatever the parser accepts.
    struct tm tm = {};
    if (small_strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
        struct tm back;
        const int64_t secs = mktimegm(&tm);
        if (!brktimegm(secs, &back) || mktimegm(&back) != secs)
            __builtin_trap();
    }
    return 0;
}
