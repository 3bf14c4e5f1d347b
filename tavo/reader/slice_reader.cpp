// TavoReader::next_slice: one table-slice section, or the table end.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "tavo/reader/tavo_reader.hpp"

namespace tavo {

namespace {

// "property <i> name", formatted without allocating.
class PropertyNameLabel {
public:
    // The buffer cannot overflow: 9 characters, at most 10 digits and 5 characters make 24 of the
    // 32. For 12 the text is "property 12 name" and size_ is 16.
    explicit PropertyNameLabel(std::uint32_t i) noexcept {
        static constexpr std::string_view kHead = "property ", kTail = " name";
        char* p = std::copy(kHead.begin(), kHead.end(), text_.data());
        p = std::to_chars(p, text_.data() + text_.size(), i).ptr;
        p = std::copy(kTail.begin(), kTail.end(), p);
        size_ = static_cast<std::size_t>(p - text_.data());
    }
    // Points into this object. The callers build the label inside the call to name(), where the
    // temporary lives until that call has returned.
    std::string_view view() const noexcept { return {text_.data(), size_}; }

private:
    std::array<char, 32> text_{};
    std::size_t size_ = 0;
};

}  // namespace

std::string_view TavoReader::property_label(std::string_view name) {
    label_.assign("property ");
    append_quoted(label_, name);
    return label_;
}

// Reads one section marker, then either finishes the table or passes the body to table_slice().
// The result is empty once the end has been read, and further calls return empty again without
// touching the cursor.
ReadResult<std::optional<DecodedSlice>> TavoReader::next_slice() {
    if (ended_) return std::optional<DecodedSlice>();
    ByteCursor& c = cursor_;
    const std::size_t begin = c.pos();
    SectionId sid;
    if (!c.section(SectionId::TableSlice, SectionId::TableEnd, &sid)) return unexpected(c.take_error());
    if (sid == SectionId::TableEnd) {
        // The end marker must be the file's last bytes. ended_ is set only after this test, so
        // trailing data is reported as a failure and not as a normal end.
        if (c.left() != 0) {
            (void)c.fail(c.pos(), "unexpected data after the TableEnd section (" + std::to_string(c.left()) +
                                      " bytes)");
            return unexpected(c.take_error());
        }
        ended_ = true;
        return std::optional<DecodedSlice>();
    }
    DecodedSlice slice;
    slice.begin = begin;
    c.set_context_slice(slices_);
    const bool ok = table_slice(&slice);
    // Done before `ok` is tested, so the blocks handed over for a slice that failed are dropped
    // along with the local `slice`.
    slice.memory = arena_.take_used();
    if (!ok) return unexpected(c.take_error());
    c.set_context_none();
    slice.end = c.pos();
    // Counted only on success, so during table_slice() slices_ is the zero-based number of the
    // slice being read, as the failure texts name it.
    ++slices_;
    return std::optional<DecodedSlice>(std::move(slice));
}

// Turns the list of wanted columns around, into a place for each file column. With 4 columns and
// the selection {2, 0}, slot becomes {1, -1, 0, -1} and selected_ is 2. The work is done in a
// local vector and the members are set after the last test, so a refused list changes nothing.
bool TavoReader::select_columns(std::optional<std::vector<std::uint32_t>> columns) {
    const std::size_t n = column_types_.size();
    std::vector<std::int64_t> slot(n, -1);
    if (!columns) {
        for (std::size_t j = 0; j < n; ++j) slot[j] = static_cast<std::int64_t>(j);
        selected_ = n;
    } else {
        for (std::size_t k = 0; k < columns->size(); ++k) {
            const std::uint32_t j = (*columns)[k];
            // The range test must come first, as it guards slot[j]. A place other than -1 means
            // the index was already listed.
            if (j >= n || slot[j] != -1) return false;
            slot[j] = static_cast<std::int64_t>(k);
        }
        selected_ = columns->size();
    }
    slot_ = std::move(slot);
    return true;
}

// Takes the column types from metadata that was already parsed, in place of reading the header
// again. The selection goes back to every column, so a narrower one has to be set after this call.
// seek() also clears any recorded failure.
void TavoReader::resume(const FileMetadata& metadata, std::size_t offset, std::size_t index) {
    column_types_.clear();
    for (const ColumnMetadata& column : metadata.columns) column_types_.push_back(column.data_type);
    (void)select_columns(std::nullopt);
    cursor_.seek(offset);
    slices_ = index;
    ended_ = false;
}

bool TavoReader::table_slice(DecodedSlice* out) {
    ByteCursor& c = cursor_;
    const std::size_t cpos = c.pos();
    std::uint32_t ncolumns{};
    if (!c.i32(Label{"column count"}, &ncolumns)) return false;
    // From here on j is a valid index into column_types_ and, since select_columns() sized it from
    // the same list, into slot_.
    if (ncolumns != column_types_.size()) {
        return c.fail(cpos, std::to_string(ncolumns) + " column slices, but the table has " +
                                std::to_string(column_types_.size()) + " columns");
    }
    // Sized in advance and filled by place, because the selection order may differ from the file
    // order in which columns are read.
    out->columns.resize(selected_);
    out->counts.resize(ncolumns);
    std::uint32_t rows = 0;
    for (std::uint32_t j = 0; j < ncolumns; ++j) {
        c.set_context_column(slices_, j);
        const std::size_t column_begin = c.pos();
        // A skipped column still goes through the row count check and fills its counts, but adds
        // nothing to decoded_bytes.
        if (slot_[j] < 0) {
            if (!skip_column(j, &rows, &out->counts[j])) return false;
            out->counts[j].bytes = c.pos() - column_begin;
            continue;
        }
        SectionId sid;
        if (!c.section(SectionId::ColumnSlice, std::nullopt, &sid)) return false;
        const std::size_t vpos = c.pos();
        DecodedColumnSlice& column = out->columns[static_cast<std::size_t>(slot_[j])];
        if (!read_value_array(c, "values", options_, &column.values, &arena_)) return false;
        // Must precede the properties: for column 0 this call sets `rows`, which
        // column_properties() compares its arrays with.
        if (!check_values(j, vpos, column.values.type, column.values.count, &rows)) return false;
        if (!column_properties(&column, rows, &out->counts[j])) return false;
        out->counts[j].bytes = c.pos() - column_begin;
        out->decoded_bytes += out->counts[j].bytes;
    }
    out->rows = rows;
    return true;
}

bool TavoReader::check_values(std::uint32_t j, std::size_t vpos, ValueType type, std::uint32_t count,
                              std::uint32_t* rows) {
    ByteCursor& c = cursor_;
    if (type != column_types_[j]) {
        // vpos is the array's encoding byte and the type id follows it, hence the 1.
        return c.fail(vpos + 1, "values are " + std::string(type_name(type)) + ", but the column is declared " +
                                    std::string(type_name(column_types_[j])));
    }
    // Column 0 sets the row count and the others must match it. Skipped columns come through here
    // too, so the count is known even if column 0 is not selected.
    if (j == 0) {
        *rows = count;
    } else if (count != *rows) {
        return c.fail(vpos, std::to_string(count) + " values, but column 0 of this slice has " + std::to_string(*rows));
    }
    return true;
}

namespace {

// The "IsInvalid" flags (decoded, least significant bit first) turned into
// validity bits; returns the number of invalid rows.
// Set bits in [bits, bits + nbytes), eight bytes at a time (std::popcount is a
// library call on a baseline x86-64 build).
std::uint32_t count_bits(const std::uint8_t* bits, std::size_t nbytes) noexcept {
    // Adds up bits in parallel, in pairs, then in fours, then in bytes. The byte FF becomes AA
    // (four pairs of 2), then 44 (two fours), then 08. The multiplication sums all eight bytes
    // into the top one; the sum is at most 64, so it fits.
    auto ones = [](std::uint64_t x) {
        x = x - ((x >> 1) & 0x5555555555555555ULL);
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
    };
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= nbytes; i += 8) {
        // Copied with memcpy because `bits` need not be aligned to eight bytes. Byte order does
        // not matter for a count.
        std::uint64_t x{};
        std::memcpy(&x, bits + i, 8);
        count += ones(x);
    }
    // The last 1 to 7 bytes go into a zeroed word, so the bytes not filled add nothing. For 11
    // bytes the loop takes 8 and this takes 3.
    std::uint64_t tail = 0;
    if (i < nbytes) std::memcpy(&tail, bits + i, nbytes - i);
    count += ones(tail);
    return static_cast<std::uint32_t>(count);
}

// Expects the unused bits of `invalid` to be zero, as decoded Bool arrays keep them; otherwise
// they would be counted as rows.
std::uint32_t validity_from_invalid(const DecodedArray& invalid, AlignedBuffer* validity, BufferArena* arena) {
    const std::size_t nbytes = (std::size_t{invalid.count} + 7) / 8;
    const std::uint64_t count = count_bits(invalid.values, nbytes);
    // Leaves *validity empty, which stands for a slice where every row is valid, and allocates
    // nothing.
    if (count == 0) return 0;
    *validity = AlignedBuffer(nbytes, arena);
    std::uint8_t* dst = validity->data();
    for (std::size_t i = 0; i < nbytes; ++i) dst[i] = static_cast<std::uint8_t>(~invalid.values[i]);
    // The inversion has turned the unused bits into ones, and this clears them again. For 10 rows
    // the mask is 3, which keeps the two lowest bits of the second byte.
    if (invalid.count % 8) dst[nbytes - 1] &= static_cast<std::uint8_t>((1u << (invalid.count % 8)) - 1);
    return static_cast<std::uint32_t>(count);
}

}  // namespace

