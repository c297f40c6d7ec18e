#include "output.hpp"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace splitcoding {

std::string printf_string(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                          std::size_t left_aligned) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += "  ";
      const std::size_t padding = widths[i] - row[i].size();
      if (i >= left_aligned) text.append(padding, ' ');
      text += row[i];
      if (i < left_aligned && i + 1 < row.size()) text.append(padding, ' ');
    }
    text += '\n';
  }
  return text;
}

void append_hex(std::string& text, std::uint64_t value) {
  char digits[2 + 16] = {'0', 'x'};
  char* end = std::to_chars(digits + 2, digits + sizeof digits, value, 16).ptr;
  text.append(digits, static_cast<std::size_t>(end - digits));
}

std::string hex(std::uint64_t value) {
  std::string text;
  append_hex(text, value);
  return text;
}

std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      quoted += printf_string("\\u%04x", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

}  // namespace splitcoding
