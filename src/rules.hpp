// Port-range expansion of classifier rule sets in the ClassBench filter format.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format.hpp"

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

// Input that cannot be read or is malformed, with the file (and line) in the message; exit 1.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One line: "@SRC_IP/LEN DST_IP/LEN SP_LO : SP_HI DP_LO : DP_HI PROTO/MASK [FLAGS/MASK]", fields
// apart by tabs or blanks. An empty or all-blank line gives nullopt; anything malformed throws
// RuleSyntaxError.
std::optional<Rule> parse_rule_line(std::string_view line);

struct PortTally {
  std::uint64_t distinct = 0;  // distinct ranges
  std::uint64_t split_entries = 0;
  std::uint64_t prefix_entries = 0;
  std::uint64_t split_distinct_entries = 0;
  std::uint64_t prefix_distinct_entries = 0;
};

struct RuleSetSummary {
  std::string file;
  std::uint64_t rules = 0;
  PortTally source_port, destination_port;
  // Entries of the whole rule set in one TCAM under prefix expansion: per rule, the source
  // port's cover times the destination port's.
  std::uint64_t prefix_rule_entries = 0;
};

// Reads a rule set as a stream; memory grows with the distinct ranges, not with the input.
// Throws InputError naming `name` and the line.
RuleSetSummary summarize_rules(std::istream& in, const std::string& name);

// The same for a file, or standard input for "-".
RuleSetSummary summarize_rule_file(const std::string& path);

void write_rule_summaries(const std::vector<RuleSetSummary>& summaries, Format format,
                          std::ostream& out);

}  // namespace splitcoding
