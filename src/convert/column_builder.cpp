// build_column_slice and ColumnBuilder: the cells of one column of a chunk to a typed column slice.
#include "src/convert/column_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/text/text_forms.hpp"
#include "src/text/read_around_forms_ssse3.hpp"
#include "tavo/bool_array.hpp"
#include "tavo/object.hpp"
#include "tavo/value_array.hpp"
#include "tavo/common/little_endian.hpp"

namespace tavo::convert {
namespace {

using tavo::ObjectKind;
using text::has_ssse3;
using text::parse_bool;

// A column's cells are views into the document, one row's length apart, so each
// sits on its own cache line; when a batch is larger than the cache (the whole
// column in one batch), asking for the text of a cell a few rows ahead hides
// most of the latency of reaching it.
constexpr std::size_t kPrefetchAhead = 16;

// Batches from the driver are read just before they are converted, so their text
// is in cache already and needs no prefetch.
constexpr std::size_t kPrefetchBatch = 1024;

template <bool kPrefetch>
TAVO_ALWAYS_INLINE void prefetch_cell(CellColumn cells, std::size_t row) noexcept {
#if defined(__GNUC__)
    if (kPrefetch && row < cells.size()) __builtin_prefetch(cells[row].data());
#else
    (void)cells, (void)row;
#endif
}

// Nearly every cell of a boolean column is "true" or "false" in some ASCII
// case. Told apart by a compare of the loaded word, folded to lower case
// (setting bit 5 maps only the two cases of each of these letters to it) and
// cut to the cell's length, with the word of that length, those take one step
// without a branch: neither on which word (a branch on booleans is
// mispredicted half the time) nor on whether it is one. Stores the value of
// each of the `count` cells from `at`, `stride` apart, as that word's, and
// lists in `misses` the rows (from 0) of the cells that are neither word or may
// not be read around (those read no byte beyond their view; with kAround every
// cell may); returns how many it lists. A loop of its own, with few values live, keeps its constants in
// registers.
template <bool kPrefetch, bool kAround>
[[gnu::noinline]] std::size_t bool_words(const std::string_view* at, std::size_t stride, std::size_t count,
                                         std::uint8_t* out, std::uint32_t* misses, ReadAroundRegion region) noexcept {
    // By the length's lowest bit, as only lengths 4 and 5 pass: the bytes
    // of the word ("true" and "false", lowest byte first) and their mask.
    static constexpr std::uint64_t kWord[2] = {0x65757274, 0x65736C6166};
    static constexpr std::uint64_t kMask[2] = {0xFFFFFFFF, 0xFFFFFFFFFF};
    // Loaded instead of a cell that may not be read around: folded, it is
    // neither word, so the cell is listed.
    static constexpr char kNoWord[8] = {};
    std::size_t listed = 0;
    for (std::size_t i = 0; i < count; ++i, at += stride) {
#if defined(__GNUC__)
        if (kPrefetch && i + kPrefetchAhead < count) __builtin_prefetch(at[kPrefetchAhead * stride].data());
#endif
        const std::string_view cell = *at;
        const char* const word_at = kAround || region.holds(cell.data()) ? cell.data() : kNoWord;
        const std::uint64_t len = cell.size();
        const std::uint64_t odd = len & 1;
        const std::uint64_t word = (text::detail::load8(word_at) | 0x2020202020u) & kMask[odd];
        // Zero for exactly "true" of length 4 and "false" of length 5.
        const std::uint64_t miss = (word ^ kWord[odd]) | ((len - 4) >> 1);
        out[i] = static_cast<std::uint8_t>(odd ^ 1);
        misses[listed] = static_cast<std::uint32_t>(i);
        listed += miss != 0;
    }
    return listed;
}

// The most digits an Int's text can have and fit it (10 and 19, leading zeros
// aside): the bound of the integer forms.
template <class Int>
constexpr std::size_t kMaxDigits = std::numeric_limits<Int>::digits10 + 1;

// Boolean cells are looked at in blocks of this many rows (see bool_words).
constexpr std::size_t kBoolBlock = 512;

// String cells at most this long on average are copied as they arrive: while
// their text is in cache, and (up to 32 bytes) as two whole blocks each. Their
// copy then takes at most two views' room, and goes into the output as one
// run; kept as views, each would be fetched again, one by one, when written.
constexpr std::uint64_t kCopiedLength = 31;

// Numbers are converted with the SSSE3 forms where the processor has them.
bool ssse3_numbers = has_ssse3();

}  // namespace

bool use_baseline_numbers(bool baseline) noexcept {
    ssse3_numbers = !baseline && has_ssse3();
    return ssse3_numbers;
}

ColumnBuilder::ColumnBuilder(tavo::ValueType type, std::size_t expected_rows) {
    start_slice(type, expected_rows, nullptr, 0);
}

void ColumnBuilder::read_ahead_within(std::string_view region) noexcept {
    region_ = ReadAroundRegion(region);
}

std::size_t ColumnBuilder::room_per_row(tavo::ValueType type) noexcept {
    switch (type) {
        case tavo::ValueType::Bool:
            return sizeof(std::uint8_t);
        case tavo::ValueType::Int:
            return sizeof(std::int32_t);
        case tavo::ValueType::Long:
            return sizeof(std::int64_t);
        case tavo::ValueType::Float:
            return sizeof(float);
        case tavo::ValueType::Double:
            return sizeof(double);
        default:
            return 0;
    }
}

namespace {

// The storage of a slice's values: the lent room, if any, then room for the
// rows expected (storage of its own when the room is smaller).
template <class T>
void prepare(ValueBuffer<T>& values, std::size_t expected_rows, std::byte* room, std::size_t room_bytes) {
    if (room != nullptr) values.use(reinterpret_cast<T*>(room), room_bytes / sizeof(T));
    values.reserve(expected_rows);
}

}  // namespace

template <class F>
TAVO_ALWAYS_INLINE decltype(auto) ColumnBuilder::with_numbers(F&& f) {
    switch (form_) {
        case Form::Int: return f(ints_);
        case Form::Long: return f(longs_);
        case Form::Float: return f(floats_);
        case Form::Double: return f(doubles_);
        case Form::Bool:
        case Form::String: break;
    }
    __builtin_unreachable();  // called for the numeric forms only
}

void ColumnBuilder::forget_lent() noexcept {
    bools_.forget_lent();
    ints_.forget_lent();
    longs_.forget_lent();
    floats_.forget_lent();
    doubles_.forget_lent();
}

void ColumnBuilder::reset(tavo::ValueType type, std::size_t expected_rows) {
    start_slice(type, expected_rows, nullptr, 0);
}

void ColumnBuilder::reset(tavo::ValueType type, std::size_t expected_rows, std::byte* room,
                          std::size_t room_bytes) {
    start_slice(type, expected_rows, room, room_bytes);
}

void ColumnBuilder::start_slice(tavo::ValueType type, std::size_t expected_rows, std::byte* room,
                                std::size_t room_bytes) {
    using tavo::ValueType;
    forget_lent();
    expected_ = expected_rows;
    rows_ = 0;
    invalid_.clear();
    bools_.clear();
    ints_.clear();
    longs_.clear();
    floats_.clear();
    doubles_.clear();
    strings_.clear();
    text_.clear();
    text_refusal_ = TextRefusal::None;
    // Cells whose copy (a length byte and the text) averages no more than two
    // views' 32 bytes are copied.
    text_mode_ = text_cells_ == 0                            ? TextMode::Undecided
                 : text_bytes_ <= kCopiedLength * text_cells_ ? TextMode::Copied
                                                             : TextMode::Viewed;
    text_cells_ = 0;
    text_bytes_ = 0;
    switch (type) {
        case ValueType::Bool:
            form_ = Form::Bool;
            prepare(bools_, expected_rows, room, room_bytes);
            break;
        case ValueType::Int:
        case ValueType::Long:
        case ValueType::Float:
        case ValueType::Double:
            form_ = static_cast<Form>(tavo::to_byte(type));  // a form is named by its value type
            with_numbers([&](auto& values) { prepare(values, expected_rows, room, room_bytes); });
            break;
        default:
            form_ = Form::String;  // copied text grows as it arrives (reserve_text)
            if (text_mode_ == TextMode::Viewed) strings_.reserve(expected_rows);
            break;
    }
}

// Most columns have no invalid cell, so the flags are only allocated when the
// first one appears, for every row expected (or more once the rows outgrow that).
// Columns with many invalid cells then set each flag with one store.
TAVO_ALWAYS_INLINE void ColumnBuilder::flag(std::size_t row) {
    if (row < invalid_.size()) [[likely]] {
        invalid_[row] = 1;
        return;
    }
    flag_beyond(row);
}

[[gnu::noinline, gnu::cold]] void ColumnBuilder::flag_beyond(std::size_t row) {
    invalid_.resize(std::max({row + 1, expected_, invalid_.size() * 2}));
    invalid_[row] = 1;
}

// Each cell is converted by its text-form function, which writes the element and
// returns whether the cell has the form; a cell it refuses gets the element
// type's zero and its flag set. An empty cell is refused by every form, so
// it needs no test of its own.
void ColumnBuilder::append_cells(const std::string_view* base, std::size_t stride, std::size_t count,
                                 bool around) {
#if TAVO_HAVE_SSSE3_FORMS
    if (ssse3_numbers && form_ != Form::Bool && form_ != Form::String) {
        if (count > kPrefetchBatch) {
            if (around) {
                append_numbers_ssse3<true, true>(base, stride, count);
            } else {
                append_numbers_ssse3<true, false>(base, stride, count);
            }
        } else if (around) {
            append_numbers_ssse3<false, true>(base, stride, count);
        } else {
            append_numbers_ssse3<false, false>(base, stride, count);
        }
        return;
    }
#endif
    if (count > kPrefetchBatch) {
        append_batch<true>(base, stride, count, around);
    } else {
        append_batch<false>(base, stride, count, around);
    }
}

// The parse steps are lambdas; inlined into the column loop, their element
// goes straight into the output array (left to the compiler, the larger
// decimal ones become a call per cell with the value through memory).
#if defined(__GNUC__)
#define TAVO_LAMBDA_ALWAYS_INLINE __attribute__((always_inline))
#else
#define TAVO_LAMBDA_ALWAYS_INLINE
#endif

// One numeric column loop: `parse` writes the element and says whether the
// cell has the form; a refused cell gets zero and its flag. The loop walks
// pointers to the cell and the element and stops at the last element, which
// leaves less to keep across a cell than an index and a count (and less to
// spill around the out-of-line forms' calls).
template <bool kPrefetch, class Element, class Parse>
TAVO_ALWAYS_INLINE void ColumnBuilder::convert_cells(CellColumn cells, std::size_t first, Element* out, Parse parse) {
    const std::size_t stride = cells.stride();
    const std::string_view* cell = cells.base();
    Element* const end = out + cells.size();
    for (Element* element = out; element != end; ++element, cell += stride) {
        if constexpr (kPrefetch) {
            if (element + kPrefetchAhead < end) prefetch_cell<true>(CellColumn(cell + kPrefetchAhead * stride, 1), 0);
        }
        if (!parse(*cell, *element)) [[unlikely]] {
            *element = Element{};
            flag(first + static_cast<std::size_t>(element - out));
        }
    }
}

template <bool kPrefetch>
void ColumnBuilder::append_batch(const std::string_view* base, std::size_t stride, std::size_t count, bool around) {
    const CellColumn cells(base, stride, count);
    using text::detail::parse_decimal_into;
    using text::detail::parse_integer_into;
    using text::detail::parse_decimal_ahead;
    using text::detail::parse_integer_ahead;
    // Cells well inside the readable region take the forms that load past them.
    const ReadAroundRegion region = region_;
    const auto reads_ahead = [region](std::string_view cell) noexcept { return region.holds(cell.data()); };
    const std::size_t n = cells.size();
    if (n == 0) return;
    const std::size_t first = rows_;
    // A numeric column: the read-around form where the cell allows it, else
    // the general one.
    const auto numbers = [&]<class Element>(ValueBuffer<Element>& values) TAVO_LAMBDA_ALWAYS_INLINE {
        Element* const out = values.extend(n);
        const auto parse = [&](std::string_view cell, Element& value) TAVO_LAMBDA_ALWAYS_INLINE {
            if constexpr (std::is_integral_v<Element>) {
                return reads_ahead(cell) ? parse_integer_ahead<Element, kMaxDigits<Element>>(cell, value)
                                         : parse_integer_into<Element, kMaxDigits<Element>>(cell, value);
            } else {
                return reads_ahead(cell) ? parse_decimal_ahead(cell, value) : parse_decimal_into(cell, value);
            }
        };
        convert_cells<kPrefetch>(cells, first, out, parse);
    };
    switch (form_) {
        case Form::Bool: {
            // The bare words by bool_words, a block of rows at a time; each
            // cell it lists is decided by parse_bool.
            std::uint8_t* const out = bools_.extend(n);
            std::uint32_t misses[kBoolBlock];
            for (std::size_t done = 0; done < n; done += kBoolBlock) {
                const std::size_t block = std::min(kBoolBlock, n - done);
                const std::size_t listed =
                    around ? bool_words<kPrefetch, true>(base + done * stride, stride, block, out + done, misses, region)
                           : bool_words<kPrefetch, false>(base + done * stride, stride, block, out + done, misses, region);
                for (std::size_t k = 0; k < listed; ++k) {
                    const std::size_t row = done + misses[k];
                    const std::optional<bool> parsed = parse_bool(cells[row]);
                    if (!parsed) [[unlikely]] {
                        out[row] = 0;
                        flag(first + row);
                        continue;
                    }
                    out[row] = *parsed ? 1 : 0;
                }
            }
            break;
        }
        case Form::Int:
        case Form::Long:
        case Form::Float:
        case Form::Double: with_numbers(numbers); break;
        case Form::String:
            if (around) {
                append_strings<kPrefetch, true>(cells);
            } else {
                append_strings<kPrefetch, false>(cells);
            }
            break;
    }
    rows_ += n;
}

#if TAVO_HAVE_SSSE3_FORMS
// append_batch for the numeric forms, with the digits converted by vector steps.
// The parse steps carry the SSSE3 target, so they may only be inlined into
// SSSE3 code: the function is flattened, which inlines convert_cells into it
// and then the steps into that.
#define TAVO_SSSE3_LAMBDA __attribute__((target("ssse3")))

namespace {

// convert_cells for an integer column whose flags are already there for every
// row of the batch (a column with refused cells before it): the short cells
// that may be read around get their element and flag without a branch on whether
// they fit (integer_or_zero), the others theirs from `parse`. Each row's
// flag is still clear, so storing it whatever it is leaves the flags right.
template <bool kPrefetch, std::size_t MaxDigits, class Int, class ReadsAhead, class Parse>
TAVO_ALWAYS_INLINE TAVO_TARGET_SSSE3 void convert_integers_flagged(CellColumn cells, std::uint8_t* flags, Int* out,
                                                                   ReadsAhead reads_ahead, Parse parse) {
    const std::size_t stride = cells.stride();
    const std::string_view* cell = cells.base();
    const std::size_t n = cells.size();
    for (std::size_t row = 0; row != n; ++row, cell += stride) {
        if constexpr (kPrefetch) {
            if (row + kPrefetchAhead < n) prefetch_cell<true>(CellColumn(cell + kPrefetchAhead * stride, 1), 0);
        }
        if (reads_ahead(*cell)) [[likely]] {
            const unsigned refused = text::detail::integer_or_zero<Int, MaxDigits>(*cell, out[row]);
            if (refused < 2) [[likely]] {
                flags[row] = static_cast<std::uint8_t>(refused);
                continue;
            }
        }
        if (!parse(*cell, out[row])) {
            out[row] = Int{};
            flags[row] = 1;
        }
    }
}

// Whether the kRefusalWindow rows just before `first` had cells refused often
// enough, one in eight or more, for the next batch to take
// convert_integers_flagged: with fewer, the branch on refusals is mostly
// predicted and the branchless steps cost more than they save (a column of
// integers with a few empty cells among them). The flags (0 or 1) are summed
// eight at a time as the bytes of words.
constexpr std::size_t kRefusalWindow = 256;

TAVO_ALWAYS_INLINE bool often_refused(const std::uint8_t* flags, std::size_t first) noexcept {
    if (first < kRefusalWindow) return false;
    const char* const window = reinterpret_cast<const char*>(flags + first - kRefusalWindow);
    std::uint64_t lanes = 0;  // each byte at most kRefusalWindow / 8
    for (std::size_t at = 0; at < kRefusalWindow; at += 8) lanes += text::detail::load8(window + at);
    const std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FFULL) + ((lanes >> 8) & 0x00FF00FF00FF00FFULL);
    const std::uint64_t refused = (pairs * 0x0001000100010001ULL) >> 48;
    return refused * 8 >= kRefusalWindow;
}

}  // namespace

