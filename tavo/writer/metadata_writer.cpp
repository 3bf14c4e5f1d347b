// write_table_metadata: table-level entries, the column count, the column
// metadata property declarations and the matrix of column values.

#include <algorithm>
#include <vector>

#include "tavo/common/little_endian.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo {
namespace {

using Kind = TavoError::Kind;

constexpr std::string_view kNameProperty = "Name";
constexpr std::string_view kDataTypeProperty = "DataType";

// Borrows its name and default from the TableMetadata.
struct Declaration {
    std::string_view name;
    ValueType type;
    const Object* default_value;
};

struct Candidate {
    std::string_view name;
    std::size_t number;
};

// The distinct property names in order of first occurrence, each with the type
// and default of that occurrence. Every column yields "Name" and "DataType"
// first, so with any column those two lead and hide column-level entries of
// the same name; only the column-level entries need deduplicating, which is
// done by sorting (name, number), keeping the first of each name and sorting
// the survivors back by number: O(k log k) for k entries.
std::vector<Declaration> gather_declarations(const TableMetadata& table) {
    std::vector<Declaration> declarations;
    if (table.columns.empty()) return declarations;

    std::vector<const Metadata*> entries;
    for (const ColumnMetadata& column : table.columns) {
        for (const Metadata& entry : column.metadata) entries.push_back(&entry);
    }

    if (entries.empty()) {
        declarations.reserve(2);
    } else {
        std::vector<Candidate> candidates;
        candidates.reserve(entries.size() + 2);
        candidates.push_back({kNameProperty, 0});
        candidates.push_back({kDataTypeProperty, 1});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            candidates.push_back({entries[i]->name, i + 2});
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.name != b.name ? a.name < b.name : a.number < b.number;
        });
        auto kept = std::unique(candidates.begin(), candidates.end(),
                                [](const Candidate& a, const Candidate& b) { return a.name == b.name; });
        candidates.erase(kept, candidates.end());
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.number < b.number; });

        declarations.reserve(candidates.size());
        for (const Candidate& candidate : candidates) {
            if (candidate.number < 2) continue;  // the reserved pair, added below
            const Metadata& entry = *entries[candidate.number - 2];
            declarations.push_back({entry.name, entry.value.value_type(),
                                    entry.default_value ? &*entry.default_value : nullptr});
        }
    }
    declarations.insert(declarations.begin(),
                        {Declaration{kNameProperty, ValueType::String, nullptr},
                         Declaration{kDataTypeProperty, ValueType::Binary, nullptr}});
    return declarations;
}

}  // namespace

WriteResult TavoWriter::write_table_metadata(const TableMetadata& table_metadata) {
    // 1. Table-level entries, in order, repeats included.
    if (auto r = write_count(table_metadata.metadata.size(), TavoError(Kind::TooManyMetadata)); !r) {
        return r;
    }
    for (const Metadata& entry : table_metadata.metadata) {
        if (auto r = write_name(entry.name); !r) return r;
        out_.reserve_extra(2);
        out_.push_back(to_byte(entry.value.value_type()));
        out_.push_back(1);  // value flag: a table-level entry always has its value
        if (auto r = write_object(entry.value, false); !r) return r;
        if (entry.default_value) {
            out_.push_back(1);
            if (auto r = write_object(*entry.default_value, false); !r) return r;
        } else {
            out_.push_back(0);
        }
    }

    // 2. Column count and declarations.
    if (auto r = write_count(table_metadata.columns.size(), TavoError(Kind::TooManyColumns)); !r) {
        return r;
    }
    const std::vector<Declaration> declarations = gather_declarations(table_metadata);
    if (auto r = write_count(declarations.size(), TavoError(Kind::TooManyMetadata)); !r) return r;
    for (const Declaration& declaration : declarations) {
        if (auto r = write_name(declaration.name); !r) return r;
        out_.reserve_extra(2);
        out_.push_back(to_byte(declaration.type));
        if (declaration.default_value != nullptr) {
            out_.push_back(1);
            if (auto r = write_object(*declaration.default_value, false); !r) return r;
        } else {
            out_.push_back(0);
        }
    }

    // 3. Column values, column by column. Declarations 0 and 1 are always
    // "Name" and "DataType"; their values ColumnMetadata::get would make as new
    // objects (a String copy of the name, a one-byte Binary) are written here
    // straight from the column in the same unpacked form, without the copy.
    for (const ColumnMetadata& column : table_metadata.columns) {
        out_.push_back(1);
        if (auto r = write_byte_string(column.name, false, TavoError(Kind::StringTooLong)); !r) {
            return r;
        }
        std::uint8_t* at = out_.grow(6);
        at[0] = 1;                                  // value flag
        at = le::store_u32(at + 1, 1);              // byte length of the Binary
        *at = to_byte(column.data_type);            // its one byte: the type id

        for (std::size_t d = 2; d < declarations.size(); ++d) {
            const std::optional<MetadataValue> value = column.get(declarations[d].name);
            if (!value) {
                out_.push_back(0);
                continue;
            }
            out_.push_back(1);
            if (auto r = write_object(value->get(), false); !r) return r;
        }
    }
    return {};
}

}  // namespace tavo
