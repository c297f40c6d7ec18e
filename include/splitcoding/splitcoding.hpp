// splitcoding: how many ternary-match-table (TCAM) entries ranges of keys take, and the entries
// themselves, under split coding, plain prefix expansion and the optimal prefix encoding.
//
// Keys are `width`-bit unsigned integers, 1 <= width <= 64. An entry is a prefix pattern: it
// compares the leading bits of a key (mask bit 1 = compared) and so matches one aligned block of
// keys. A list of entries is read in first-match order: a key belongs to the encoded set exactly
// when the first entry that matches it says `in`; a key that no entry matches is out.
//
// The header needs C++20. A value cast into Scheme or RangeSet from outside the enumeration is a
// bad argument like any other: the functions taking one throw std::invalid_argument.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace splitcoding {

// split: split coding, the scheme this library measures. prefix: each range's own minimal prefix
// cover, all `in`. optimal: the fewest `in`/`out` prefix entries in first-match order.
enum class Scheme { split, prefix, optimal };
inline constexpr std::size_t kSchemeCount = 3;

enum class Action { in, out };

struct Entry {
  std::uint64_t value;  // the compared bits; zero where the mask is zero
  std::uint64_t mask;   // bit 1 = compared, within the key width
  Action action;

  bool operator==(const Entry&) const = default;
};

inline constexpr int kMaxWidth = 64;

// The entries of [low, high] of width-bit keys in first-match order; mask bit 1 = compared.
// Throws std::invalid_argument unless 1 <= width <= 64 and low <= high <= 2^width - 1.
std::vector<Entry> encode(Scheme scheme, int width, std::uint64_t low, std::uint64_t high);

// The number of entries encode() returns for the same arguments, computed without building them
// (constant or linear time in the width). Throws like encode().
std::uint64_t cost(Scheme scheme, int width, std::uint64_t low, std::uint64_t high);

// "split", "prefix" or "optimal". Throws std::invalid_argument outside the enumeration.
std::string_view scheme_name(Scheme scheme);

// Exact counts, which pass 2^128 at width 64.
using BigInt = boost::multiprecision::cpp_int;

// histogram[c] is the number of ranges that cost c entries.
using Histogram = std::vector<BigInt>;

// all: the 2^w (2^w + 1) / 2 ranges of width w. extremal: the 2^(w+1) - 1 ranges that begin at
// key 0 or end at key 2^w - 1.
enum class RangeSet { all, extremal };

// The exact cost histogram of a scheme over a set of ranges of `width`-bit keys, counted in
// closed form (microseconds, even at width 64). Throws std::invalid_argument unless
// 1 <= width <= 64.
Histogram histogram(Scheme scheme, int width, RangeSet ranges = RangeSet::all);

BigInt range_count(const Histogram& histogram);  // ranges counted
BigInt entry_count(const Histogram& histogram);  // entries they take in all
int max_cost(const Histogram& histogram);        // the largest cost with a range, 0 if none

// Rule sets in the ClassBench filter format, one rule a line:
// "@SRC_IP/LEN DST_IP/LEN SP_LO : SP_HI DP_LO : DP_HI PROTO/MASK [FLAGS/MASK]", fields apart by
// tabs or blanks; blank lines are skipped. Port ranges are priced as 16-bit keys.

// A rule file that cannot be read or has a malformed line; the message names the file and the
// line ("FILE:LINE: what is wrong").
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One port field over a rule set; the arrays are indexed by Scheme.
struct PortTally {
  std::uint64_t distinct = 0;                                  // distinct ranges
  std::array<std::uint64_t, kSchemeCount> entries{};           // summed over the rules
  std::array<std::uint64_t, kSchemeCount> distinct_entries{};  // over the distinct ranges only
};

struct RuleSetSummary {
  std::string file;
  std::uint64_t rules = 0;
  PortTally source_port, destination_port;
  // Entries of the whole rule set in one TCAM, where each rule's two port fields are combined:
  // under prefix expansion the source cover times the destination cover; under split coding the
  // two ports' `out` entries plus the product of their `in` entries, in the forms that make each
  // rule's total smallest.
  std::uint64_t prefix_rule_entries = 0;
  std::uint64_t split_rule_entries = 0;
};

// Reads a rule set from `in` as a stream (memory does not grow with the input); `name` is the
// file name used in error messages. Throws InputError: "NAME: cannot be read" for a stream that
// has failed already (a file that did not open), "NAME: read error" when reading fails, and
// "NAME:LINE: ..." for a malformed line. A stream with exceptions enabled is read like any other
// and keeps its exception mask.
RuleSetSummary summarize_rules(std::istream& in, std::string_view name);

}  // namespace splitcoding
