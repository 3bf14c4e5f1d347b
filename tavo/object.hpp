#pragma once
// One typed value, or one fixed-length array of values of one ValueType.
// 24 variants: for each value type in id order, its scalar, then its array.
// The variant number is the index of the std::variant alternative, so the
// scalars are exactly the even numbers and value_type is a 24-entry lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavo/bool_array.hpp"
#include "tavo/string_list.hpp"
#include "tavo/common/value_type.hpp"

namespace tavo {

using Opaque128Value = std::array<std::uint8_t, 16>;
using ByteString = std::vector<std::uint8_t>;

enum class ObjectKind : std::uint8_t {
    Bool = 0,
    BoolArray = 1,
    Int = 2,
    IntArray = 3,
    Long = 4,
    LongArray = 5,
    Float = 6,
    FloatArray = 7,
    Double = 8,
    DoubleArray = 9,
    Opaque64A = 10,
    Opaque64AArray = 11,
    Opaque64B = 12,
    Opaque64BArray = 13,
    Opaque64C = 14,
    Opaque64CArray = 15,
    Opaque64D = 16,
    Opaque64DArray = 17,
    String = 18,
    StringArray = 19,
    Binary = 20,
    BinaryArray = 21,
    Opaque128 = 22,
    Opaque128Array = 23,
};

class Object {
public:
    // Alternatives in variant-number order; several share a C++ type (the four
    // opaque 64-bit kinds, String/Binary lists), so they are told apart by index.
    using Storage = std::variant<bool,                          // 0 Bool
                                 BoolArray,                     // 1 BoolArray
                                 std::int32_t,                  // 2 Int
                                 std::vector<std::int32_t>,     // 3 IntArray
                                 std::int64_t,                  // 4 Long
                                 std::vector<std::int64_t>,     // 5 LongArray
                                 float,                         // 6 Float
                                 std::vector<float>,            // 7 FloatArray
                                 double,                        // 8 Double
                                 std::vector<double>,           // 9 DoubleArray
                                 std::uint64_t,                 // 10 Opaque64A
                                 std::vector<std::uint64_t>,    // 11 Opaque64AArray
                                 std::uint64_t,                 // 12 Opaque64B
                                 std::vector<std::uint64_t>,    // 13 Opaque64BArray
                                 std::uint64_t,                 // 14 Opaque64C
                                 std::vector<std::uint64_t>,    // 15 Opaque64CArray
                                 std::uint64_t,                 // 16 Opaque64D
                                 std::vector<std::uint64_t>,    // 17 Opaque64DArray
                                 std::string,                   // 18 String
                                 StringList,                    // 19 StringArray
                                 ByteString,                    // 20 Binary
                                 StringList,                    // 21 BinaryArray
                                 Opaque128Value,                // 22 Opaque128
                                 std::vector<Opaque128Value>>;  // 23 Opaque128Array

    template <ObjectKind K>
    using Alternative = std::variant_alternative_t<static_cast<std::size_t>(K), Storage>;

    // Object::make<ObjectKind::IntArray>(std::vector<std::int32_t>{7, 9})
    template <ObjectKind K, class... Args>
    static Object make(Args&&... args) {
        return Object(std::in_place_index<static_cast<std::size_t>(K)>,
                      std::forward<Args>(args)...);
    }

    ObjectKind kind() const noexcept { return static_cast<ObjectKind>(storage_.index()); }
    ValueType value_type() const noexcept;
    bool is_scalar() const noexcept { return storage_.index() % 2 == 0; }
    // 1 for a scalar (an empty String included), else the sequence length.
    std::size_t element_count() const noexcept;

    template <ObjectKind K>
    const Alternative<K>& get() const {
        return *std::get_if<static_cast<std::size_t>(K)>(&storage_);
    }
    template <ObjectKind K>
    const Alternative<K>* get_if() const noexcept {
        return std::get_if<static_cast<std::size_t>(K)>(&storage_);
    }
    const Storage& storage() const noexcept { return storage_; }

    friend bool operator==(const Object&, const Object&) = default;

private:
    template <std::size_t I, class... Args>
    explicit Object(std::in_place_index_t<I> index, Args&&... args)
        : storage_(index, std::forward<Args>(args)...) {}

    Storage storage_;
};

}  // namespace tavo