// Walks the same layout as table_slice() and column_properties() without producing values. The
// stage rules must stay the same in both, or the counts of a column would depend on whether it was
// selected.
bool TavoReader::skip_column(std::uint32_t j, std::uint32_t* rows, ColumnCounts* counts) {
    ByteCursor& c = cursor_;
    SectionId sid;
    if (!c.section(SectionId::ColumnSlice, std::nullopt, &sid)) return false;
    const std::size_t vpos = c.pos();
    SkippedArray values;
    if (!skip_value_array(c, "values", &values)) return false;
    if (!check_values(j, vpos, values.type, values.count, rows)) return false;
    std::uint32_t nprops{};
    if (!c.i32(Label{"property count"}, &nprops)) return false;
    int stage = 0;  // as in column_properties
    for (std::uint32_t i = 0; i < nprops; ++i) {
        std::string_view name;
        if (!c.name(PropertyNameLabel(i).view(), &name)) return false;
        const std::string_view what = property_label(name);
        const std::size_t apos = c.pos();
        SkippedArray array;
        if (!skip_value_array(c, what, &array)) return false;
        const bool is_bits = array.encoding == ArrayEncoding::BitArray;
        const bool flags = (stage == 0 && name == "IsInvalid" && is_bits) ||
                           (stage <= 2 && name == "HasReplacedValue" && is_bits);
        const bool codes = !flags && stage <= 1 && name == "ErrorCode";
        // Only the fixed properties must have one element per row; any other named array may have
        // its own length.
        if ((flags || codes) && array.count != *rows) {
            return c.fail(apos, std::string(what) + " has " + std::to_string(array.count) + " elements for " +
                                    std::to_string(*rows) + " rows");
        }
        if (flags) {
            const std::size_t nbytes = (std::size_t{array.count} + 7) / 8;
            // In the file the unused bits are the low ones, unlike in the decoded form. For 10
            // elements pad is 6 and the mask 3F; for 16 the outer remainder makes pad 0, so
            // nothing is tested. A nonzero pad also means that there is a last byte to look at.
            const unsigned pad = (8 - array.count % 8) % 8;
            if (pad && (array.bits[nbytes - 1] & ((1u << pad) - 1))) {
                return c.fail(c.pos() - 1, std::string(what) + ": unused low bits of the last byte are not zero");
            }
            if (name == "IsInvalid") {
                stage = 1;
                // The file's bits can be counted as they are: the order within a byte does not
                // matter, and the padding was just found to be zero.
                counts->invalid = count_bits(array.bits, nbytes);
            } else {
                stage = 3;
                counts->has_replaced_value = true;
                counts->replaced = count_bits(array.bits, nbytes);
            }
        } else if (codes) {
            stage = 2;
            counts->has_error_code = true;
        } else {
            stage = 3;
        }
    }
    return true;
}