template <bool kPrefetch, bool kAround>
[[gnu::flatten]] TAVO_TARGET_SSSE3 void ColumnBuilder::append_numbers_ssse3(const std::string_view* base,
                                                                             std::size_t stride, std::size_t count) {
    const CellColumn cells(base, stride, count);
    using text::detail::parse_decimal_ahead_ssse3;
    using text::detail::parse_decimal_outlined;
    using text::detail::parse_integer_ahead_ssse3;
    using text::detail::parse_integer_outlined;
#if defined(TAVO_HAVE_FAST_FLOAT)
    using Lemire = text::detail::InlineLemire;
#else
    using Lemire = text::detail::OutOfLineLemire;
#endif
    const ReadAroundRegion region = region_;
    const auto reads_ahead = [region](std::string_view cell) noexcept { return kAround || region.holds(cell.data()); };
    const std::size_t n = cells.size();
    if (n == 0) return;
    const std::size_t first = rows_;
    // A numeric column: the read-around form where the cell allows it, else
    // the general one; an integer column with refused cells before the batch
    // by convert_integers_flagged.
    const auto numbers = [&]<class Element>(ValueBuffer<Element>& values) TAVO_LAMBDA_ALWAYS_INLINE TAVO_SSSE3_LAMBDA {
        Element* const out = values.extend(n);
        if constexpr (std::is_integral_v<Element>) {
            constexpr std::size_t kDigits = kMaxDigits<Element>;
            const auto parse = [&](const std::string_view& cell, Element& value) TAVO_SSSE3_LAMBDA {
                return reads_ahead(cell) ? parse_integer_ahead_ssse3<Element, kDigits>(cell, value)
                                         : parse_integer_outlined<Element, kDigits>(cell, value);
            };
            if (invalid_.size() >= first + n && often_refused(invalid_.data(), first)) {
                convert_integers_flagged<kPrefetch, kDigits>(cells, invalid_.data() + first, out, reads_ahead, parse);
            } else {
                convert_cells<kPrefetch>(cells, first, out, parse);
            }
        } else {
            const auto parse = [&](const std::string_view& cell, Element& value) TAVO_SSSE3_LAMBDA {
                return reads_ahead(cell) ? parse_decimal_ahead_ssse3<Lemire>(cell, value)
                                         : parse_decimal_outlined(cell, value);
            };
            convert_cells<kPrefetch>(cells, first, out, parse);
        }
    };
    // Not by with_numbers, which is not SSSE3 code: the steps could not be
    // inlined through it, and as a call of their own they take about 1% more
    // instructions on a wide table.
    switch (form_) {
        case Form::Int: numbers(ints_); break;
        case Form::Long: numbers(longs_); break;
        case Form::Float: numbers(floats_); break;
        case Form::Double: numbers(doubles_); break;
        case Form::Bool:
        case Form::String:
            return;  // never chosen for these forms
    }
    rows_ += n;
}
#undef TAVO_SSSE3_LAMBDA
#endif

