#pragma once
// The texts that stand for a missing value (null_values): a cell whose text
// is one of them is taken as an empty cell, by inference and by the builders.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/csv/csv_reader.hpp"

namespace tavo::convert {

class NullTokens {
public:
    NullTokens() = default;
    explicit NullTokens(const std::vector<std::string>& tokens) {
        for (const std::string& token : tokens) {
            if (token.empty()) continue;  // an empty cell is empty already
            tokens_.push_back(token);
            if (token.size() < 64) {
                lengths_ |= std::uint64_t{1} << token.size();
            } else {
                long_ = true;
            }
        }
    }

    bool empty() const noexcept { return tokens_.empty(); }

    // Whether `cell` is one of the texts; most cells are told apart by their
    // length alone.
    bool matches(std::string_view cell) const noexcept {
        if (cell.size() < 64 ? ((lengths_ >> cell.size()) & 1) == 0 : !long_) return false;
        for (const std::string& token : tokens_) {
            if (token == cell) return true;
        }
        return false;
    }

    // Each of the `n` cells from `cells`, `stride` apart, that is one of the
    // texts becomes an empty cell (the reader's missing field, which may be
    // read around as any cell it gives).
    void blank(std::string_view* cells, std::size_t stride, std::size_t n) const noexcept {
        for (std::size_t i = 0; i < n; ++i, cells += stride) {
            if (matches(*cells)) *cells = csv::kMissingField;
        }
    }

private:
    std::vector<std::string> tokens_;
    std::uint64_t lengths_ = 0;  // bit L: a text of length L (below 64)
    bool long_ = false;          // a text of 64 bytes or more
};

}  // namespace tavo::convert
