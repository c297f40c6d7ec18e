// Output formats shared by the commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace splitcoding {

enum class Format { text, csv, json };

// printf-style formatting into a std::string.
[[gnu::format(printf, 1, 2)]] std::string printf_string(const char* format, ...);

// Rows of cells as columns separated by two spaces, one line a row; the first `left_aligned`
// columns are aligned left (labels), the others right (numbers).
std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                          std::size_t left_aligned = 0);

// "0x" and the value in lowercase hex.
std::string hex(std::uint64_t value);
void append_hex(std::string& text, std::uint64_t value);

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace splitcoding
