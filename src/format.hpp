// Output formats shared by the commands.
#pragma once

#include <string>
#include <string_view>

namespace splitcoding {

enum class Format { text, csv, json };

// printf-style formatting into a std::string.
[[gnu::format(printf, 1, 2)]] std::string printf_string(const char* format, ...);

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace splitcoding
