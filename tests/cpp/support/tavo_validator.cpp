/*
 * Checks a serialized table byte by byte and either summarizes it or reports the first fault with
 * its byte offset. One cursor moves forward through the file: header, table metadata, then table
 * slices up to the end marker, with nothing allowed after it. The metadata must be read first,
 * because it fills the column list that each slice is checked against. In strict mode the walk
 * also refuses well-formed input that the converter would not write. On request it gathers the
 * elements and invalid flags of each column, whatever encoding the arrays use.
 */
#include "tests/cpp/support/tavo_validator.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace tavotest {

// The std:: qualifier is needed: inside this member, a plain to_string would find the member
// itself, which takes no argument.
std::string Fault::to_string() const { return "byte " + std::to_string(offset) + ": " + message; }

// Takes one code point per turn: the lead byte fixes the length and the range of the second byte,
// and later bytes need only be 80..BF. For example E0 A0 80 (U+0800) passes, while E0 9F BF fails
// because 9F is below the raised lower bound A0. Empty text is valid.
bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
            if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong below U+10000
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;  // continuation byte, C0/C1 overlong lead, F5..FF
        }
        // Must come before p[1] is read, since a lead byte may be the last byte of the text.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        // Starts at the third byte, as the second was checked against its own bounds; a two-byte
        // sequence skips the loop.
        for (std::size_t i = 2; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += len;
    }
    return true;
}

namespace {

// Held in 64 bits so that a uint32_t compared with it is widened, not narrowed: 0x80000000
// compares as 2,147,483,648 and is found too large.
constexpr std::int64_t kMaxI32 = 0x7FFFFFFF;

constexpr std::uint8_t kBool = 0x01, kInt = 0x02, kLong = 0x03, kFloat = 0x04, kDouble = 0x05,
                       kString = 0x0A, kBinary = 0x0C, kOpaque128 = 0x0D;

// Byte width of one element of a fixed-width type; 0 for String/Binary; -1 for no type.
int element_width(std::uint8_t type) {
    switch (type) {
        case kBool: return 1;
        case kInt:
        case kFloat: return 4;
        case kLong:
        case kDouble:
        // These four ids have no name here because only their width matters: they are walked as
        // eight-byte elements, and is_converter_type refuses them for strict columns.
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x09: return 8;
        case kOpaque128: return 16;
        case kString:
        case kBinary: return 0;
        default: return -1;
    }
}

// The column types allowed in strict mode, a subset of those element_width knows. Binary is not
// among them, although the "DataType" declaration itself has that type.
bool is_converter_type(std::uint8_t type) {
    return type == kBool || type == kInt || type == kLong || type == kDouble || type == kString;
}

// One decoded value array: enough to check row counts and placeholders.
struct ArrayInfo {
    // Position of the encoding byte, with the type byte right after it; faults about the array as
    // a whole point here.
    std::size_t offset = 0;
    // 1 for a plain array, 2 for run-length, 3 for a bit array; it decides which of the members
    // below are filled.
    std::uint8_t encoding = 0;
    std::uint8_t type = 0;
    std::uint64_t rows = 0;  // elements the array stands for
    // Plain arrays: the element bytes (fixed width) or item views (String/Binary).
    std::span<const std::uint8_t> fixed;
    // The views point into the file's bytes, so they hold only as long as the caller's buffer
    // does.
    std::vector<std::string_view> items;
    // Bit arrays: the packed bytes.
    std::span<const std::uint8_t> bits;
    // When cells are collected: one view per element the array stands for,
    // whatever its encoding (a Bool as the one byte 00 or 01).
    std::vector<std::string_view> cells;
};

// Bit arrays have no byte per element to point at, so their cells view one of these two. Static
// storage keeps such views valid after the walk.
constexpr char kBoolBytes[2] = {0, 1};

// Holds the cursor, the first fault and the summary being built. A reading method moves the cursor
// past what it accepts; on failure it returns false and the walk stops, so where the cursor then
// stands does not matter. An object serves for one run.
class Walker {
public:
    Walker(std::span<const std::uint8_t> file, Strictness strictness, Cells cells)
        : data_(file), strict_(strictness == Strictness::Converter), collect_(cells == Cells::Collect) {}

