#pragma once
// The one error type of the format library: 26 kinds in a fixed order, three of
// which carry a small payload. Messages are part of the contract.

#include <cstdint>
#include <string>

#include "tavo/result.hpp"
#include "tavo/section_id.hpp"

namespace tavo {

class TavoError {
public:
    enum class Kind : std::uint8_t {
        InvalidBytes,
        InvalidInt,
        InvalidLong,
        InvalidFloat,
        InvalidDouble,
        InvalidString,
        InvalidBool,
        InvalidSectionId,  // payload: the byte met
        WrongSectionId,    // payload: expected, got
        MagicNumberMismatch,
        UnsupportedVersion,  // payload: major, minor
        InvalidSize,
        MetadataValueArrayLength,
        InvalidValueType,
        UnknownTypeId,
        InvalidObject,
        InvalidMetadata,
        ColumnCountMismatch,
        InvalidEncoding,
        StringTooLong,
        BytesTooLong,
        TooManyColumns,
        TooManyMetadata,
        TooManyProperties,
        TooManyValuesInArray,
        InvalidRunLengthEncodedObject,
    };

    constexpr TavoError() noexcept = default;
    // For the kinds without payload.
    constexpr TavoError(Kind kind) noexcept : kind_(kind) {}

    static constexpr TavoError invalid_section_id(std::uint8_t byte) noexcept {
        return TavoError(Kind::InvalidSectionId, byte, 0);
    }
    static constexpr TavoError wrong_section_id(SectionId expected, SectionId got) noexcept {
        return TavoError(Kind::WrongSectionId, static_cast<std::uint8_t>(expected),
                         static_cast<std::uint8_t>(got));
    }
    static constexpr TavoError unsupported_version(std::uint8_t major, std::uint8_t minor) noexcept {
        return TavoError(Kind::UnsupportedVersion, major, minor);
    }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr std::uint8_t section_byte() const noexcept { return a_; }
    constexpr SectionId expected() const noexcept { return static_cast<SectionId>(a_); }
    constexpr SectionId got() const noexcept { return static_cast<SectionId>(b_); }
    constexpr std::uint8_t major() const noexcept { return a_; }
    constexpr std::uint8_t minor() const noexcept { return b_; }

    // The display text, e.g. "too many properties", "unsupported version 2.0".
    std::string message() const;

    friend constexpr bool operator==(const TavoError&, const TavoError&) = default;

private:
    constexpr TavoError(Kind kind, std::uint8_t a, std::uint8_t b) noexcept
        : kind_(kind), a_(a), b_(b) {}

    Kind kind_ = Kind::InvalidBytes;
    std::uint8_t a_ = 0;
    std::uint8_t b_ = 0;
};

// Result of a writer operation: success or exactly one TavoError.
using WriteResult = Expected<void, TavoError>;

}  // namespace tavo
