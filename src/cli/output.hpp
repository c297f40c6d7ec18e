// Output formats shared by the commands.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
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

// A JSON string literal, quotes included, always valid UTF-8: controls escaped as \u00NN and
// bytes that are not UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view text);

// Text from outside (a file name, a line of a file) made safe for a message or a line of text
// output: control characters and bytes that are not UTF-8 written as \xNN, so that it stays one
// line.
std::string printable(std::string_view text);

// Output that could not be written (a full disk, a closed or broken pipe); exit status 1.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws WriteError, with the reason from errno, if a write to `out` has failed.
void check_written(std::ostream& out);

// Flushes `out` and checks it.
void flush_checked(std::ostream& out);

}  // namespace splitcoding
