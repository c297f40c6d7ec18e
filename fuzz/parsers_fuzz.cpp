// libFuzzer target over what comes from outside: rule files (their lines, line ends and lengths,
// their Open vSwitch flows), nftables listings, numeric command-line values and key ranges, and the
// escaping of outside text for messages and JSON. Any crash, sanitizer report or broken invariant
// below is a finding.
#include <bit>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "options.hpp"
#include "output.hpp"
#include "ruleset/backends/ovs.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "ruleset/rule_forms.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

bool valid(const splitcoding::PortRange& range) {
  return range.low <= range.high && range.high <= 65535;
}

// No byte below 0x20 or 0x7f, so a message stays one line.
bool one_line(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    if (const auto rule = splitcoding::parse_rule_line(text)) {
      check(valid(rule->source) && valid(rule->destination));
      // The rule's image has as many entries as the rule-level figure says.
      const splitcoding::RuleForms forms =
          splitcoding::best_rule_forms(rule->source, rule->destination);
      check(splitcoding::rule_entries(*rule, splitcoding::Scheme::split).size() == forms.entries());
    }
  } catch (const splitcoding::RuleSyntaxError&) {
  }

  // The same bytes as a whole rule file, read line by line and priced range by range.
  std::istringstream file(text);
  try {
    const splitcoding::RuleSetSummary summary = splitcoding::summarize_rules(file, "fuzz");
    check(summary.source_port.distinct <= summary.rules);
    const auto& entries = summary.source_port.entries;
    check(entries[static_cast<int>(splitcoding::Scheme::optimal)] <=
              entries[static_cast<int>(splitcoding::Scheme::split)] &&
          entries[static_cast<int>(splitcoding::Scheme::split)] <=
              entries[static_cast<int>(splitcoding::Scheme::prefix)] &&
          entries[static_cast<int>(splitcoding::Scheme::gray)] <=
              entries[static_cast<int>(splitcoding::Scheme::prefix)]);
    check(summary.split_rule_entries <= summary.prefix_rule_entries);
    // Resolving out entries never makes a rule cost more than prefix expansion.
    check(*summary.split_single_lookup_entries <= summary.prefix_rule_entries);
    check(summary.gray_rule_entries <= summary.prefix_rule_entries);
  } catch (const splitcoding::InputError& error) {
    check(one_line(splitcoding::printable(error.message())));
  }

  // The same file as Open vSwitch flows: every entry one the switch can match (check_flow throws
  // otherwise), every priority within the levels.
  std::istringstream flows_file(text);
  try {
    const splitcoding::ovs::SwitchImage image =
        splitcoding::ovs::switch_image(flows_file, "fuzz", splitcoding::Scheme::split);
    const splitcoding::ovs::FlowTarget target{0, *splitcoding::ovs::flags_field("pkt_mark")};
    check(image.priorities.size() == image.entries.size());
    for (std::size_t i = 0; i < image.entries.size(); ++i) {
      splitcoding::ovs::check_flow(image.entries[i], target);
      check(image.priorities[i] >= 1 && image.priorities[i] <= image.levels);
    }
  } catch (const splitcoding::InputError& error) {
    check(one_line(splitcoding::printable(error.message())));
  }

  // The same bytes as an nftables listing: every rule numbered by a position of the chain, every
  // field a rule can have, the chain's rules all counted once.
  std::istringstream listing(text);
  try {
    const splitcoding::NftChain chain = splitcoding::read_nft_chain(listing, "fuzz", "", true);
    const splitcoding::ChainReading& reading = chain.reading;
    // A position per rule, and one for the chain's end but in a chain no IPv4 packet passes.
    const bool ends = !reading.chain.starts_with("ip6/") && !reading.chain.starts_with("arp/");
    check(reading.input_rules + (ends ? 1 : 0) == chain.positions.size());
    std::uint64_t read = 0;
    for (const std::uint64_t count : reading.verdicts) read += count;
    check(read + reading.ipv6_only_rules + reading.unsupported_rules == reading.input_rules);
    check(reading.skipped.size() == reading.unsupported_rules);
    // Rules without a verdict are left out, and every rule read with continue is one of them.
    check(reading.non_terminal_rules ==
          reading.verdicts[static_cast<std::size_t>(splitcoding::Verdict::continue_)]);
    // The chain's end is the last classifier rule, handle 0.
    if (ends) {
      check(!chain.rules.empty() && chain.rules.back().number == chain.positions.size() &&
            chain.positions.back().handle == 0);
    }
    std::uint64_t previous = 1;
    for (const splitcoding::NumberedRule& rule : chain.rules) {
      check(rule.number >= previous && rule.number <= chain.positions.size());
      check(chain.positions[rule.number - 1].verdict != splitcoding::Verdict::none);
      previous = rule.number;
      check(valid(rule.rule.source) && valid(rule.rule.destination));
      for (const splitcoding::Field field : {rule.rule.source_ip, rule.rule.destination_ip}) {
        check(field.mask == splitcoding::prefix_mask(std::popcount(field.mask)));
        check((field.value & ~field.mask) == 0);
      }
      check(rule.rule.protocol.mask <= 0xff &&
            (rule.rule.protocol.value & ~rule.rule.protocol.mask) == 0);
      check(rule.rule.flags.mask <= 0xff && (rule.rule.flags.value & ~rule.rule.flags.mask) == 0);
    }
    for (const std::string& why : reading.skipped) check(one_line(splitcoding::printable(why)));
    if (chain.rules.size() <= 256) {
      std::istringstream again(text);
      const splitcoding::RuleSetSummary summary = splitcoding::summarize_rules(
          again, "fuzz",
          splitcoding::RuleOptions{.input = splitcoding::InputFormat::nft,
                                   .skip_unsupported = true});
      check(summary.rules == chain.rules.size());
      check(*summary.split_single_lookup_entries <= summary.prefix_rule_entries);
    }
  } catch (const splitcoding::InputError& error) {
    check(one_line(splitcoding::printable(error.what())));
  } catch (const splitcoding::ChainChoiceError& error) {
    check(one_line(splitcoding::printable(error.what())));
  }

  // Outside text for messages and JSON.
  check(one_line(splitcoding::printable(text)));
  const std::string json = splitcoding::json_string(text);
  check(one_line(json) && splitcoding::printable(json) == json);  // valid UTF-8, no controls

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

  // WIDTH LOW HIGH from three blank-separated words.
  std::istringstream words(text);
  std::string width, low, high;
  if (words >> width >> low >> high) {
    try {
      const splitcoding::KeyRange range = splitcoding::parse_key_range(width, low, high);
      check(range.width >= 1 && range.width <= 64 && range.low <= range.high);
    } catch (const splitcoding::UsageError&) {
    }
  }
  return 0;
}
