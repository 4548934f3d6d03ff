// fifolynx_version: the version of this library, as its headers name it.
#include "d3er_api.h"

extern "C" FT_API const char* fifolynx_version(void) { return FIFOLYNX_VERSION_STRING; }
