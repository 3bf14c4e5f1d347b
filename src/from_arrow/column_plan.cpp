// The TAVO type of each Arrow field, or why there is none.
#include "src/from_arrow/column_plan.hpp"

#include <cstring>
#include <optional>

namespace tavo::from_arrow {

namespace {

using tavo::ValueType;

// The advice in suggested_cast() spells this key out as well, so the two have to change together.
constexpr std::string_view kValueTypeKey = "tavo.value_type";

// A null format becomes an empty view, so callers can compare and measure it without a null test
// of their own.
std::string_view format_of(const ArrowSchema& schema) noexcept {
    return schema.format != nullptr ? std::string_view(schema.format) : std::string_view();
}

// Arrow lets a field go without a name (null); such a column gets an empty one.
std::string_view name_of(const ArrowSchema& schema) noexcept {
    return schema.name != nullptr ? std::string_view(schema.name) : std::string_view();
}

// What map_plain() found. The width is set for Layout::Fixed and stays 0 for the other layouts.
struct Mapped {
    ValueType type;
    Layout layout;
    std::int32_t width = 0;
};

// The digits of a fixed_size_binary format "w:N" as N, if they are a width.
std::optional<std::int32_t> fixed_width(std::string_view format) noexcept {
    // "w:" without digits is refused, and at most nine digits pass, so the sum below stays small:
    // "w:20" gives 20.
    if (!format.starts_with("w:") || format.size() == 2 || format.size() > 11) return std::nullopt;
    std::int64_t width = 0;
    for (const char c : format.substr(2)) {
        // This also refuses a sign, so a negative width such as "w:-1" has no mapping.
        if (c < '0' || c > '9') return std::nullopt;
        width = width * 10 + (c - '0');
    }
    if (width > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(width);
}

// The mapping of a plain (not dictionary) field; uint64 is left to the caller,
// which knows the field's metadata.
std::optional<Mapped> map_plain(std::string_view format) noexcept {
    // Case matters in these one-letter formats: for integers the lower case is signed and the
    // upper case unsigned.
    if (format.size() == 1) {
        switch (format[0]) {
            case 'b': return Mapped{ValueType::Bool, Layout::Bool};
            case 'c': return Mapped{ValueType::Int, Layout::Int8};
            case 'C': return Mapped{ValueType::Int, Layout::UInt8};
            case 's': return Mapped{ValueType::Int, Layout::Int16};
            case 'S': return Mapped{ValueType::Int, Layout::UInt16};
            case 'i': return Mapped{ValueType::Int, Layout::Int32};
            // A uint32 can reach 4294967295, beyond a signed 32-bit number, so it widens to Long,
            // while uint8 and uint16 fit an Int.
            case 'I': return Mapped{ValueType::Long, Layout::UInt32};
            case 'l': return Mapped{ValueType::Long, Layout::Int64};
            case 'f': return Mapped{ValueType::Float, Layout::Float32};
            case 'g': return Mapped{ValueType::Double, Layout::Float64};
            case 'u': return Mapped{ValueType::String, Layout::Offsets32};
            case 'U': return Mapped{ValueType::String, Layout::Offsets64};
            case 'z': return Mapped{ValueType::Binary, Layout::Offsets32};
            case 'Z': return Mapped{ValueType::Binary, Layout::Offsets64};
            // 'L' (uint64) ends here too. plan_columns() handles it before calling this for a
            // plain field, and as the value type of a dictionary it is refused.
            default: return std::nullopt;
        }
    }
    if (format == "vu") return Mapped{ValueType::String, Layout::View};
    if (format == "vz") return Mapped{ValueType::Binary, Layout::View};
    if (const auto width = fixed_width(format)) {
        // The width alone decides: "w:16" becomes Opaque128, "w:20" a Binary whose items are all
        // 20 bytes long. The width travels along because the array itself does not hold it.
        return Mapped{*width == 16 ? ValueType::Opaque128 : ValueType::Binary, Layout::Fixed, *width};
    }
    return std::nullopt;
}

// The eight integer types an index may have. Unlike in map_plain(), uint64 is accepted without
// metadata, since an index is a position and not a stored value.
std::optional<Layout> index_layout(std::string_view format) noexcept {
    if (format.size() != 1) return std::nullopt;
    switch (format[0]) {
        case 'c': return Layout::Int8;
        case 'C': return Layout::UInt8;
        case 's': return Layout::Int16;
        case 'S': return Layout::UInt16;
        case 'i': return Layout::Int32;
        case 'I': return Layout::UInt32;
        case 'l': return Layout::Int64;
        case 'L': return Layout::UInt64;
        default: return std::nullopt;
    }
}

// The name has to match the library's spelling exactly. The name of some other TAVO type gives no
// result, and the caller then refuses the field.
std::optional<ValueType> opaque64(std::string_view name) noexcept {
    for (const ValueType type :
         {ValueType::Opaque64A, ValueType::Opaque64B, ValueType::Opaque64C, ValueType::Opaque64D}) {
        if (name == tavo::type_name(type)) return type;
    }
    return std::nullopt;
}

std::string unit_name(char unit) {
    switch (unit) {
        case 's': return "s";
        case 'm': return "ms";
        case 'u': return "us";
        case 'n': return "ns";
        // An unknown unit is shown as it came, so that the message still says what was found.
        default: return std::string(1, unit);
    }
}

// Describes child i by recursion through describe_format(), so a list of lists is spelled out to
// its innermost type. Describing must work on malformed schemas too, because it serves error
// messages: a child that is missing or null becomes "?".
std::string child_description(const ArrowSchema& schema, std::size_t i) {
    if (schema.n_children <= static_cast<std::int64_t>(i) || schema.children == nullptr ||
        schema.children[i] == nullptr) {
        return "?";
    }
    return describe_format(*schema.children[i]);
}

// What to do with a field that has no TAVO type.
std::string suggested_cast(const ArrowSchema& schema) {
    const std::string_view format = format_of(schema);
    // The dictionary comes first because the format of such a field is that of its indices: a
    // dictionary with uint64 indices would otherwise get the advice meant for a uint64 column.
    if (schema.dictionary != nullptr) {
        return "decode the dictionary first: cast it to its value type, " + describe_format(*schema.dictionary) +
               " (if that is one TAVO stores), or to string";
    }
    // These are the names opaque64() accepts.
    if (format == "L") {
        return "cast it to int64 if its values fit, or give the field the metadata "
               "{'tavo.value_type': 'Opaque64A'} (or Opaque64B, C, D) to keep its 64 bits as they are";
    }
    if (format == "n") return "a column of nulls only has no type: cast it to the type it should hold (string, say)";
    if (format == "e") return "cast it to float32";
    if (format == "tdD") return "cast it to int32 (days since 1970-01-01) or to string";
    if (format == "tdm") return "cast it to int64 (milliseconds since 1970-01-01) or to string";
    if (format == "tts" || format == "ttm") return "cast it to int32 or to string";
    if (format == "ttu" || format == "ttn") return "cast it to int64 or to string";
    // The size test guards format[2], the unit letter: "tsu:UTC" leads to "cast it to int64 (us
    // since 1970-01-01) or to string".
    if (format.starts_with("ts") && format.size() >= 3) {
        return "cast it to int64 (" + unit_name(format[2]) + " since 1970-01-01) or to string";
    }
    // The capital D sets a duration apart from the dates "tdD" and "tdm" handled above.
    if (format.starts_with("tD")) return "cast it to int64";
    if (format.starts_with("ti")) return "cast it to string";
    if (format.starts_with("d:")) return "cast it to float64, or to string to keep every digit";
    if (format.starts_with("+")) return "store its parts as columns of their own, or serialise it to string";
    return "cast it to one of the types TAVO stores (string, say)";
}

// For a third field named "when" with the format "tsu:" this reads: column 2 ('when') has the
// Arrow type timestamp[us], which TAVO cannot store: cast it to int64 (us since 1970-01-01) or to
// string. The index counts from 0.
std::string refusal_text(const ArrowSchema& field, std::size_t index) {
    std::string text = "column ";
    text += std::to_string(index);
    text += " ('";
    text += name_of(field);
    text += "') has the Arrow type ";
    text += describe_format(field);
    text += ", which TAVO cannot store: ";
    text += suggested_cast(field);
    return text;
}

}  // namespace

// Each branch fills `described` for a format it knows, and an empty string after the chain means
// that none did. Nested types and dictionaries recurse. The text goes into messages: which columns
// are accepted is settled by map_plain(), index_layout() and opaque64(), so a type named here need
// not be storable.
std::string describe_format(const ArrowSchema& schema) {
    const std::string_view format = format_of(schema);
    std::string described;
    if (format.size() == 1) {
        switch (format[0]) {
            case 'n': described = "null"; break;
            case 'b': described = "bool"; break;
            case 'c': described = "int8"; break;
            case 'C': described = "uint8"; break;
            case 's': described = "int16"; break;
            case 'S': described = "uint16"; break;
            case 'i': described = "int32"; break;
            case 'I': described = "uint32"; break;
            case 'l': described = "int64"; break;
            case 'L': described = "uint64"; break;
            case 'e': described = "float16"; break;
            case 'f': described = "float32"; break;
            case 'g': described = "float64"; break;
            case 'u': described = "string"; break;
            case 'U': described = "large_string"; break;
            case 'z': described = "binary"; break;
            case 'Z': described = "large_binary"; break;
            default: break;
        }
    } else if (format == "vu") {
        described = "string_view";
    } else if (format == "vz") {
        described = "binary_view";
    } else if (format.starts_with("w:")) {
        described = "fixed_size_binary(" + std::string(format.substr(2)) + ")";
    } else if (format.starts_with("d:")) {
        std::string_view rest = format.substr(2);
        std::string bits = "128";
        // A second comma introduces the bit width, which is 128 when left out: "d:38,10,256" gives
        // bits "256" and rest "38,10", hence "decimal256(38, 10)". With no comma at all, npos + 1
        // wraps to 0 and the second search finds nothing either.
        if (const std::size_t second = rest.find(',', rest.find(',') + 1); second != std::string_view::npos) {
            bits = std::string(rest.substr(second + 1));
            rest = rest.substr(0, second);
        }
        described = "decimal" + bits + "(" + std::string(rest) + ")";
        if (const std::size_t comma = described.find(','); comma != std::string::npos) {
            described.insert(comma + 1, " ");
        }
    } else if (format == "tdD") {
        described = "date32[day]";
    } else if (format == "tdm") {
        described = "date64[ms]";
    } else if (format.starts_with("tt") && format.size() == 3) {
        // Seconds and milliseconds are stored in 32 bits, the finer units in 64: "ttu" gives
        // "time64[us]".
        described = (format[2] == 's' || format[2] == 'm' ? "time32[" : "time64[") + unit_name(format[2]) + "]";
    } else if (format.starts_with("ts") && format.size() >= 4) {
        described = "timestamp[" + unit_name(format[2]);
        // Position 3 is the colon that ends the unit, so a format of four characters has no time
        // zone: "tsu:" gives "timestamp[us]", and "tsu:UTC" gives "timestamp[us, tz=UTC]".
        if (format.size() > 4) described += ", tz=" + std::string(format.substr(4));
        described += "]";
    } else if (format.starts_with("tD") && format.size() == 3) {
        described = "duration[" + unit_name(format[2]) + "]";
    } else if (format == "tiM") {
        described = "month_interval";
    } else if (format == "tiD") {
        described = "day_time_interval";
    } else if (format == "tin") {
        described = "month_day_nano_interval";
    } else if (format == "+l" || format == "+L" || format == "+vl" || format == "+vL") {
        const char* kind = format == "+l"    ? "list"
                           : format == "+L"  ? "large_list"
                           : format == "+vl" ? "list_view"
                                             : "large_list_view";
        described = std::string(kind) + "<" + child_description(schema, 0) + ">";
    } else if (format.starts_with("+w:")) {
        // The size of the lists follows the colon: "+w:3" over int64 gives "fixed_size_list<int64,
        // 3>".
        described = "fixed_size_list<" + child_description(schema, 0) + ", " + std::string(format.substr(3)) + ">";
    } else if (format == "+s") {
        described = "struct";
    } else if (format == "+m") {
        described = "map";
    } else if (format.starts_with("+u")) {
        described = format.starts_with("+ud") ? "dense_union" : "sparse_union";
    } else if (format == "+r") {
        // Child 0 holds the run ends and child 1 the values, which are what a reader of the
        // message cares about.
        described = "run_end_encoded<" + child_description(schema, 1) + ">";
    }
    // An unknown format is quoted, so the message can still be traced to its producer.
    if (described.empty()) described = "with the format '" + std::string(format) + "'";
    // Done last, because for a dictionary field the text so far describes the indices: "int32"
    // becomes "dictionary<values=string, indices=int32>".
    if (schema.dictionary != nullptr) {
        described = "dictionary<values=" + describe_format(*schema.dictionary) + ", indices=" + described + ">";
    }
    return described;
}

std::string_view metadata_value(const char* metadata, std::string_view key) noexcept {
    if (metadata == nullptr) return {};
    // Each call steps `metadata` past the number it read, so the order of the calls below is the
    // layout of the block. memcpy is used because a length that follows a key of odd size is not
    // aligned.
    auto read_i32 = [&metadata]() {
        std::int32_t value;
        std::memcpy(&value, metadata, 4);
        metadata += 4;
        return value;
    };
    const std::int32_t pairs = read_i32();
    // A count of zero or less runs no iteration and ends in the empty view.
    for (std::int32_t i = 0; i < pairs; ++i) {
        const std::int32_t key_length = read_i32();
        // A negative length would turn into a huge size once cast, so the search gives up on the
        // block.
        if (key_length < 0) return {};
        const std::string_view found(metadata, static_cast<std::size_t>(key_length));
        metadata += key_length;
        const std::int32_t value_length = read_i32();
        if (value_length < 0) return {};
        const std::string_view value(metadata, static_cast<std::size_t>(value_length));
        metadata += value_length;
        // The first pair with this key wins. The view points into the block itself and is good for
        // as long as the schema that owns it.
        if (found == key) return value;
    }
    return {};
}

tavo::Expected<std::vector<ColumnPlan>, Refusal> plan_columns(const ArrowSchema& schema) {
    const std::string_view format = format_of(schema);
    // A table arrives as one struct whose children are the columns, so a bare array is refused
    // here with advice on how to wrap it.
    if (format != "+s") {
        return tavo::unexpected(
            Refusal{Refusal::Kind::Type, "the data is a single Arrow array of type " + describe_format(schema) +
                                             ", not a table: wrap it in a table (a struct array) with a column name"});
    }
    // This has to precede reserve(), where a negative count would be cast to an enormous one.
    if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
        return tavo::unexpected(Refusal{Refusal::Kind::Value, "malformed Arrow schema: its fields are missing"});
    }
    std::vector<ColumnPlan> plans;
    plans.reserve(static_cast<std::size_t>(schema.n_children));
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* field = schema.children[i];
        if (field == nullptr || field->format == nullptr) {
            return tavo::unexpected(
                Refusal{Refusal::Kind::Value, "malformed Arrow schema: field " + std::to_string(i) + " has no format"});
        }
        const auto index = static_cast<std::size_t>(i);
        // The type and the layout are placeholders: each branch below either sets both or returns
        // a refusal.
        ColumnPlan plan{std::string(name_of(*field)), ValueType::String, Layout::Int32};
        // Tested before the uint64 branch, since for a dictionary field the format describes the
        // indices: "L" here means uint64 indices and not a column of 64-bit values.
        if (field->dictionary != nullptr) {
            const std::optional<Layout> indices = index_layout(format_of(*field));
            const std::optional<Mapped> values =
                field->dictionary->format != nullptr ? map_plain(format_of(*field->dictionary)) : std::nullopt;
            // One level of dictionary over strings or binaries is all that is taken. A dictionary
            // of fixed_size_binary(20) passes, as its values map to Binary; one of
            // fixed_size_binary(16) maps to Opaque128 and is refused.
            if (!indices || !values || field->dictionary->dictionary != nullptr ||
                (values->type != ValueType::String && values->type != ValueType::Binary)) {
                return tavo::unexpected(Refusal{Refusal::Kind::Type, refusal_text(*field, index)});
            }
            plan.type = values->type;
            plan.values = values->layout;
            plan.width = values->width;
            plan.dictionary = true;
            plan.indices = *indices;
        } else if (format_of(*field) == "L") {
            // A field without metadata, or with a name opaque64() does not know, is refused, and
            // the refusal tells which metadata to add.
            const std::optional<ValueType> type = opaque64(metadata_value(field->metadata, kValueTypeKey));
            if (!type) return tavo::unexpected(Refusal{Refusal::Kind::Type, refusal_text(*field, index)});
            plan.type = *type;
            plan.values = Layout::UInt64;
        } else if (const std::optional<Mapped> mapped = map_plain(format_of(*field))) {
            plan.type = mapped->type;
            plan.values = mapped->layout;
            plan.width = mapped->width;
        } else {
            return tavo::unexpected(Refusal{Refusal::Kind::Type, refusal_text(*field, index)});
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

}  // namespace tavo::from_arrow
