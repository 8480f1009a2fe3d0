// gcc 12 at -O3 warns with -Wrestrict that std::string's own replace (behind `"text" + s` on a
// temporary, or the assignment of a literal) may copy overlapping bytes, for lengths of 2^63 and
// more that no string can have: a false positive of the compiler (GCC bug 105329 and its kin),
// not a fault of the code. These macros switch that one warning off around the one statement
// that draws it, and do nothing under other compilers.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VARDANE_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
#define VARDANE_RESTRICT_FALSE_POSITIVE_END
#endif