    // Reads the fault without testing for it, so each path that makes walk() return false has to
    // go through fail(). The summary is moved out, which is why a second run on the same object
    // would not work.
    tavo::Expected<TableSummary, Fault> run() {
        if (!walk()) return tavo::unexpected(std::move(*fault_));
        return std::move(summary_);
    }

private:
    // ---- primitives; each sets the fault and returns false on failure ----

    bool fail(std::size_t at, std::string message) {
        // The first fault stands; a later call cannot replace it with a less exact one. Returning
        // false lets callers report and leave in one statement.
        if (!fault_) fault_ = Fault{at, std::move(message)};
        return false;
    }
    std::size_t left() const { return data_.size() - pos_; }
    // Checks without moving the cursor; callers read data_ directly only after it has passed.
    bool need(std::size_t n, const char* what) {
        if (left() < n) {
            return fail(pos_, std::string("truncated ") + what + ": need " + std::to_string(n) +
                                  " bytes, " + std::to_string(left()) + " left");
        }
        return true;
    }
    bool byte(std::uint8_t& out, const char* what) {
        if (!need(1, what)) return false;
        out = data_[pos_++];
        return true;
    }
    bool flag(bool& out, const char* what) {
        // Remembered before the read, because byte() moves the cursor and the fault must name the
        // flag itself.
        std::size_t at = pos_;
        std::uint8_t b;
        if (!byte(b, what)) return false;
        if (b > 1) return fail(at, std::string(what) + " is " + std::to_string(b) + ", not 0 or 1");
        out = b == 1;
        return true;
    }
    // An i32 count or length: 0 to 2,147,483,647.
    bool count(std::uint64_t& out, const char* what) {
        std::size_t at = pos_;
        if (!need(4, what)) return false;
        // Little-endian: 2C 01 00 00 gives 0x2C + 0x100 = 300. Each byte is widened to 32 unsigned
        // bits before its shift, so that a high last byte does not end up in the sign bit of an
        // int.
        std::uint32_t v = std::uint32_t(data_[pos_]) | std::uint32_t(data_[pos_ + 1]) << 8 |
                          std::uint32_t(data_[pos_ + 2]) << 16 | std::uint32_t(data_[pos_ + 3]) << 24;
        pos_ += 4;
        if (v > kMaxI32) return fail(at, std::string(what) + " is negative as an i32");
        out = v;
        return true;
    }
    bool bytes(std::span<const std::uint8_t>& out, std::uint64_t n, const char* what) {
        // Compares with the bytes left instead of adding n to the cursor, so a huge n cannot wrap
        // around. A length of zero passes, even at the end of the file, and gives an empty span.
        if (n > left()) {
            return fail(pos_, std::string(what) + " of " + std::to_string(n) + " bytes runs past the end (" +
                                  std::to_string(left()) + " left)");
        }
        // A view into the file, not a copy.
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // A name: i32 byte length, then the bytes.
    bool name(std::string_view& out, const char* what) {
        std::uint64_t n;
        std::span<const std::uint8_t> b;
        // A UTF-8 fault is reported at the length field that starts the name, not at the offending
        // byte.
        std::size_t at = pos_;
        if (!count(n, what) || !bytes(b, n, what)) return false;
        out = as_text(b);
        if (!is_valid_utf8(out)) return fail(at, std::string(what) + " is not valid UTF-8");
        return true;
    }
    // The 7-bit packed length of a string inside a value array, in the
    // shortest form, at most 2,147,483,647.
    bool packed_length(std::uint64_t& out, std::size_t limit_end) {
        // Seven bits per byte, lowest group first, with the high bit set on all bytes but the
        // last. AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. Unlike the other primitives it is
        // bounded by limit_end, the end of the enclosing array's body, so a length cannot borrow
        // bytes from whatever follows the array.
        std::size_t at = pos_;
        std::uint64_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (pos_ >= limit_end) return fail(at, "packed length runs past its array's byte total");
            std::uint8_t b = data_[pos_++];
            v |= std::uint64_t(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                // A last byte of zero adds nothing, so 80 00 is refused as a longer spelling of
                // 00. The single byte 00 is the proper form of length zero, hence the test on i.
                if (i > 0 && b == 0) return fail(at, "packed length is not in its shortest form");
                // Five groups carry 35 bits, so a value that ends in time can still be too large.
                if (v > kMaxI32) return fail(at, "packed length above 2,147,483,647");
                out = v;
                return true;
            }
        }
        return fail(at, "packed length longer than five bytes");
    }
    bool marker(std::uint8_t& id) {
        std::size_t at = pos_;
        if (!need(3, "section marker")) return false;
        if (data_[pos_] != 0x91 || data_[pos_ + 1] != 0x4C) {
            return fail(at, "no section marker 91 4C here");
        }
        id = data_[pos_ + 2];
        pos_ += 3;
        return true;
    }
    // For places where just one section may come next; walk() calls marker() itself where a slice
    // or the table end may follow.
    bool expect_marker(std::uint8_t want, const char* section) {
        std::size_t at = pos_;
        std::uint8_t id;
        if (!marker(id)) return false;
        if (id != want) {
            return fail(at, std::string("expected the ") + section + " marker, found section id " +
                                std::to_string(id));
        }
        return true;
    }
    static std::string_view as_text(std::span<const std::uint8_t> b) {
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

    // ---- values ----

    // One unpacked metadata value of the given type.
    bool metadata_value(std::uint8_t type, std::span<const std::uint8_t>& out) {
        std::size_t at = pos_;
        int width = element_width(type);
        if (width < 0) return fail(at, "metadata value of unknown type " + std::to_string(type));
        // Width 0 means a String or Binary, which here carries a plain four-byte length, not the
        // packed one used inside value arrays.
        if (width == 0) {
            std::uint64_t n;
            if (!count(n, "metadata value length") || !bytes(out, n, "metadata value")) return false;
            if (type == kString && !is_valid_utf8(as_text(out))) {
                return fail(at, "metadata string is not valid UTF-8");
            }
            return true;
        }
        if (!bytes(out, std::uint64_t(width), "metadata value")) return false;
        // The width of a Bool is 1, so out[0] exists once bytes() has succeeded.
        if (type == kBool && out[0] > 1) return fail(at, "Bool value is neither 00 nor 01");
        return true;
    }

    // `n` elements of `type` in the packed form used inside value arrays.
    bool packed_elements(std::uint8_t type, std::uint64_t n, ArrayInfo& info) {
        // Reads the elements into info.fixed or info.items according to the width, and leaves
        // info.type and info.rows to the caller. With n = 3, an Int array takes 12 bytes and no
        // byte total, while a String array starts with an i32 total that covers the length
        // prefixes as well as the text.
        std::size_t at = pos_;
        int width = element_width(type);
        if (width < 0) return fail(at, "value array of unknown type " + std::to_string(type));
        if (width > 0) {
            // The count n is below 2^31 and the width at most 16, so the product cannot overflow
            // 64 bits.
            if (!bytes(info.fixed, n * std::uint64_t(width), "array elements")) return false;
            if (type == kBool) {
                for (std::size_t i = 0; i < info.fixed.size(); ++i) {
                    if (info.fixed[i] > 1) return fail(at + i, "Bool element is neither 00 nor 01");
                }
            }
            return true;
        }
        std::uint64_t total;
        if (!count(total, "packed byte total")) return false;
        // Keeps body_end within the file, which packed_length relies on, as it does not check the
        // file's end itself.
        if (total > left()) return fail(at, "packed byte total runs past the end of the file");
        // Every item takes at least one byte, so the total bounds the item count.
        if (n > total) return fail(at, std::to_string(n) + " strings cannot fit in a packed total of " +
                                           std::to_string(total) + " bytes");
        std::size_t body_end = pos_ + total;
        // Bounded by the check of n against the total above; without it a short file could claim
        // two billion strings and force a huge allocation.
        info.items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::size_t item_at = pos_;
            std::uint64_t len;
            if (!packed_length(len, body_end)) return false;
            // The cursor is never past body_end here, so the subtraction cannot wrap.
            if (len > body_end - pos_) {
                return fail(item_at, "string " + std::to_string(i) + " runs past its array's byte total");
            }
            std::string_view item = as_text(data_.subspan(pos_, len));
            if (type == kString && !is_valid_utf8(item)) {
                return fail(item_at, "string element " + std::to_string(i) + " is not valid UTF-8");
            }
            info.items.push_back(item);
            pos_ += len;
        }
        // Items may not leave bytes over: a total of 5 with the single item 02 'h' 'i' uses 3 and
        // fails by 2.
        if (pos_ != body_end) {
            return fail(pos_, "packed byte total " + std::to_string(total) + " exceeds its items by " +
                                  std::to_string(body_end - pos_));
        }
        return true;
    }

