#include "ruleset/backends/ovs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "range/schemes.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding::ovs {
namespace {

constexpr std::uint32_t kMaxPort = 65535;

bool any_port(PortRange range) {
  return range.low == 0 && range.high == kMaxPort;
}

constexpr std::array<FlagsField, 17> kFlagsFields = [] {
  std::array<FlagsField, 17> fields{};
  fields[0] = {"pkt_mark", 32};
  constexpr std::array<std::string_view, 15> kRegisters = {
      "reg1", "reg2",  "reg3",  "reg4",  "reg5",  "reg6",  "reg7", "reg8",
      "reg9", "reg10", "reg11", "reg12", "reg13", "reg14", "reg15"};
  for (std::size_t i = 0; i < kRegisters.size(); ++i) fields[i + 1] = {kRegisters[i], 32};
  fields[16] = {"metadata", 64};
  return fields;
}();
static_assert(std::all_of(kFlagsFields.begin(), kFlagsFields.end(),
                          [](const FlagsField& field) { return field.bits >= kRuleFlagsBits; }),
              "every flags field holds every rule's flags");

bool overlaps(const ImageEntry& a, const ImageEntry& b) {
  return overlaps(a.source_ip, b.source_ip) && overlaps(a.destination_ip, b.destination_ip) &&
         overlaps(a.source_port, b.source_port) &&
         overlaps(a.destination_port, b.destination_port) && overlaps(a.protocol, b.protocol) &&
         overlaps(a.flags, b.flags);
}

// Earlier entries by their levels, found through a trie of source address prefixes whose nodes
// each hold a trie of destination address prefixes whose nodes hold the entries, by level (the
// deepest first). Two entries can overlap only where one's source prefix contains the other's,
// and the same for the destinations: on the query's path or below its node. Every node knows the
// deepest level below it, so a search skips what cannot beat the deepest overlap found so far.
//
// The tries are path-compressed: a node stands for a prefix that some entry has or where two
// prefixes part, so a trie has fewer than two nodes per distinct prefix, whatever its length.
// Inserting 10.1.0.0/16 into a trie holding 10.0.0.0/8 and 10.0.0.0/16 walks /8, finds the child
// 10.0.0.0/16 on bit 8's side, and as the two part at bit 15 puts a node 10.0.0.0/15 between
// (holding both /16s). A node's entries are a list through `next_`, one index an entry, deepest
// first, so they take no allocation of their own.
template <class Entries>
class OverlapIndex {
 public:
  OverlapIndex(const Entries& image, const std::vector<std::uint32_t>& levels)
      : image_(image), levels_(levels), next_(image.size(), kNone) {}

  // The deepest level of an indexed entry that overlaps `entry`, 0 if none.
  std::uint32_t deepest_overlap(const ImageEntry& entry) const {
    std::uint32_t deepest = 0;
    search(source_root_, entry.source_ip, deepest, [&](std::int32_t source_node) {
      search(nodes_[source_node].inner, entry.destination_ip, deepest,
             [&](std::int32_t destination_node) {
               for (std::uint32_t slot = entries_of(destination_node);
                    slot != kNone && levels_[slot] > deepest; slot = next_[slot]) {
                 if (overlaps(image_[slot], entry)) {
                   deepest = levels_[slot];
                   break;
                 }
               }
             });
    });
    return deepest;
  }

