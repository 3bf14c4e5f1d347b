// The head and end of a conversion: the header's names, the sample's types, the head and end sections.
#include "src/convert/table_head.hpp"

#include <cstdint>
#include <optional>

#include "src/convert/stage_error.hpp"
#include "src/csv/field_buffer.hpp"
#include "src/memory/cell_arena.hpp"
#include "tavo/metadata.hpp"
#include "tavo/object.hpp"

namespace tavo::convert {

// Turns the first record into column names, feeds sampled rows to the type inference, and writes
// the sections that open and close the output. The functions share no state: the caller passes
// reader, queue and writer, and turns the gathered column types into the value types the head
// needs. Failures come back as text behind their stage's prefix.
tavo::Expected<std::vector<std::string>, std::string> read_header(CsvReader& reader, bool has_header) {
    CellArena arena;
    FieldBuffer fields;
    if (reader.read_record(fields, arena) == ReadStatus::Error) {
        return tavo::unexpected(stage_error(has_header ? kHeaderPrefix : kParsePrefix, reader.error_text()));
    }
    // Only the width matters here, so the names stay empty; the reader has already moved past this
    // record.
    if (!has_header) return std::vector<std::string>(fields.size());
    std::vector<std::string> names;
    names.reserve(fields.size());
    // Unescaped fields are views into the local arena, so each name must be copied before
    // returning.
    for (std::size_t c = 0; c < fields.size(); ++c) names.emplace_back(fields[c]);
    return names;
}

tavo::Expected<void, std::string> take_sample(RowQueue& queue, std::uint64_t rows, text::ColumnTypes& types,
                                              const NullTokens* nulls, const std::vector<std::size_t>* fields) {
    // With zero rows the queue is sampled as it stands; running out of input early is no error.
    if (rows != 0 && queue.fill(rows) == ReadStatus::Error) {
        return tavo::unexpected(stage_error(kParsePrefix, queue.error_text()));
    }
    const std::size_t width = fields != nullptr ? fields->size() : queue.width();
    // With fields {4, 1}, type 0 comes from queue column 4 and type 1 from column 1.
    const auto field = [fields](std::size_t c) { return fields != nullptr ? (*fields)[c] : c; };
    if (nulls != nullptr && !nulls->empty()) {
        // Blanking has to precede types.add, or null tokens would be weighed as values.
        for (std::size_t c = 0; c < width; ++c) nulls->blank(queue.cells(field(c)), 1, queue.size());
    }
    for (std::size_t c = 0; c < width; ++c) types.add(c, queue.column(field(c), queue.size()));
    return {};
}

tavo::Expected<void, std::string> write_table_head(tavo::TavoWriter& writer, const std::vector<std::string>& names,
                                                   const std::vector<tavo::ValueType>& types) {
    tavo::TableMetadata table;
    table.metadata.push_back(tavo::Metadata{
        "TableColumns", tavo::Object::make<tavo::ObjectKind::Int>(static_cast<std::int32_t>(names.size())),
        std::nullopt});
    table.columns.reserve(names.size());
    // Names and types pair by index, so types needs at least as many entries as names.
    for (std::size_t c = 0; c < names.size(); ++c) {
        table.columns.push_back(tavo::ColumnMetadata{names[c], types[c], {}});
    }
    (void)writer.write_section_id(tavo::SectionId::FileHeader);
    (void)writer.write_file_header(tavo::FileHeader{1, 0});
    (void)writer.write_section_id(tavo::SectionId::TableMetadata);
    const tavo::WriteResult written = writer.write_table_metadata(table);
    if (!written) return tavo::unexpected(stage_error(kWritePrefix, written.error().message()));
    return {};
}

void write_table_end(tavo::TavoWriter& writer) { (void)writer.write_section_id(tavo::SectionId::TableEnd); }

}  // namespace tavo::convert
