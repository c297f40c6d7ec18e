// A table image read back from the text or JSON that `splitcoding tcam` writes, and the check of
// it against the rules it was made from: one lookup over the image against a linear search over
// the rules, on packets at the ends of every range, block and entry and on a random sample.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <set>
#include <span>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ruleset/input/nft_reader.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding {

// An image as read back, its entries in priority order, each with the line it was on.
struct ImageFile {
  std::vector<ImageEntry> entries;
  std::vector<std::uint64_t> lines;  // per entry, from 1
  bool json = false;
  std::set<std::string, std::less<>> chains;  // the names the entries' `chain` views
};

// Reads the image `tcam` wrote: text, one entry a line ("RULE ACTION SRC_IP DST_IP SRC_PORT
// DST_PORT PROTO FLAGS", each field 0xVALUE/0xMASK, and CHECKERS when `range_checkers` > 0), or
// JSON, an array with one object an entry and a line (told apart by a first line "["). A field's
// value must lie within its mask and its mask within the field's width (the checkers' field has
// `range_checkers` bits). Blank text lines are skipped. Throws InputError: "NAME: cannot be read"
// or "NAME: read error", and "NAME:LINE: what is wrong" for a malformed line, among them a line
// with checker bits when `range_checkers` is 0 and one without them when it is not.
ImageFile read_image(std::istream& in, std::string_view name, int range_checkers);

// The rules an image is checked against, read as `tcam` reads them, with the checkers it assigns.
struct CheckedRules {
  std::vector<NumberedRule> rules;    // in priority order; a number may repeat (nft sets)
  std::uint64_t positions = 0;        // the largest rule number an image may name
  std::vector<NftRuleInfo> nft;       // nft input: per position, its handle and verdict
  std::optional<ChainReading> chain;  // nft input: how the chain was read
  std::vector<RangeChecker> checkers;
};

// Reads the rule set with `options` (its input, chain, skip_unsupported and range_checkers; the
// lookup and order do not matter) and assigns the checkers as TableImage does. Throws as
// summarize_rules does, and InputError for an nftables chain that matches the connection state
// or an interface (ChainReading::matches_*), whose images this check does not cover.
CheckedRules read_checked_rules(std::istream& in, std::string_view name,
                                const RuleOptions& options);

// Throws InputError "NAME:LINE: ..." for an entry that names a rule outside 1 to
// rules.positions, or (nft input, a JSON image) a handle or verdict other than its rule's.
void check_rule_numbers(const ImageFile& image, const CheckedRules& rules, std::string_view name);

// A packet's header fields as the rules hold them (the ports themselves, not their Gray codes).
struct PacketHeader {
  std::uint32_t source_ip, destination_ip, source_port, destination_port, protocol, flags;
  auto operator<=>(const PacketHeader&) const = default;
};

struct ImageCheckOptions {
  Scheme scheme = Scheme::split;  // gray: the image keys on the ports' Gray codes
  Lookup lookup = Lookup::single;
  std::uint64_t samples = 0;  // random packets beyond the end packets
  std::uint64_t seed = 0;
};

// The first packet on which the image and the rules disagree.
struct Disagreement {
  PacketHeader packet;
  std::uint64_t checker_bits = 0;         // the packet's, with range checkers
  std::optional<std::uint64_t> expected;  // the number of the first rule holding it
  std::optional<std::uint64_t> answer;    // the rule the image gives it
  // The image entry that decided the answer (single lookup: the first that matches; per-rule:
  // the `in` entry of the rule given, or, for no rule, the first of the expected rule's own
  // entries to match), if any.
  std::optional<std::size_t> entry;
};

struct ImageCheck {
  std::uint64_t end_packets = 0;      // distinct packets at the ends of ranges, blocks and entries
  std::uint64_t sampled_packets = 0;  // random packets checked
  std::optional<Disagreement> disagreement;
};

// The end packets in a fixed order, then `samples` random ones from `seed`, each classified by
// the image and by the rules until one disagrees. The same arguments give the same result.
ImageCheck check_image(const CheckedRules& rules, std::span<const ImageEntry> image,
                       const ImageCheckOptions& options);

// The checker bits a switch computes for the packet: bit c when its port on checker c's field
// lies in checker c's range.
std::uint64_t packet_checker_bits(std::span<const RangeChecker> checkers,
                                  const PacketHeader& packet);

}  // namespace splitcoding
