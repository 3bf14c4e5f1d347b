#pragma once
// The one error type of the format library: the write limits, one kind each.
// Messages are part of the contract.

#include <cstdint>
#include <string>

#include "tavo/result.hpp"

namespace tavo {

class TavoError {
public:
    // Every kind is a count or length above 2,147,483,647, the largest that a
    // 32-bit field of the format holds.
    enum class Kind : std::uint8_t {
        StringTooLong,
        BytesTooLong,
        TooManyColumns,
        TooManyMetadata,
        TooManyProperties,
        TooManyValuesInArray,
    };

    constexpr TavoError() noexcept = default;  // what a successful result holds
    constexpr TavoError(Kind kind) noexcept : kind_(kind) {}

    constexpr Kind kind() const noexcept { return kind_; }

    // The display text, e.g. "too many properties".
    std::string message() const;

    friend constexpr bool operator==(const TavoError&, const TavoError&) = default;

private:
    Kind kind_ = Kind::StringTooLong;
};

// Result of a writer operation: success or exactly one TavoError.
using WriteResult = Expected<void, TavoError>;

}  // namespace tavo