    bool value_array(ArrayInfo& info) {
        // Reads one array of any encoding and leaves the cursor just after it. Used for column
        // values and for properties alike; both need info.rows, and info.cells is filled only when
        // cells are collected.
        info.offset = pos_;
        if (!byte(info.encoding, "array encoding") || !byte(info.type, "array type id")) return false;
        switch (info.encoding) {
            case 1: {
                if (!count(info.rows, "array count")) return false;
                if (!packed_elements(info.type, info.rows, info)) return false;
                if (collect_) info.cells = element_views(info);
                return true;
            }
            case 2: {
                if (strict_) return fail(info.offset, "the conversion writes no run-length array");
                std::uint64_t total, run_count, value_count;
                std::span<const std::uint8_t> runs;
                std::size_t total_at = pos_;
                if (!count(total, "run-length total") || !count(run_count, "run-length byte count") ||
                    !bytes(runs, run_count, "run-length bytes")) {
                    return false;
                }
                std::uint64_t sum = 0;
                // A run byte r stands for r + 1 rows, so no run is empty and one byte covers up to
                // 256 rows. Bytes 02 00 make 3 + 1 = 4 rows, and the stored total must be 4.
                for (std::uint8_t r : runs) sum += std::uint64_t(r) + 1;
                if (sum != total) {
                    return fail(total_at, "run-length total " + std::to_string(total) +
                                              " differs from the sum of the runs " + std::to_string(sum));
                }
                info.rows = total;
                std::size_t values_at = pos_;
                if (!count(value_count, "run-length value count")) return false;
                // Run-length byte i repeats value i, so there is one value per byte.
                if (value_count != run_count) {
                    return fail(values_at, std::to_string(value_count) + " run-length values for " +
                                               std::to_string(run_count) + " run-length bytes");
                }
                ArrayInfo values;
                // packed_elements does not set the type, but element_views below needs it to find
                // the element width.
                values.type = info.type;
                if (!packed_elements(info.type, value_count, values)) return false;
                if (collect_) {
                    const std::vector<std::string_view> distinct = element_views(values);
                    info.cells.reserve(total);
                    for (std::size_t i = 0; i < runs.size(); ++i) {
                        // Expands a run into repeated views of one value: runs 02 00 with values A
                        // and B give A, A, A, B. The index is in range because there are as many
                        // values as run bytes.
                        info.cells.insert(info.cells.end(), runs[i] + 1u, distinct[i]);
                    }
                }
                return true;
            }
            case 3:
                // The bit array's type must be checked before its cells are built, since those
                // cells are Bool bytes whatever the type byte says.
                if (!bit_array_rest(info)) return false;
                if (collect_) {
                    info.cells.reserve(info.rows);
                    for (std::uint64_t i = 0; i < info.rows; ++i) {
                        info.cells.emplace_back(&kBoolBytes[bit_set(info, i)], 1);
                    }
                }
                return true;
            default:
                return fail(info.offset, "unknown array encoding " + std::to_string(info.encoding));
        }
    }

