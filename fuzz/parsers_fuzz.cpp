// libFuzzer target over what comes from outside: rule-file lines and numeric command-line values.
// Any crash, sanitizer report or broken invariant below is a finding.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "options.hpp"
#include "rules.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool valid(const splitcoding::PortRange& range) {
  return range.low <= range.high && range.high <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    if (const auto rule = splitcoding::parse_rule_line(text)) {
      check(valid(rule->source) && valid(rule->destination));
    }
  } catch (const splitcoding::RuleSyntaxError&) {
  }

  // The same bytes as a whole rule file, priced range by range.
  std::istringstream file(text);
  try {
    const splitcoding::RuleSetSummary summary = splitcoding::summarize_rules(file, "fuzz");
    check(summary.source_port.distinct <= summary.rules);
    const auto& entries = summary.source_port.entries;
    check(entries[static_cast<int>(splitcoding::Scheme::optimal)] <=
              entries[static_cast<int>(splitcoding::Scheme::split)] &&
          entries[static_cast<int>(splitcoding::Scheme::split)] <=
              entries[static_cast<int>(splitcoding::Scheme::prefix)]);
  } catch (const splitcoding::InputError&) {
  }

  // A parsed number, printed back in its base, is its digits less leading zeros.
  if (const auto value = splitcoding::parse_unsigned(text)) {
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    std::string digits = hex ? text.substr(2) : text;
    for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t significant = digits.find_first_not_of('0');
    digits = significant == std::string::npos ? "0" : digits.substr(significant);
    char printed[24];
    std::snprintf(printed, sizeof printed, hex ? "%llx" : "%llu",
                  static_cast<unsigned long long>(*value));
    check(digits == printed);
  }

  try {
    const splitcoding::WidthSpan span = splitcoding::parse_widths(text, 64);
    check(1 <= span.first && span.first <= span.last && span.last <= 64);
  } catch (const splitcoding::UsageError&) {
  }
  return 0;
}
