#pragma once
// Bounded string helpers.
#include <cstddef>

// 1 if text begins with prefix (then *rest, when rest is given, points behind
// it), else 0. av_stristart ignores ASCII letter case.
int av_strstart(const char* text, const char* prefix, const char** rest);
int av_stristart(const char* text, const char* prefix, const char** rest);
// Copies at most size - 1 characters and terminates when size > 0. Returns
// strlen(src); a result of size or more means the copy was truncated.
size_t av_strlcpy(char* dst, const char* src, size_t size);
// Appends src within a total of size bytes, always terminated when dst was.
// Returns the length the full concatenation would have.
size_t av_strlcat(char* dst, const char* src, size_t size);
