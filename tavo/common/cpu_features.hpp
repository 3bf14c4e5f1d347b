#pragma once
// What the processor running this can do, for choosing vector code at run time,
// and the one choice of instruction set that the CSV stage's kernels follow.
// Safe to ask from a static initializer: the compiler's own processor probe may
// not have run yet, so each question sets it up first.

#include <cstdint>

namespace tavo {

inline bool cpu_has_avx2() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// AVX2 together with the BMI1 bit steps (tzcnt, blsr) that loops over its masks use.
inline bool cpu_has_avx2_bmi() noexcept {
#if defined(__x86_64__)
    return cpu_has_avx2() && __builtin_cpu_supports("bmi");
#else
    return false;
#endif
}

// The instruction sets the vector kernels come in, each a superset of the one
// before: SSE2 (the x86-64 baseline), SSSE3 (byte shuffles), AVX2 with BMI1.
// (AVX-512 was measured and left out: its 64-byte compares into masks made
// the CSV reader no faster than AVX2.)
enum class Simd : std::uint8_t { Sse2, Ssse3, Avx2 };

inline const char* simd_name(Simd simd) noexcept {
    switch (simd) {
        case Simd::Sse2: return "sse2";
        case Simd::Ssse3: return "ssse3";
        case Simd::Avx2: return "avx2";
    }
    return "?";
}

// The widest the processor has.
inline Simd simd_supported() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (cpu_has_avx2_bmi()) return Simd::Avx2;
    if (__builtin_cpu_supports("ssse3")) return Simd::Ssse3;
#endif
    return Simd::Sse2;
}

namespace detail {
inline Simd simd_in_use = simd_supported();
}  // namespace detail

// The instruction set the kernels use: chosen once, from the processor.
inline Simd simd_level() noexcept { return detail::simd_in_use; }

// Tests and benchmarks only: the kernels use `wanted`, or the widest the
// processor has if that is narrower. Returns the one now in use. Not to be
// called while another thread runs kernels.
inline Simd use_simd_level(Simd wanted) noexcept {
    const Simd best = simd_supported();
    detail::simd_in_use = wanted < best ? wanted : best;
    return detail::simd_in_use;
}

}  // namespace tavo
