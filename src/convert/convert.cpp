// convert_csv_to_tavo: csv_to_tavo's conversion of a document in memory, from head to table end.
#include "src/convert/convert.hpp"

#include <string>
#include <utility>
#include <vector>

#include "src/csv/csv_reader.hpp"
#include "src/convert/row_queue.hpp"
#include "src/convert/chunk_writer.hpp"
#include "src/convert/stage_error.hpp"
#include "src/convert/table_head.hpp"
#include "tavo/writer/tavo_writer.hpp"

namespace tavo::convert {

ConversionResult convert_csv_to_tavo(std::string_view document, std::uint64_t chunk_size,
                                     std::uint64_t sample_rows, tavo::ByteBuffer out) {
    // The chunk loop needs at least one row per chunk to make progress.
    if (chunk_size == 0) return tavo::unexpected(std::string("chunk_size must be at least 1"));

    CsvReader reader(document);

    // Header: its fields name the columns. No record at all gives no columns.
    auto names = read_header(reader);
    if (!names) return tavo::unexpected(std::move(names).error());
    const std::size_t data_start = reader.position();

    // Sample: up to sample_rows rows, which stay queued for writing.
    // The scratch memory of this one conversion in huge pages once large.
    RowQueue queue(reader, names->size(), ScratchPages::Huge);
    if (sample_rows != 0 && queue.fill(sample_rows) == ReadStatus::Error) {
        return tavo::unexpected(stage_error(kParsePrefix, queue.error_text()));
    }
    const std::vector<tavo::ValueType> types = infer_column_types(queue, document);

    // Sections go straight into the output: on any failure the whole buffer is
    // dropped, so no partly written group can reach the caller. The file is
    // rarely much larger than its CSV text; reserving that much up front saves
    // the copies of repeated growth (untouched pages cost no memory).
    out.clear();
    out.reserve_extra(document.size() + document.size() / 4 + 256);
    tavo::TavoWriter writer(out);
    if (auto head = write_table_head(writer, *names, types); !head) return tavo::unexpected(head.error());

    // The rows, sampled rows first, chunk_size at a time.
    ChunkWriter slices(types, ScratchPages::Huge);
    if (auto written = slices.write_slices(&queue, reader, document, data_start, chunk_size, writer); !written) {
        return tavo::unexpected(std::move(written).error());
    }

    (void)writer.write_section_id(tavo::SectionId::TableEnd);
    return ConversionResult(std::move(out));
}

}  // namespace tavo::convert
