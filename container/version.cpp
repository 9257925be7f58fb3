/*
 * Defined out of line, so the number is fixed when this file is compiled, not its caller.
 */
#include "container/version.h"

unsigned conmux_version() { return CONMUX_VERSION_INT; }
