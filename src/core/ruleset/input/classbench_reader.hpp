// Classifier rules in the ClassBench filter format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ruleset/rule.hpp"

namespace splitcoding {

// What is wrong with a malformed rule line; the line's bytes it quotes may hold NUL bytes, so the
// whole of it is why(), not what().
class RuleSyntaxError : public std::runtime_error {
 public:
  explicit RuleSyntaxError(const std::string& why)
      : std::runtime_error(why), why_(std::make_shared<const std::string>(why)) {}

  const std::string& why() const noexcept { return *why_; }

 private:
  std::shared_ptr<const std::string> why_;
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
