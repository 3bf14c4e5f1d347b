// decode_table and decode_metadata: a whole file decoded at once.
#include "src/read_back/decode_table.hpp"

#include "src/read_back/table_views.hpp"
#include "tavo/reader/tavo_reader.hpp"

namespace tavo::read_back {

// Drains a FileSlices to its end on the calling thread. The result is all or nothing: the first
// slice that fails returns its error, and the slices gathered before it are dropped.
tavo::ReadResult<std::shared_ptr<const TableData>> decode_table(std::shared_ptr<const TavoBytes> source, ReadPlan plan,
                                                                tavo::ReadOptions options) {
    // Copied before plan is moved from on the next line; select_metadata still needs the selection
    // afterwards.
    const auto columns = plan.columns;
    auto slices = FileSlices::open(source, std::move(plan), options);
    if (!slices) return tavo::unexpected(std::move(slices).error());
    auto table = std::make_shared<TableData>();
    table->source = source;
    table->metadata = std::make_shared<const tavo::FileMetadata>(select_metadata((*slices)->metadata(), columns));
    for (;;) {
        auto slice = (*slices)->next();
        if (!slice) return tavo::unexpected(std::move(slice).error());
        // A null slice marks the end, not a fault; a plan with row_count 0 gets here at once and
        // yields metadata with no slices.
        if (!*slice) break;
        table->slices.push_back(std::move(*slice));
    }
    return std::shared_ptr<const TableData>(std::move(table));
}

tavo::ReadResult<std::shared_ptr<const tavo::FileMetadata>> decode_metadata(const TavoBytes& source) {
    // Must come before the reader touches the bytes: in a mapped file that has since been cut,
    // reading a lost page ends the process instead of returning an error.
    if (auto lost = source.check_intact()) return tavo::unexpected(std::move(*lost));
    tavo::TavoReader reader(source.data(), source.size());
    auto metadata = reader.read_metadata();
    if (!metadata) return tavo::unexpected(std::move(metadata).error());
    return std::make_shared<const tavo::FileMetadata>(std::move(*metadata));
}

}  // namespace tavo::read_back
