/*
 * Prices the port ranges of classifier rule files under split coding and prefix expansion.
 * summarize_rule_file opens the input and hands it to summarize_rules, which parses it line by
 * line and feeds each rule's two ranges to one PortCounter per port field; write_rule_summaries
 * prints the finished tallies. Syntax errors start as RuleSyntaxError without a position and
 * become InputError once the file name and line number are known. Addresses, protocol and flags
 * are checked for form but not kept.
 */
#include "rules.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unordered_map>

#include "encoder.hpp"
#include "entries.hpp"
#include "stats.hpp"

namespace splitcoding {
namespace {

constexpr std::uint64_t kMaxPort = 65535;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Reads the fields of one rule line from left to right; each read throws on what it cannot take.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : rest_(line) {}

  bool at_end() const { return rest_.empty(); }

  // Skips a run of blanks and tabs; says whether there was one.
  bool skip_blanks() {
    // npos means that nothing but blanks is left, or nothing at all; an already empty rest counts
    // as no blanks skipped.
    const std::size_t blanks = rest_.find_first_not_of(" \t");
    const std::size_t skipped = blanks == std::string_view::npos ? rest_.size() : blanks;
    rest_.remove_prefix(skipped);
    return skipped > 0;
  }

  void separator(std::string_view before) {
    if (!skip_blanks()) fail("expected a tab or blanks before the " + std::string(before));
  }

  // Moves the cursor only on a match, so callers can use it to test for an optional or alternative
  // character.
  bool take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  void expect(char c, std::string_view what) {
    if (!take(c)) fail(std::string(what) + ": expected '" + c + "'");
  }

  std::uint64_t decimal(std::string_view what, std::uint64_t max) { return number(what, max, 10); }

  std::uint64_t hex(std::string_view what, std::uint64_t max) {
    // The 0 is consumed before the x is looked for, so for `06/0xFF` the message quotes `6/0xFF`.
    if (!(take('0') && (take('x') || take('X')))) {
      fail(std::string(what) + ": expected a 0x hex number");
    }
    return number(what, max, 16);
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw RuleSyntaxError(rest_.empty() ? why + ", found the end of the line"
                                        : why + ", found '" + next_word() + "'");
  }

 private:
  // Reads the longest run of digits and moves the cursor only on success, so an error message
  // quotes the number from its first digit. Leading zeros are accepted.
  std::uint64_t number(std::string_view what, std::uint64_t max, int base) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < rest_.size(); ++digits) {
      const char c = rest_[digits];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) break;
      // Once past max the value is frozen while the digits are still counted, so a long number
      // cannot wrap round into range. With max 255, `2561` goes 2, 25, 256, stays there and is
      // refused.
      if (value <= max) value = value * base + digit;  // stays small: max is at most 2^16
    }
    // Without the digit count, a missing number would pass as 0.
    if (digits == 0 || value > max) {
      fail(std::string(what) + (base == 10
                                    ? ": expected a number from 0 to " + std::to_string(max)
                                    : printf_string(": expected a 0x hex number up to 0x%llx",
                                                    static_cast<unsigned long long>(max))));
    }
    rest_.remove_prefix(digits);
    return value;
  }

  // The text at the cursor up to the next blank, shortened and with unprintable bytes shown as
  // '?', for error messages.
  std::string next_word() const {
    std::string word;
    for (const char c : rest_.substr(0, 24)) {
      if (is_blank(c)) break;
      // Bytes from 0x80 up fail this test whether char is signed or not.
      word += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return word;
  }

  // The unread tail of the line. It is a view, so the line must outlive the scanner.
  std::string_view rest_;
};

// Checks the form a.b.c.d/length and drops the values; address bits beyond the prefix length are
// not looked at.
void read_address(LineScanner& scanner, std::string_view what) {
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) scanner.expect('.', what);
    scanner.decimal(what, 255);
  }
  scanner.expect('/', what);
  scanner.decimal(std::string(what) + " prefix length", 32);
}