// Room for `extra` more bytes of text, `rows` being the rows there will be
// once they are in. While the slice is short of the rows expected, the text is
// grown to what they would take at the length per row so far (with an eighth
// to spare), but never to much more than the region given to
// read_ahead_within (the document, or nothing): a first chunk then grows its
// text a few times at most, not once per doubling.
void ColumnBuilder::reserve_text(std::size_t extra, std::size_t rows) {
    if (text_.capacity() - text_.size() >= extra) return;
    const std::size_t need = text_.size() + extra;
    std::size_t next = text_.capacity() > need / 2 ? text_.capacity() * 2 : need;
    if (rows != 0 && rows < expected_) {
        const double per_row = static_cast<double>(need) / static_cast<double>(rows);
        const double guess = std::min(per_row * static_cast<double>(expected_) * 1.125,
                                      static_cast<double>(region_.reach()) + 1024.0);
        if (guess > static_cast<double>(next)) next = static_cast<std::size_t>(guess);
    }
    text_.reserve(std::max(next, need));
}

// Each cell is stored as the file holds it: its length, 7-bit packed, then its
// bytes. An empty cell is the one invalid string; its element is the empty text.
template <bool kPrefetch, bool kAround>
void ColumnBuilder::append_strings(CellColumn cells) {
    using tavo::kMaxCount;
    const std::size_t n = cells.size();
    const std::size_t first = rows_;
    if (n == 0) return;
    // The batch's bytes, in a loop without a branch: with every cell at most
    // kMaxCount long, fewer than 2^32 of them cannot wrap the sum.
    std::uint64_t bytes = 0;
    std::uint64_t widest = 0;
    if (cells.stride() == 1) {
        // The driver's batches: contiguous views, a loop the compiler vectorises.
        const std::string_view* const views = cells.base();
        for (std::size_t i = 0; i < n; ++i) {
            bytes += views[i].size();
            widest |= views[i].size();
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            bytes += cells[i].size();
            widest |= cells[i].size();
        }
    }
    const bool huge = widest > kMaxCount || n >= (std::uint64_t{1} << 32);  // the sum may have wrapped
    text_cells_ += n;
    if (huge || __builtin_add_overflow(text_bytes_, bytes, &text_bytes_)) text_bytes_ = UINT64_MAX;
    if (text_mode_ == TextMode::Undecided) {
        text_mode_ = !huge && bytes <= kCopiedLength * n ? TextMode::Copied : TextMode::Viewed;
        if (text_mode_ == TextMode::Viewed) strings_.reserve(expected_);
    }
    if (text_mode_ == TextMode::Viewed) {
        std::string_view* const out = strings_.extend(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view cell = cells[i];
            if (cell.empty()) [[unlikely]] flag(first + i);
            out[i] = cell;
        }
        return;
    }
    // At most 5 length bytes per item: when even that bound keeps the items
    // within the format's limit, no cell can fail and none needs a check.
    if (huge || text_refusal_ != TextRefusal::None || bytes > kMaxCount ||
        text_.size() + bytes + 5 * std::uint64_t{n} > kMaxCount) {
        append_strings_checked(cells);
        return;
    }
    // Cells of 1 to 32 bytes well inside the document, nearly all of them,
    // take one test and the same steps whatever their length: the length byte,
    // then two whole 16-byte blocks, which they have readable bytes for. What
    // lands past a cell is overwritten by the next one or falls in the 32
    // bytes to spare. Empty cells (flagged), longer ones and those elsewhere
    // (unescaped quoted cells) take the general steps.
    constexpr std::size_t kSpare = 32;
    static_assert(text::detail::kReadAhead >= 32);
    reserve_text(static_cast<std::size_t>(bytes) + 5 * n + kSpare, first + n);
    const ReadAroundRegion region = region_;
    std::uint8_t* const start = text_.end();
    std::uint8_t* at = start;
    for (std::size_t i = 0; i < n; ++i) {
        prefetch_cell<kPrefetch>(cells, i + kPrefetchAhead);
        const std::string_view cell = cells[i];
        const std::size_t len = cell.size();
        if (len - 1 < 32 && (kAround || region.holds(cell.data()))) [[likely]] {
            at[0] = static_cast<std::uint8_t>(len);
            std::memcpy(at + 1, cell.data(), 16);
            std::memcpy(at + 17, cell.data() + 16, 16);
            at += len + 1;
            continue;
        }
        if (len == 0) [[unlikely]] flag(first + i);
        if (len < 0x80) [[likely]] {
            *at++ = static_cast<std::uint8_t>(len);
        } else {
            at = tavo::le::store_7bit(at, static_cast<std::uint32_t>(len));
        }
        if (len != 0) std::memcpy(at, cell.data(), len);
        at += len;
    }
    text_.commit(static_cast<std::size_t>(at - start));
}

