/*
 * Declares options the commands share and turns their text into checked values. The add_ functions
 * only bind an option to a caller's string, so no value is judged while CLI11 parses; afterwards
 * the command passes that string to a parse_ function, which returns the value or throws
 * UsageError with a message that repeats the input. Numbers go through parse_unsigned, which
 * reports failure as an empty optional so that each caller words its own message.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <string>

#include "range/names.hpp"
#include "range/schemes.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  int base = 10;
  // The size test leaves a bare "0x" decimal: from_chars then stops at the x and the end check
  // refuses it. "0x1F" loses its prefix and gives 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars for an unsigned type takes no sign and no space, and must consume everything.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Empty text and overflow come back as an error code, while "12a" parses as 12 without one; only
  // the end pointer shows the leftover a.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

WidthSpan parse_widths(std::string_view text, std::int32_t max_width) {
  const std::string range = "1-" + std::to_string(max_width);
  const auto fail = [&](const std::string& why) {
    return UsageError("--widths '" + std::string(text) + "': " + why);
  };
  const std::size_t dash = text.find('-');
  // Without a dash, find gives npos and substr takes the whole text, so "8" becomes the span 8 to
  // 8. Only the first dash splits: "3-5-7" leaves "5-7" as the last width, which the digit test
  // refuses.
  const std::string_view first_text = text.substr(0, dash);
  const std::string_view last_text =
      dash == std::string_view::npos ? first_text : text.substr(dash + 1);
  // Needed ahead of parse_unsigned, which would take "0x10" as 16; widths are decimal only.
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(first_text) || !digits(last_text)) {
    throw fail("expected a width A or a span A-B of widths in " + range);
  }
  // Digits that do not fit 64 bits are far out of range too.
  const std::optional<std::uint64_t> first = parse_unsigned(first_text);
  const std::optional<std::uint64_t> last = parse_unsigned(last_text);
  const auto max = static_cast<std::uint64_t>(max_width);
  // The bounds are compared in 64 bits, before the casts below narrow to int32_t, so a huge number
  // cannot wrap into a valid width.
  if (!first || !last || *first < 1 || *first > max || *last < 1 || *last > max) {
    throw fail("out of range: widths must lie in " + range);
  }
  if (*first > *last) throw fail("the first width is larger than the last");
  return {static_cast<std::int32_t>(*first), static_cast<std::int32_t>(*last)};
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::text:
      return "text";
    case Format::csv:
      return "csv";
    case Format::json:
      return "json";
    case Format::ovs:
      return "ovs";
  }
  return "";
}

Format parse_format(std::string_view text, std::initializer_list<Format> allowed) {
  const auto* match = std::find_if(allowed.begin(), allowed.end(),
                                   [text](Format format) { return format_name(format) == text; });
  if (match != allowed.end()) return *match;
  throw UsageError("unknown --format '" + std::string(text) + "': expected " +
                   alternatives(std::span(allowed.begin(), allowed.end()), format_name));
}

Scheme parse_scheme(std::string_view text, std::span<const Scheme> allowed,
                    std::string_view unavailable) {
  const auto match = std::find_if(allowed.begin(), allowed.end(),
                                  [text](Scheme scheme) { return scheme_name(scheme) == text; });
  if (match != allowed.end()) return *match;
  // By now the text is not in `allowed`; this lookup just picks the message, telling a scheme the
  // caller cannot use from a name that is no scheme.
  const bool known = find_scheme(text).has_value();
  const std::string quoted = "'" + std::string(text) + "'";
  throw UsageError((known ? "--scheme " + quoted + " " + std::string(unavailable)
                          : "unknown --scheme " + quoted) +
                   ": expected " + alternatives(allowed, scheme_name));
}

namespace {

// "NAME, DESCRIPTION" for the rows `keep` takes, apart by semicolons, each followed by `more`.
template <typename Keep, typename More>
std::string describe_schemes(Keep keep, More more) {
  std::string text;
  for (const SchemeInfo& scheme : kSchemes) {
    if (!keep(scheme)) continue;
    if (!text.empty()) text += "; ";
    text += std::string(scheme.name) + ", " + std::string(scheme.description) + more(scheme);
  }
  return text;
}

}  // namespace

std::string scheme_descriptions() {
  return describe_schemes([](const SchemeInfo&) { return true; },
                          [](const SchemeInfo&) { return std::string(); });
}

std::string rule_image_scheme_descriptions() {
  return describe_schemes(
      [](const SchemeInfo& scheme) { return has_rule_level_image(scheme.scheme); },
      [](const SchemeInfo& scheme) {
        return std::string(scheme.rule_image == RuleImage::split_forms
                               ? ": the ports' out entries ahead of the cross product of their "
                                 "in entries"
                               : ": the cross product of the two ports' entries, all in") +
               (scheme.key == KeyCoding::gray ? ", both ports looked up as their Gray codes" : "");
      });
}

KeyRange parse_key_range(const std::string& width, const std::string& low,
                         const std::string& high) {
  const auto number = [](std::string_view name, const std::string& text) {
    const std::optional<std::uint64_t> value = parse_unsigned(text);
    if (!value) {
      throw UsageError(std::string(name) + " '" + text +
                       "' is not a non-negative integer in decimal or 0x hex that fits 64 bits");
    }
    return *value;
  };
  const std::uint64_t bits = number("WIDTH", width);
  const std::uint64_t first = number("LOW", low);
  const std::uint64_t last = number("HIGH", high);
  if (bits < 1 || bits > static_cast<std::uint64_t>(kMaxWidth)) {
    throw UsageError("WIDTH " + width + " is out of range: it must lie in 1-64");
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width takes all ones instead. A width
  // of 8 gives 256 - 1 = 255. The width check above keeps the shift count within 1 to 63.
  const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  if (first > top || last > top) {
    throw UsageError("the range [" + low + ", " + high + "] does not fit " + width +
                     "-bit keys, whose largest is " + std::to_string(top));
  }
  if (first > last) throw UsageError("LOW " + low + " is above HIGH " + high);
  return {static_cast<std::int32_t>(bits), first, last};
}

CLI::App* add_command(CLI::App& app, const char* name, const std::string& description,
                      const char* exit_status) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(std::string("\nExit status: ") + exit_status);
  return command;
}

void add_format(CLI::App* command, std::string& format, const std::string& help) {
  // default_str only sets the default the help shows; when the option is absent, the bound string
  // keeps what the caller put there. It is held by reference and must outlive the parse.
  command->add_option("--format", format, help)->type_name("FORMAT")->default_str("text");
}

CLI::Option* add_widths(CLI::App* command, std::string& widths, const char* help,
                        const char* fallback) {
  return command->add_option("--widths", widths, help)->type_name("A-B")->default_str(fallback);
}

void add_positional(CLI::App* command, const char* name, std::string& value, const char* help) {
  // CLI11 takes a name without leading dashes as positional; the empty type name keeps the type
  // out of the help.
  command->add_option(name, value, help)->type_name("")->required();
}

WidthSpan widths_or(const CLI::Option* option, const std::string& text, WidthSpan fallback,
                    std::int32_t max_width) {
  // The count, not the text, decides, so an explicit --widths equal to the default is still parsed
  // and checked; the fallback is not checked against max_width.
  return option->count() == 0 ? fallback : parse_widths(text, max_width);
}

}  // namespace splitcoding
