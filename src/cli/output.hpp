// Output formats shared by the commands.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "report/figures.hpp"

namespace splitcoding {

enum class Format { text, csv, json, ovs };  // ovs: Open vSwitch flows, for table images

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

// The members of a JSON object, "key": value apart by ", ", as a visitor of the figures in
// figures.hpp. Its small members are inline, as tcam writes millions of them.
class JsonMembers {
 public:
  explicit JsonMembers(std::string& text) : text_(text) {}

  void operator()(std::string_view key, std::int32_t value);
  void operator()(std::string_view key, std::uint64_t value);
  void operator()(std::string_view key, const BigInt& value);
  void operator()(std::string_view key, const Decimal& value);
  void operator()(std::string_view key, const Hex& value);
  void operator()(std::string_view key, const Text& value);
  void operator()(std::string_view key, const Histogram& value);
  void operator()(std::string_view key, const TextList& value);

  template <typename Fill>
  void object(std::string_view key, Fill fill);
  template <typename Items, typename Fill>
  void object_list(std::string_view key, const Items& items, Fill fill);

 private:
  void append_member(std::string_view key, std::string_view value, bool quoted);

  std::string& text_;
  bool first_ = true;
};

// The digits of `value` in `base`, in `digits`.
template <typename Integer>
std::string_view digits_of(Integer value, int base, std::span<char> digits) {
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

// A member is made in one piece on the stack when it fits, and appended at once.
inline void JsonMembers::append_member(std::string_view key, std::string_view value, bool quoted) {
  std::array<char, 128> piece;
  if (key.size() + value.size() + 8 <= piece.size()) {
    char* out = piece.data();
    if (!first_) out = std::copy_n(", ", 2, out);
    *out++ = '"';
    out = std::copy(key.begin(), key.end(), out);
    out = std::copy_n("\": ", 3, out);
    if (quoted) *out++ = '"';
    out = std::copy(value.begin(), value.end(), out);
    if (quoted) *out++ = '"';
    text_.append(piece.data(), static_cast<std::size_t>(out - piece.data()));
  } else {
    text_.append(first_ ? "\"" : ", \"", first_ ? 1 : 3);
    text_.append(key);
    text_.append(quoted ? "\": \"" : "\": ", quoted ? 4 : 3);
    text_.append(value);
    if (quoted) text_ += '"';
  }
  first_ = false;
}

inline void JsonMembers::operator()(std::string_view key, std::int32_t value) {
  std::array<char, 24> digits;
  append_member(key, digits_of(value, 10, digits), false);
}

inline void JsonMembers::operator()(std::string_view key, std::uint64_t value) {
  std::array<char, 24> digits;
  append_member(key, digits_of(value, 10, digits), false);
}

inline void JsonMembers::operator()(std::string_view key, const Hex& value) {
  std::array<char, 24> digits{'0', 'x'};
  const std::string_view hex_digits = digits_of(value.value, 16, std::span(digits).subspan(2));
  append_member(key, {digits.data(), hex_digits.size() + 2}, true);
}

inline void JsonMembers::operator()(std::string_view key, const Text& value) {
  // Most text (actions, patterns) needs no escaping.
  const bool plain = std::all_of(value.text.begin(), value.text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    append_member(key, value.text, true);
  } else {
    append_member(key, json_string(value.text), false);
  }
}

// Appends the JSON object whose members fill(JsonMembers&) visits.
template <typename Fill>
void append_json_object(std::string& text, Fill fill) {
  text += '{';
  JsonMembers members(text);
  fill(members);
  text += '}';
}

// Appends one JSON object per item, each on a line of its own indented by two spaces, apart by
// commas (the inside of an array); fill(members, item) visits an item's members.
template <typename Items, typename Fill>
void append_object_lines(std::string& text, const Items& items, Fill fill) {
  bool first = true;
  for (const auto& item : items) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    append_json_object(text, [&](JsonMembers& members) { fill(members, item); });
  }
}

template <typename Fill>
void JsonMembers::object(std::string_view key, Fill fill) {
  append_member(key, "{", false);
  JsonMembers members(text_);
  fill(members);
  text_ += '}';
}

// "key": [{...}, {...}] on one line.
template <typename Items, typename Fill>
void JsonMembers::object_list(std::string_view key, const Items& items, Fill fill) {
  append_member(key, "[", false);
  bool first = true;
  for (const auto& item : items) {
    text_ += first ? "{" : ", {";
    first = false;
    JsonMembers members(text_);
    fill(members, item);
    text_ += '}';
  }
  text_ += ']';
}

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
