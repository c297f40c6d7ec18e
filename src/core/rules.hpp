// Classifier rules in the ClassBench filter format.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <splitcoding/splitcoding.hpp>

namespace splitcoding {

struct PortRange {
  std::uint32_t low, high;  // 0 <= low <= high <= 65535
};

struct Rule {
  PortRange source, destination;
};

// What is wrong with a malformed rule line.
struct RuleSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One line: "@SRC_IP/LEN DST_IP/LEN SP_LO : SP_HI DP_LO : DP_HI PROTO/MASK [FLAGS/MASK]", fields
// apart by tabs or blanks. An empty or all-blank line gives nullopt; anything malformed throws
// RuleSyntaxError.
std::optional<Rule> parse_rule_line(std::string_view line);

}  // namespace splitcoding
