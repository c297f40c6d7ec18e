/*
 * Turns a stream of rules into the entries of an Open vSwitch flow table and writes each entry as
 * a line of flow text. switch_image() reads the rules, has append_switch_reading() restate each
 * one with protocols a flow can match, builds the entries and gives them priorities. A priority
 * comes from an entry's level, one more than the deepest level among the earlier entries it
 * overlaps, so that entries which do not overlap can share a priority. append_flow() then takes
 * one entry and its priority at a time and keeps no state between calls.
 */
#include "ovs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

#include "range/schemes.hpp"

namespace splitcoding::ovs {
namespace {

// Also the mask of a port compared in all its 16 bits, which is how append_port() uses it.
constexpr std::uint32_t kMaxPort = 65535;

bool any_port(PortRange range) {
  return range.low == 0 && range.high == kMaxPort;
}

// reg0 is left out because append_flow() writes the rule number there. pkt_mark takes row 0, the
// 15 registers rows 1 to 15 and metadata row 16, so a new field needs a larger array here and a
// new name in flags_field_names().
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

// One field in which both entries compare a bit and want different values is enough to keep them
// apart.
bool overlaps(const ImageEntry& a, const ImageEntry& b) {
  return overlaps(a.source_ip, b.source_ip) && overlaps(a.destination_ip, b.destination_ip) &&
         overlaps(a.source_port, b.source_port) &&
         overlaps(a.destination_port, b.destination_port) && overlaps(a.protocol, b.protocol) &&
         overlaps(a.flags, b.flags);
}

// Earlier entries by their levels, found through a trie of source address prefixes whose nodes
// each hold a trie of destination address prefixes whose nodes hold the entries, by level (the
// deepest last). Two entries can overlap only where one's source prefix contains the other's, and
// the same for the destinations: on the query's path or below its node. Every node knows the
// deepest level below it, so a search skips what cannot beat the deepest overlap found so far.
class OverlapIndex {
 public:
  explicit OverlapIndex(std::span<const ImageEntry> image) : image_(image) {
    // Node 0 is the root of the source trie, where every search and insertion starts. It has to
    // exist before the first query, which runs on an empty index.
    nodes_.emplace_back();
  }

  // The deepest level of an indexed entry that overlaps `entry`, 0 if none.
  std::uint32_t deepest_overlap(const ImageEntry& entry) const {
    std::uint32_t deepest = 0;
    // Both searches hold `deepest` by reference, so an overlap found in one bucket at once prunes
    // the rest of the inner and the outer search. A source node without a destination trie passes
    // root -1, which ends the inner search before its first step.
    search(0, entry.source_ip, deepest, [&](std::int32_t source_node) {
      search(nodes_[source_node].inner, entry.destination_ip, deepest,
             [&](std::int32_t destination_node) {
               const std::int32_t bucket = nodes_[destination_node].inner;
               if (bucket < 0) return;
               const std::vector<Slot>& slots = buckets_[bucket];
               // Slots are sorted by rising level, so the scan from the back meets the deepest
               // first. The first overlap is the best this bucket can give, and a level no deeper
               // than the one already found ends the scan.
               for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
                 if (slot->level <= deepest) break;
                 if (overlaps(image_[slot->entry], entry)) {
                   deepest = slot->level;
                   break;
                 }
               }
             });
    });
    return deepest;
  }

