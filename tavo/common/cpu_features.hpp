#pragma once
// What the processor running this can do, for choosing vector code at run time.
// Safe to ask from a static initializer: the compiler's own processor probe may
// not have run yet, so each question sets it up first.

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

}  // namespace tavo