// Cells near or past the format's limit, one at a time, in order: the first
// one longer than kMaxCount, or the first that takes the items' packed total
// past it, is refused (as packed_total decides), and nothing from it on is
// copied.
[[gnu::noinline]] void ColumnBuilder::append_strings_checked(CellColumn cells) {
    using tavo::kMaxCount;
    const std::size_t first = rows_;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string_view cell = cells[i];
        const std::uint64_t len = cell.size();
        if (len == 0) flag(first + i);
        if (text_refusal_ != TextRefusal::None) continue;
        if (len > kMaxCount) {
            text_refusal_ = TextRefusal::TooLong;
            continue;
        }
        const std::uint32_t length = static_cast<std::uint32_t>(len);
        const std::uint64_t item = tavo::packed_int_size(length) + len;
        if (text_.size() + item > kMaxCount) {
            text_refusal_ = TextRefusal::TooMany;
            continue;
        }
        reserve_text(static_cast<std::size_t>(item), first + i + 1);
        std::uint8_t* at = tavo::le::store_7bit(text_.end(), length);
        if (len != 0) std::memcpy(at, cell.data(), len);
        text_.commit(static_cast<std::size_t>(item));
    }
}

tavo::ColumnProperties ColumnBuilder::properties() {
    tavo::ColumnProperties properties;
    if (!invalid_.empty()) {
        // The flags were sized for the rows expected, or for those up to the
        // last invalid cell: one per row appended now.
        invalid_.resize(rows_);
        properties.is_invalid = tavo::BoolArray::encode_to_bit_array(invalid_);
    }
    return properties;
}

