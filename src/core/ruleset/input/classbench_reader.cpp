#include "ruleset/input/classbench_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <utility>

#include "ruleset/interrupts.hpp"

namespace splitcoding {
namespace {

constexpr std::uint64_t kMaxPort = 65535;

std::string hex_digits(std::uint64_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(digits, end);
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
    if (!skip_blanks()) fail({"expected a tab or blanks before the ", before});
  }

  bool take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  void expect(char c, std::string_view what) {
    if (!take(c)) fail({what, ": expected '", {&c, 1}, "'"});
  }

  std::uint64_t decimal(std::string_view what, std::uint64_t max) { return number(what, max, 10); }

  std::uint64_t hex(std::string_view what, std::uint64_t max) {
    if (!(take('0') && (take('x') || take('X')))) {
      fail({what, ": expected a 0x hex number"});
    }
    return number(what, max, 16);
  }

  // The error paths stay out of line, so that the reads themselves are small enough to inline.
  [[noreturn, gnu::cold, gnu::noinline]] void fail(
      std::initializer_list<std::string_view> why) const {
    std::string message;
    for (const std::string_view part : why) message += part;
    throw RuleSyntaxError(message + ", found " + found());
  }

 private:
  std::uint64_t number(std::string_view what, std::uint64_t max, int base) {
    // Digits past the largest value allowed (at most 2^16) only matter as being too many, so the
    // value stops growing there and cannot overflow.
    const std::uint64_t limit = max + 1;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    if (base == 10) {
      for (; digits < rest_.size(); ++digits) {
        const auto digit = static_cast<std::uint32_t>(rest_[digits] - '0');
        if (digit > 9) break;
        value = std::min(value * 10 + digit, limit);
      }
      if (digits == 0 || value > max) fail_decimal(what, max);
    } else {
      for (; digits < rest_.size(); ++digits) {
        const char c = rest_[digits];
        const char lower = static_cast<char>(c | 0x20);
        const std::uint32_t digit = c >= '0' && c <= '9'           ? c - '0'
                                    : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10
                                                                   : 16;
        if (digit > 15) break;
        value = std::min(value * 16 + digit, limit);
      }
      if (digits == 0 || value > max) fail_hex(what, max, digits == 0);
    }
    rest_.remove_prefix(digits);
    return value;
  }

  [[noreturn, gnu::cold, gnu::noinline]] void fail_decimal(std::string_view what,
                                                           std::uint64_t max) const {
    fail({what, ": expected a number from 0 to ", std::to_string(max)});
  }

  [[noreturn, gnu::cold, gnu::noinline]] void fail_hex(std::string_view what, std::uint64_t max,
                                                       bool no_digits) const {
    if (no_digits) fail({what, ": expected a 0x hex number"});
    throw RuleSyntaxError(std::string(what) + " above 0x" + hex_digits(max));
  }

  // What the cursor is at, for error messages: a tab, a blank, the end of the line, or the text up
  // to the next blank (shortened).
  std::string found() const {
    if (rest_.empty()) return "the end of the line";
    if (rest_.front() == '\t') return "a tab";
    if (rest_.front() == ' ') return "a blank";
    return "'" + next_word() + "'";
  }

  // The text at the cursor up to the next blank, shortened; the command line shows control
  // characters and bytes that are not UTF-8 as escapes.
  std::string next_word() const {
    const std::string_view word =
        rest_.substr(0, std::min(rest_.find_first_of(" \t"), std::size_t{24}));
    return std::string(word);
  }

  std::string_view rest_;
};

Field read_address(LineScanner& scanner, std::string_view what, std::string_view length_what) {
  std::uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) scanner.expect('.', what);
    address = address << 8 | static_cast<std::uint32_t>(scanner.decimal(what, 255));
  }
  scanner.expect('/', what);
  const auto length = static_cast<std::int32_t>(scanner.decimal(length_what, 32));
  const std::uint32_t mask = prefix_mask(length);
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