  // Indexes entry `index`, whose level is levels[index] by now.
  void insert(std::uint32_t index) {
    const ImageEntry entry = image_[index];
    const std::uint32_t level = levels_[index];
    const std::int32_t source_node = walk(source_root_, entry.source_ip, level);
    const std::int32_t destination_node =
        walk(nodes_[source_node].inner, entry.destination_ip, level);
    // Levels mostly grow along the image, so the new entry mostly goes first.
    std::int32_t& head = nodes_[destination_node].inner;
    std::uint32_t* link = reinterpret_cast<std::uint32_t*>(&head);
    while (*link != kNone && levels_[*link] > level) link = &next_[*link];
    next_[index] = *link;
    *link = index;
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;  // -1 as an inner index too

  struct Node {
    std::uint32_t prefix = 0;  // the node's prefix, zero past its length
    std::int32_t length = 0;
    std::array<std::int32_t, 2> child{-1, -1};
    std::uint32_t deepest = 0;  // the deepest level at or below this node
    // A source node: the root of its destination trie; a destination node: its first entry.
    std::int32_t inner = -1;
  };

  std::uint32_t entries_of(std::int32_t destination_node) const {
    return static_cast<std::uint32_t>(nodes_[destination_node].inner);
  }

  // The address prefix a ternary field starts with: its leading compared bits. A field that
  // compares bits after a gap still overlaps only fields whose prefixes are comparable.
  static std::int32_t prefix_length(const Ternary& field) { return std::countl_one(field.mask); }

  static std::uint32_t leading(std::uint32_t value, std::int32_t length) {
    return value & prefix_mask(length);
  }

  static std::int32_t bit_at(std::uint32_t value, std::int32_t depth) {
    return static_cast<std::int32_t>(value >> (31 - depth) & 1);
  }

  // The number of leading bits two prefixes share, at most the shorter one's length.
  static std::int32_t shared(std::uint32_t a, std::int32_t a_length, std::uint32_t b,
                             std::int32_t b_length) {
    return std::min({std::countl_zero(a ^ b), a_length, b_length});
  }

  std::int32_t add_node(std::uint32_t prefix, std::int32_t length, std::uint32_t deepest) {
    if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::length_error("an overlap index of more than 2^31 - 1 nodes");
    }
    const auto node = static_cast<std::int32_t>(nodes_.size());
    Node& made = nodes_.emplace_back();
    made.prefix = prefix;
    made.length = length;
    made.deepest = deepest;
    return node;
  }

  // The node of `field`'s prefix in the trie whose root `root` names (-1 for none yet), made
  // where missing, with `level` noted on the way down.
  std::int32_t walk(std::int32_t& root, const Ternary& field, std::uint32_t level) {
    const std::int32_t length = prefix_length(field);
    const std::uint32_t prefix = leading(field.value, length);
    std::int32_t* link = &root;  // the link to the node at hand; nodes stay where they are made
    for (;;) {
      if (*link < 0) {
        *link = add_node(prefix, length, level);
        return *link;
      }
      Node& at = nodes_[*link];
      const std::int32_t common = shared(prefix, length, at.prefix, at.length);
      if (common < at.length) {
        // The node's prefix and this one part (or this one ends) above the node: a node for what
        // they share goes between.
        const std::int32_t middle = add_node(leading(prefix, common), common, at.deepest);
        nodes_[middle].child[bit_at(at.prefix, common)] = *link;
        *link = middle;
        continue;
      }
      at.deepest = std::max(at.deepest, level);
      if (at.length == length) return *link;
      link = &at.child[bit_at(prefix, at.length)];
    }
  }

  // Visits the nodes of the trie at `root` whose prefixes contain `field`'s or lie inside it,
  // skipping those with nothing deeper than `deepest` at or below them.
  template <class Visit>
  void search(std::int32_t root, const Ternary& field, const std::uint32_t& deepest,
              const Visit& visit) const {
    const std::int32_t length = prefix_length(field);
    const std::uint32_t prefix = leading(field.value, length);
    for (std::int32_t node = root; node >= 0 && nodes_[node].deepest > deepest;) {
      const Node& at = nodes_[node];
      const std::int32_t common = shared(prefix, length, at.prefix, at.length);
      if (common == length) {  // the node's prefix lies inside the field's (or is it)
        search_below(node, deepest, visit);
        return;
      }
      if (common < at.length) return;  // they part: nothing here or below overlaps
      visit(node);                     // the node's prefix contains the field's
      node = at.child[bit_at(prefix, at.length)];
    }
  }

  template <class Visit>
  void search_below(std::int32_t node, const std::uint32_t& deepest, const Visit& visit) const {
    if (node < 0 || nodes_[node].deepest <= deepest) return;
    visit(node);
    search_below(nodes_[node].child[0], deepest, visit);
    search_below(nodes_[node].child[1], deepest, visit);
  }

  const Entries& image_;
  const std::vector<std::uint32_t>& levels_;
  std::vector<std::uint32_t> next_;  // per entry: the next of its node's entries, kNone at the end
  std::deque<Node> nodes_;           // a deque grows without moving its nodes or copying them
  std::int32_t source_root_ = -1;
};

void append_decimal(std::string& line, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line.append(digits, end);
}

void append_hex(std::string& line, std::uint64_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  line += "0x";
  line.append(digits, end);
}

void append_address(std::string& line, std::string_view key, const Ternary& address) {
  if (address.mask == 0) return;
  line += ',';
  line += key;
  line += '=';
  const auto append_dotted = [&line](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      append_decimal(line, value >> shift & 0xff);
      if (shift > 0) line += '.';
    }
  };
  append_dotted(address.value);
  line += '/';
  const int length = std::countl_one(address.mask);  // at least 1: the mask is not zero
  if (address.mask == prefix_mask(length)) {
    append_decimal(line, static_cast<std::uint64_t>(length));
  } else {
    append_dotted(address.mask);
  }
}

