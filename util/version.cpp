#include "util/version.h"

unsigned plinth_version() { return PLINTH_VERSION_INT; }