// `rows` is the count already agreed for the slice. Each property is decoded first and then sorted
// by name, encoding and stage into its own field or into other_properties.
bool TavoReader::column_properties(DecodedColumnSlice* column, std::uint32_t rows, ColumnCounts* counts) {
    ByteCursor& c = cursor_;
    std::uint32_t nprops{};
    if (!c.i32(Label{"property count"}, &nprops)) return false;
    // The fixed properties come first, in this order; a later property with one
    // of their names is an ordinary named property.
    int stage = 0;
    for (std::uint32_t i = 0; i < nprops; ++i) {
        std::string_view name;
        if (!c.name(PropertyNameLabel(i).view(), &name)) return false;
        const std::string_view what = property_label(name);
        const std::size_t apos = c.pos();
        // Looked up before read_value_array() moves the cursor. At the end of the file there is no
        // byte to look at, so is_bits is false and the read below is left to report the failure.
        const bool is_bits = c.left() > 0 && *c.here() == to_byte(ArrayEncoding::BitArray);
        DecodedArray array;
        if (!read_value_array(c, what, options_, &array, &arena_)) return false;
        auto check_rows = [&] {
            if (array.count == rows) return true;
            return c.fail(apos, std::string(what) + " has " + std::to_string(array.count) + " elements for " +
                                    std::to_string(rows) + " rows");
        };
        // stage only grows: 1 after "IsInvalid", 2 after "ErrorCode", 3 after "HasReplacedValue"
        // or any other property. Fixed properties may be left out but not come late: an
        // "IsInvalid" that follows "HasReplacedValue" lands in other_properties, as does one that
        // is not a bit array.
        if (stage == 0 && name == "IsInvalid" && is_bits) {
            stage = 1;
            if (!check_rows()) return false;
            // Only the inverted bits are kept; `array` itself is dropped at the end of this pass.
            column->invalid_count = validity_from_invalid(array, &column->validity, &arena_);
            counts->invalid = column->invalid_count;
        } else if (stage <= 1 && name == "ErrorCode") {
            stage = 2;
            if (!check_rows()) return false;
            column->error_code = std::move(array);
            counts->has_error_code = true;
        } else if (stage <= 2 && name == "HasReplacedValue" && is_bits) {
            stage = 3;
            if (!check_rows()) return false;
            counts->has_replaced_value = true;
            // Counted while `array` still owns its bits, before the next line moves it away.
            counts->replaced = count_bits(array.values, (std::size_t{array.count} + 7) / 8);
            column->has_replaced_value = std::move(array);
        } else {
            stage = 3;
            // The name is copied because `name` is only a view of the file's bytes, while the
            // slice holds its names itself.
            column->other_properties.push_back(DecodedProperty{std::string(name), std::move(array)});
        }
    }
    return true;
}

}  // namespace tavo
