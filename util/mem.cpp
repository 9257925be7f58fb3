// Aligned memory. The size limits keep every block, and any arithmetic a
// caller does on its size, within a signed 32-bit range.
#include "util/mem.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

#ifdef TAVRIN_MAX_ALLOC
constexpr size_t MAX_ALLOC = TAVRIN_MAX_ALLOC;   // a test build's smaller limit
#else
constexpr size_t MAX_ALLOC = 0x7FFFFFEF;   // largest size av_malloc hands out
#endif

}  // namespace

void* av_malloc(size_t size) {
    if (size > MAX_ALLOC)
        return nullptr;
    // A zero-byte request still gets a unique block, so null always means failure.
    void* ptr = nullptr;
    if (posix_memalign(&ptr, 16, size ? size : 1) != 0)
        return nullptr;
    return ptr;
}

void* av_mallocz(size_t size) {
    void* ptr = av_malloc(size);
    if (ptr)
        std::memset(ptr, 0, size);
    return ptr;
}

void* av_realloc(void* ptr, size_t size) {
    if (size > MAX_ALLOC)
        return nullptr;
    // realloc(ptr, 0) may free ptr and return null, which callers would read as failure.
    return std::realloc(ptr, size ? size : 1);
}

void av_free(void* ptr) { std::free(ptr); }

void av_freep(void* ptr) {
    void* val;
    std::memcpy(&val, ptr, sizeof(val));
    av_free(val);
    val = nullptr;
    std::memcpy(ptr, &val, sizeof(val));
}

char* av_strdup(const char* text) {
    if (!text)
        return nullptr;
    const size_t len = std::strlen(text) + 1;
    char* copy = static_cast<char*>(av_malloc(len));
    if (copy)
        std::memcpy(copy, text, len);
    return copy;
}

void* av_fast_realloc(void* ptr, unsigned int* allocated, size_t min_size) {
    if (min_size < *allocated)
        return ptr;
    if (min_size > UINT_MAX) {
        *allocated = 0;
        return nullptr;
    }
    uint64_t grown = static_cast<uint64_t>(min_size) * 17 / 16 + 32;
    if (grown > UINT_MAX)
        grown = min_size;
    void* block = av_realloc(ptr, static_cast<size_t>(grown));
    // On failure the old block stays valid and the caller still owns it.
    *allocated = block ? static_cast<unsigned int>(grown) : 0;
    return block;
}

void* tq_malloc_array(size_t n, size_t size) {
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return av_malloc(n * size);
}
