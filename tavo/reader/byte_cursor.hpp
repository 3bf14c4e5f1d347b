#pragma once
// The reader's position in a file, its primitive forms (byte, flag, i32, name,
// section marker) and its first failure.
//
// Every read is checked against the bytes that remain before anything is taken
// or sized by it. A failed read records one FormatError (the first wins) and
// returns false; callers return false straight up, and the public entry points
// turn the recorded error into their result. Failure texts name the place in
// the file ("table slice 3, column 1: ...") from a context that costs nothing
// until a failure is formatted.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tavo/reader/format_error.hpp"
#include "tavo/section_id.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo {

// A description of the item being read, as two parts joined on failure only:
// Label{"metadata entry 3", " value flag"}.
struct Label {
    std::string_view base;
    std::string_view suffix = {};

    std::string text() const {
        std::string out(base);
        out += suffix;
        return out;
    }
};

inline constexpr std::uint32_t kMaxCount = 0x7FFFFFFF;

class ByteCursor {
public:
    ByteCursor(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t pos() const noexcept { return pos_; }
    std::size_t left() const noexcept { return size_ - pos_; }
    const std::uint8_t* here() const noexcept { return data_ + pos_; }
    void skip(std::size_t n) noexcept { pos_ += n; }  // n already checked against left()
    // Continues at `pos` (at most size()) with no failure recorded.
    void seek(std::size_t pos) noexcept {
        pos_ = pos;
        error_.reset();
        context_ = Context::None;
    }

    // The place named in front of failure texts.
    void set_context_none() noexcept { context_ = Context::None; }
    void set_context_metadata() noexcept { context_ = Context::Metadata; }
    void set_context_slice(std::size_t slice) noexcept {
        context_ = Context::Slice;
        slice_ = slice;
    }
    void set_context_column(std::size_t slice, std::size_t column) noexcept {
        context_ = Context::Column;
        slice_ = slice;
        column_ = column;
    }

    // Records a failure at `offset` (only the first one counts) and returns false.
    bool fail(std::size_t offset, std::string_view reason);
    bool failed() const noexcept { return error_.has_value(); }
    FormatError take_error() { return std::move(*error_); }

    // Reserves the next n bytes; their start offset goes to *start.
    bool take(std::size_t n, Label what, std::size_t* start) {
        if (n > left()) return fail_truncated(n, what);
        *start = pos_;
        pos_ += n;
        return true;
    }
    bool u8(Label what, std::uint8_t* out) {
        if (left() < 1) return fail_truncated(1, what);
        *out = data_[pos_++];
        return true;
    }
    // A count or length: 0 to 2,147,483,647.
    bool i32(Label what, std::uint32_t* out) {
        if (left() < 4) return fail_truncated(4, what);
        std::int32_t v;
        std::memcpy(&v, data_ + pos_, 4);  // little-endian host (checked at build time)
        if (v < 0) return fail_negative(v, what);
        pos_ += 4;
        *out = static_cast<std::uint32_t>(v);
        return true;
    }
    // 00 or 01.
    bool flag(Label what, bool* out);
    bool value_type(Label what, ValueType* out);
    // An i32 length ("<what> length"), then that many bytes of UTF-8.
    bool name(std::string_view what, std::string* out);
    // The same, as a view of the bytes read (valid while they are).
    bool name(std::string_view what, std::string_view* out);
    // A section marker whose id is one of `expected` (one or two ids).
    bool section(SectionId expected, std::optional<SectionId> or_else, SectionId* got);

    // Offset of the first byte of [start, start + n) that is not valid UTF-8 (as
    // the interpreter's decoder reports it), or nothing.
    std::optional<std::size_t> invalid_utf8(std::size_t start, std::size_t n) const;
    bool check_text(std::size_t start, std::size_t n, Label what);

    bool fail_truncated(std::size_t n, Label what);

private:
    enum class Context : std::uint8_t { None, Metadata, Slice, Column };

    bool fail_negative(std::int32_t v, Label what);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    Context context_ = Context::None;
    std::size_t slice_ = 0;
    std::size_t column_ = 0;
    std::optional<FormatError> error_;
};

// "1 byte", "2 bytes".
std::string plural(std::uint64_t n, std::string_view word);
// A name as the interpreter's repr() shows a str: 'u', "it's", 'a\nb'.
std::string quoted(std::string_view utf8);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view utf8);
// "0x0B"
std::string hex_byte(std::uint8_t b);

}  // namespace tavo