void append_port(std::string& line, std::string_view protocol, std::string_view end,
                 const Ternary& port) {
  if (port.mask == 0) return;
  line += ',';
  line += protocol;
  line += end;
  line += '=';
  if (port.mask == kMaxPort) {
    append_decimal(line, port.value);
  } else {
    append_hex(line, port.value);
    line += '/';
    append_hex(line, port.mask);
  }
}

std::string_view port_protocol(const Ternary& protocol) {
  if (protocol.mask != 0xff) return {};
  switch (protocol.value) {
    case kTcp:
      return "tcp";
    case kUdp:
      return "udp";
    case kSctp:
      return "sctp";
    default:
      return {};
  }
}

}  // namespace

bool append_switch_reading(std::uint64_t number, const Rule& rule,
                           std::vector<NumberedRule>& rules) {
  const bool port_condition = !any_port(rule.source) || !any_port(rule.destination);
  if (rule.protocol.mask == 0 && !port_condition) {
    rules.push_back({number, rule});
    return true;
  }
  bool any = false;
  for (std::uint32_t protocol = 0; protocol <= 0xff; ++protocol) {
    if (((protocol ^ rule.protocol.value) & rule.protocol.mask) != 0) continue;
    if (port_condition && protocol != kTcp && protocol != kUdp && protocol != kSctp) continue;
    Rule exact = rule;
    exact.protocol = {protocol, 0xff};
    rules.push_back({number, exact});
    any = true;
  }
  return any;
}

std::vector<Scheme> switch_schemes() {
  std::vector<Scheme> schemes;
  for (const SchemeInfo& info : kSchemes) {
    if (info.rule_image != RuleImage::none && info.key == KeyCoding::binary) {
      schemes.push_back(info.scheme);
    }
  }
  return schemes;
}

std::optional<FlagsField> flags_field(std::string_view name) {
  for (const FlagsField& field : kFlagsFields) {
    if (field.name == name) return field;
  }
  return std::nullopt;
}

std::string flags_field_names() {
  return "pkt_mark, reg1 to reg15, metadata";
}

namespace {

template <class Entries>
std::vector<std::uint32_t> levels_of(const Entries& image) {
  if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("an image of more than 2^32 - 1 entries");
  }
  std::vector<std::uint32_t> levels(image.size());
  OverlapIndex<Entries> index(image, levels);
  for (std::size_t i = 0; i < image.size(); ++i) {
    poll_interrupt();
    levels[i] = index.deepest_overlap(image[i]) + 1;
    index.insert(static_cast<std::uint32_t>(i));
  }
  return levels;
}

// The priorities, and the levels they take (the highest priority).
struct Priorities {
  std::vector<std::uint32_t> priorities;
  std::uint32_t levels;
};

template <class Entries>
Priorities priorities_and_levels(const Entries& image) {
  std::vector<std::uint32_t> levels = levels_of(image);
  const std::uint32_t deepest =
      levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  if (deepest > kMaxLevels) {
    throw TooManyLevels("the image needs " + std::to_string(deepest) +
                        " priority levels to keep the order of its overlapping entries, more "
                        "than the 65535 Open vSwitch has above priority 0");
  }
  for (std::uint32_t& level : levels) level = deepest + 1 - level;
  return {std::move(levels), deepest};
}

}  // namespace

std::vector<std::uint32_t> overlap_levels(std::span<const ImageEntry> image) {
  return levels_of(image);
}

std::vector<std::uint32_t> priorities(std::span<const ImageEntry> image) {
  return priorities_and_levels(image).priorities;
}

