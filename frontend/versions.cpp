// Version numbers of the utility and container libraries, as major*65536 + minor*256 + micro.
// They live here until the libraries carry their own.
#include "frontend/frontend_state.h"

unsigned plinth_version() {
    return (49u << 16) | (4u << 8) | 1u;  // 49.4.1
}

unsigned conmux_version() {
    return (51u << 16) | (12u << 8) | 1u;  // 51.12.1
}

static_assert(((49u << 16) | (4u << 8) | 1u) == 3212289u);
static_assert(((51u << 16) | (12u << 8) | 1u) == 3345409u);