    // The elements of a plain array (or of a run-length array's values) as views.
    static std::vector<std::string_view> element_views(const ArrayInfo& info) {
        // Strings are returned as already split; fixed-width bytes are cut into slices of the
        // element width, so 12 bytes of Int give three views of 4. The type must be a known one,
        // which packed_elements has checked by then, or the width would be negative.
        const int width = element_width(info.type);
        if (width == 0) return info.items;
        std::vector<std::string_view> out;
        const std::size_t n = info.fixed.size() / std::size_t(width);
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(as_text(info.fixed.subspan(i * std::size_t(width), std::size_t(width))));
        }
        return out;
    }

    // A bit array after its encoding byte 03 and type byte.
    bool bit_array_rest(ArrayInfo& info) {
        if (info.type != kBool) return fail(info.offset + 1, "bit array whose type is not Bool");
        if (!count(info.rows, "bit count")) return false;
        // Rounds up to whole bytes: 10 bits take (10 + 7) / 8 = 2 bytes, and 0 bits take none.
        std::uint64_t n = (info.rows + 7) / 8;
        std::size_t bytes_at = pos_;
        if (!bytes(info.bits, n, "bit array bytes")) return false;
        // A full last byte has no unused bits, and an empty array has no last byte to look at;
        // both give a remainder of 0 and skip this.
        if (info.rows % 8 != 0) {
            // Bits fill a byte from the top, so the unused ones are at the bottom: for 10 rows the
            // mask is 0xFF >> 2 = 0x3F, and the last byte may only use 0xC0.
            std::uint8_t unused = std::uint8_t(0xFF >> (info.rows % 8));
            if (info.bits[n - 1] & unused) return fail(bytes_at + n - 1, "bits set past the bit count");
        }
        return true;
    }

