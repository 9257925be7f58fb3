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
    const int64_t loose = parse_date(text.c_str(), is_duration);
    // The strict reader accepts only whole texts, and then with the loose reader's value (a
    // date is read again, so only durations, which do not depend on the clock, are compared).
    int64_t strict = 0;
    if (av_parse_time(&strict, text.c_str(), is_duration) == 0 && is_duration && strict != loose)
        __builtin_trap();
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
