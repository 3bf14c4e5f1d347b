#pragma once
// Writes a TAVO file from Arrow record batches: the file header and table
// metadata as the converter writes them, then the rows in slices of chunk_size
// rows whatever the batches' sizes (the last slice holds the rest), then the
// table end. Values are copied straight from the Arrow buffers into the
// output; nothing is converted through the table model.
//
// Nulls become invalid cells as the converter stores them: the value is the
// type's placeholder (false, 0, +0.0, the empty text or bytes, zero bytes for
// Opaque128) whatever the null slot held, and a column slice carries the
// "IsInvalid" property only when it has at least one invalid cell. A file
// read back and written again therefore comes out byte for byte the same.
//
// Batches are kept (their release callbacks not yet called) until every row
// of theirs is written, so at most about one slice plus one batch is held.
// The output goes to a sink in pieces of a few megabytes. Nothing here touches
// the interpreter; every failure is a Refusal.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "src/from_arrow/arrow_owned.hpp"
#include "src/from_arrow/column_plan.hpp"
#include "tavo/result.hpp"
#include "tavo/writer/byte_buffer.hpp"

namespace tavo::from_arrow {

// Where the file's bytes go, in order.
class Sink {
public:
    virtual ~Sink() = default;
    // All the bytes, or a refusal (Kind::Io with the error number, say).
    virtual tavo::Expected<void, Refusal> write(std::span<const std::uint8_t> bytes) = 0;
    // Asked between slices: false stops the write with Kind::Stopped.
    virtual bool proceed() { return true; }
};

struct WriteTotals {
    std::uint64_t rows = 0;
    std::uint64_t slices = 0;
    std::uint64_t bytes = 0;
};

class TableWriter {
public:
    // For batches of `plans` (plan_columns); chunk_size at least 1.
    TableWriter(std::vector<ColumnPlan> plans, std::uint64_t chunk_size, Sink& sink);
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    // The file header and table metadata.
    tavo::Expected<void, Refusal> start();
    // Takes the next record batch (a struct array of the plans' columns) and
    // writes every slice that is complete with it.
    tavo::Expected<void, Refusal> add(OwnedArray batch);
    // The last, shorter slice and the table end.
    tavo::Expected<WriteTotals, Refusal> finish();

private:
    struct Held {
        OwnedArray batch;
        std::int64_t length = 0;  // rows of the batch
        std::int64_t used = 0;    // of them already written
    };
    // Rows [first, first + rows) of a held batch, counted from its start.
    struct Segment {
        const ArrowArray* batch;
        std::int64_t first;
        std::int64_t rows;
    };

    tavo::Expected<void, Refusal> check_batch(const ArrowArray& batch) const;
    tavo::Expected<void, Refusal> write_slice(std::uint64_t rows);
    tavo::Expected<void, Refusal> write_column(std::size_t column, std::span<const Segment> segments,
                                               std::uint64_t rows);
    tavo::Expected<void, Refusal> flush(bool all);

    std::vector<ColumnPlan> plans_;
    std::uint64_t chunk_size_;
    Sink& sink_;
    std::deque<Held> held_;
    std::uint64_t pending_ = 0;     // rows held and not yet written
    std::uint64_t rows_added_ = 0;  // rows of every batch taken so far
    tavo::ByteBuffer out_;
    std::vector<std::uint8_t> invalid_;  // the slice's invalid bits, first row first
    std::vector<Segment> segments_;
    std::vector<std::uint8_t> segment_invalid_;  // per segment of a column: has it an invalid cell
    WriteTotals totals_;
};

}  // namespace tavo::from_arrow
