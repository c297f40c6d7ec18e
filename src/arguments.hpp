// Parsing of command-line values. Malformed values are usage errors, reported by the caller with
// exit status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "entries.hpp"
#include "format.hpp"

namespace splitcoding {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A plain non-negative integer in decimal or with a 0x prefix in hex; nothing else (no sign,
// space, fraction or suffix) and nothing that overflows 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

struct WidthSpan {
  std::int32_t first;
  std::int32_t last;
};

// "A" or "A-B" with 1 <= A <= B <= max_width.
WidthSpan parse_widths(std::string_view text, std::int32_t max_width);

// One of the names in `allowed` ("text", "csv", "json").
Format parse_format(std::string_view text, std::initializer_list<Format> allowed);

std::string_view format_name(Format format);

// "split" or "prefix".
Scheme parse_scheme(std::string_view text);

struct KeyRange {
  std::int32_t width;
  std::uint64_t low, high;
};

// The encode command's WIDTH, LOW and HIGH: 1 <= WIDTH <= 64, LOW <= HIGH < 2^WIDTH.
KeyRange parse_key_range(const std::string& width, const std::string& low, const std::string& high);

}  // namespace splitcoding
