/* The version of fifolynx these headers belong to (the project's version:
 * configure checks that they agree).  fifolynx_version() in d3er_api.h gives the
 * version of the library a program has loaded, which may be newer. */
#ifndef FIFOLYNX_FIFOLYNX_VERSION_H
#define FIFOLYNX_FIFOLYNX_VERSION_H

#define FIFOLYNX_VERSION_MAJOR 1
#define FIFOLYNX_VERSION_MINOR 0
#define FIFOLYNX_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH", as fifolynx_version() returns it. */
#define FIFOLYNX_VERSION_STRING "1.0.0"
/* MAJOR << 16 | MINOR << 8 | PATCH, for comparisons in #if. */
#define FIFOLYNX_VERSION_NUMBER \
    ((FIFOLYNX_VERSION_MAJOR << 16) | (FIFOLYNX_VERSION_MINOR << 8) | FIFOLYNX_VERSION_PATCH)

#endif
