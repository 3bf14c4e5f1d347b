#pragma once
// The one sequence of a conversion: the options checked, the header read, the
// column types inferred from the sample, the table head written, the rows
// converted in pieces of whole chunks, the table end written. csv_to_tavo runs
// it over a document in memory, converting its one piece inline; the file
// converter runs it over a source read as it arrives, its pieces converted on
// worker threads and written in order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/convert/cell_counts.hpp"
#include "src/convert/conversion_options.hpp"
#include "src/convert/table_head.hpp"
#include "src/csv/csv_reader.hpp"
#include "src/text/infer.hpp"
#include "tavo/common/value_type.hpp"
#include "tavo/writer/byte_buffer.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {

// run_conversion's two sides. A step that returns false (or null) stops the
// conversion; the side that stops it has reported why, through output.fail()
// or its own channel (a source that cannot be read, a cancelled run).
//
// The input gives the document:
//   csv::CsvReader* open_head(Output&)
//       a reader at the start of the document, over text that holds at least
//       the header (or, without a header, the first record);
//   csv::CsvReader* reopen_head(Output&)
//       without a header: a reader at the start of the same text again, once
//       the first record has told the table's width;
//   bool read_sample(csv::CsvReader& head, std::uint64_t rows, text::ColumnTypes&, const ColumnPick&, Output&)
//       gives the first `rows` data records (after the header; fewer when the
//       document ends first), each read as the pick's width of fields, to the
//       types of the output columns (the fields it picks), through
//       take_sample(): one batch, or a piece of the document at a time;
//   bool cut_pieces(Output&)
//       gives every data record, the sampled ones included, to
//       output.convert() in pieces of whole chunks (the last one perhaps
//       short), in document order. Not called for a table without columns,
//       which has no records at all.
// The output takes what the conversion makes:
//   tavo::ByteBuffer& head_buffer()
//       where the table head is to be written;
//   bool head_written(const std::vector<tavo::ValueType>& types, const ColumnPick& pick)
//       the table head is in head_buffer(); the pieces are of these types,
//       the output columns those fields of each record;
//   bool convert(Piece) (the input's piece)
//       the piece's TableSlice sections follow those before it;
//   void finish()
//       every piece is given: the table end follows them;
//   void fail(std::string message)
//       the conversion fails with `message`, stage prefix included.
//
// With a `report`, it gets one entry per output column (its name and type),
// once the types are known; the outputs add the counts of their cells.
template <class Input, class Output>
void run_conversion(const ConversionOptions& options, Input& input, Output& output,
                    ConversionReport* report = nullptr) {
    // Before anything is read.
    if (auto checked = check_options(options); !checked) return output.fail(checked.error());

    // The header: its fields name the columns (or the given names do). No
    // record at all gives none. Without a header the first record is data,
    // and its width the table's.
    csv::CsvReader* head = input.open_head(output);
    if (head == nullptr) return;
    auto header = read_header(*head, options.has_header);
    if (!header) return output.fail(std::move(header).error());
    const std::size_t width = header->size();
    auto names = column_names_for(options, std::move(*header), width);
    if (!names) return output.fail(std::move(names).error());
    // The columns kept: all of them, or those the options name.
    auto pick = pick_columns(options, *names);
    if (!pick) return output.fail(std::move(pick).error());
    if (!options.has_header) {
        head = input.reopen_head(output);
        if (head == nullptr) return;
    }

    // The sample: its rows decide the column types.
    text::ColumnTypes inference(pick->fields.size());
    if (!input.read_sample(*head, options.sample_rows, inference, *pick, output)) return;
    std::vector<tavo::ValueType> types = inference.types();
    std::vector<bool> inferred;
    if (auto applied = apply_overrides(options, *names, *pick, types, inferred); !applied) {
        return output.fail(std::move(applied).error());
    }
    if (!pick->all()) {
        std::vector<std::string> kept;
        kept.reserve(pick->fields.size());
        for (const std::size_t f : pick->fields) kept.push_back(std::move((*names)[f]));
        *names = std::move(kept);
    }
    if (report != nullptr) {
        report->assign(types.size(), ColumnReport{});
        for (std::size_t c = 0; c < types.size(); ++c) {
            (*report)[c].name = (*names)[c];
            (*report)[c].type = types[c];
            (*report)[c].inferred = inferred[c];
        }
    }

    // The table head: the file header and the table metadata.
    {
        tavo::TavoWriter writer(output.head_buffer());
        if (auto written = write_table_head(writer, *names, types); !written) {
            return output.fail(written.error());
        }
    }
    if (!output.head_written(types, *pick)) return;

    // The rows, sampled ones first, in chunks of chunk_size; then the end.
    if (!types.empty() && !input.cut_pieces(output)) return;
    output.finish();
}

}  // namespace tavo::convert
