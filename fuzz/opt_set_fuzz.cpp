// Sets one codec option from fuzzed text and reads it back with every getter.
// Input: name, then a NUL or '=', then the value text.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/opt.h"
#include "codec/sonvid.h"

namespace {
void quiet_log(void*, int, const char*, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_callback(quiet_log);
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t split = 0;
    while (split < size && bytes[split] != '\0' && bytes[split] != '=')
        split++;
    const std::string name(bytes, split);
    // The value stops at the first NUL anyway; c_str() ends it.
    const std::string value = split < size ? std::string(bytes + split + 1, size - split - 1)
                                           : std::string();

    for (int type : {CODEC_TYPE_VIDEO, CODEC_TYPE_AUDIO, CODEC_TYPE_DATA}) {
        SonvidContext* ctx = sonvid_alloc_context2(type);
        if (!ctx)
            continue;
        av_set_string(ctx, name.c_str(), value.c_str());
        const AVOption* o = nullptr;
        (void)av_get_double(ctx, name.c_str(), &o);
        (void)av_get_int(ctx, name.c_str(), &o);
        (void)av_get_q(ctx, name.c_str(), &o);
        char buf[128];
        const char* text = av_get_string(ctx, name.c_str(), &o, buf, sizeof(buf));
        if (text)
            (void)std::strlen(text);
        sonvid_free_context(ctx);
    }
    return 0;
}