// Blanks around the colon are optional, so `80:80` and `80 : 80` read alike. Equal ends are a
// range of one port.
PortRange read_port_range(LineScanner& scanner, std::string_view what) {
  const auto low = static_cast<std::uint32_t>(scanner.decimal(what, kMaxPort));
  scanner.skip_blanks();
  scanner.expect(':', what);
  scanner.skip_blanks();
  const auto high = static_cast<std::uint32_t>(scanner.decimal(what, kMaxPort));
  if (low > high) {
    throw RuleSyntaxError(std::string(what) + " range " + std::to_string(low) + " : " +
                          std::to_string(high) + " ends before it begins");
  }
  return {low, high};
}

void read_value_mask(LineScanner& scanner, std::string_view what, std::uint64_t max) {
  scanner.hex(what, max);
  scanner.expect('/', what);
  scanner.hex(std::string(what) + " mask", max);
}

}  // namespace

// Returns nullopt for a blank line and throws RuleSyntaxError for a malformed one. The fields are
// read strictly in file order, since the scanner only moves forward.
std::optional<Rule> parse_rule_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);  // a file written with CRLF line ends
  LineScanner scanner(line);
  scanner.skip_blanks();
  if (scanner.at_end()) return std::nullopt;
  if (!scanner.take('@')) scanner.fail("a rule starts with '@'");
  read_address(scanner, "source address");
  scanner.separator("destination address");
  read_address(scanner, "destination address");
  scanner.separator("source port");
  Rule rule{};
  rule.source = read_port_range(scanner, "source port");
  scanner.separator("destination port");
  rule.destination = read_port_range(scanner, "destination port");
  scanner.separator("protocol");
  read_value_mask(scanner, "protocol", 0xff);
  // The flags are optional, and trailing blanks alone do not announce them. Text joined to the
  // protocol without a blank skips this branch and is refused by the check below.
  if (scanner.skip_blanks() && !scanner.at_end()) {
    read_value_mask(scanner, "flags", 0xffff);
    scanner.skip_blanks();
  }
  if (!scanner.at_end()) scanner.fail("unexpected text after the last field");
  return rule;
}

namespace {

struct RangeCosts {
  std::uint64_t split, prefix;
};

// Tallies one port field over the rules; each distinct range is priced once.
class PortCounter {
 public:
  // Adds the range to the running totals each time, but to the distinct ones only when it is new.
  // Two rules with 1-65535, which takes 16 prefix entries, give prefix_entries 32,
  // prefix_distinct_entries 16 and distinct 1.
  RangeCosts add(PortRange range) {
    // Both ends are at most 65535, so each fits in its half and no two ranges share a key: 80-443
    // becomes 80 * 65536 + 443 = 5243323.
    const std::uint32_t key = range.low << 16 | range.high;
    auto [found, inserted] = costs_.try_emplace(key);
    if (inserted) {
      w = 16;
      // The split cost comes back in this variable and not as a return value, so it is cleared
      // before the call and read right after it.
      total = 0;
      encoding(static_cast<std::int32_t>(range.low), static_cast<std::int32_t>(range.high), 16);
      found->second = {static_cast<std::uint64_t>(total),
                       prefix_entries(range.low, range.high).size()};
      tally_.distinct += 1;
      tally_.split_distinct_entries += found->second.split;
      tally_.prefix_distinct_entries += found->second.prefix;
    }
    tally_.split_entries += found->second.split;
    tally_.prefix_entries += found->second.prefix;
    return found->second;
  }

  const PortTally& tally() const { return tally_; }

 private:
  std::unordered_map<std::uint32_t, RangeCosts> costs_;
  PortTally tally_;
};

}  // namespace

RuleSetSummary summarize_rules(std::istream& in, const std::string& name) {
  RuleSetSummary summary;
  summary.file = name;
  PortCounter source, destination;
  std::string line;
  // Blank lines are counted here though they are no rules, so the number in an error message is
  // the line's place in the file.
  for (std::uint64_t number = 1; std::getline(in, line); ++number) {
    std::optional<Rule> rule;
    try {
      rule = parse_rule_line(line);
    } catch (const RuleSyntaxError& error) {
      throw InputError(name + ":" + std::to_string(number) + ": " + error.what());
    }
    if (!rule) continue;
    summary.rules += 1;
    const RangeCosts source_costs = source.add(rule->source);
    const RangeCosts destination_costs = destination.add(rule->destination);
    // Each source entry is paired with each destination entry, so this has to be summed rule by
    // rule and cannot be derived from the two tallies. A rule with 1-65535 on both ports adds 16 *
    // 16 = 256.
    summary.prefix_rule_entries += source_costs.prefix * destination_costs.prefix;
  }
  // getline also stops on a read error; without this test a file read only in part would be
  // summarized as if complete.
  if (in.bad()) throw InputError(name + ": " + std::strerror(errno));
  summary.source_port = source.tally();
  summary.destination_port = destination.tally();
  return summary;
}

