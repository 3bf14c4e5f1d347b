#pragma once
// Turns the cells of one column of one chunk into a typed column slice.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/text/cell_column.hpp"
#include "src/text/read_around_forms_ssse3.hpp"
#include "src/text/read_around_region.hpp"
#include "src/convert/value_buffer.hpp"
#include "tavo/slice.hpp"
#include "tavo/string_list.hpp"
#include "tavo/writer/tavo_writer.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo::convert {

using text::CellColumn;
using text::ReadAroundRegion;

// Builds one column slice from cells delivered in batches: the driver hands each
// column a few hundred rows at a time, right after reading them, so the cells'
// text is still in cache when it is converted. Fixed-width values are converted
// as they arrive. Short string cells are copied as they arrive into the bytes
// the file holds for them (each item's packed length, then its text): read
// later, from a chunk too large for the cache, every cell would be a miss of
// its own. Longer ones, whose copy would take more than two views' memory,
// are kept as views and copied once, straight into the output, so a batch's
// cells must stay valid until write() or finish().
//
// Every cell becomes one element, in order, of a PlainArray of the type's array
// variant (String for every type other than Bool, Int, Long, Float, Double). A
// cell that does not convert becomes the type's default value and sets its bit
// in properties.is_invalid, which is present only when some cell is invalid.
//
// A builder is reused from slice to slice (reset()), so its storage is allocated
// once for the whole document rather than once per chunk.
class ColumnBuilder {
public:
    // `expected_rows` sizes the storage up front; more rows may be appended (the
    // storage then grows geometrically), and fewer are fine.
    ColumnBuilder(tavo::ValueType type, std::size_t expected_rows);

    // Cells that start inside `region` (the document they are views of) at
    // least kReadBehind bytes after its start and kReadAhead bytes before its
    // end may be read outside their view: the numeric forms then load whole
    // vectors whatever the cell's length (see read_around_forms.hpp). Other
    // cells, and all cells until this is called, are read within their view
    // only. Kept across reset().
    void read_ahead_within(std::string_view region) noexcept;

    // Starts a new slice of `type`, keeping the storage of the previous ones
    // (but not room lent by the overload below).
    void reset(tavo::ValueType type, std::size_t expected_rows);
    // The same, with the `room_bytes` bytes at `room` (aligned for any element,
    // kept valid until the next reset or the builder's end) lent for the values
    // of a fixed-width type: the builder writes its first values there, and
    // its own storage is freed. Rows beyond the room go to storage of its own.
    void reset(tavo::ValueType type, std::size_t expected_rows, std::byte* room, std::size_t room_bytes);

    // Bytes a builder of `type` keeps per row in lent room (0: its values do
    // not go there).
    static std::size_t room_per_row(tavo::ValueType type) noexcept;

    // Converts the next cells of the column; row numbers continue from the
    // previous batches. (The view goes on as three values in registers: as
    // one argument, a three-word struct, it would pass through memory, a
    // wait on every column of every batch.)
    // With `read_around`, each cell has kReadBehind readable bytes before its
    // start and kReadAhead after it, wherever it is: the column loops then
    // read around every cell without testing it against the region.
    void append(CellColumn cells, bool read_around = false) {
        append_cells(cells.base(), cells.stride(), cells.size(), read_around);
    }

    // Writes the column slice of every row appended, as write_table_slice writes
    // the slice finish() gives: the ColumnSlice marker, the plain array, the
    // properties. String cells kept as views inside `readable` (the document
    // they are views of) may be read in whole 16-byte blocks, which speeds up
    // copying short ones; see TavoWriter::write_byte_strings. A string column
    // the format cannot hold fails as write_byte_strings would.
    tavo::WriteResult write(tavo::TavoWriter& writer, std::string_view readable = {});

    // The slice of every row appended, as a copy (the builder keeps its rows
    // until reset()). Of a string column that write() refuses, it holds the
    // cells before the first one refused only.
    tavo::ColumnSlice finish();

