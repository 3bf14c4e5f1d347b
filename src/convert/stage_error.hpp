#pragma once
// The stage prefixes of conversion failures: every message a conversion returns
// starts with the stage that failed, followed by the underlying error's text.

#include <string>
#include <string_view>

namespace tavo::convert {

inline constexpr std::string_view kHeaderPrefix = "CSV header error: ";
inline constexpr std::string_view kParsePrefix = "CSV parse error: ";
inline constexpr std::string_view kWritePrefix = "TAVO write error: ";

inline std::string stage_error(std::string_view prefix, std::string_view text) {
    std::string message;
    message.reserve(prefix.size() + text.size());
    message += prefix;
    message += text;
    return message;
}

}  // namespace tavo::convert
