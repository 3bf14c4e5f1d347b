#pragma once
// The options of one conversion, whichever way it runs (csv_to_tavo over a
// document in memory, the file converter over a source), and their one check.

#include <cstdint>
#include <string>

#include "tavo/result.hpp"

namespace tavo::convert {

// Every option that changes what a conversion reads or writes. Each field is
// checked by check_options() and nowhere else; a field added here is checked
// there, before anything is read, so both ways of running fail alike.
struct ConversionOptions {
    // Rows per TableSlice section: every slice but the last holds this many.
    std::uint64_t chunk_size = 10000;
    // Data rows, at most, that the column types are inferred from.
    std::uint64_t sample_rows = 1000;

    // The CSV rules go here once they are a value of their own:
    //     csv::Dialect dialect;  // the separator and the quote byte
    // with their check in check_options().
};

// Nothing when `options` can be used; otherwise the one message the
// conversion fails with ("chunk_size must be at least 1"), before it reads
// anything.
tavo::Expected<void, std::string> check_options(const ConversionOptions& options);

}  // namespace tavo::convert
