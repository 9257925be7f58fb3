#pragma once
// The one vocabulary of error codes. Every library function returns 0 or a
// non-negative count on success and one of these on failure. The numbers are
// negated POSIX error numbers and are pinned: scripts and callers see them.
#include <cerrno>

inline constexpr int ERR_GENERIC        = -1;
inline constexpr int ERR_NOT_FOUND      = -ENOENT;   // -2
inline constexpr int ERR_IO             = -EIO;      // -5: input/output error or end of input
inline constexpr int ERR_AGAIN          = -EAGAIN;   // -11: nothing available now, try again
inline constexpr int ERR_NO_MEMORY      = -ENOMEM;   // -12
inline constexpr int ERR_INVALID_DATA   = -EINVAL;   // -22
inline constexpr int ERR_CANNOT_SEEK    = -EPIPE;    // -32
inline constexpr int ERR_NUMBER_EXPECTED = -EDOM;    // -33: file-name pattern without a number
inline constexpr int ERR_NOT_SUPPORTED  = -ENOSYS;   // -38
inline constexpr int ERR_UNKNOWN_FORMAT = -EILSEQ;   // -84

static_assert(ERR_NOT_FOUND == -2 && ERR_IO == -5 && ERR_AGAIN == -11 && ERR_NO_MEMORY == -12);
static_assert(ERR_INVALID_DATA == -22 && ERR_CANNOT_SEEK == -32 && ERR_NUMBER_EXPECTED == -33);
static_assert(ERR_NOT_SUPPORTED == -38 && ERR_UNKNOWN_FORMAT == -84);
