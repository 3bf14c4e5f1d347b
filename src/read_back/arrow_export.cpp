// Decoded tables through the Arrow C data and C stream interfaces.
#include "src/read_back/arrow_export.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "src/read_back/table_views.hpp"
#include "tavo/reader/byte_cursor.hpp"

namespace tavo::read_back {

namespace {

using tavo::ValueType;

// The returned strings are literals, so the schema holder can copy them at any time. In Arrow's
// notation "u" and "z" use 32-bit offsets and three buffers, which is why fill_column treats the
// same two types apart; "w:16" is a fixed 16 bytes per value. A value outside the enumerators
// falls through to "n", Arrow's null type.
const char* arrow_format(ValueType type) noexcept {
    switch (type) {
        case ValueType::Bool: return "b";
        case ValueType::Int: return "i";
        case ValueType::Long: return "l";
        case ValueType::Float: return "f";
        case ValueType::Double: return "g";
        case ValueType::Opaque64A:
        case ValueType::Opaque64B:
        case ValueType::Opaque64C:
        case ValueType::Opaque64D: return "L";
        case ValueType::String: return "u";
        case ValueType::Binary: return "z";
        case ValueType::Opaque128: return "w:16";
    }
    return "n";
}

// Arrow's metadata form: an int32 pair count, then per pair an int32 length and
// the key's bytes, an int32 length and the value's bytes (native byte order).
std::string encode_metadata(std::string_view key, std::string_view value) {
    std::string out;
    // The lengths are raw int32 bytes and so contain zeros: readers must go by the counts, never
    // by a terminator. The 15-byte key "tavo.value_type" with a 3-byte value gives 4 + 4 + 15 + 4
    // + 3 = 30 bytes.
    auto put_i32 = [&out](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put_i32(1);
    put_i32(static_cast<std::int32_t>(key.size()));
    out += key;
    put_i32(static_cast<std::int32_t>(value.size()));
    out += value;
    return out;
}

// ---------------------------------------------------------------------------
// Schemas

struct SchemaHolder {
    // Backing storage for the raw pointers in an exported ArrowSchema. Once fill_schema has run,
    // the holder must stay at its address and its strings and vectors unchanged, or those pointers
    // dangle.
    std::string format;
    std::string name;
    std::string metadata;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
};

// The release callback of an exported schema or array whose private data is a
// Holder owning its children: releases them, then frees the holder.
template <class Exported, class Holder>
void release_exported(Exported* exported) {
    // A null release marks a struct as already released, so a second call does nothing.
    if (exported == nullptr || exported->release == nullptr) return;
    auto* holder = static_cast<Holder*>(exported->private_data);
    // The child structs live inside the holder, so they are released before it is deleted. A
    // consumer may have moved a child out and cleared its release; that child is skipped and lives
    // on by itself.
    for (Exported* child : holder->child_pointers) {
        if (child->release != nullptr) child->release(child);
    }
    delete holder;
    exported->release = nullptr;
}

void release_schema(ArrowSchema* schema) { release_exported<ArrowSchema, SchemaHolder>(schema); }

// Hands `holder` over to `out`, whose release callback deletes it. Nothing here allocates or
// throws, so callers can pass a released unique_ptr without risking a leak.
void fill_schema(ArrowSchema* out, SchemaHolder* holder, std::int64_t flags) {
    out->format = holder->format.c_str();
    out->name = holder->name.c_str();
    out->metadata = holder->metadata.empty() ? nullptr : holder->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(holder->child_pointers.size());
    out->children = holder->child_pointers.empty() ? nullptr : holder->child_pointers.data();
    out->dictionary = nullptr;
    out->release = &release_schema;
    out->private_data = holder;
}

// ---------------------------------------------------------------------------
// Arrays

struct ArrayHolder {
    // Each array, parent or child, holds its own share of the slice, so the decoded buffers
    // outlive the stream and even the parent when a child was moved out.
    std::shared_ptr<const SliceData> slice;
    const void* buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
};

void release_array(ArrowArray* array) { release_exported<ArrowArray, ArrayHolder>(array); }

// Releases the first `made` children of a holder when it goes out of scope,
// unless `h` was cleared: the children filled before a failure.
template <class Holder, auto Release>
struct MadeChildren {
    explicit MadeChildren(Holder* holder) noexcept : h(holder) {}
    MadeChildren(const MadeChildren&) = delete;
    MadeChildren& operator=(const MadeChildren&) = delete;
    // The guard must be declared after the unique_ptr that owns the holder: it is then destroyed
    // first, while the children still exist. Deleting the holder alone would free the child
    // structs but not their own holders.
    ~MadeChildren() {
        if (h == nullptr) return;
        for (std::size_t i = 0; i < made; ++i) Release(&h->children[i]);
    }

    Holder* h;
    std::size_t made = 0;
};

// Stands in for buffers of no bytes, which must still be valid pointers.
alignas(64) const std::uint8_t kNoBytes[64] = {};

// Exports one column without copying its values: the buffers point into the slice. The only
// allocation comes first, so on failure `out` is untouched.
void fill_column(ArrowArray* out, std::shared_ptr<const SliceData> slice, std::size_t column) {
    auto holder = std::make_unique<ArrayHolder>();
    const tavo::DecodedColumnSlice& col = slice->slice.columns[column];
    const tavo::DecodedArray& values = col.values;
    // Arrow reads a null validity buffer as "no nulls", so an empty bitmap has to go with an
    // invalid_count of 0.
    holder->buffers[0] = col.validity.empty() ? nullptr : col.validity.data();
    std::int64_t n_buffers = 2;
    if (values.type == ValueType::String || values.type == ValueType::Binary) {
        n_buffers = 3;
        holder->buffers[1] = values.offsets.data();
        // `owned` has no bytes when, for instance, every string in the slice is empty.
        holder->buffers[2] = values.owned.size() ? values.owned.data() : kNoBytes;
    } else {
        holder->buffers[1] = values.values != nullptr ? values.values : kNoBytes;
    }
    // `col` and `values` refer into the slice and are still read below; they stay valid because
    // the holder now keeps it alive.
    holder->slice = std::move(slice);
    out->length = values.count;
    out->null_count = col.invalid_count;
    out->offset = 0;
    out->n_buffers = n_buffers;
    out->n_children = 0;
    out->buffers = holder->buffers;
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = &release_array;
    out->private_data = holder.release();
}

// ---------------------------------------------------------------------------
// Streams

struct StreamHolder {
    std::shared_ptr<const tavo::FileMetadata> metadata;
    std::unique_ptr<SliceSource> slices;
    // For each exported column, its index among the slice's columns; without a value, the
    // positions are the same.
    std::optional<std::vector<std::uint32_t>> columns;
    std::string last_error;
};

// Runs a stream callback's `body` (which returns an errno value), turning what
// it throws into ENOMEM or EIO with `fault` as the last error: nothing thrown
// crosses the C interface.
template <class F>
int stream_call(StreamHolder* holder, const char* fault, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        holder->last_error = "out of memory";
        return ENOMEM;
    } catch (...) {
        // Storing the message may itself allocate and throw, and an exception leaving a noexcept
        // function would terminate the process. The error code is returned even if the text is
        // lost.
        try {
            holder->last_error = fault;
        } catch (...) {
        }
        return EIO;
    }
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* holder = static_cast<StreamHolder*>(stream->private_data);
    return stream_call(holder, "internal error while exporting the schema", [&] {
        // Checked before anything is built, so a refusal leaves `out` untouched. The metadata is
        // only read, so the schema can be asked for repeatedly.
        if (auto refused = unexportable_name(*holder->metadata)) {
            holder->last_error = std::move(*refused);
            return EINVAL;
        }
        export_schema(*holder->metadata, out);
        return 0;
    });
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* holder = static_cast<StreamHolder*>(stream->private_data);
    return stream_call(holder, "internal error while reading a slice", [&] {
        // Three outcomes: an error, a null slice for the end, or a slice to export.
        auto next = holder->slices->next();
        if (!next) {
            holder->last_error = next.error().message();
            return EINVAL;
        }
        if (!*next) {
            std::memset(out, 0, sizeof *out);  // end of stream: a released array
            return 0;
        }
        export_batch(std::move(*next), *holder->metadata, out, holder->columns ? &*holder->columns : nullptr);
        return 0;
    });
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    auto* holder = static_cast<StreamHolder*>(stream->private_data);
    // The text belongs to the holder, so the pointer lasts only until a later callback changes it
    // or the stream is released. Successful calls don't clear it, so it is meaningful only right
    // after a failure.
    return holder->last_error.empty() ? nullptr : holder->last_error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) return;
    delete static_cast<StreamHolder*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

// Describes the table as a struct ("+s") with one nullable child per column. `out` is written only
// at the end, so an exception leaves it as it was.
void export_schema(const tavo::FileMetadata& metadata, ArrowSchema* out) {
    auto holder = std::make_unique<SchemaHolder>();
    holder->format = "+s";
    const std::size_t n = metadata.columns.size();
    // Both vectors get their final size before any address is taken; growing `children` later
    // would invalidate the child pointers.
    holder->children.resize(n);
    holder->child_pointers.resize(n);
    // Children are filled one by one; on a failure those already made are
    // released with the parent's holder.
    MadeChildren<SchemaHolder, release_schema> guard{holder.get()};
    for (std::size_t i = 0; i < n; ++i) {
        const tavo::ColumnMetadata& column = metadata.columns[i];
        auto child = std::make_unique<SchemaHolder>();
        child->format = arrow_format(column.data_type);
        child->name = column.name;
        child->metadata = encode_metadata("tavo.value_type", tavo::type_name(column.data_type));
        // The child's strings must be complete by now, since fill_schema stores their addresses.
        // No step from here to the update of `made` can throw, so the child always has an owner.
        fill_schema(&holder->children[i], child.release(), ARROW_FLAG_NULLABLE);
        holder->child_pointers[i] = &holder->children[i];
        guard.made = i + 1;
    }
    // From here the children belong to `out`; an armed guard would release them on return.
    guard.h = nullptr;
    fill_schema(out, holder.release(), 0);
}

// The column count comes from `metadata`, so `columns`, when given, needs at least that many
// entries, each a valid index into the slice. With {2, 0}, child 0 shows slice column 2 and child
// 1 slice column 0.
void export_batch(std::shared_ptr<const SliceData> slice, const tavo::FileMetadata& metadata, ArrowArray* out,
                  const std::vector<std::uint32_t>* columns) {
    const std::size_t n = metadata.columns.size();
    auto holder = std::make_unique<ArrayHolder>();
    holder->children.resize(n);
    holder->child_pointers.resize(n);
    MadeChildren<ArrayHolder, release_array> guard{holder.get()};
    for (std::size_t i = 0; i < n; ++i) {
        fill_column(&holder->children[i], slice, columns ? (*columns)[i] : i);
        holder->child_pointers[i] = &holder->children[i];
        guard.made = i + 1;
    }
    guard.h = nullptr;
    // Read before `slice` is moved into the holder below, which leaves it null.
    out->length = slice->slice.rows;
    out->null_count = 0;
    out->offset = 0;
    out->n_buffers = 1;
    out->n_children = static_cast<std::int64_t>(n);
    out->buffers = holder->buffers;  // the struct's validity: none
    out->children = n ? holder->child_pointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = &release_array;
    holder->slice = std::move(slice);
    out->private_data = holder.release();
}

// Takes over the slice source and shares the metadata. Slices are pulled only when the consumer
// calls get_next, so read errors surface there and not here.
void export_stream(std::shared_ptr<const tavo::FileMetadata> metadata, std::unique_ptr<SliceSource> slices,
                   ArrowArrayStream* out, std::optional<std::vector<std::uint32_t>> columns) {
    auto holder = std::make_unique<StreamHolder>();
    holder->columns = std::move(columns);
    holder->metadata = std::move(metadata);
    holder->slices = std::move(slices);
    out->get_schema = &stream_get_schema;
    out->get_next = &stream_get_next;
    out->get_last_error = &stream_get_last_error;
    out->release = &release_stream;
    out->private_data = holder.release();
}

}  // namespace tavo::read_back
