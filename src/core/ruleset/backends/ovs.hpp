// The backends room, last on the road input -> compile -> images -> backends: an image written for
// a target. Here, table images as Open vSwitch flows: the reading of a rule set that Open vSwitch
// can match, the priorities that keep the image's first-match order (images/priority_levels.hpp,
// under Open vSwitch's level limit), and the flow lines `ovs-ofctl add-flows` takes. Another
// target's writer goes beside this one.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/images/priority_levels.hpp"
#include "ruleset/rule.hpp"

namespace splitcoding::ovs {

inline constexpr std::uint32_t kIcmp = 1, kTcp = 6, kUdp = 17, kSctp = 132;

// Open vSwitch matches ports only in TCP, UDP and SCTP packets, and the protocol only exactly.
// So a rule with a port condition (a port range other than 0 : 65535) is read as one rule per
// protocol of those three that its protocol field admits, and a rule without one as one rule per
// protocol it admits, or as it is when its protocol is a wildcard; all keep the rule's number.
// Appends them to `rules`; false when there are none (a port condition on other protocols only:
// the rule matches no packet).
// With icmp_ports (nftables input), ICMP (protocol 1) has "ports" too: its type in the source
// port field and its code in the destination's, as Open vSwitch reads them (icmp_type,
// icmp_code).
bool append_switch_reading(std::uint64_t number, const Rule& rule, std::vector<NumberedRule>& rules,
                           bool icmp_ports = false);

// The schemes whose images Open vSwitch can load, from the scheme table: those with a rule-level
// image whose entries match the key itself (binary key coding). The switch matches a port as the
// packet carries it and cannot compute another code of it, such as its Gray code, first.
std::vector<Scheme> switch_schemes();

// A field that holds the rules' flags (16 bits) in a packet's metadata, such as pkt_mark.
struct FlagsField {
  std::string_view name;
  std::int32_t bits;
};

inline constexpr std::int32_t kRuleFlagsBits = 16;

// The field named `name`, if it is one the flags can be matched on.
std::optional<FlagsField> flags_field(std::string_view name);

// "pkt_mark, reg1 to reg15, metadata", for messages and help.
std::string flags_field_names();

// The packet's own TCP flags (12 bits), where the flags of nftables rules are matched: theirs
// are the packet's TCP flags. Open vSwitch matches it in TCP packets only.
inline constexpr FlagsField kTcpFlagsField{"tcp_flags", 12};

// Open vSwitch takes priorities 0 to 65535; the image uses 1 up, leaving 0 for a flow of one's
// own that takes what no entry matches.
inline constexpr std::uint32_t kMaxLevels = 65535;

// The levels of an image's entries (see priority_levels.hpp).
using splitcoding::overlap_levels;

// An image that needs more than kMaxLevels levels.
using TooManyLevels = splitcoding::TooManyLevels;

// The priority of each entry: the deepest level gets 1, the first level the number of levels,
// within priority_levels' work bound. Throws TooManyLevels.
std::vector<std::uint32_t> priorities(std::span<const ImageEntry> image);

// The flows of a rule set: its single-lookup image under the reading above, with priorities.
struct SwitchImage {
  PackedEntries entries;                  // in image order: millions of entries, packed
  std::vector<std::uint32_t> priorities;  // per entry: levels for the first level, 1 for the last
  std::uint32_t levels = 0;
  std::uint64_t dropped_rules = 0;   // rules that match no packet under the reading
  std::uint64_t fallback_rules = 0;  // rules the compiler, out of work, imaged in file order
  CompilerStages fallback_stages;    // the compiler's stages that ran out of work
  std::uint64_t direct_rules = 0;  // rules the file-order construction, out of work, imaged direct
  // The last entries, whose priority levels came in runs once their work ran out (0: none).
  std::uint64_t run_level_entries = 0;
  std::optional<ChainReading> chain;  // nft input: how the chain was read
};

// Reads the rule file from `in` (`name` in messages) and builds its flows. Throws InputError for
// a malformed or unreadable file and for an image that needs more than kMaxLevels priorities.
SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme);
// The same, the rule set read as `options` says (its lookup aside: the image is single-lookup):
// with nft input, one chain of an nftables ruleset, rule numbers its positions; the image in
// `options.order`, compiled or in file order (whose flows may need fewer priority levels).
SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme,
                         const RuleOptions& options);

struct FlowTarget {
  std::uint32_t table;  // the image's table; the flows resubmit to table + 1
  FlagsField flags;
  // nftables input: the port fields of ICMP entries are its type and code, written as
  // icmp_type and icmp_code (which Open vSwitch matches exactly, without a mask).
  bool icmp_ports = false;
};

inline constexpr std::uint32_t kMaxTable = 253;  // table + 1 is at most 254, the last table

// Throws std::invalid_argument for an entry Open vSwitch cannot match (a port condition outside
// TCP, UDP and SCTP, and ICMP under icmp_ports; an ICMP type or code under a mask; a partial
// protocol mask, an output interface, an input interface pattern that holds number 0, the
// interfaces the chain does not name) or a rule number over 32 bits.
void check_flow(const ImageEntry& entry, const FlowTarget& target);

// One flow line for `ovs-ofctl add-flows`, without its line end:
// table=N,priority=P,cookie=RULE,MATCH,actions=set_field:RULE->reg0,resubmit(,N+1), RULE 0 for
// an `out` entry. An nftables entry's connection state is matched as ct_state (the kernel's
// states as Open vSwitch's flags: new, est, rel, inv, and -trk for untracked), its input
// interface number N as in_port=N, OpenFlow port N; an entry whose iif pattern holds several
// numbers is one line per port, apart by line ends. Throws as check_flow.
void append_flow(std::string& line, const ImageEntry& entry, std::uint32_t priority,
                 const FlowTarget& target);
// One of those lines, for in_port `in_port` (0: none).
void append_port_flow(std::string& line, const ImageEntry& entry, std::uint32_t priority,
                      const FlowTarget& target, std::uint32_t in_port);

}  // namespace splitcoding::ovs
