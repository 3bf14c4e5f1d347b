// Slice sources: the slices of a decoded table, or of a file decoded as asked for.
#include "src/read_back/slice_source.hpp"

namespace tavo::read_back {

tavo::ReadResult<std::shared_ptr<const SliceData>> TableSlices::next() {
    if (next_ >= table_->slices.size()) return std::shared_ptr<const SliceData>();
    return table_->slices[next_++];
}

tavo::ReadResult<std::unique_ptr<FileSlices>> FileSlices::open(std::shared_ptr<const TavoBytes> source,
                                                               tavo::ReadOptions options) {
    std::unique_ptr<FileSlices> slices(new FileSlices(std::move(source), options));
    if (auto lost = slices->source_->check_intact()) return tavo::unexpected(std::move(*lost));
    auto metadata = slices->reader_.read_metadata();
    if (!metadata) return tavo::unexpected(std::move(metadata).error());
    slices->released_ = 0;
    return slices;
}

tavo::ReadResult<std::shared_ptr<const SliceData>> FileSlices::next() {
    if (!reader_.at_end()) {
        if (auto lost = source_->check_intact()) return tavo::unexpected(std::move(*lost));
    }
    auto slice = reader_.next_slice();
    if (!slice) return tavo::unexpected(std::move(slice).error());
    if (!*slice) return std::shared_ptr<const SliceData>();
    const std::size_t begin = (*slice)->begin;
    auto data = std::make_shared<SliceData>(SliceData{source_, std::move(**slice)});
    // Everything before this slice has been decoded and is not needed again.
    if (begin > released_) {
        source_->release_range(released_, begin);
        released_ = begin;
    }
    return std::shared_ptr<const SliceData>(std::move(data));
}

}  // namespace tavo::read_back
