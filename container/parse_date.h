#pragma once
// Dates, durations, picture sizes and frame rates as the command line writes them.
#include <cstdint>
#include <ctime>

// Microseconds. As a duration (is_duration != 0): "[-]HH:MM:SS[.frac]" or
// "[-]seconds[.frac]"; 0 when there are no digits at all; absurdly long
// durations saturate near INT64_MAX. As a date: "[YYYY-MM-DD|YYYYMMDD][T| ]
// HH:MM:SS|HHMMSS[.frac][Z]", local time unless it ends in Z; without a date,
// today; without a time of day, the current time.
int64_t parse_date(const char* text, int is_duration);
// As parse_date, but only for a text that is a date or duration from its first character to
// its last: 0 and *us; -22 for no digits, text left over or a date without its time of day;
// -34 for a duration whose seconds go beyond the 64-bit microsecond range. *us is set only
// on success. The date "now" is the current time.
int av_parse_time(int64_t* us, const char* text, int is_duration);
// 0, or -1 with the outputs unchanged (see av_parse_video_frame_size).
int parse_image_size(int* width, int* height, const char* text);
// 0, or -1 with the outputs unchanged (see av_parse_video_frame_rate).
int parse_frame_rate(int* num, int* den, const char* text);

// Seconds since 1970-01-01 UTC of a broken-down UTC time (tm_year from 1900,
// tm_mon 0-11); fields out of their usual range are carried, as timegm does.
int64_t mktimegm(const struct tm* tm);
// The inverse of mktimegm: fills every field of *tm (tm_isdst = 0) and returns
// tm, or null when the year does not fit in tm_year.
struct tm* brktimegm(int64_t seconds, struct tm* tm);
// A reduced strptime: %H %M %S (two digits at most), %d %m (two), %Y (four),
// %%; other characters must match exactly. Returns the position behind the
// parsed text, or null (fields may then be partly set).
const char* small_strptime(const char* text, const char* format, struct tm* tm);
// Wall-clock time in microseconds.
int64_t av_gettime();