    static bool bit_set(const ArrayInfo& bits, std::uint64_t i) {
        // Row 0 is the highest bit of byte 0; row 9 is mask 0x80 >> 1 = 0x40 in byte 1. There is
        // no range check, so i must be below the array's row count.
        return (bits.bits[i / 8] & (0x80 >> (i % 8))) != 0;
    }

    // ---- sections ----

    bool walk() {
        if (!expect_marker(0x01, "FileHeader")) return false;
        std::size_t at = pos_;
        std::uint8_t major, minor;
        if (!byte(major, "file header") || !byte(minor, "file header")) return false;
        if (major != 1 || minor != 0) {
            return fail(at, "file version " + std::to_string(major) + "." + std::to_string(minor) +
                                ", expected 1.0");
        }
        if (!expect_marker(0x02, "TableMetadata") || !table_metadata()) return false;
        // Each turn consumes at least a marker, so the loop ends even when the table end is
        // absent: marker() then fails at the end of the file. A table without slices is accepted.
        for (;;) {
            std::size_t marker_at = pos_;
            std::uint8_t id;
            if (!marker(id)) return false;
            if (id == 0x05) break;
            if (id != 0x03) {
                return fail(marker_at, "expected a TableSlice or TableEnd marker, found section id " +
                                           std::to_string(id));
            }
            if (!table_slice(marker_at)) return false;
        }
        if (pos_ != data_.size()) {
            return fail(pos_, std::to_string(left()) + " bytes trail the table end");
        }
        return true;
    }

    bool table_metadata() {
        std::size_t entries_at = pos_;
        std::uint64_t entries;
        if (!count(entries, "table-level entry count")) return false;
        std::optional<std::uint64_t> table_columns;
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::size_t entry_at = pos_;
            std::string_view entry_name;
            std::uint8_t type;
            bool has_value, has_default;
            std::span<const std::uint8_t> value, fallback;
            if (!name(entry_name, "table-level entry name") || !byte(type, "entry value type")) return false;
            std::size_t flag_at = pos_;
            if (!flag(has_value, "entry value flag")) return false;
            if (!has_value) return fail(flag_at, "table-level entry without a value");
            if (!metadata_value(type, value) || !flag(has_default, "entry default flag")) return false;
            // The default has the same type as the value. It is read only to check it and to move
            // past it.
            if (has_default && !metadata_value(type, fallback)) return false;
            if (strict_) {
                if (entry_name != "TableColumns" || type != kInt || has_default) {
                    return fail(entry_at, "the only table-level entry is \"TableColumns\", an Int without default");
                }
                // Four bytes are certain to be there: the check above has made sure that the type
                // is Int.
                std::uint32_t v = std::uint32_t(value[0]) | std::uint32_t(value[1]) << 8 |
                                  std::uint32_t(value[2]) << 16 | std::uint32_t(value[3]) << 24;
                if (v > kMaxI32) return fail(entry_at, "negative \"TableColumns\"");
                table_columns = v;
            }
        }
        // Comes after the loop, so a wrong entry is reported at its own place first. It catches a
        // count of zero and a repeated "TableColumns".
        if (strict_ && entries != 1) return fail(entries_at, "expected exactly one table-level entry");

