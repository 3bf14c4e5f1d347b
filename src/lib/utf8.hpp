#pragma once
// Strict UTF-8 validation (valid_prefix, valid_prefix_scalar, is_valid_avx2):
// the converter and the reader share one implementation, in the format library.

#include "tavo/common/utf8_check.hpp"

namespace csvtavo {
namespace utf8 = tavo::utf8;
}  // namespace csvtavo
