#pragma once
// The logging channel: one replaceable sink, a global level, and a
// "[class @ address]" prefix for records that carry a class descriptor.
#include <cstdarg>

struct AVOption;

// First member (as a pointer) of every loggable or configurable record.
struct AVClassInfo {
    const char* class_title;
    const char* (*instance_name)(void* record);
    const AVOption* option;   // the record's option table; may be null
};

inline constexpr int AV_LOG_ERROR = 0;   // errors and warnings
inline constexpr int AV_LOG_INFO = 1;    // stream descriptions, progress
inline constexpr int AV_LOG_DEBUG = 2;   // debugging detail

using AVLogCallback = void (*)(void* obj, int level, const char* fmt, va_list vl);

extern int av_log_level;

void av_log(void* obj, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void av_vlog(void* obj, int level, const char* fmt, va_list vl);
void av_log_set_level(int level);
int av_log_get_level();
void av_log_set_callback(AVLogCallback callback);
void av_log_default_callback(void* obj, int level, const char* fmt, va_list vl);
