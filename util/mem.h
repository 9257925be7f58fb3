#pragma once
// Aligned memory. Every block comes from av_malloc (16-byte aligned) and goes
// back with av_free. Allocation functions return null and never abort.
#include <cstddef>
#include <memory>

// Null above 0x7FFFFFEF bytes or when the system refuses. A size of 0 still
// returns a unique block, so null always means failure.
void* av_malloc(size_t size);
void* av_mallocz(size_t size);
// Not guaranteed to keep the 16-byte alignment. Null (old block untouched)
// above 0x7FFFFFEF bytes or when the system refuses.
void* av_realloc(void* ptr, size_t size);
void av_free(void* ptr);
// Frees *(void**)ptr and sets it to null.
void av_freep(void* ptr);
char* av_strdup(const char* text);
// Returns ptr when min_size < *allocated; otherwise reallocates to
// min_size*17/16 + 32 bytes and stores that in *allocated. On failure returns
// null with *allocated = 0; the old block is still valid and still the caller's.
void* av_fast_realloc(void* ptr, unsigned int* allocated, size_t min_size);
// av_malloc of n*size, null when the product overflows.
void* tq_malloc_array(size_t n, size_t size);

// RAII holder for av_malloc blocks, for locals and front-end objects.
struct AvFree {
    void operator()(void* p) const noexcept { av_free(p); }
};
template <class T>
using AvPtr = std::unique_ptr<T, AvFree>;
