// The logging channel. The default sink prefixes each output line whose
// object has a class descriptor with "[name @ descriptor]".
#include "util/log.h"

#include <cstdio>
#include <cstring>

int av_log_level = AV_LOG_INFO;

namespace {

AVLogCallback log_callback = av_log_default_callback;
// A message without a newline leaves the line open, so the next message
// continues it without a second prefix.
bool at_line_start = true;

}  // namespace

void av_log_default_callback(void* obj, int level, const char* fmt, va_list vl) {
    if (level > av_log_level)
        return;
    if (at_line_start && obj) {
        const AVClassInfo* cls = *static_cast<const AVClassInfo* const*>(obj);
        if (cls) {
            const char* name = cls->instance_name ? cls->instance_name(obj) : nullptr;
            std::fprintf(stderr, "[%s @ %p]", name ? name : "NULL", static_cast<const void*>(cls));
        }
    }
    at_line_start = std::strchr(fmt, '\n') != nullptr;
    std::vfprintf(stderr, fmt, vl);
}

void av_vlog(void* obj, int level, const char* fmt, va_list vl) { log_callback(obj, level, fmt, vl); }

void av_log(void* obj, int level, const char* fmt, ...) {
    va_list vl;
    va_start(vl, fmt);
    av_vlog(obj, level, fmt, vl);
    va_end(vl);
}

void av_log_set_level(int level) { av_log_level = level; }

int av_log_get_level() { return av_log_level; }

void av_log_set_callback(AVLogCallback callback) {
    // A null sink would crash the next message; it restores the default instead.
    log_callback = callback ? callback : av_log_default_callback;
}
