#pragma once
// Static allocations: blocks that live for the whole process (codec tables
// built on first use) and are freed together by av_free_static at exit.
// Single-threaded: use only before worker threads start.
#include <cstddef>

// Zeroed block recorded in the registry; null when either allocation fails.
void* av_mallocz_static(size_t size);
// Reallocates a registered block and updates its registry entry. A null ptr
// behaves like av_mallocz_static. Null for an unregistered ptr, or when the
// reallocation fails (the old block then stays registered and valid).
void* tq_realloc_static(void* ptr, size_t size);
// Frees every registered block, last first, then the registry itself, and
// resets the shared CRC table pointers.
void av_free_static();
