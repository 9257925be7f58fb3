// The container context's class and option table, and the allocation of a context with
// its defaults applied.
//
// Every setting names its field, not a hand-written offset, and the field's type is checked
// against the option type at compile time, so the table cannot drift from the record.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "codec/opt.h"
#include "container/conmux.h"
#include "util/mem.h"

namespace {

constexpr int E = PARAM_ENCODING;
constexpr int D = PARAM_DECODING;

constexpr double IMIN = INT_MIN;
constexpr double IMAX = INT_MAX;

// The option engine reads and writes an INT or FLAGS setting as a 32-bit int.
template <AVOptionType T, class F>
consteval int checked_offset(size_t offset) {
    static_assert(T == AVOPT_INT || T == AVOPT_FLAGS, "the container table holds integers only");
    static_assert(std::is_same_v<F, int>, "option type does not match the field's type");
    return static_cast<int>(offset);
}

// probe_size is unsigned 32-bit in the record but set through a 32-bit int option: the
// engine writes the same four bytes (signed and unsigned int may alias), and the option's
// range starts at 32, so the field never holds a bit pattern that reads differently.
template <class F>
consteval int unsigned_int_offset(size_t offset) {
    static_assert(std::is_same_v<F, uint32_t>, "expected an unsigned 32-bit field");
    return static_cast<int>(offset);
}

#define CONMUX_OPT(name, help, field, type, def, min, max, flags, unit)                          \
    AVOption {                                                                                    \
        name, help,                                                                               \
            checked_offset<type, decltype(ConmuxContext::field)>(offsetof(ConmuxContext, field)), \
            type, def, min, max, flags, unit                                                      \
    }

#define CONMUX_OPT_U32(name, help, field, def, min, max, flags)                                 \
    AVOption {                                                                                   \
        name, help,                                                                              \
            unsigned_int_offset<decltype(ConmuxContext::field)>(offsetof(ConmuxContext, field)), \
            AVOPT_INT, def, min, max, flags, nullptr                                             \
    }

#define CONMUX_CONST(name, help, value, flags, unit) \
    AVOption { name, help, 0, AVOPT_CONST, value, IMIN, IMAX, flags, unit }

const char* conmux_instance_name(void* record) noexcept {
    const ConmuxContext* s = static_cast<const ConmuxContext*>(record);
    if (s && s->demuxer && s->demuxer->name)
        return s->demuxer->name;
    if (s && s->muxer && s->muxer->name)
        return s->muxer->name;
    return "NULL";
}

}  // namespace

constinit const AVOption conmux_options[] = {
    CONMUX_OPT_U32("probesize", nullptr, probe_size, 32000, 32, IMAX, D),
    CONMUX_OPT("muxrate", "set mux rate", mux_rate, AVOPT_INT, 0, 0, IMAX, E, nullptr),
    CONMUX_OPT("packetsize", "set packet size", packet_size, AVOPT_INT, 0, 0, IMAX, E, nullptr),
    CONMUX_OPT("fflags", nullptr, format_flags, AVOPT_FLAGS, 0, IMIN, IMAX, E | D, "fflags"),
    CONMUX_CONST("ignidx", "ignore index", FORMAT_FLAG_IGNIDX, D, "fflags"),
    CONMUX_CONST("genpts", "generate pts", FORMAT_FLAG_GENPTS, D, "fflags"),
    CONMUX_OPT("track", " set the track number", track, AVOPT_INT, 0, 0, IMAX, E, nullptr),
    CONMUX_OPT("year", "set the year", year, AVOPT_INT, 0, IMIN, IMAX, E, nullptr),
    CONMUX_OPT("analyzeduration", "how many microseconds are analyzed to estimate duration",
               max_analyze, AVOPT_INT, 3000000, 0, IMAX, D, nullptr),
    AVOption{nullptr, nullptr, 0, AVOPT_INT, 0, 0, 0, 0, nullptr},
};

constinit const AVClassInfo conmux_context_class = {
    "ConmuxContext",
    conmux_instance_name,
    conmux_options,
};

ConmuxContext* av_alloc_format_context() {
    auto* s = static_cast<ConmuxContext*>(av_mallocz(sizeof(ConmuxContext)));
    if (!s)
        return nullptr;
    s->class_info = &conmux_context_class;
    av_opt_set_defaults(s);
    return s;
}

void av_free_format_context(ConmuxContext* s) {
    if (!s)
        return;
    // The table has no text settings today; freeing through the engine keeps this right
    // when one is added.
    av_opt_free_strings(s);
    av_free(s);
}
