#pragma once
// Which cells the read-around number forms may take: those that start inside a
// readable region (the document the cells are views of) at least kReadBehind
// bytes after its start and kReadAhead bytes before its end.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/text/always_inline.hpp"
#include "src/text/read_around_forms.hpp"

namespace tavo::text {

class ReadAroundRegion {
public:
    // No region: no cell is read around.
    ReadAroundRegion() noexcept = default;
    explicit ReadAroundRegion(std::string_view region) noexcept {
        constexpr std::size_t kMargins = detail::kReadBehind + detail::kReadAhead;
        if (region.size() < kMargins) return;
        begin_ = reinterpret_cast<std::uintptr_t>(region.data()) + detail::kReadBehind;
        reach_ = region.size() - kMargins;
    }

    // One subtraction and one compare: unsigned, so cells before the region
    // wrap past its reach.
    TAVO_ALWAYS_INLINE bool holds(const char* cell) const noexcept {
        return reinterpret_cast<std::uintptr_t>(cell) - begin_ <= reach_;
    }
    // How far past its first byte a cell may start: about the region's size.
    std::size_t reach() const noexcept { return reach_; }

private:
    std::uintptr_t begin_ = UINTPTR_MAX;
    std::uintptr_t reach_ = 0;
};

}  // namespace tavo::text
