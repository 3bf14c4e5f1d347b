/*
 * Carries either a success value or an error out of a call. A failing function returns
 * unexpected(error), and that wrapper converts implicitly to the function's own Expected type, so
 * an error can pass between calls with different value types. Callers test has_value() before
 * reading either side.
 */
#pragma once
// A value or one error, for fallible operations of the format library and the
// conversion. Nothing in the library throws; the first error returns straight up.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavo {

template <class E>
struct Unexpected {
    E error;
};

// Decaying E makes the wrapper own its error: an lvalue is copied, an rvalue moved.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    // Choosing the alternative by index keeps success and failure distinct even when T and E are
    // the same type.
    Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Requires has_value(): get_if gives null for the other alternative, and the assert vanishes
    // under NDEBUG.
    T& value() & { assert(has_value()); return *std::get_if<0>(&storage_); }
    const T& value() const& { assert(has_value()); return *std::get_if<0>(&storage_); }
    // Moving the value out leaves has_value() true.
    T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&storage_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return *std::get_if<1>(&storage_); }
    const E& error() const& { assert(!has_value()); return *std::get_if<1>(&storage_); }
    E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&storage_)); }

private:
    std::variant<T, E> storage_;
};

// Success without a value, or one error.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> failure) : error_(std::move(failure.error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }

    const E& error() const& { assert(failed_); return error_; }

private:
    // Default-constructed on success too, so failed_ alone decides the outcome.
    E error_{};
    bool failed_ = false;
};

}  // namespace tavo