namespace {

// The image of the rules read, with its priorities; the rules are freed before the priorities
// are worked out.
SwitchImage finish_switch_image(SwitchImage image, std::vector<NumberedRule> rules,
                                std::string_view name, Scheme scheme) {
  CompiledImage compiled = compiled_single_lookup_image(rules, scheme);
  image.entries = std::move(compiled.entries);
  image.fallback_rules = compiled.file_order_rules;
  std::vector<NumberedRule>().swap(rules);
  try {
    Priorities priorities = priorities_and_levels(image.entries);
    image.priorities = std::move(priorities.priorities);
    image.levels = priorities.levels;
  } catch (const TooManyLevels& error) {
    throw InputError(std::string(name) + ": " + error.what());
  }
  return image;
}

}  // namespace

SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme) {
  SwitchImage image;
  std::vector<NumberedRule> rules;
  RuleReader reader(in, name);
  std::uint64_t number = 0;
  while (const std::optional<Rule> rule = reader.next()) {
    if (!append_switch_reading(++number, *rule, rules)) ++image.dropped_rules;
  }
  return finish_switch_image(std::move(image), std::move(rules), name, scheme);
}

SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme,
                         const RuleOptions& options) {
  check_rule_options(options);
  if (options.input != InputFormat::nft) return switch_image(in, name, scheme);
  SwitchImage image;
  NftChain chain = read_nft_chain(in, name, options.chain, options.skip_unsupported);
  std::vector<NumberedRule> rules;
  // An nftables rule is dropped when none of its classifier rules has a switch reading.
  std::uint64_t last_kept = 0, last_seen = 0;
  for (const NumberedRule& rule : chain.rules) {
    if (rule.number != last_seen) {
      if (last_seen != 0 && last_kept != last_seen) ++image.dropped_rules;
      last_seen = rule.number;
    }
    if (append_switch_reading(rule.number, rule.rule, rules)) last_kept = rule.number;
  }
  if (last_seen != 0 && last_kept != last_seen) ++image.dropped_rules;
  image.chain = std::move(chain.reading);
  return finish_switch_image(std::move(image), std::move(rules), name, scheme);
}

// kFlagsFields are all wide enough for any entry's flags; tcp_flags holds the TCP flags of TCP
// packets.
void check_flow(const ImageEntry& entry, const FlowTarget& target) {
  if (target.flags.name == kTcpFlagsField.name && entry.flags.mask != 0) {
    if (port_protocol(entry.protocol) != "tcp") {
      throw std::invalid_argument(
          "an entry Open vSwitch cannot match: TCP flags on packets that may not be TCP");
    }
    if (((entry.flags.value | entry.flags.mask) >> kTcpFlagsField.bits) != 0) {
      throw std::invalid_argument(
          "an entry Open vSwitch cannot match: flags beyond the 12 bits of tcp_flags");
    }
  }
  if (entry.action == Action::in && entry.rule > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("rule " + std::to_string(entry.rule) +
                                " does not fit in reg0, which has 32 bits");
  }
  if (port_protocol(entry.protocol).empty() &&
      (entry.source_port.mask != 0 || entry.destination_port.mask != 0)) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: a port condition outside TCP, UDP and SCTP");
  }
  if (entry.protocol.mask != 0 && entry.protocol.mask != 0xff) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: a protocol matched neither exactly nor not at all");
  }
}

void append_flow(std::string& line, const ImageEntry& entry, std::uint32_t priority,
                 const FlowTarget& target) {
  check_flow(entry, target);
  const std::uint64_t rule = entry.action == Action::in ? entry.rule : 0;
  const std::string_view protocol = port_protocol(entry.protocol);
  line += "table=";
  append_decimal(line, target.table);
  line += ",priority=";
  append_decimal(line, priority);
  line += ",cookie=";
  append_decimal(line, rule);
  line += ',';
  if (!protocol.empty()) {
    line += protocol;
  } else if (entry.protocol.mask == 0) {
    line += "ip";
  } else {
    line += "ip,nw_proto=";
    append_decimal(line, entry.protocol.value);
  }
  append_address(line, "nw_src", entry.source_ip);
  append_address(line, "nw_dst", entry.destination_ip);
  append_port(line, protocol, "_src", entry.source_port);
  append_port(line, protocol, "_dst", entry.destination_port);
  if (entry.flags.mask != 0) {
    line += ',';
    line += target.flags.name;
    line += '=';
    append_hex(line, entry.flags.value);
    line += '/';
    append_hex(line, entry.flags.mask);
  }
  line += ",actions=set_field:";
  append_decimal(line, rule);
  line += "->reg0,resubmit(,";
  append_decimal(line, target.table + 1);
  line += ')';
}

}  // namespace splitcoding::ovs