  // Adds entry `index` of the image at the level the caller found for it. Nodes and buckets are
  // named by their position and not by reference, since each emplace_back() may move the vector's
  // elements.
  void insert(std::uint32_t index, std::uint32_t level) {
    const ImageEntry& entry = image_[index];
    const std::int32_t source_node = walk(0, entry.source_ip, level);
    if (nodes_[source_node].inner < 0) {
      // The new node's index is the size before it is appended, so this line must come before the
      // emplace_back().
      nodes_[source_node].inner = static_cast<std::int32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    const std::int32_t destination_node =
        walk(nodes_[source_node].inner, entry.destination_ip, level);
    if (nodes_[destination_node].inner < 0) {
      nodes_[destination_node].inner = static_cast<std::int32_t>(buckets_.size());
      buckets_.emplace_back();
    }
    std::vector<Slot>& bucket = buckets_[nodes_[destination_node].inner];
    // Levels mostly grow along the image, so the new slot mostly goes at the end.
    const auto at =
        std::upper_bound(bucket.begin(), bucket.end(), level,
                         [](std::uint32_t l, const Slot& slot) { return l < slot.level; });
    bucket.insert(at, Slot{level, index});
  }

 private:
  // Source and destination nodes share this type and the one vector nodes_; which trie a node
  // belongs to follows only from the root it was reached from. An index of -1 means that there is
  // none.
  struct Node {
    std::array<std::int32_t, 2> child{-1, -1};
    std::uint32_t deepest = 0;  // the deepest level at or below this node
    // A source node: the root of its destination trie; a destination node: its bucket.
    std::int32_t inner = -1;
  };
  struct Slot {
    std::uint32_t level, entry;
  };

  // The address prefix a ternary field starts with: its leading compared bits. A field that
  // compares bits after a gap still overlaps only fields whose prefixes are comparable.
  static std::int32_t prefix_length(const Ternary& field) { return std::countl_one(field.mask); }

  static std::int32_t bit_at(const Ternary& field, std::int32_t depth) {
    return static_cast<std::int32_t>(field.value >> (31 - depth) & 1);
  }

  // The node of `field`'s prefix in the trie at `root`, made where missing, with `level` noted on
  // the way down.
  std::int32_t walk(std::int32_t root, const Ternary& field, std::uint32_t level) {
    const std::int32_t length = prefix_length(field);
    std::int32_t node = root;
    for (std::int32_t depth = 0;; ++depth) {
      // Raised on every node of the path, the last included. The searches rely on this: a node
      // whose value is too low has nothing worth visiting below it.
      nodes_[node].deepest = std::max(nodes_[node].deepest, level);
      if (depth == length) return node;
      const std::int32_t bit = bit_at(field, depth);
      if (nodes_[node].child[bit] < 0) {
        const auto child = static_cast<std::int32_t>(nodes_.size());
        nodes_.emplace_back();
        // nodes_[node] is looked up afresh here, because the emplace_back() above may have moved
        // the nodes.
        nodes_[node].child[bit] = child;
      }
      node = nodes_[node].child[bit];
    }
  }

  // Visits the nodes of the trie at `root` whose prefixes contain `field`'s or lie inside it,
  // skipping those with nothing deeper than `deepest` at or below them.
  template <class Visit>
  void search(std::int32_t root, const Ternary& field, const std::uint32_t& deepest,
              const Visit& visit) const {
    const std::int32_t length = prefix_length(field);
    std::int32_t node = root;
    for (std::int32_t depth = 0; node >= 0 && nodes_[node].deepest > deepest; ++depth) {
      if (depth == length) {
        search_below(node, deepest, visit);
        return;
      }
      visit(node);
      node = nodes_[node].child[bit_at(field, depth)];
    }
  }

  // `deepest` may rise during visit(), and each call compares against its current value, so the
  // second child can be skipped for what the first one gave. The recursion is bounded by the 32
  // bits of an address.
  template <class Visit>
  void search_below(std::int32_t node, const std::uint32_t& deepest, const Visit& visit) const {
    if (node < 0 || nodes_[node].deepest <= deepest) return;
    visit(node);
    search_below(nodes_[node].child[0], deepest, visit);
    search_below(nodes_[node].child[1], deepest, visit);
  }

  // A view, not a copy: the image must outlive the index and keep its order, since slots name
  // entries by position.
  std::span<const ImageEntry> image_;
  std::vector<Node> nodes_;
  std::vector<std::vector<Slot>> buckets_;
};

// 20 digits hold the largest 64-bit value, 18446744073709551615, so to_chars() cannot run out of
// room.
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

// The protocol is part of the key, as in "tcp_dst=80". A block of ports is written with its mask:
// 1024 to 2047 becomes "0x400/0xfc00". check_flow() has already refused a port condition without a
// named protocol.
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

// Empty unless the entry compares the whole protocol byte and it is one of these three; callers
// read an empty result as "no port can be matched here".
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

// Appends the rule once for each protocol it can match, all under the same number, or once
// unchanged if it names neither protocol nor ports. Any protocol with destination port 80 becomes
// three readings, for TCP, UDP and SCTP. Returns false, with nothing appended, when a port
// condition meets only other protocols.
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
    // The mask becomes full because check_flow() accepts a protocol compared exactly or not at
    // all, nothing between.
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

// An unknown name gives nullopt, and so does reg0, which the flows use for their result.
std::optional<FlagsField> flags_field(std::string_view name) {
  for (const FlagsField& field : kFlagsFields) {
    if (field.name == name) return field;
  }
  return std::nullopt;
}

// Written by hand, so it has to be kept in step with kFlagsFields.
std::string flags_field_names() {
  return "pkt_mark, reg1 to reg15, metadata";
}

// If the second entry overlaps the first and the third overlaps neither, the levels are 1, 2, 1.
// Two entries of one level never overlap, since the later would lie deeper. The size limit comes
// from the index, whose slots hold an entry's position in 32 bits.
std::vector<std::uint32_t> overlap_levels(std::span<const ImageEntry> image) {
  if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("an image of more than 2^32 - 1 entries");
  }
  std::vector<std::uint32_t> levels(image.size());
  OverlapIndex index(image);
  for (std::size_t i = 0; i < image.size(); ++i) {
    // The query comes before the insertion, or the entry would find itself.
    levels[i] = index.deepest_overlap(image[i]) + 1;
    index.insert(static_cast<std::uint32_t>(i), levels[i]);
  }
  return levels;
}

namespace {

// The priorities, and the levels they take (the highest priority).
struct Priorities {
  std::vector<std::uint32_t> priorities;
  std::uint32_t levels;
};

Priorities priorities_and_levels(std::span<const ImageEntry> image) {
  std::vector<std::uint32_t> levels = overlap_levels(image);
  const std::uint32_t deepest =
      levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  if (deepest > kMaxLevels) {
    throw TooManyLevels("the image needs " + std::to_string(deepest) +
                        " priority levels to keep the order of its overlapping entries, more "
                        "than the 65535 Open vSwitch has above priority 0");
  }
  // Turns levels upside down, as a higher priority wins: levels 1, 2, 1 become priorities 2, 1, 2.
  // The lowest priority given is 1, so 0 stays unused.
  for (std::uint32_t& level : levels) level = deepest + 1 - level;
  return {std::move(levels), deepest};
}

}  // namespace

std::vector<std::uint32_t> priorities(std::span<const ImageEntry> image) {
  return priorities_and_levels(image).priorities;
}

SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme) {
  SwitchImage image;
  std::vector<NumberedRule> rules;
  RuleReader reader(in, name);
  std::uint64_t number = 0;
  while (const std::optional<Rule> rule = reader.next()) {
    // The number goes up for a dropped rule too, so the others keep their place in the input as
    // their number, counted from 1.
    if (!append_switch_reading(++number, *rule, rules)) ++image.dropped_rules;
  }
  single_lookup_image(rules, scheme, Order::compiled,
                      [&image](const ImageEntry& entry) { image.entries.push_back(entry); });
  try {
    Priorities priorities = priorities_and_levels(image.entries);
    image.priorities = std::move(priorities.priorities);
    image.levels = priorities.levels;
  } catch (const TooManyLevels& error) {
    // The caller sees the same error type as for other bad input, with the input's name in front.
    throw InputError(std::string(name) + ": " + error.what());
  }
  return image;
}

// Any target's flags field holds the entry's flags: kFlagsFields are all wide enough.
void check_flow(const ImageEntry& entry, const FlowTarget& /*target*/) {
  // Only an `in` entry writes its rule number to reg0; others write 0, so their number may have
  // any size.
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
  // Runs before anything is appended, so a refused entry leaves `line` as it was.
  check_flow(entry, target);
  // 0 stands for "no rule", which cannot be mistaken for a match because switch_image() numbers
  // rules from 1.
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
