// Bounded string helpers.
#include "util/avstring.h"

#include <cstring>

namespace {

// Locale-independent: option names and prefixes are ASCII.
int ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace

int av_strstart(const char* text, const char* prefix, const char** rest) {
    while (*prefix && *prefix == *text) {
        prefix++;
        text++;
    }
    if (!*prefix && rest)
        *rest = text;
    return !*prefix;
}

int av_stristart(const char* text, const char* prefix, const char** rest) {
    while (*prefix && ascii_upper(*prefix) == ascii_upper(*text)) {
        prefix++;
        text++;
    }
    if (!*prefix && rest)
        *rest = text;
    return !*prefix;
}

size_t av_strlcpy(char* dst, const char* src, size_t size) {
    const size_t len = std::strlen(src);
    if (size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t av_strlcat(char* dst, const char* src, size_t size) {
    // strnlen: a dst that is not terminated within size is never read past it.
    const size_t len = strnlen(dst, size);
    if (len == size)
        return len + std::strlen(src);
    return len + av_strlcpy(dst + len, src, size - len);
}
