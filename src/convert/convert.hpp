#pragma once
// The CSV-to-TAVO conversion: the whole body of csv_to_tavo, with no Python in it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "src/convert/cell_counts.hpp"
#include "src/convert/conversion_options.hpp"
#include "tavo/result.hpp"
#include "tavo/writer/byte_buffer.hpp"

namespace tavo::convert {

// The finished file, or one message that already starts with its stage prefix
// ("CSV header error: ", "CSV parse error: ", "TAVO write error: "), or the
// message of options that cannot be used (check_options).
using ConversionResult = tavo::Expected<tavo::ByteBuffer, std::string>;

// Reads `document` in place and writes the file into `out` (an empty buffer,
// possibly over caller-provided storage), which it returns on success: the
// driver (driver.hpp) over the document as one piece, converted inline. The
// document is read as UTF-8 in place: another encoding is transcoded as it is
// read by the file pipeline (files::convert_document), and refused here.
// Cannot fail except through the returned message; running out of memory
// throws std::bad_alloc (the module boundary maps it).
// With a `report`, on success it holds every output column and its cells
// stored as empty or invalid.
ConversionResult convert_csv_to_tavo(std::string_view document, const ConversionOptions& options,
                                     tavo::ByteBuffer out = tavo::ByteBuffer(), ConversionReport* report = nullptr);

// The same with the options given one by one.
inline ConversionResult convert_csv_to_tavo(std::string_view document, std::uint64_t chunk_size,
                                            std::uint64_t sample_rows, tavo::ByteBuffer out = tavo::ByteBuffer()) {
    return convert_csv_to_tavo(document, ConversionOptions{chunk_size, sample_rows}, std::move(out));
}

}  // namespace tavo::convert