    // The rows of the slice so far, and its flags: one byte per row (1: the
    // cell is empty or was refused), up to the last flagged row at least, or
    // none at all while no cell is flagged.
    std::size_t rows() const noexcept { return rows_; }
    const std::vector<std::uint8_t>& flags() const noexcept { return invalid_; }

private:
    // Each form is named by the value type of its array, so the array's type
    // is the form itself (String for every type without a form of its own).
    enum class Form : std::uint8_t {
        Bool = tavo::to_byte(tavo::ValueType::Bool),
        Int = tavo::to_byte(tavo::ValueType::Int),
        Long = tavo::to_byte(tavo::ValueType::Long),
        Float = tavo::to_byte(tavo::ValueType::Float),
        Double = tavo::to_byte(tavo::ValueType::Double),
        String = tavo::to_byte(tavo::ValueType::String),
    };

    // `f` applied to the value buffer of the slice's numeric form (Int, Long,
    // Float or Double), and its result.
    template <class F>
    decltype(auto) with_numbers(F&& f);
    void forget_lent() noexcept;
    void start_slice(tavo::ValueType type, std::size_t expected_rows, std::byte* room, std::size_t room_bytes);
    void flag(std::size_t row);
    void flag_beyond(std::size_t row);
    void append_cells(const std::string_view* base, std::size_t stride, std::size_t count, bool around);
    template <bool kPrefetch>
    void append_batch(const std::string_view* base, std::size_t stride, std::size_t count, bool around);
    template <bool kPrefetch, class Element, class Parse>
    void convert_cells(CellColumn cells, std::size_t first, Element* out, Parse parse);
#if TAVO_HAVE_SSSE3_FORMS
    template <bool kPrefetch, bool kAround>
    TAVO_TARGET_SSSE3 void append_numbers_ssse3(const std::string_view* base, std::size_t stride, std::size_t count);
#endif
    template <bool kPrefetch, bool kAround>
    void append_strings(CellColumn cells);
    void append_strings_checked(CellColumn cells);
    void reserve_text(std::size_t extra, std::size_t rows);
    tavo::ColumnProperties properties();

    Form form_;
    std::size_t expected_;
    std::size_t rows_ = 0;
    ReadAroundRegion region_;  // the cells that may be read ahead
    // Only the vector of the column's form is used.
    ValueBuffer<std::uint8_t> bools_;
    ValueBuffer<std::int32_t> ints_;
    ValueBuffer<std::int64_t> longs_;
    ValueBuffer<float> floats_;
    ValueBuffer<double> doubles_;
    // String cells of a slice are all copied or all viewed: as the cells of
    // the previous slice would have been best kept, or else as its first
    // batch's cells would. Copied, they are the items as the file holds them
    // (text_, without the i32 total in front), and text_refusal_ says why
    // they cannot be written once some cell fails (the items end before it).
    enum class TextMode : std::uint8_t { Undecided, Copied, Viewed };
    enum class TextRefusal : std::uint8_t { None, TooLong, TooMany };
    TextMode text_mode_ = TextMode::Undecided;
    TextRefusal text_refusal_ = TextRefusal::None;
    std::uint64_t text_cells_ = 0;  // string cells of the slice so far
    std::uint64_t text_bytes_ = 0;  // and their bytes (saturated)
    ValueBuffer<std::uint8_t> text_;
    ValueBuffer<std::string_view> strings_;
    // One byte per row, allocated at the first invalid cell.
    std::vector<std::uint8_t> invalid_;
};

// Tests only: convert numbers with the scalar baseline forms (true) or with
// the vector forms where the processor has them (false, the default); returns
// whether the vector forms are now used.
bool use_baseline_numbers(bool baseline) noexcept;

// The whole column in one batch.
tavo::ColumnSlice build_column_slice(CellColumn cells, tavo::ValueType type);

}  // namespace tavo::convert
