// Classifier rules in the ClassBench filter format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <splitcoding/splitcoding.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace splitcoding {

struct PortRange {
  std::uint32_t low, high;  // 0 <= low <= high <= 65535
};

// A ternary field: mask bit 1 = compared; the value is zero where the mask is.
using Field = Ternary;

// Whether some value matches both fields.
inline bool overlaps(Field a, Field b) {
  return ((a.value ^ b.value) & a.mask & b.mask) == 0;
}

// The mask of a 32-bit address prefix of `length` bits (0 to 32).
inline std::uint32_t prefix_mask(std::int32_t length) {
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

struct Rule {
  Field source_ip, destination_ip;  // address prefixes
  PortRange source, destination;
  Field protocol;
  Field flags;  // 0/0 for a rule without a flags field
};

// What is wrong with a malformed rule line.
struct RuleSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One line: "@SRC_IP/LEN DST_IP/LEN SP_LO : SP_HI DP_LO : DP_HI PROTO/MASK [FLAGS/MASK]", fields
// apart by tabs or blanks. An empty or all-blank line gives nullopt; anything malformed throws
// RuleSyntaxError.
std::optional<Rule> parse_rule_line(std::string_view line);

// Reads the rules of a rule file one line at a time, in memory bounded by the longest line it
// takes.
class RuleReader {
 public:
  static constexpr std::size_t kMaxLine = 4096;  // bytes, line end excluded

  // `name` is the file's name in error messages. Throws InputError, "FILE: cannot be read", for a
  // stream that has failed already (a file that did not open). The stream's exception mask is
  // cleared while the reader reads and restored when it is done.
  RuleReader(std::istream& in, std::string_view name);
  ~RuleReader();
  RuleReader(const RuleReader&) = delete;
  RuleReader& operator=(const RuleReader&) = delete;

  // The next rule, skipping blank lines; nullopt at the end of the input. Throws InputError,
  // "FILE:LINE: what is wrong", for a malformed or overlong line, and "FILE: reason" for a read
  // error.
  std::optional<Rule> next();

 private:
  std::istream& in_;
  std::string name_;
  std::ios::iostate exceptions_;
  std::uint64_t line_number_ = 0;
  // Room for a line of kMaxLine bytes, a carriage return before its newline, one byte more (to
  // tell an overlong line) and the NUL.
  std::array<char, kMaxLine + 3> buffer_;
};

}  // namespace splitcoding
