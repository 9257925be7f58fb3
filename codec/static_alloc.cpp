// The registry of static allocations, and the shared CRC tables that live in it.
#include "codec/static_alloc.h"

#include "util/crc.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Blocks are listed in the order they were registered; the first registry_count slots are in use,
// and registry_bytes may cover more.
void** registry = nullptr;
unsigned int registry_bytes = 0;   // allocated size of the pointer array
size_t registry_count = 0;

}  // namespace

void* av_mallocz_static(size_t size) {
    void* ptr = av_mallocz(size);
    if (!ptr)
        return nullptr;
    // The array is reallocated just when one more pointer would not fit in registry_bytes.
    if ((registry_count + 1) * sizeof(void*) > registry_bytes) {
        void* grown = av_fast_realloc(registry, &registry_bytes, (registry_count + 1) * sizeof(void*));
        if (!grown) {
            // The old array is intact; keep it so the blocks it lists are still freed.
            registry_bytes = static_cast<unsigned int>(registry_count * sizeof(void*));
            // The new block is not listed yet, so av_free_static could not reach it.
            av_free(ptr);
            return nullptr;
        }
        registry = static_cast<void**>(grown);
    }
    registry[registry_count++] = ptr;
    return ptr;
}

void* tq_realloc_static(void* ptr, size_t size) {
    if (!ptr)
        return av_mallocz_static(size);
    for (size_t i = 0; i < registry_count; i++) {
        // The match is on the exact start address; the new address takes the same slot, so the
        // freeing order is kept.
        if (registry[i] == ptr) {
            void* block = av_realloc(ptr, size);
            if (block)
                registry[i] = block;
            return block;
        }
    }
    return nullptr;
}

void av_free_static() {
    while (registry_count > 0)
        av_freep(&registry[--registry_count]);
    av_freep(&registry);
    registry_bytes = 0;
    // The shared tables are registered blocks themselves, so these pointers would dangle. Null
    // also makes tq_crc_init_shared build them again.
    av_crc04C11DB7 = av_crc8005 = av_crc07 = nullptr;
}

int tq_crc_init_shared() {
    struct Shared {
        const AVCRC** table;
        int bits;
        uint32_t poly;
    };
    const Shared shared[] = {
        {&av_crc04C11DB7, 32, 0x04C11DB7},
        {&av_crc8005, 16, 0x8005},
        {&av_crc07, 8, 0x07},
    };
    for (const Shared& s : shared) {
        // Tables already built are kept, so a call after a failure resumes with the missing ones.
        if (*s.table)
            continue;
        auto* t = static_cast<AVCRC*>(av_mallocz_static(257 * sizeof(AVCRC)));
        if (!t)
            return ERR_NO_MEMORY;
        av_crc_init(t, 0, s.bits, s.poly, 257 * sizeof(AVCRC));
        *s.table = t;
    }
    return 0;
}
