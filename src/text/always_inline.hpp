#pragma once
// Forces inlining of the small per-cell helpers into the column loops; left to
// the compiler, the digit conversion stays a call with its result in memory.
#if defined(__GNUC__)
#define TAVO_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define TAVO_ALWAYS_INLINE inline
#endif
