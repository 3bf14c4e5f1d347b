#pragma once
// The texts that stand for a missing value (null_values): a cell whose text
// is one of them is taken as an empty cell, by inference and by the builders.

#include <array>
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
                starts_[static_cast<unsigned char>(token[0])] |= std::uint64_t{1} << token.size();
            } else {
                long_ = true;
            }
        }
    }

    bool empty() const noexcept { return tokens_.empty(); }
    // The texts (the empty one left out).
    const std::vector<std::string>& texts() const noexcept { return tokens_; }

    // Whether `cell` is one of the texts; almost every other cell is told
    // apart by its first byte and its length alone.
    bool matches(std::string_view cell) const noexcept {
        const std::size_t n = cell.size();
        if (n - 1 < 63) {
            if (((lengths_ >> n) & 1) == 0) return false;
            if (((starts_[static_cast<unsigned char>(cell[0])] >> n) & 1) == 0) return false;
        } else if (n == 0 || !long_) {
            return false;
        }
        for (const std::string& token : tokens_) {
            if (token == cell) return true;
        }
        return false;
    }

    // Each of the `n` cells from `cells`, `stride` apart, that is one of the
    // texts becomes an empty cell (the reader's missing field, which may be
    // read around as any cell it gives).
    void blank(std::string_view* cells, std::size_t stride, std::size_t n) const noexcept {
        // Most cells are told apart by their length: that test reads the
        // cell's size only, against a copy of the lengths held in a register.
        const std::uint64_t lengths = lengths_;
        for (std::size_t i = 0; i < n; ++i, cells += stride) {
            const std::size_t size = cells->size();
            if (size - 1 < 63 && ((lengths >> size) & 1) == 0) continue;
            if (matches(*cells)) *cells = csv::kMissingField;
        }
    }

private:
    std::vector<std::string> tokens_;
    std::uint64_t lengths_ = 0;  // bit L: a text of length L (1 to 63)
    // Entry B, bit L: a text of length L (1 to 63) begins with the byte B.
    std::array<std::uint64_t, 256> starts_{};
    bool long_ = false;  // a text of 64 bytes or more
};

}  // namespace tavo::convert
