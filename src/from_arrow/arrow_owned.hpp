#pragma once
// Owners of the structs of the Arrow C data and C stream interfaces: each takes
// over a struct its producer filled (moving it, as the interface allows, by
// copying its fields and marking the source released) and calls its release
// callback exactly once, when it goes.

#include <cstring>
#include <utility>

#include "src/read_back/arrow_c_abi.hpp"

namespace tavo::from_arrow {

template <class T>
class ArrowOwned {
public:
    ArrowOwned() noexcept { std::memset(&value_, 0, sizeof value_); }
    // Takes over `*source`, which is left released (its callback null).
    explicit ArrowOwned(T* source) noexcept {
        std::memcpy(&value_, source, sizeof value_);
        source->release = nullptr;
    }
    ArrowOwned(const ArrowOwned&) = delete;
    ArrowOwned& operator=(const ArrowOwned&) = delete;
    ArrowOwned(ArrowOwned&& other) noexcept : ArrowOwned(&other.value_) {}
    ArrowOwned& operator=(ArrowOwned&& other) noexcept {
        if (this != &other) {
            reset();
            std::memcpy(&value_, &other.value_, sizeof value_);
            other.value_.release = nullptr;
        }
        return *this;
    }
    ~ArrowOwned() { reset(); }

    void reset() noexcept {
        if (value_.release != nullptr) value_.release(&value_);
        value_.release = nullptr;
    }
    bool released() const noexcept { return value_.release == nullptr; }
    T* get() noexcept { return &value_; }
    const T* get() const noexcept { return &value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }

private:
    T value_;
};

using OwnedSchema = ArrowOwned<ArrowSchema>;
using OwnedArray = ArrowOwned<ArrowArray>;
using OwnedStream = ArrowOwned<ArrowArrayStream>;

}  // namespace tavo::from_arrow