tavo::WriteResult ColumnBuilder::write(tavo::TavoWriter& writer, std::string_view readable) {
    (void)writer.write_section_id(tavo::SectionId::ColumnSlice);
    if (auto r = writer.write_plain_array_header(static_cast<tavo::ValueType>(form_), rows_); !r) return r;
    switch (form_) {
        case Form::Bool:
            writer.write_bool_values(bools_.values());
            break;
        case Form::Int:
        case Form::Long:
        case Form::Float:
        case Form::Double: with_numbers([&](auto& values) { writer.write_values(values.values()); }); break;
        case Form::String:
            if (text_mode_ == TextMode::Viewed) {
                if (auto r = writer.write_byte_strings(strings_.values(), true,
                                                      tavo::TavoError(tavo::TavoError::Kind::StringTooLong), readable);
                    !r) {
                    return r;
                }
                break;
            }
            switch (text_refusal_) {
                case TextRefusal::None:
                    writer.write_packed_items(text_.values());
                    break;
                case TextRefusal::TooLong:
                    return tavo::unexpected(tavo::TavoError(tavo::TavoError::Kind::StringTooLong));
                case TextRefusal::TooMany:
                    return tavo::unexpected(tavo::TavoError(tavo::TavoError::Kind::TooManyValuesInArray));
            }
            break;
    }
    return writer.write_column_properties(properties());
}

