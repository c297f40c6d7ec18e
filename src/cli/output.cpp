/*
 * Turns values and text into what the commands print: aligned tables, hex, JSON pieces and
 * one-line messages. json_string and printable both walk their text through for_each_character,
 * which relies on utf8_length to tell whole characters from stray bytes, and each supplies its own
 * replacement for controls and strays. The JsonMembers overloads reach the text through
 * append_member, which puts the comma between members.
 */
#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace splitcoding {

std::string printf_string(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It runs on a copy because vsnprintf uses up its va_list, and the
  // second pass needs `args` from the start.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  // The terminating null lands on the string's own terminator, which may be overwritten with a
  // null. A failed measurement leaves length 0 and an empty result.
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
      // The last cell of a row gets no padding, so left-aligned rows end without trailing spaces.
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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 if there is none
// (a stray continuation byte, a truncated, overlong or surrogate sequence, or one past U+10FFFF).
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty; the loop condition in
  // for_each_character ensures that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, as byte(1) may lie past the end. The bytes e0 80 80 fail because 80
  // is below the raised low of a0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// Calls `character` with each well-formed UTF-8 character of `text` and `stray` with each byte
// that is not part of one.
template <typename Character, typename Stray>
void for_each_character(std::string_view text, Character character, Stray stray) {
  while (!text.empty()) {
    const std::size_t length = utf8_length(text);
    if (length == 0) {
      stray(static_cast<unsigned char>(text.front()));
      // Skipping one byte rather than a guessed length keeps what follows: e2 82 41 gives two
      // strays and then the letter A.
      text.remove_prefix(1);
    } else {
      character(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
}

bool is_control(std::string_view character) {
  const auto byte = static_cast<unsigned char>(character.front());
  return character.size() == 1 && (byte < 0x20 || byte == 0x7f);
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for_each_character(
      text,
      [&](std::string_view character) {
        if (character == "\"" || character == "\\") {
          quoted += '\\';
          quoted += character;
        } else if (is_control(character)) {
          quoted += printf_string("\\u%04x", static_cast<unsigned char>(character.front()));
        } else {
          quoted += character;
        }
      },
      [&](unsigned char) { quoted += "\xef\xbf\xbd"; });  // U+FFFD, the replacement character
  return quoted + '"';
}

void JsonMembers::operator()(std::string_view key, const BigInt& value) {
  append_member(key, value.str(), false);
}

void JsonMembers::operator()(std::string_view key, const Decimal& value) {
  append_member(key, value.digits, false);
}

void JsonMembers::operator()(std::string_view key, const TextList& value) {
  std::string list = "[";
  for (const std::string& item : value.items) {
    // Longer than the opening bracket means an item is already there, as even an empty item adds
    // two quotes.
    if (list.size() > 1) list += ", ";
    list += json_string(item);
  }
  append_member(key, list + "]", false);
}

void JsonMembers::operator()(std::string_view key, const Histogram& value) {
  object(key, [&](JsonMembers& costs) {
    // The index is the cost and becomes the key; zero counts are dropped, so {0, 3, 0, 2} gives
    // {"1": 3, "3": 2}.
    for (std::size_t cost = 0; cost < value.size(); ++cost) {
      if (value[cost] != 0) costs(std::to_string(cost), value[cost]);
    }
  });
}

std::string printable(std::string_view text) {
  std::string shown;
  const auto escaped = [&](unsigned char byte) { shown += printf_string("\\x%02x", byte); };
  for_each_character(
      text,
      [&](std::string_view character) {
        if (is_control(character)) {
          escaped(static_cast<unsigned char>(character.front()));
        } else {
          shown += character;
        }
      },
      escaped);
  return shown;
}

void check_written(std::ostream& out) {
  // errno must still hold the failed write's reason, so call this before other library calls can
  // change it.
  if (!out) throw WriteError(std::string("write error: ") + std::strerror(errno));
}

void flush_checked(std::ostream& out) {
  // A buffered write may fail only once it is pushed out, so the flush precedes the check.
  out.flush();
  check_written(out);
}

}  // namespace splitcoding