        std::size_t columns_at = pos_;
        std::uint64_t column_count, declaration_count;
        if (!count(column_count, "column count")) return false;
        // A table-level entry is the producer's own metadata; only the
        // conversion's "TableColumns" is known to be the column count.
        if (table_columns && *table_columns != column_count) {
            return fail(columns_at, "column count " + std::to_string(column_count) +
                                        " differs from \"TableColumns\" " + std::to_string(*table_columns));
        }
        std::size_t declarations_at = pos_;
        if (!count(declaration_count, "declaration count")) return false;

        struct Declaration {
            std::string_view name;
            std::uint8_t type;
            std::optional<std::span<const std::uint8_t>> fallback;
        };
        std::vector<Declaration> declarations;
        // The declared count is only a claim at this point. A declaration takes several bytes, so
        // the bytes left are a ceiling that keeps a false count from reserving memory for nothing.
        declarations.reserve(std::min<std::uint64_t>(declaration_count, left()));
        std::optional<std::size_t> name_at, type_at;  // indices of "Name" and "DataType"
        for (std::uint64_t i = 0; i < declaration_count; ++i) {
            std::size_t decl_at = pos_;
            Declaration d;
            bool has_default;
            std::span<const std::uint8_t> fallback;
            if (!name(d.name, "declaration name") || !byte(d.type, "declaration type") ||
                !flag(has_default, "declaration default flag")) {
                return false;
            }
            if (element_width(d.type) < 0) return fail(decl_at, "declaration of unknown type");
            if (has_default) {
                if (!metadata_value(d.type, fallback)) return false;
                d.fallback = fallback;
            }
            // With unique names, "Name" and "DataType" can each stand for one index only.
            for (const Declaration& earlier : declarations) {
                if (earlier.name == d.name) return fail(decl_at, "declaration name repeated");
            }
            if (strict_ && has_default) return fail(decl_at, "the conversion declares no default");
            // Taken before the push_back below, so the current size is the index this declaration
            // will get.
            if (d.name == "Name") name_at = declarations.size();
            if (d.name == "DataType") type_at = declarations.size();
            declarations.push_back(d);
        }
        // Every column has a "Name" (String) and a "DataType" (Binary); the
        // conversion's writer declares them first, in this order.
        if (column_count > 0) {
            // From here on, a table with columns has both indices set, so the column loop may
            // dereference them. Without columns neither need be declared, and that loop does not
            // run.
            if (!name_at || declarations[*name_at].type != kString || !type_at ||
                declarations[*type_at].type != kBinary) {
                return fail(declarations_at, "no \"Name\" (String) and \"DataType\" (Binary) declared");
            }
            if (strict_ && (*name_at != 0 || *type_at != 1)) {
                return fail(declarations_at, "declarations do not begin with \"Name\", \"DataType\"");
            }
        }
        if (strict_ && declarations.size() != (column_count > 0 ? 2u : 0u)) {
            return fail(declarations_at, "the conversion declares exactly \"Name\" and \"DataType\"");
        }