RuleSetSummary summarize_rule_file(const std::string& path) {
  if (path == "-") return summarize_rules(std::cin, path);
  std::error_code error;
  // On Linux a directory can be opened for reading and fails only later, so it is refused here by
  // name. With the error_code form a missing path gives false instead of throwing, and the open
  // below reports it.
  if (std::filesystem::is_directory(path, error)) {
    throw InputError(path + ": " + std::strerror(EISDIR));
  }
  std::ifstream file(path);
  if (!file) throw InputError(path + ": " + std::strerror(errno));
  return summarize_rules(file, path);
}

namespace {

std::string saving(std::uint64_t split, std::uint64_t prefix) {
  // An input without rules has no entries, and the dash avoids a division by zero.
  if (prefix == 0) return "-";
  // Split coding never takes more entries than prefix expansion, so the difference is >= 0.
  return exact_decimal(BigInt{prefix - split} * 100, prefix, 2) + "%";
}

std::string json_tally(const PortTally& tally) {
  // The casts match %llu on platforms where std::uint64_t is unsigned long.
  return printf_string(
      "{\"distinct\": %llu, \"split_entries\": %llu, \"prefix_entries\": %llu, "
      "\"split_distinct_entries\": %llu, \"prefix_distinct_entries\": %llu}",
      static_cast<unsigned long long>(tally.distinct),
      static_cast<unsigned long long>(tally.split_entries),
      static_cast<unsigned long long>(tally.prefix_entries),
      static_cast<unsigned long long>(tally.split_distinct_entries),
      static_cast<unsigned long long>(tally.prefix_distinct_entries));
}

void write_text(const RuleSetSummary& summary, std::ostream& out) {
  out << summary.file << ": " << summary.rules << " rules\n";
  std::vector<std::vector<std::string>> table{{"port", "distinct", "split", "prefix", "saving",
                                               "split (distinct)", "prefix (distinct)", "saving"}};
  // The pairs hold pointers so that the tallies are not copied. Each row must fill the eight
  // columns of the header in the same order.
  for (const auto& [name, tally] : {std::pair{"source", &summary.source_port},
                                    std::pair{"destination", &summary.destination_port}}) {
    table.push_back({name, std::to_string(tally->distinct), std::to_string(tally->split_entries),
                     std::to_string(tally->prefix_entries),
                     saving(tally->split_entries, tally->prefix_entries),
                     std::to_string(tally->split_distinct_entries),
                     std::to_string(tally->prefix_distinct_entries),
                     saving(tally->split_distinct_entries, tally->prefix_distinct_entries)});
  }
  out << aligned_table(table, 1);
  out << "entries of the rules in one TCAM, prefix expansion of both ports: "
      << summary.prefix_rule_entries << '\n';
}

}  // namespace

void write_rule_summaries(const std::vector<RuleSetSummary>& summaries, Format format,
                          std::ostream& out) {
  if (format == Format::json) {
    out << '[';
    for (const RuleSetSummary& s : summaries) {
      // The loop variable is a reference, so comparing addresses finds the first element. With no
      // summaries the loop does not run, front() is not called, and the output is still a valid
      // empty array.
      out << (&s == &summaries.front() ? "\n  " : ",\n  ") << "{\"file\": " << json_string(s.file)
          << ", \"rules\": " << s.rules << ", \"source_port\": " << json_tally(s.source_port)
          << ", \"destination_port\": " << json_tally(s.destination_port)
          << ", \"prefix_rule_entries\": " << s.prefix_rule_entries << '}';
    }
    out << "\n]\n";
    return;
  }
  for (const RuleSetSummary& s : summaries) {
    if (&s != &summaries.front()) out << '\n';
    write_text(s, out);
  }
}

}  // namespace splitcoding
