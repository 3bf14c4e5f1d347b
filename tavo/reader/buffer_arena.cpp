// BufferArena: mapped blocks the decoder writes its output buffers into.
#include "tavo/reader/buffer_arena.hpp"

#include <cstdlib>
#include <new>

#include "tavo/common/page_advice.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#define TAVO_ARENA_MMAP 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TAVO_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TAVO_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Bytes left unused after each buffer, so that the sanitizer sees a write or
// read past a buffer's end as it would with separate allocations.
constexpr std::size_t kRedZone = 64;
#else
#define TAVO_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define TAVO_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
constexpr std::size_t kRedZone = 0;
#endif

namespace tavo {

namespace {

constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

}  // namespace

// One mapped region, its start aligned to a huge page so that the system can
// back all of it with huge pages.
class ArenaBlock {
public:
    ArenaBlock(std::size_t size, bool huge_pages) : size_(size) {
#if TAVO_ARENA_MMAP
        // Map a huge page more than needed and cut the ends off to align.
        const std::size_t span = size + kHugePage;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        auto* base = static_cast<std::uint8_t*>(raw);
        const auto addr = reinterpret_cast<std::uintptr_t>(base);
        const std::size_t head = round_up(addr, kHugePage) - addr;
        if (head != 0) (void)::munmap(base, head);
        if (kHugePage - head != 0) (void)::munmap(base + head + size, kHugePage - head);
        data_ = base + head;
        if (huge_pages) advise_huge_pages(data_, size);
#else
        (void)huge_pages;
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(BufferArena::kAlignment, size));
        if (data_ == nullptr) throw std::bad_alloc();
#endif
        TAVO_ARENA_POISON(data_, size_);
    }
    ArenaBlock(const ArenaBlock&) = delete;
    ArenaBlock& operator=(const ArenaBlock&) = delete;
    ~ArenaBlock() {
        TAVO_ARENA_UNPOISON(data_, size_);
#if TAVO_ARENA_MMAP
        (void)::munmap(data_, size_);
#else
        std::free(data_);
#endif
    }

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_{};
};

BufferArena::~BufferArena() = default;

std::uint8_t* BufferArena::allocate(std::size_t size) {
    const std::size_t need = round_up(size + kRedZone, kAlignment);
    if (need < size) throw std::bad_alloc();  // wrapped around
    if (current_ == nullptr || current_->size() - used_ < need) {
        if (need > block_size_ / 2) {
            // A large buffer gets a block of its own; the current one stays
            // current for the small buffers that follow.
            if (need > SIZE_MAX - kHugePage) throw std::bad_alloc();
            auto block = std::make_shared<ArenaBlock>(round_up(need, kHugePage), huge_pages_);
            std::uint8_t* p = block->data();
            TAVO_ARENA_UNPOISON(p, size);
            used_blocks_.push_back(std::move(block));
            return p;
        }
        current_ = std::make_shared<ArenaBlock>(block_size_, huge_pages_);
        used_ = 0;
        current_listed_ = false;
    }
    if (!current_listed_) {
        used_blocks_.push_back(current_);
        current_listed_ = true;
    }
    std::uint8_t* p = current_->data() + used_;
    used_ += need;
    last_ = p;
    TAVO_ARENA_UNPOISON(p, size);
    return p;
}

void BufferArena::shrink_last(std::uint8_t* data, std::size_t size) noexcept {
    if (data == nullptr || data != last_) return;
    const std::size_t keep = round_up(size + kRedZone, kAlignment);
    const std::size_t end = static_cast<std::size_t>(data - current_->data()) + keep;
    if (end >= used_) return;
    TAVO_ARENA_POISON(current_->data() + end, used_ - end);
    TAVO_ARENA_POISON(data + size, keep - size);
    used_ = end;
}

std::vector<std::shared_ptr<const ArenaBlock>> BufferArena::take_used() {
    std::vector<std::shared_ptr<const ArenaBlock>> out;
    out.swap(used_blocks_);
    current_listed_ = false;
    return out;
}

}  // namespace tavo