Field read_value_mask(LineScanner& scanner, std::string_view what, std::string_view mask_what,
                      std::uint64_t max) {
  const auto value = static_cast<std::uint32_t>(scanner.hex(what, max));
  scanner.expect('/', what);
  const auto mask = static_cast<std::uint32_t>(scanner.hex(mask_what, max));
  return {value & mask, mask};
}

}  // namespace

std::optional<Rule> parse_rule_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);  // a file written with CRLF line ends
  if (line.find('\r') != std::string_view::npos) {
    throw RuleSyntaxError("line ends in a carriage return not followed by a newline");
  }
  if (line.starts_with("\xef\xbb\xbf")) {
    throw RuleSyntaxError("starts with a UTF-8 byte order mark; save the file without one");
  }
  LineScanner scanner(line);
  scanner.skip_blanks();
  if (scanner.at_end()) return std::nullopt;
  if (!scanner.take('@')) scanner.fail({"a rule starts with '@'"});
  Rule rule{};
  rule.source_ip = read_address(scanner, "source address", "source address prefix length");
  scanner.separator("destination address");
  rule.destination_ip =
      read_address(scanner, "destination address", "destination address prefix length");
  scanner.separator("source port");
  rule.source = read_port_range(scanner, "source port");
  scanner.separator("destination port");
  rule.destination = read_port_range(scanner, "destination port");
  scanner.separator("protocol");
  rule.protocol = read_value_mask(scanner, "protocol", "protocol mask", 0xff);
  if (scanner.skip_blanks() && !scanner.at_end()) {
    rule.flags = read_value_mask(scanner, "flags", "flags mask", 0xffff);
    scanner.skip_blanks();
  }
  if (!scanner.at_end()) scanner.fail({"unexpected text after the last field"});
  return rule;
}

RuleReader::RuleReader(std::istream& in, std::string_view name)
    : in_(in), name_(name), exceptions_(in.exceptions()) {
  in_.exceptions(std::ios::goodbit);
  if (in_.fail()) {
    in_.exceptions(exceptions_);
    throw InputError(name_ + ": cannot be read");
  }
}

RuleReader::~RuleReader() {
  try {
    in_.exceptions(exceptions_);
  } catch (const std::ios::failure&) {
    // The mask is back; the stream's state (its end reached) is no error of the reader's.
  }
}

std::optional<Rule> RuleReader::next() {
  for (;;) {
    poll_interrupt();
    // getline into a fixed buffer stops one byte past the longest line allowed, so an overlong
    // line is never held whole. A stream buffer that throws leaves the stream bad with errno
    // unrelated, so the message says only that reading failed.
    in_.getline(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    const auto length = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) throw InputError(name_ + ": read error");
    if (in_.fail() && length == 0 && in_.eof()) return std::nullopt;
    ++line_number_;
    const auto where = [this] { return name_ + ":" + std::to_string(line_number_) + ": "; };
    // Without a line end getline either met the end of the input or filled the buffer.
    const bool filled = in_.fail() && !in_.eof();
    const std::size_t text = filled || in_.eof() ? length : length - 1;
    const std::size_t before_line_end = text - (text > 0 && buffer_[text - 1] == '\r' ? 1 : 0);
    if (before_line_end > kMaxLine) {
      // A file with carriage returns alone for line ends reads as one long line.
      const bool carriage_return = std::memchr(buffer_.data(), '\r', before_line_end) != nullptr;
      throw InputError(where() + (carriage_return
                                      ? "line ends in a carriage return not followed by a newline"
                                      : "line longer than " + std::to_string(kMaxLine) + " bytes"));
    }
    in_.clear(in_.rdstate() & std::ios::eofbit);
    // The last line has no line end, so a carriage return ending it is not part of one.
    if (in_.eof() && text > 0 && buffer_[text - 1] == '\r') {
      throw InputError(where() + "line ends in a carriage return not followed by a newline");
    }
    try {
      if (std::optional<Rule> rule = parse_rule_line({buffer_.data(), text})) return rule;
    } catch (const RuleSyntaxError& error) {
      throw InputError(where() + error.why());
    }
    if (in_.eof()) return std::nullopt;
  }
}

}  // namespace splitcoding
