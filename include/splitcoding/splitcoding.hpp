// splitcoding: how many ternary-match-table (TCAM) entries ranges of keys take, and the entries
// themselves, under split coding, plain prefix expansion, the optimal prefix encoding and Gray
// coding.
//
// Keys are `width`-bit unsigned integers, 1 <= width <= 64. An entry is a ternary pattern over
// the key the table looks up (mask bit 1 = compared): the key itself, where it is a prefix
// pattern and matches one aligned block of keys, or under Gray coding the key's Gray code (see
// lookup_key). A list of entries is read in first-match order: a key belongs to the encoded set
// exactly when the first entry that matches it says `in`; a key that no entry matches is out.
//
// The header needs C++20. A value cast into Scheme, RangeSet or Lookup from outside the
// enumeration is a bad argument like any other: the functions taking one throw
// std::invalid_argument.
#pragma once

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace splitcoding {

// split: split coding, the scheme this library measures. prefix: each range's own minimal prefix
// cover, all `in`. optimal: the fewest `in`/`out` prefix entries in first-match order. gray: the
// fewest ternary patterns over the Gray code key ^ (key >> 1), all `in`; the table must be looked
// up with the Gray code of the key.
enum class Scheme { split, prefix, optimal, gray };
// The number of schemes; arrays indexed by Scheme have this size.
inline constexpr std::size_t kSchemeCount = 4;

// What an entry says about the keys it is the first to match: in the set, or out of it.
enum class Action { in, out };

struct Entry {
  std::uint64_t value;  // the compared bits; zero where the mask is zero
  std::uint64_t mask;   // bit 1 = compared, within the key width
  Action action;

  bool operator==(const Entry&) const = default;
};

// The widest key, in bits.
inline constexpr int kMaxWidth = 64;

// The entries of [low, high] of width-bit keys in first-match order; mask bit 1 = compared.
// Throws std::invalid_argument unless 1 <= width <= 64 and low <= high <= 2^width - 1.
std::vector<Entry> encode(Scheme scheme, int width, std::uint64_t low, std::uint64_t high);

// The number of entries encode() returns for the same arguments, computed without building them
// (constant or linear time in the width). Throws like encode().
std::uint64_t cost(Scheme scheme, int width, std::uint64_t low, std::uint64_t high);

// "split", "prefix", "optimal" or "gray". Throws std::invalid_argument outside the enumeration.
std::string_view scheme_name(Scheme scheme);

// The key a table holding the scheme's entries is looked up with: `key` itself, or under
// Scheme::gray its Gray code key ^ (key >> 1). An entry matches key k exactly when
// (lookup_key(scheme, k) & entry.mask) == entry.value.
std::uint64_t lookup_key(Scheme scheme, std::uint64_t key);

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
// line ("FILE:LINE: what is wrong"). The message quotes the line's bytes as they are, NUL bytes
// too, so it is kept with its length: message() is all of it, while what(), a C string, stops at
// the first NUL.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
  explicit InputError(const char* message) : InputError(std::string(message)) {}

  std::string_view message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

// What an nftables rule does with the packets it matches first: accept, drop, reject, return
// from its chain, or continue with the next rule (a rule without a verdict). none: a rule read
// from a format without verdicts.
enum class Verdict : std::uint8_t { none, accept, drop, reject, return_, continue_ };
inline constexpr std::size_t kVerdictCount = 6;

// "accept", "drop", "reject", "return" or "continue"; "" for none. Throws std::invalid_argument
// outside the enum.
std::string_view verdict_name(Verdict verdict);

// How the chain of an nftables ruleset was read (InputFormat::nft).
struct ChainReading {
  std::string chain;  // "FAMILY/TABLE/CHAIN"
  // The chain's rules, every one, and those of the chains its jumps lead to, each time.
  std::uint64_t input_rules = 0;
  std::uint64_t ipv6_only_rules = 0;                    // left out: they never match an IPv4 packet
  std::uint64_t unsupported_rules = 0;                  // left out under skip_unsupported
  std::array<std::uint64_t, kVerdictCount> verdicts{};  // the rules read, per Verdict
  std::vector<std::string> skipped;  // per unsupported rule left out: "handle N: why"
  // Rules without a verdict (only counter, log, a mark set, ...; their verdict is continue):
  // they never decide a packet, so the classifier leaves them out. Counted in verdicts too.
  std::uint64_t non_terminal_rules = 0;
  // What the chain does with a packet no rule decides: a base chain's policy (accept or drop),
  // return for a regular chain. The image ends with one entry holding every packet with it.
  Verdict policy = Verdict::return_;
  std::string type, hook;  // a base chain's ("filter", "input"); empty for a regular chain
  // The interface names the chain matches on (iifname, oifname, iif, oif), in number order: the
  // name of interface number 1 first. Number 0 is every interface not listed here.
  std::vector<std::string> interfaces;
  // Whether some rule read matches the connection state, the input or the output interface: the
  // fields an image of the chain is written with (tcam's ct_state, iif and oif).
  bool matches_ct_state = false, matches_input_interface = false, matches_output_interface = false;
  // Rules whose verdict is a jump, a goto or a verdict map: the rules of the chains they lead to
  // are read in their place (and counted above, each time a jump leads there).
  std::uint64_t jump_rules = 0;
};

// The chain to read from an nftables ruleset cannot be told: RuleOptions::chain names none of
// its chains, or names none and several chains have rules. The message lists the chains as
// RuleOptions::chain names them. A bad argument, not bad input: the command line exits 2. The
// message quotes the chain asked for, which may hold a NUL byte: message() is all of it, as with
// InputError.
class ChainChoiceError : public std::invalid_argument {
 public:
  explicit ChainChoiceError(const std::string& message)
      : std::invalid_argument(message), message_(std::make_shared<const std::string>(message)) {}

  std::string_view message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

// One port field over a rule set; the arrays are indexed by Scheme.
struct PortTally {
  std::uint64_t distinct = 0;                                  // distinct ranges
  std::array<std::uint64_t, kSchemeCount> entries{};           // summed over the rules
  std::array<std::uint64_t, kSchemeCount> distinct_entries{};  // over the distinct ranges only
};

// Range checkers: a pool of K comparators, as switch chips have, each testing one port field of
// the packet against one range and setting one bit of a K-bit field of the lookup key. A rule
// whose range on a field has a checker matches that field by its checker's bit (port wildcarded);
// its other port field is expanded into prefixes as usual, and the rule takes the cross product
// of the two, every entry `in`. A range that takes one prefix already never gets a checker.

enum class PortField { source_port, destination_port };

// "source_port" or "destination_port"; throws std::invalid_argument outside the enum.
std::string_view port_field_name(PortField field);

// Checker c sets bit c of the checker field when the packet's port on `field` lies in
// [low, high].
struct RangeChecker {
  PortField field;
  std::uint32_t low, high;  // 16-bit ports
  bool operator==(const RangeChecker&) const = default;
};

// The two port ranges of a rule, 0 <= low <= high <= 65535 each.
struct RulePorts {
  std::uint32_t source_low, source_high, destination_low, destination_high;
};

// At most `checkers` (0 to 64) checkers for the rules' ranges, in the order the greedy rule picks
// them (checker c is bit c): each goes to the (field, range) whose checker removes the most
// entries from the rules' products given the checkers before it; ties go to the source port, then
// to the lower low end, then to the lower high end; it stops when no range saves an entry. Throws
// std::invalid_argument for a bad range or number of checkers.
std::vector<RangeChecker> assign_range_checkers(std::span<const RulePorts> rules, int checkers);

// The rules' entries in one TCAM with these checkers, every other range expanded into prefixes:
// the sum over the rules of the source field's entries times the destination field's. Throws
// std::invalid_argument for a bad range.
std::uint64_t checker_rule_entries(std::span<const RulePorts> rules,
                                   std::span<const RangeChecker> checkers);

// The bits of an image entry's key, as a TCAM holds it: the source and destination IPv4
// addresses (32 each), the source and destination ports (16 each), the protocol (8) and the flags
// field (16), the fields of an ImageEntry for either input format. Range checkers add one bit a
// checker; an nftables chain that matches the connection state, the input or the output interface
// adds 8 bits for each of them (RuleSetSummary::key_width_bits says the width).
inline constexpr std::int32_t kImageKeyBits = 32 + 32 + 16 + 16 + 8 + 16;

// The figures of one rule set, those of `splitcoding rules`.
// The stages of the single-lookup compiler that ran out of their work budget (see
// split_single_lookup_fallback_rules): the order, the per-rule choice, the pruning pass.
struct CompilerStages {
  bool order = false, choice = false, pruning = false;
  bool operator==(const CompilerStages&) const = default;
};

struct RuleSetSummary {
  std::string file;         // the name given to summarize_rules
  std::uint64_t rules = 0;  // rule lines; blank lines do not count
  PortTally source_port, destination_port;
  // Entries of the whole rule set in one TCAM, where each rule's two port fields are combined:
  // under prefix expansion the source cover times the destination cover; under split coding the
  // two ports' `out` entries plus the product of their `in` entries, in the forms that make each
  // rule's total smallest.
  std::uint64_t prefix_rule_entries = 0;
  std::uint64_t split_rule_entries = 0;
  // The entries of the single-lookup image under split coding (see Lookup); set only when the
  // summary was made for Lookup::single.
  std::optional<std::uint64_t> split_single_lookup_entries;
  // Under Gray coding the source port's entries times the destination port's; all say `in`, so
  // both lookups read this one image.
  std::uint64_t gray_rule_entries = 0;
  // Under Lookup::single: split_single_lookup_entries is the image of RuleOptions::order (the
  // compiled image by default); this is the file-order image's, whatever the order.
  std::optional<std::uint64_t> split_single_lookup_file_order_entries;
  // Under Lookup::single: the rules of the compiled image that a stage of the compiler, out of
  // its work budget, left to the file-order construction (0 under Order::file).
  std::optional<std::uint64_t> split_single_lookup_fallback_rules;
  // The stages that ran out, when split_single_lookup_fallback_rules is more than 0.
  CompilerStages split_single_lookup_fallback_stages;
  // Under Lookup::single: the rules that the file-order construction, out of its work budget,
  // imaged in their direct forms, in the image of split_single_lookup_entries and in the
  // file-order one of split_single_lookup_file_order_entries (0: none; the same under
  // Order::file).
  std::uint64_t split_single_lookup_direct_rules = 0;
  std::uint64_t split_single_lookup_file_order_direct_rules = 0;
  // The checkers assign_range_checkers picks for RuleOptions::range_checkers (none for 0), and
  // the rules' entries with them (prefix_rule_entries with none).
  std::vector<RangeChecker> range_checkers;
  std::uint64_t checker_rule_entries = 0;
  // nft input: how the chain was read. `rules` counts its classifier rules: sets and ranges
  // multiplied out, the rules left out not counted.
  std::optional<ChainReading> nft;
  // A TCAM is sized in bits: the key width of the images (kImageKeyBits) and the tables' sizes,
  // entries times the key width, of the single-lookup image (split_single_lookup_entries, set
  // only under Lookup::single) and of prefix expansion; with range checkers, the key gains a bit
  // for each checker given (range_checkers.size()) and checker_rule_entries take that width.
  std::int32_t key_width_bits = kImageKeyBits;
  std::optional<std::uint64_t> split_single_lookup_bits;
  std::uint64_t prefix_rule_bits = 0;
  std::int32_t checker_key_width_bits = kImageKeyBits;
  std::uint64_t checker_rule_bits = 0;
};

// How a table reads a rule set's image. per_rule: each rule's entries are read on their own (an
// `out` entry ends its own rule, the next rule is tried). single: one first-match lookup over the
// whole image; the first entry that matches a packet classifies it, as its rule when it says `in`
// and as matching no rule when it says `out`.
enum class Lookup { single, per_rule };

// "single" or "per-rule"; throws std::invalid_argument outside the enum.
std::string_view lookup_name(Lookup lookup);

// The order of the rules in a single-lookup image. compiled (the default): rules whose boxes do
// not overlap may trade places, which the image uses to need fewer entries; a packet still gets
// the first rule of the file that holds it. file: the rules stay in the file's order.
enum class Order { compiled, file };

// "compiled" or "file"; throws std::invalid_argument outside the enum.
std::string_view order_name(Order order);

// The formats a rule set is read in. classbench: the filter format above. nft: the JSON that
// `nft -j list ruleset` prints, one chain of it.
enum class InputFormat { classbench, nft };

// "classbench" or "nft"; throws std::invalid_argument outside the enum.
std::string_view input_format_name(InputFormat input);

// How a rule set is read and imaged, for summarize_rules and TableImage. Every function taking
// one throws std::invalid_argument for options that break a rule: an order other than compiled
// with Lookup::per_rule (a per-rule image keeps the file's order), range_checkers outside 0 to
// 64, chain or skip_unsupported with an input other than nft, and threads outside 0 to 1024.
struct RuleOptions {
  Lookup lookup = Lookup::single;
  Order order = Order::compiled;  // of the single-lookup image; Lookup::single only
  int range_checkers = 0;         // 0 to 64
  InputFormat input = InputFormat::classbench;
  // nft: the chain read, "TABLE/CHAIN" or "FAMILY/TABLE/CHAIN"; empty: the one chain with rules.
  std::string chain = {};
  // nft: rules a 5-tuple table cannot hold are left out (and counted) instead of refused. This
  // changes which rule some packets reach.
  bool skip_unsupported = false;
  // The threads the single-lookup image is built on, 0 to 1024: 0 (the default) means the
  // machine's cores, std::thread::hardware_concurrency() (at least 1). Independent parts of the
  // work run side by side; the image and every figure are the same for every count.
  int threads = 0;
};

// Reads a rule set from `in`; `name` is the file name used in error messages. Under
// Lookup::per_rule it is read as a stream (memory does not grow with the input; with range
// checkers it grows with the distinct pairs of a source and a destination range); Lookup::single
// keeps the rules in memory to build the single-lookup figure. Throws InputError: "NAME: cannot
// be read" for a stream that has failed already (a file that did not open), "NAME: read error"
// when reading fails, and "NAME:LINE: ..." for a malformed line. A stream with exceptions enabled
// is read like any other and keeps its exception mask. Throws std::invalid_argument for a lookup
// outside the enum.
//
// InputFormat::nft: the JSON document `nft -j list ruleset` prints, read whole; the rules of one
// chain (see RuleOptions::chain) and of the chains its jumps, gotos and verdict maps lead to,
// numbered from 1 in the order a packet meets them (a chain without jumps: by their positions).
// Matches (`==` and `!=`, sets named or not) on IPv4 addresses, the protocol, ports, ICMP type
// and code (the port fields) and TCP flags become the rule's fields, and sets and ranges are
// multiplied out into several classifier rules with the same number. Throws InputError "NAME: ..."
// for a document that is not nftables JSON and "NAME: handle N: why" for a rule a 5-tuple table
// cannot hold (unless skip_unsupported), ChainChoiceError when the chain cannot be told, and
// std::invalid_argument for `chain` or `skip_unsupported` given with another input format (and
// for the other broken rules of RuleOptions).
RuleSetSummary summarize_rules(std::istream& in, std::string_view name,
                               Lookup lookup = Lookup::single);
RuleSetSummary summarize_rules(std::istream& in, std::string_view name, const RuleOptions& options);

// The whole firewall: as summarize_rules, but for InputFormat::nft with RuleOptions::chain empty
// and several chains with rules, one summary per base chain with rules, in ruleset order (a
// regular chain is read where a base chain jumps to it). Otherwise the one summary of
// summarize_rules.
std::vector<RuleSetSummary> summarize_nft_ruleset(std::istream& in, std::string_view name,
                                                  const RuleOptions& options);

// A ternary field of a table entry: mask bit 1 = compared; the value is zero where the mask is.
struct Ternary {
  std::uint32_t value, mask;
  bool operator==(const Ternary&) const = default;
};

// One entry of a rule set's table image, one line of the tcam command.
struct ImageEntry {
  std::uint64_t rule;  // rule number, from 1 in file order (the RULE column)
  Action action;       // in: a packet hitting it belongs to `rule`; out: it matches no rule
  Ternary source_ip, destination_ip, source_port, destination_port, protocol, flags;
  // The range checkers' bits (bit c for checker c), in an image made with range checkers; zero
  // otherwise.
  std::uint64_t checker_value = 0, checker_mask = 0;
  // nft input: the handle and verdict of the nftables rule at position `rule` of the chain;
  // 0 and none otherwise.
  std::uint64_t handle = 0;
  Verdict verdict = Verdict::none;
  // nft input: the connection-tracking state (kernel bits: invalid 1, established 2, related 4,
  // new 8, untracked 64; a packet has exactly one) and the input and output interfaces, numbered
  // as ChainReading::interfaces (0: an interface the ruleset does not name). 0/0, every packet,
  // where the rule does not match them and for ClassBench input.
  Ternary ct_state{0, 0}, input_interface{0, 0}, output_interface{0, 0};
  // nft input: the chain that rule stands in ("FAMILY/TABLE/CHAIN") where a jump led from the
  // chain read; empty in the chain read itself. It views a name the TableImage holds: valid
  // while the image lives.
  std::string_view chain = {};
  bool operator==(const ImageEntry&) const = default;
};

// The table image of a rule set, entry by entry in priority (lookup) order. Reads `in` (which must
// outlive it) lazily; `name` is the file name in error messages. Throws InputError for a malformed
// or unreadable file (from the constructor or next()), std::invalid_argument for a scheme that
// has no rule-level image (split, prefix and gray have one, optimal has none) or a value outside
// the enums. Under Scheme::gray the port fields are patterns over the ports' Gray codes (see
// lookup_key). Lookup::per_rule streams the file; Lookup::single reads it whole in the
// constructor. With RuleOptions::range_checkers K > 0 the scheme must be prefix (otherwise
// std::invalid_argument): the file is read whole in the constructor, K checkers are assigned as
// summarize_rules does, and the image, the same for both lookups, is each rule's cross product
// with its checker bits. InputFormat::nft reads the whole document in the constructor and throws
// as summarize_rules says; every entry then carries the handle and verdict of its rule. Movable,
// not copyable.
class TableImage {
 public:
  TableImage(std::istream& in, std::string_view name, Scheme scheme, Lookup lookup);
  TableImage(std::istream& in, std::string_view name, Scheme scheme, const RuleOptions& options);
  ~TableImage();
  TableImage(TableImage&&) noexcept;
  TableImage& operator=(TableImage&&) noexcept;

  std::optional<ImageEntry> next();  // nullopt at the end
  // The checkers whose bits the entries carry, in bit order; none without range checkers.
  const std::vector<RangeChecker>& range_checkers() const;
  // nft input: how the chain was read (read whole by the constructor); nullptr otherwise.
  const ChainReading* chain_reading() const;

  // The rules of a compiled single-lookup image that a stage of the compiler, out of its work
  // budget, left to the file-order construction; 0 for other images.
  std::uint64_t fallback_rules() const;
  // The stages of the compiler that ran out of work, when fallback_rules() is more than 0.
  CompilerStages fallback_stages() const;
  // The rules of a single-lookup image that the file-order construction (the image in file order,
  // or the compiler's rules left to it), out of its work budget, imaged in their direct forms,
  // which need no resolving entries; 0 for other images. A file-order image is made as it is
  // read: the count is whole once next() has given the last entry.
  std::uint64_t direct_rules() const;

  // Whether next() still reads the input stream, which must then stay open: a per-rule image of
  // a ClassBench file without range checkers. Every other image has read all it needs in the
  // constructor.
  bool reads_as_it_goes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace splitcoding
