// Strict UTF-8 validation: the vector variants behind valid_prefix.
#include "tavo/common/utf8_check.hpp"

#include "tavo/common/cpu_features.hpp"

namespace tavo {

namespace {

const bool kHaveAvx2 = cpu_has_avx2();

}  // namespace

std::size_t valid_utf8_prefix(const std::uint8_t* data, std::size_t size) noexcept {
    return utf8::valid_prefix(data, size);
}

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept {
    if (kHaveAvx2) return utf8::is_valid_avx2(data, size);
    return utf8::valid_prefix(data, size) == size;
}

}  // namespace tavo