tavo::ColumnSlice ColumnBuilder::finish() {
    tavo::Object values = [&] {
        switch (form_) {
            case Form::Bool:
                return tavo::Object::make<ObjectKind::BoolArray>(tavo::BoolArray(bools_.to_vector()));
            case Form::Int:
                return tavo::Object::make<ObjectKind::IntArray>(ints_.to_vector());
            case Form::Long:
                return tavo::Object::make<ObjectKind::LongArray>(longs_.to_vector());
            case Form::Float:
                return tavo::Object::make<ObjectKind::FloatArray>(floats_.to_vector());
            case Form::Double:
                return tavo::Object::make<ObjectKind::DoubleArray>(doubles_.to_vector());
            case Form::String:
                break;
        }
        tavo::StringList list;
        if (text_mode_ == TextMode::Viewed) {
            std::size_t total = 0;
            for (const std::string_view cell : strings_.values()) total += cell.size();
            list.reserve(strings_.size(), total);
            for (const std::string_view cell : strings_.values()) list.push_back(cell);
            return tavo::Object::make<ObjectKind::StringArray>(std::move(list));
        }
        // The items back out of their packed lengths.
        list.reserve(rows_, text_.size());
        const std::uint8_t* at = text_.data();
        const std::uint8_t* const end = at + text_.size();
        while (at != end) {
            std::size_t len = 0;
            for (unsigned shift = 0;; shift += 7) {
                const std::uint8_t byte = *at++;
                len |= std::size_t{byte & 0x7Fu} << shift;
                if (byte < 0x80) break;
            }
            list.push_back(std::string_view(reinterpret_cast<const char*>(at), len));
            at += len;
        }
        return tavo::Object::make<ObjectKind::StringArray>(std::move(list));
    }();

    tavo::ColumnSlice slice{tavo::PlainArray{std::move(values)}, properties()};
    return slice;
}

tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type) {
    ColumnBuilder builder(type, cells.size());
    builder.append(cells);
    return builder.finish();
}

}  // namespace tavo::convert
