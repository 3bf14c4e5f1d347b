#pragma once
// Advice to the kernel about large output blocks.

#include <cstddef>

namespace tavo {

// The size of a huge page (x86-64 and the usual arm64 kernels: 2 MiB), the unit
// to which blocks meant for huge pages are aligned.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Blocks at least this large are backed by huge pages where the system offers
// them on request.
inline constexpr std::size_t kHugePageAdviceMinimum = std::size_t{4} << 20;

// Asks for the whole 2 MiB pages inside [data, data + size) to be backed by
// huge pages when first touched: a large output is written once, front to back,
// and each 4 KiB page would otherwise cost a fault of its own (on a virtual
// machine several microseconds each, more than writing the page). Only a hint:
// it changes no byte, and where the system has no such pages (or leaves them to
// its own policy) it does nothing. Memory is still committed only as touched,
// at most one huge page past the last byte written. Blocks smaller than
// `minimum` get no advice.
void advise_huge_pages(void* data, std::size_t size, std::size_t minimum = kHugePageAdviceMinimum) noexcept;

}  // namespace tavo
