#include "rules.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <utility>

#include "schemes.hpp"
#include "tcam.hpp"

namespace splitcoding {
namespace {

constexpr std::uint64_t kMaxPort = 65535;

std::string hex_digits(std::uint64_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(digits, end);
}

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
    const std::size_t blanks = rest_.find_first_not_of(" \t");
    const std::size_t skipped = blanks == std::string_view::npos ? rest_.size() : blanks;
    rest_.remove_prefix(skipped);
    return skipped > 0;
  }

  void separator(std::string_view before) {
    if (!skip_blanks()) fail("expected a tab or blanks before the " + std::string(before));
  }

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
      if (value <= max) value = value * base + digit;  // stays small: max is at most 2^16
    }
    if (digits == 0 || value > max) {
      fail(std::string(what) + (base == 10
                                    ? ": expected a number from 0 to " + std::to_string(max)
                                    : ": expected a 0x hex number up to 0x" + hex_digits(max)));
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
      word += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return word;
  }

  std::string_view rest_;
};

Field read_address(LineScanner& scanner, std::string_view what) {
  std::uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) scanner.expect('.', what);
    address = address << 8 | static_cast<std::uint32_t>(scanner.decimal(what, 255));
  }
  scanner.expect('/', what);
  const auto length = static_cast<std::int32_t>(scanner.decimal(std::string(what) + " prefix length", 32));
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return {address & mask, mask};
}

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

Field read_value_mask(LineScanner& scanner, std::string_view what, std::uint64_t max) {
  const auto value = static_cast<std::uint32_t>(scanner.hex(what, max));
  scanner.expect('/', what);
  const auto mask = static_cast<std::uint32_t>(scanner.hex(std::string(what) + " mask", max));
  return {value & mask, mask};
}

}  // namespace

std::optional<Rule> parse_rule_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);  // a file written with CRLF line ends
  LineScanner scanner(line);
  scanner.skip_blanks();
  if (scanner.at_end()) return std::nullopt;
  if (!scanner.take('@')) scanner.fail("a rule starts with '@'");
  Rule rule{};
  rule.source_ip = read_address(scanner, "source address");
  scanner.separator("destination address");
  rule.destination_ip = read_address(scanner, "destination address");
  scanner.separator("source port");
  rule.source = read_port_range(scanner, "source port");
  scanner.separator("destination port");
  rule.destination = read_port_range(scanner, "destination port");
  scanner.separator("protocol");
  rule.protocol = read_value_mask(scanner, "protocol", 0xff);
  if (scanner.skip_blanks() && !scanner.at_end()) {
    rule.flags = read_value_mask(scanner, "flags", 0xffff);
    scanner.skip_blanks();
  }
  if (!scanner.at_end()) scanner.fail("unexpected text after the last field");
  return rule;
}

RuleReader::RuleReader(std::istream& in, std::string_view name) : in_(in), name_(name) {}

std::optional<Rule> RuleReader::next() {
  for (;;) {
    // getline into a fixed buffer stops one byte past the longest line allowed, so an overlong
    // line is never held whole.
    in_.getline(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    const auto length = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) throw InputError(name_ + ": " + std::strerror(errno));
    if (in_.fail() && length == 0 && in_.eof()) return std::nullopt;
    ++line_number_;
    const std::string where = name_ + ":" + std::to_string(line_number_) + ": ";
    // Without a line end getline either met the end of the input or filled the buffer.
    const bool filled = in_.fail() && !in_.eof();
    const std::size_t text = filled || in_.eof() ? length : length - 1;
    if (text > kMaxLine) {
      throw InputError(where + "line longer than " + std::to_string(kMaxLine) + " bytes");
    }
    in_.clear(in_.rdstate() & std::ios::eofbit);
    try {
      if (std::optional<Rule> rule = parse_rule_line({buffer_.data(), text})) return rule;
    } catch (const RuleSyntaxError& error) {
      throw InputError(where + error.what());
    }
    if (in_.eof()) return std::nullopt;
  }
}

namespace {

// The distinct port ranges of one field, as a set of keys low << 16 | high: open addressing over a
// power-of-two table at most half full, four bytes a slot. The key 0xffffffff ([65535, 65535])
// marks an empty slot, so it is remembered apart.
class RangeSet16 {
 public:
  // Adds the key; says whether it was new.
  bool insert(std::uint32_t key) {
    if (key == kEmpty) return !std::exchange(has_empty_key_, true);
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == key) return false;
      if (slots_[slot] == kEmpty) {
        slots_[slot] = key;
        ++size_;
        return true;
      }
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffff;

  static std::size_t hash(std::uint32_t key) {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9e3779b97f4a7c15u) >> 32);
  }

  void grow() {
    std::vector<std::uint32_t> old(std::max<std::size_t>(64, 2 * slots_.size()), kEmpty);
    old.swap(slots_);
    size_ = 0;
    for (const std::uint32_t key : old) {
      if (key != kEmpty) insert(key);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
  bool has_empty_key_ = false;
};

// Tallies one port field over the rules. Costs are computed afresh for every rule (they take
// nanoseconds), so only the set of distinct ranges is kept.
class PortCounter {
 public:
  void add(PortRange range) {
    const bool is_new = distinct_.insert(range.low << 16 | range.high);
    if (is_new) tally_.distinct += 1;
    for (const SchemeInfo& scheme : kSchemes) {
      const std::uint64_t entries = scheme.cost(16, range.low, range.high);
      const auto index = static_cast<std::size_t>(scheme.scheme);
      tally_.entries[index] += entries;
      if (is_new) tally_.distinct_entries[index] += entries;
    }
  }

  const PortTally& tally() const { return tally_; }

 private:
  RangeSet16 distinct_;
  PortTally tally_;
};

}  // namespace

RuleSetSummary summarize_rules(std::istream& in, std::string_view name) {
  RuleSetSummary summary;
  summary.file = name;
  PortCounter source, destination;
  RuleReader reader(in, name);
  while (const std::optional<Rule> rule = reader.next()) {
    summary.rules += 1;
    source.add(rule->source);
    destination.add(rule->destination);
    summary.prefix_rule_entries += prefix::cost(16, rule->source.low, rule->source.high) *
                                   prefix::cost(16, rule->destination.low, rule->destination.high);
    summary.split_rule_entries += best_rule_forms(rule->source, rule->destination).entries();
  }
  summary.source_port = source.tally();
  summary.destination_port = destination.tally();
  return summary;
}

}  // namespace splitcoding
