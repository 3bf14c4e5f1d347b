// TavoReader::read_metadata: the file header and the table-metadata section.
#include <string>
#include <unordered_map>

#include "tavo/reader/tavo_reader.hpp"

namespace tavo {

namespace {

// Writes each byte as two digits, high half first, with a space before every byte but the first:
// bytes 3 and 31 give "03 1F". Empty input gives "(empty)", so the failure text still shows
// something where the value would stand.
std::string spaced_hex(const ByteString& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (bytes.empty()) return "(empty)";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

// A false from metadata() has to come with a failure recorded in the cursor: take_error()
// dereferences the stored error without testing it. Any new failing path in metadata() must
// therefore go through the cursor's fail functions.
ReadResult<FileMetadata> TavoReader::read_metadata() {
    FileMetadata out;
    if (!metadata(&out)) return unexpected(cursor_.take_error());
    return out;
}

// Parses strictly front to back, since the size of each item is known only once the one before it
// is read. Besides filling `out` it leaves behind what next_slice() works from: column_types_ and
// the default selection. column_types_ is appended to and not cleared first, so a second run would
// list the columns twice.
bool TavoReader::metadata(FileMetadata* out) {
    ByteCursor& c = cursor_;
    SectionId sid;
    if (!c.section(SectionId::FileHeader, std::nullopt, &sid)) return false;
    std::size_t vpos{};
    // Both version bytes are reserved together, which keeps the two direct reads below within the
    // file.
    if (!c.take(2, Label{"file header"}, &vpos)) return false;
    out->major = c.data()[vpos];
    out->minor = c.data()[vpos + 1];
    if (out->major != 1 || out->minor != 0) {
        return c.fail(vpos, "unsupported version " + std::to_string(out->major) + "." + std::to_string(out->minor));
    }
    if (!c.section(SectionId::TableMetadata, std::nullopt, &sid)) return false;
    c.set_context_metadata();

    std::uint32_t nentries{};
    if (!c.i32(Label{"metadata entry count"}, &nentries)) return false;
    // Each entry needs at least a name length, a type, two flags and a value.
    if (std::uint64_t{nentries} * 7 > c.left()) {
        // i32() has already moved past the count, so four bytes back is the offset of the count
        // itself. The product above is taken in 64 bits because a count near 2,147,483,647 times 7
        // does not fit in 32.
        return c.fail(c.pos() - 4, std::to_string(nentries) + " metadata entries cannot fit in the " +
                                       std::to_string(c.left()) + " bytes left");
    }
    // The check above bounds this allocation by the file's size: with 70 bytes left, at most 10
    // entries get this far.
    out->entries.reserve(nentries);
    for (std::uint32_t i = 0; i < nentries; ++i) {
        const std::string what = "metadata entry " + std::to_string(i);
        std::string name;
        if (!c.name(what + " name", &name)) return false;
        ValueType vt{};
        if (!c.value_type(Label{what, " value type"}, &vt)) return false;
        // A table-level entry always carries its value: the flag is fixed at 01,
        // and 00 is refused rather than read as "no value" (which would shift
        // every later byte by one and could still parse).
        const std::size_t fpos = c.pos();
        // Read as a plain byte and not through flag(), so that 00 gets a failure text of its own.
        // fpos was taken first because u8() moves the cursor on.
        std::uint8_t value_flag{};
        if (!c.u8(Label{what, " value flag"}, &value_flag)) return false;
        if (value_flag > 1) return c.fail(fpos, what + " value flag " + hex_byte(value_flag) + " is neither 00 nor 01");
        if (value_flag == 0) {
            return c.fail(fpos, what + " value flag is 00, but a table-level entry always carries its value (01)");
        }
        std::optional<Object> value, default_value;
        if (!read_scalar(c, vt, what + " value", &value)) return false;
        bool has_default{};
        if (!c.flag(Label{what, " default flag"}, &has_default)) return false;
        // The default has no type byte of its own; it is read with the entry's type. When the flag
        // is 00, default_value stays empty.
        if (has_default && !read_scalar(c, vt, what + " default", &default_value)) return false;
        out->entries.push_back(Metadata{std::move(name), std::move(*value), std::move(default_value)});
    }

    // Kept for the failures that concern the columns as a whole. They are found only after the
    // declarations have been read, but are reported at the column count.
    const std::size_t cpos = c.pos();
    std::uint32_t ncolumns{}, ndecl{};
    if (!c.i32(Label{"column count"}, &ncolumns)) return false;
    if (!c.i32(Label{"column property declaration count"}, &ndecl)) return false;
    // Six bytes is the least a declaration takes: four for the name length, one for the type, one
    // for the default flag.
    if (std::uint64_t{ndecl} * 6 > c.left()) {
        return c.fail(c.pos() - 4, std::to_string(ndecl) + " column property declarations cannot fit in the " +
                                       std::to_string(c.left()) + " bytes left");
    }
    out->declarations.reserve(ndecl);
    // Maps a property name to its position in `declarations`. It serves to refuse duplicates here
    // and to find "Name" and "DataType" afterwards.
    std::unordered_map<std::string, std::size_t> index;
    for (std::uint32_t i = 0; i < ndecl; ++i) {
        const std::size_t dpos = c.pos();
        const std::string what = "column property declaration " + std::to_string(i);
        PropertyDeclaration d;
        if (!c.name(what + " name", &d.name)) return false;
        if (index.count(d.name)) return c.fail(dpos, what + ": " + quoted(d.name) + " is declared twice");
        index.emplace(d.name, i);
        if (!c.value_type(Label{what, " value type"}, &d.value_type)) return false;
        bool has_default{};
        if (!c.flag(Label{what, " default flag"}, &has_default)) return false;
        if (has_default && !read_scalar(c, d.value_type, what + " default", &d.default_value)) return false;
        out->declarations.push_back(std::move(d));
    }

    // Both stay 0 when there are no columns, and the column loop that uses them then does not run.
    // With columns, the loop below either sets both or fails.
    std::size_t name_decl = 0, type_decl = 0;
    if (ncolumns) {
        const std::pair<const char*, ValueType> reserved[] = {{"Name", ValueType::String},
                                                              {"DataType", ValueType::Binary}};
        for (const auto& [rname, rtype] : reserved) {
            const auto it = index.find(rname);
            if (it == index.end()) {
                return c.fail(cpos, std::to_string(ncolumns) + " columns but no " + quoted(rname) +
                                        " column property is declared");
            }
            const ValueType declared = out->declarations[it->second].value_type;
            // The column loop calls get<String> and get<Binary> on these two properties without
            // looking at their kind, so the declared types must be settled here.
            if (declared != rtype) {
                return c.fail(cpos, "the " + quoted(rname) + " column property is declared as " +
                                        std::string(type_name(declared)) + ", not " + std::string(type_name(rtype)));
            }
            (rtype == ValueType::String ? name_decl : type_decl) = it->second;
        }
        // Every column has one flag byte per declaration at least.
        if (std::uint64_t{ncolumns} * ndecl > c.left()) {
            // This also bounds the reserve calls below. 3 columns of 4 declarations need at least
            // 12 bytes; with 11 left the file is refused.
            return c.fail(cpos, std::to_string(ncolumns) + " columns of " + std::to_string(ndecl) +
                                    " properties cannot fit in the " + std::to_string(c.left()) + " bytes left");
        }
    }

    out->columns.reserve(ncolumns);
    column_types_.reserve(ncolumns);
    // `at` holds the offset of each property's flag byte and `own` the value the column carries,
    // both by declaration index and reused from column to column.
    std::vector<std::size_t> at(ndecl);
    std::vector<std::optional<Object>> own(ndecl);
    for (std::uint32_t j = 0; j < ncolumns; ++j) {
        ColumnMetadata column;
        for (std::uint32_t k = 0; k < ndecl; ++k) {
            const PropertyDeclaration& d = out->declarations[k];
            const std::string what = "column " + std::to_string(j) + " property " + quoted(d.name);
            at[k] = c.pos();
            // Without the reset, a column that lacks a property would appear to carry the one left
            // over from the column before it.
            own[k].reset();
            bool present{};
            if (!c.flag(Label{what, " value flag"}, &present)) return false;
            if (present && !read_scalar(c, d.value_type, what, &own[k])) return false;
        }
        // The column's own value wins over the declared default. Both are references, possibly
        // into `own`, so they must be used before the loop below moves the values out.
        const auto& name = own[name_decl] ? own[name_decl] : out->declarations[name_decl].default_value;
        const auto& type = own[type_decl] ? own[type_decl] : out->declarations[type_decl].default_value;
        if (!name) return c.fail(at[name_decl], "column " + std::to_string(j) + " has no 'Name'");
        if (!type) return c.fail(at[type_decl], "column " + std::to_string(j) + " has no 'DataType'");
        const ByteString& type_bytes = type->get<ObjectKind::Binary>();
        // An empty or longer value yields no type, just as an unknown id does, so the single test
        // below covers all three cases.
        const auto data_type = type_bytes.size() == 1 ? value_type_of(type_bytes[0]) : std::nullopt;
        if (!data_type) {
            // The column's own value: its byte, or its length; the
            // declaration's default: the column's flag that takes it.
            const std::size_t where =
                own[type_decl] ? at[type_decl] + (type_bytes.size() == 1 ? 5 : 1) : at[type_decl];
            // With the flag at byte 200, a one-byte value of the column's own is reported at 205,
            // past the flag and a four-byte length; a value of another length at 201; a default at
            // 200.
            return c.fail(where,
                          "column " + std::to_string(j) + " 'DataType' " + spaced_hex(type_bytes) +
                              " is not a one-byte value type id");
        }
        column.name = name->get<ObjectKind::String>();
        column.data_type = *data_type;
        // Only properties the column itself carries are listed. The default is copied, not moved,
        // because later columns need it too.
        for (std::uint32_t k = 0; k < ndecl; ++k) {
            if (own[k]) {
                column.metadata.push_back(
                    Metadata{out->declarations[k].name, std::move(*own[k]), out->declarations[k].default_value});
            }
        }
        // check_values() holds every slice against this list, and select_columns() below sizes the
        // selection from it, so it must be complete before that call.
        column_types_.push_back(column.data_type);
        out->columns.push_back(std::move(column));
    }
    c.set_context_none();
    (void)select_columns(std::nullopt);
    return true;
}

}  // namespace tavo
