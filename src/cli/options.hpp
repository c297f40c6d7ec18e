// Command-line options and the parsing of their values. Values stay text until the command checks
// them, so that every malformed value gets the same kind of message; malformed values are usage
// errors, reported with exit status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <splitcoding/splitcoding.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"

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

// A scheme's name, one of `allowed`; the name of a scheme outside `allowed` is refused with
// `unavailable` as the reason.
Scheme parse_scheme(std::string_view text, std::span<const Scheme> allowed,
                    std::string_view unavailable = "is not available here");

// "split, split coding; prefix, the range's minimal prefix cover; ...", from the scheme table.
std::string scheme_descriptions();

// The same for the schemes with a rule-level table image, each followed by what its image is:
// "split, split coding: the ports' out entries ahead of ...; prefix, ...".
std::string rule_image_scheme_descriptions();

struct KeyRange {
  std::int32_t width;
  std::uint64_t low, high;
};

// The encode command's WIDTH, LOW and HIGH: 1 <= WIDTH <= 64, LOW <= HIGH < 2^WIDTH.
KeyRange parse_key_range(const std::string& width, const std::string& low, const std::string& high);

// A subcommand with its description and the exit statuses its help lists.
CLI::App* add_command(CLI::App& app, const char* name, const std::string& description,
                      const char* exit_status);

// --format FORMAT, --widths A-B and a required positional argument, each into a string.
void add_format(CLI::App* command, std::string& format, const std::string& help);
CLI::Option* add_widths(CLI::App* command, std::string& widths, const char* help,
                        const char* fallback);

void add_positional(CLI::App* command, const char* name, std::string& value, const char* help);

// The span given to `option` (whose value is `text`), or `fallback` when it was not given.
WidthSpan widths_or(const CLI::Option* option, const std::string& text, WidthSpan fallback,
                    std::int32_t max_width);

}  // namespace splitcoding