        // Column values: each column needs at least one flag byte per declaration.
        if (!declarations.empty() && column_count > left() / declarations.size()) {
            return fail(columns_at, "column count " + std::to_string(column_count) +
                                        " cannot fit in the rest of the file");
        }
        summary_.columns.reserve(column_count);
        std::vector<std::size_t> flag_at(declarations.size());
        // Reused for all columns, so each entry is reset before its flag is read; otherwise a
        // column would inherit the value of the one before it.
        std::vector<std::optional<std::span<const std::uint8_t>>> own(declarations.size());
        for (std::uint64_t c = 0; c < column_count; ++c) {
            for (std::size_t k = 0; k < declarations.size(); ++k) {
                flag_at[k] = pos_;
                own[k].reset();
                bool present;
                std::span<const std::uint8_t> value;
                if (!flag(present, "column value flag")) return false;
                if (present) {
                    if (!metadata_value(declarations[k].type, value)) return false;
                    own[k] = value;
                }
            }
            // A column without a value of its own takes the declared default.
            const auto& name_value = own[*name_at] ? own[*name_at] : declarations[*name_at].fallback;
            // Only a missing value falls back to the default. A value that is present but empty
            // counts as the column's own, so an empty name is accepted, while an empty type fails
            // the size check below.
            const auto& type_value = own[*type_at] ? own[*type_at] : declarations[*type_at].fallback;
            if (!name_value) return fail(flag_at[*name_at], "column " + std::to_string(c) + " lacks its Name");
            if (!type_value) return fail(flag_at[*type_at], "column " + std::to_string(c) + " lacks its DataType");
            // The value is a Binary of one byte holding the type id, which must be known because
            // the slices are later read and compared by it.
            if (type_value->size() != 1 || element_width((*type_value)[0]) < 0) {
                return fail(flag_at[*type_at], "\"DataType\" of column " + std::to_string(c) +
                                                   " is not one known type id");
            }
            ColumnSchema column{std::string(as_text(*name_value)), (*type_value)[0]};
            if (strict_ && !is_converter_type(column.type)) {
                return fail(flag_at[*type_at], "the conversion never infers type " + std::to_string(column.type));
            }
            summary_.columns.push_back(std::move(column));
        }
        // collect() indexes the cells by column, so they must exist before the first slice, even
        // if no slice follows.
        if (collect_) summary_.cells.resize(column_count);
        return true;
    }

    // Receives the marker's offset because the marker is already consumed, and a slice without
    // rows is reported there.
    bool table_slice(std::size_t slice_at) {
        std::size_t count_at = pos_;
        std::uint64_t columns;
        if (!count(columns, "slice column count")) return false;
        if (columns != summary_.columns.size()) {
            return fail(count_at, "slice holds " + std::to_string(columns) + " columns, the metadata declares " +
                                      std::to_string(summary_.columns.size()));
        }
        std::optional<std::uint64_t> rows;
        for (std::uint64_t c = 0; c < columns; ++c) {
            if (!expect_marker(0x04, "ColumnSlice")) return false;
            ArrayInfo values;
            if (!value_array(values)) return false;
            std::uint8_t declared = summary_.columns[c].type;
            if (declared != 0 && values.type != declared) {
                return fail(values.offset, "column " + std::to_string(c) + " holds type " +
                                               std::to_string(values.type) + ", declared " + std::to_string(declared));
            }
            if (strict_ && values.encoding != 1) return fail(values.offset, "the conversion writes plain arrays only");
            // Compares with the column just before, which amounts to column 0 since all earlier
            // ones agreed.
            if (rows && *rows != values.rows) {
                return fail(values.offset, "column " + std::to_string(c) + " has " + std::to_string(values.rows) +
                                               " rows, column 0 has " + std::to_string(*rows));
            }
            rows = values.rows;
            // The properties follow the values directly, and their row counts and flags are
            // checked against the array just read.
            if (!properties(c, values)) return false;
        }
        // A slice of a table without columns has no array to take a row count from and counts as 0
        // rows.
        std::uint64_t slice_rows = rows.value_or(0);
        if (strict_ && slice_rows == 0) return fail(slice_at, "table slice without rows");
        // Added only after all columns have passed, so the totals cover whole slices.
        summary_.slice_rows.push_back(slice_rows);
        summary_.row_count += slice_rows;
        return true;
    }

    bool properties(std::uint64_t column, const ArrayInfo& values) {
        std::size_t count_at = pos_;
        std::uint64_t n;
        if (!count(n, "property count")) return false;
        if (strict_ && n > 1) return fail(count_at, "the conversion writes at most the property \"IsInvalid\"");
        // The fixed properties come first, in this order, when present:
        // "IsInvalid" and "HasReplacedValue" as bit arrays, "ErrorCode" as any
        // array. Any other property ends them: a later property of one of their
        // names is an ordinary one.
        static constexpr std::string_view kFixed[] = {"IsInvalid", "ErrorCode", "HasReplacedValue"};
        // Index of the first fixed name still allowed; 3 means that the fixed part is over.
        // "HasReplacedValue" as a bit array moves it to 3, so an "IsInvalid" after it is an
        // ordinary property and flags no rows.
        std::size_t next_fixed = 0;
        std::optional<ArrayInfo> invalid;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::size_t prop_at = pos_;
            std::string_view prop_name;
            if (!name(prop_name, "property name")) return false;
            ArrayInfo info;
            if (!value_array(info)) return false;
            std::size_t fixed = next_fixed;
            while (fixed < 3 && kFixed[fixed] != prop_name) ++fixed;
            // "IsInvalid" or "HasReplacedValue" in another encoding is treated as an ordinary
            // property, which also ends the fixed part. Index 1, "ErrorCode", may have any
            // encoding.
            if (fixed < 3 && fixed != 1 && info.encoding != 3) fixed = 3;
            next_fixed = fixed < 3 ? fixed + 1 : 3;
            // Ordinary properties may have any number of elements. For "IsInvalid" this equality
            // is what keeps bit_set in range when the rows are visited below.
            if (fixed < 3 && info.rows != values.rows) {
                return fail(info.offset, "\"" + std::string(prop_name) + "\" of column " + std::to_string(column) +
                                             " has " + std::to_string(info.rows) + " elements for " +
                                             std::to_string(values.rows) + " rows");
            }
            if (fixed == 0) invalid = std::move(info);
            // In strict mode only "IsInvalid" as a bit array gets through; the same name in plain
            // encoding has become index 3 and fails here.
            if (strict_ && fixed != 0) return fail(prop_at, "unexpected property");
        }
        // Runs in both modes, ahead of the strict checks, which assume plain values and so cannot
        // be applied to other files.
        if (collect_) collect(column, values, invalid);
        if (!strict_) return true;

        // What column building guarantees: "IsInvalid" is absent unless some row is
        // invalid, invalid rows hold zero placeholders, and a String element is
        // empty exactly when its row is invalid.
        std::uint64_t set = 0;
        for (std::uint64_t r = 0; r < values.rows; ++r) {
            // Without the property no row is invalid. table_slice has refused all but plain arrays
            // in strict mode, so values.items or values.fixed holds one element per row.
            bool bad = invalid && bit_set(*invalid, r);
            set += bad;
            if (values.type == kString) {
                // Fails both ways: an empty string whose bit is clear, and a non-empty one whose
                // bit is set.
                if (values.items[r].empty() != bad) {
                    return fail(values.offset, "column " + std::to_string(column) + " row " + std::to_string(r) +
                                                   (bad ? ": invalid string is not empty" : ": empty string is not flagged invalid"));
                }
            } else if (bad) {
                std::size_t w = std::size_t(element_width(values.type));
                // The bytes of row r: for a Long (w = 8), row 2 covers bytes 16 to 23. All of them
                // must be zero.
                auto element = values.fixed.subspan(r * w, w);
                if (std::any_of(element.begin(), element.end(), [](std::uint8_t b) { return b != 0; })) {
                    return fail(values.offset, "column " + std::to_string(column) + " row " + std::to_string(r) +
                                                   ": invalid value is not the zero placeholder");
                }
            }
        }
        // Also relevant to memory of the flags: a bit array of all zeros says the same as no
        // property, and strict mode accepts only the latter.
        if (invalid && set == 0) return fail(invalid->offset, "\"IsInvalid\" present with no bit set");
        summary_.invalid_cells += set;
        return true;
    }

    // Appends the slice's elements and flags to the column's cells.
    void collect(std::uint64_t column, const ArrayInfo& values, const std::optional<ArrayInfo>& invalid) {
        ColumnCells& out = summary_.cells[column];
        out.elements.insert(out.elements.end(), values.cells.begin(), values.cells.end());
        // Adds one flag per row, false when the property is absent, so flags and elements stay the
        // same length across slices.
        for (std::uint64_t r = 0; r < values.rows; ++r) out.invalid.push_back(invalid && bit_set(*invalid, r));
    }

    std::span<const std::uint8_t> data_;
    bool strict_;
    bool collect_;
    std::size_t pos_ = 0;
    // Empty until something fails; run() reads it only after walk() has returned false.
    std::optional<Fault> fault_;
    TableSummary summary_;
};

}  // namespace

// The file's bytes must stay alive during the call, as the walk works on views into them. A fresh
// Walker is made each time, so calls share no state.
tavo::Expected<TableSummary, Fault> validate_tavo(std::span<const std::uint8_t> file, Strictness strictness,
                                                  Cells cells) {
    return Walker(file, strictness, cells).run();
}

}  // namespace tavotest
