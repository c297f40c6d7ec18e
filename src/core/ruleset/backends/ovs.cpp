/*
 * Turns classifier rules into Open vSwitch flow text. switch_image reads the rules, expands each
 * through append_switch_reading so that port conditions stand only beside an exact protocol, and
 * passes them to finish_switch_image, which compiles them to ternary entries and works out their
 * priorities. append_flow then takes one entry with its priority, has check_flow reject what a
 * flow cannot express, and writes a line per input port through append_port_flow.
 */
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
#include "ruleset/images/priority_levels.hpp"
#include "ruleset/input/rule_source.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding::ovs {
namespace {

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::uint32_t kMaxIcmpValue = 255;

// The full range counts as no condition at all, which is what lets a rule keep its protocol
// wildcard.
bool any_port(PortRange range) {
  return range.low == 0 && range.high == kMaxPort;
}

// reg0 is absent because each flow's action writes the rule number into it. The registers stand in
// number order, since flags_field_names joins only neighbours into a run.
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

// Twenty digits hold the largest 64-bit value, 18446744073709551615, so the conversion cannot run
// out of room.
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

// A fully compared port is written in decimal, a partly compared one as hex value and mask: ports
// 1024 to 2047 under TCP give ",tcp_src=0x400/0xfc00". The protocol forms the key's first half, so
// it must not be empty when the mask is not zero; check_flow sees to that.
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

// Empty means that the entry is not pinned to one protocol with ports. A partial mask gives empty
// too, even if TCP is among the protocols it holds.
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

// An ICMP entry whose port fields are the ICMP type and code.
bool icmp_entry(const ImageEntry& entry, const FlowTarget& target) {
  return target.icmp_ports && entry.protocol == Ternary{kIcmp, 0xff};
}

// Whether an ICMP type's or code's 16-bit pattern compares its low 8 bits: a pattern over the
// high 8 only (0 in an ICMP packet) holds any type.
bool icmp_condition(const Ternary& port) {
  return (port.mask & 0xff) != 0;
}

}  // namespace

// Appends the rules that together stand for `rule` on a switch, all under its number, and returns
// false if there are none. A wildcard protocol with a port condition becomes one rule each for
// TCP, UDP and SCTP, plus ICMP when `icmp_ports` is set and the ranges allow it. An exact protocol
// without ports, such as 47, gives nothing once a port is compared.
bool append_switch_reading(std::uint64_t number, const Rule& rule, std::vector<NumberedRule>& rules,
                           bool icmp_ports) {
  const bool port_condition = !any_port(rule.source) || !any_port(rule.destination);
  // Without a port condition the wildcard stays one rule; going through the loop would make 256 of
  // it.
  if (rule.protocol.mask == 0 && !port_condition) {
    rules.push_back({number, rule});
    return true;
  }
  bool any = false;
  for (std::uint32_t protocol = 0; protocol <= 0xff; ++protocol) {
    // Keeps the protocols that agree with the rule on each compared bit: value 6 under mask 0xfe
    // holds 6 and 7.
    if (((protocol ^ rule.protocol.value) & rule.protocol.mask) != 0) continue;
    if (port_condition && protocol != kTcp && protocol != kUdp && protocol != kSctp &&
        !(icmp_ports && protocol == kIcmp)) {
      continue;
    }
    Rule exact = rule;
    exact.protocol = {protocol, 0xff};
    if (icmp_ports && protocol == kIcmp) {
      // An ICMP type or code is 8 bits: a range beyond 255 holds none, and past it none more.
      bool none = false;
      // Works on the copy, so the other protocols keep the full ranges. A source of 8 to 300
      // becomes 8 to 255; one of 300 to 400 sets `none`, and the rule is skipped before its now
      // inverted range is used. An unrestricted range is left alone so that it remains a wildcard
      // instead of turning into the condition 0 to 255.
      for (PortRange* range : {&exact.source, &exact.destination}) {
        if (any_port(*range)) continue;
        none = none || range->low > kMaxIcmpValue;
        range->high = std::min(range->high, kMaxIcmpValue);
      }
      if (none) continue;
    }
    rules.push_back({number, exact});
    any = true;
  }
  return any;
}

std::vector<Scheme> switch_schemes() {
  std::vector<Scheme> schemes;
  for (const SchemeInfo& info : kSchemes) {
    // A flow compares port bits as the packet carries them, so only schemes with plain binary keys
    // and a rule image qualify.
    if (info.rule_image != RuleImage::none && info.key == KeyCoding::binary) {
      schemes.push_back(info.scheme);
    }
  }
  return schemes;
}

// A name outside the table, reg0 included, gives nullopt.
std::optional<FlagsField> flags_field(std::string_view name) {
  for (const FlagsField& field : kFlagsFields) {
    if (field.name == name) return field;
  }
  return std::nullopt;
}

namespace {

// Whether `b` is the register numbered one after `a` (reg1 then reg2).
bool next_register(std::string_view a, std::string_view b) {
  // Splits a name at its first digit. The number is left empty when there are no digits or when
  // something follows them, so names like pkt_mark never join a run. Comparing numbers rather than
  // text is what makes reg10 follow reg9.
  const auto split = [](std::string_view name) {
    const std::size_t digits = name.find_first_of("0123456789");
    std::uint32_t number = 0;
    if (digits == std::string_view::npos ||
        std::from_chars(name.data() + digits, name.data() + name.size(), number).ptr !=
            name.data() + name.size()) {
      return std::pair(name, std::optional<std::uint32_t>());
    }
    return std::pair(name.substr(0, digits), std::optional(number));
  };
  const auto [a_stem, a_number] = split(a);
  const auto [b_stem, b_number] = split(b);
  return a_number && b_number && a_stem == b_stem && *b_number == *a_number + 1;
}

}  // namespace

std::string flags_field_names() {
  // The table's names, a run of numbered registers said by its first and last.
  std::string names;
  // Each turn takes the longest run starting at `first` and resumes behind it, so the table gives
  // "pkt_mark, reg1 to reg15, metadata".
  for (std::size_t first = 0; first < kFlagsFields.size();) {
    std::size_t last = first;
    while (last + 1 < kFlagsFields.size() &&
           next_register(kFlagsFields[last].name, kFlagsFields[last + 1].name)) {
      ++last;
    }
    if (!names.empty()) names += ", ";
    names += kFlagsFields[first].name;
    if (last > first) {
      names += " to ";
      names += kFlagsFields[last].name;
    }
    first = last + 1;
  }
  return names;
}

namespace {

// Open vSwitch's priorities above 0.
constexpr LevelLimit kLevelLimit{kMaxLevels, "Open vSwitch has above priority 0"};

using Priorities = PriorityLevels;

Priorities priorities_and_levels(const PackedEntries& image) {
  return priority_levels(image, kLevelLimit);
}

}  // namespace

// Unlike finish_switch_image, this lets TooManyLevels through to the caller as it is, having no
// input name to report.
std::vector<std::uint32_t> priorities(std::span<const ImageEntry> image) {
  return priority_levels(image, kLevelLimit).priorities;
}

namespace {

// The image of the rules read in `order` (compiled on up to `threads` threads), with its
// priorities; the rules are freed before the priorities are worked out.
SwitchImage finish_switch_image(SwitchImage image, std::vector<NumberedRule> rules,
                                std::string_view name, Scheme scheme, Order order,
                                unsigned threads) {
  // File order hands entries over one by one and leaves the fallback figures at their defaults.
  // The other order compiles within a work bound and records how many rules fell back to file
  // order.
  if (order == Order::file) {
    image.direct_rules = single_lookup_image(
        rules, scheme, [&image](const ImageEntry& entry) { image.entries.push_back(entry); });
  } else {
    CompiledImage compiled = compiled_single_lookup_image(rules, scheme, kCompileWorkPerRule,
                                                          kCompileWorkFloor, threads);
    image.entries = std::move(compiled.entries);
    image.fallback_rules = compiled.file_order_rules;
    image.fallback_stages = compiled.stages_out_of_work();
    image.direct_rules = compiled.direct_rules;
  }
  // Swapping with an empty vector gives the memory back at once, which clear() need not do.
  // Nothing below may use `rules`.
  std::vector<NumberedRule>().swap(rules);
  try {
    Priorities priorities = priorities_and_levels(image.entries);
    image.priorities = std::move(priorities.priorities);
    image.levels = priorities.levels;
    image.run_level_entries = priorities.run_level_entries;
  } catch (const TooManyLevels& error) {
    throw InputError(std::string(name) + ": " + error.what());
  }
  return image;
}

}  // namespace

SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme) {
  return switch_image(in, name, scheme, RuleOptions{});
}

// Reads the whole input before compiling anything. Rules without a switch reading are left out of
// the image and counted in dropped_rules, once per rule number however many classifier rules share
// it.
SwitchImage switch_image(std::istream& in, std::string_view name, Scheme scheme,
                         const RuleOptions& options) {
  check_rule_options(options);
  SwitchImage image;
  const std::unique_ptr<RuleSource> source = open_rules(in, name, options);
  std::vector<NumberedRule> rules;
  // A rule is dropped when none of its classifier rules (those with its number) has a switch
  // reading.
  std::uint64_t last_kept = 0, last_seen = 0;
  while (const std::optional<NumberedRule> rule = source->next()) {
    // A new number closes the rule before it. This relies on rules of one number arriving together
    // and on 0 never being a number, as it stands for "none yet". If rule 1 has no reading and
    // only the second of two rules numbered 2 has one, the change to 2 counts rule 1 as dropped,
    // and the change to 3 counts nothing because last_kept is 2.
    if (rule->number != last_seen) {
      if (last_seen != 0 && last_kept != last_seen) ++image.dropped_rules;
      last_seen = rule->number;
    }
    // In nftables input, the port fields of an ICMP rule hold its type and code.
    if (append_switch_reading(rule->number, rule->rule, rules, options.input == InputFormat::nft)) {
      last_kept = rule->number;
    }
  }
  // The last rule has no successor to close it, so it is settled here; for empty input last_seen
  // is still 0 and nothing is counted.
  if (last_seen != 0 && last_kept != last_seen) ++image.dropped_rules;
  // Copied, because the pointer comes from `source`, which is destroyed when this function
  // returns.
  if (const ChainReading* reading = source->chain_reading()) image.chain = *reading;
  return finish_switch_image(std::move(image), std::move(rules), name, scheme, options.order,
                             static_cast<unsigned>(options.threads));
}

// kFlagsFields are all wide enough for any entry's flags; tcp_flags holds the TCP flags of TCP
// packets.
void check_flow(const ImageEntry& entry, const FlowTarget& target) {
  if (target.flags.name == kTcpFlagsField.name && entry.flags.mask != 0) {
    if (port_protocol(entry.protocol) != "tcp") {
      throw std::invalid_argument(
          "an entry Open vSwitch cannot match: TCP flags on packets that may not be TCP");
    }
    // Looks at value and mask together, so a stray bit in either is caught: 0x1000 leaves 1 after
    // the shift, 0x0fff leaves 0.
    if (((entry.flags.value | entry.flags.mask) >> kTcpFlagsField.bits) != 0) {
      throw std::invalid_argument(
          "an entry Open vSwitch cannot match: flags beyond the 12 bits of tcp_flags");
    }
  }
  // Only an `in` entry writes its rule number; the others write 0, so their number may be of any
  // size.
  if (entry.action == Action::in && entry.rule > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("rule " + std::to_string(entry.rule) +
                                " does not fit in reg0, which has 32 bits");
  }
  if (icmp_entry(entry, target)) {
    for (const auto& [port, field] : {std::pair{&entry.source_port, "icmp_type"},
                                      std::pair{&entry.destination_port, "icmp_code"}}) {
      // A pattern over the high byte alone passes, since append_port_flow leaves it out. Mask
      // 0xff00 is therefore accepted, while 0xfff8 compares part of the low byte and is refused.
      if (icmp_condition(*port) && port->mask != kMaxPort) {
        throw std::invalid_argument(std::string("an entry Open vSwitch cannot match: ") + field +
                                    " under a mask (Open vSwitch matches it exactly only)");
      }
    }
  } else if (port_protocol(entry.protocol).empty() &&
             (entry.source_port.mask != 0 || entry.destination_port.mask != 0)) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: a port condition outside TCP, UDP and SCTP");
  }
  // The flow text has a form for one protocol and one for all of them, but none that carries a
  // protocol mask.
  if (entry.protocol.mask != 0 && entry.protocol.mask != 0xff) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: a protocol matched neither exactly nor not at all");
  }
  if (entry.output_interface.mask != 0) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: oif, the output interface (a flow matches no "
        "output port)");
  }
  if (entry.input_interface.mask != 0 && entry.input_interface.value == kAnyOtherInterface) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: iif on the interfaces the chain does not name "
        "(in_port matches the ports numbered 1 up, one at a time)");
  }
  if (((entry.ct_state.value | entry.ct_state.mask) & ~kCtStateBits) != 0) {
    throw std::invalid_argument(
        "an entry Open vSwitch cannot match: ct_state bits that are no connection state");
  }
}

namespace {

// Open vSwitch's ct_state flag for each of the kernel's state bits: the kernel's states are
// one-hot, and so are Open vSwitch's new, est, rel and inv of a tracked packet, while an
// untracked one has no flag at all (-trk). So a pattern over the kernel's bits is one over
// these: bit compared as 1 -> +flag (-trk for untracked), compared as 0 -> -flag (+trk).
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 5> kCtStateFlags{{
    {kCtStateUntracked, "trk"},
    {kCtStateNew, "new"},
    {kCtStateEstablished, "est"},
    {kCtStateRelated, "rel"},
    {kCtStateInvalid, "inv"},
}};

// Flags are written one after another without separators. A pattern comparing the untracked bit as
// 0 and the new bit as 1 gives ",ct_state=+trk+new".
void append_ct_state(std::string& line, const Ternary& state) {
  if (state.mask == 0) return;
  line += ",ct_state=";
  for (const auto& [bit, flag] : kCtStateFlags) {
    if ((state.mask & bit) == 0) continue;
    const bool set = (state.value & bit) != 0;
    // The untracked bit has the opposite sense of trk, so its sign is flipped: set gives "-trk",
    // clear gives "+trk". The other flags are "+" when set.
    line += (bit == kCtStateUntracked) != set ? '+' : '-';
    line += flag;
  }
}

// The in_port of each flow of an entry: the port numbers its iif pattern holds (each interface
// number N is OpenFlow port N), or none for an entry that does not match the input interface.
std::vector<std::uint32_t> in_ports(const Ternary& input) {
  // The single 0 makes append_flow still write one flow, and append_port_flow reads it as no
  // in_port condition. It cannot be confused with a port found below, as those start at 1.
  if (input.mask == 0) return {0};
  std::vector<std::uint32_t> ports;
  for (std::uint32_t port = 1; port < (1u << kInterfaceBits); ++port) {
    // Relies on the value being zero where the mask is. A pattern comparing all bits but the
    // lowest, with value 2, gives ports 2 and 3.
    if ((port & input.mask) == input.value) ports.push_back(port);
  }
  return ports;
}

}  // namespace

void append_flow(std::string& line, const ImageEntry& entry, std::uint32_t priority,
                 const FlowTarget& target) {
  // Checked before anything is appended, so an entry that is refused leaves `line` as it was.
  check_flow(entry, target);
  // An entry over several input interfaces is a flow per port, each of the entry's priority:
  // they hold apart packets.
  const std::vector<std::uint32_t> ports = in_ports(entry.input_interface);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Newlines go only between flows; ending the last one is left to the caller.
    if (i > 0) line += '\n';
    append_port_flow(line, entry, priority, target, ports[i]);
  }
}

// Writes one flow and makes no check of its own, so the entry must have passed check_flow for the
// same target. Rule 3, TCP to port 80 at priority 5 in table 0, gives
// "table=0,priority=5,cookie=3,tcp,tcp_dst=80,actions=set_field:3->reg0,resubmit(,1)".
void append_port_flow(std::string& line, const ImageEntry& entry, std::uint32_t priority,
                      const FlowTarget& target, std::uint32_t in_port) {
  // The same number goes into the cookie and into reg0, so an `out` entry puts 0 in both.
  const std::uint64_t rule = entry.action == Action::in ? entry.rule : 0;
  const std::string_view protocol = port_protocol(entry.protocol);
  line += "table=";
  append_decimal(line, target.table);
  line += ",priority=";
  append_decimal(line, priority);
  line += ",cookie=";
  append_decimal(line, rule);
  line += ',';
  if (in_port != 0) {
    line += "in_port=";
    append_decimal(line, in_port);
    line += ',';
  }
  const bool icmp = icmp_entry(entry, target);
  // ICMP comes first because port_protocol is empty for it: further down it would become a bare
  // nw_proto, and its type and code would be written as ports without a protocol name.
  if (icmp) {
    line += "icmp";
  } else if (!protocol.empty()) {
    line += protocol;
  } else if (entry.protocol.mask == 0) {
    line += "ip";
  } else {
    line += "ip,nw_proto=";
    // The value alone is enough, since check_flow has refused partial protocol masks.
    append_decimal(line, entry.protocol.value);
  }
  append_address(line, "nw_src", entry.source_ip);
  append_address(line, "nw_dst", entry.destination_ip);
  if (icmp) {
    for (const auto& [port, field] : {std::pair{&entry.source_port, ",icmp_type="},
                                      std::pair{&entry.destination_port, ",icmp_code="}}) {
      // A skipped field holds any type or code; one that is written is compared on all 16 bits, so
      // its value needs no mask.
      if (!icmp_condition(*port)) continue;
      line += field;
      append_decimal(line, port->value);
    }
  } else {
    append_port(line, protocol, "_src", entry.source_port);
    append_port(line, protocol, "_dst", entry.destination_port);
  }
  if (entry.flags.mask != 0) {
    line += ',';
    line += target.flags.name;
    line += '=';
    append_hex(line, entry.flags.value);
    line += '/';
    append_hex(line, entry.flags.mask);
  }
  append_ct_state(line, entry.ct_state);
  // Actions run in order, so reg0 is set before the packet moves on and the next table can read
  // the rule number there. The empty first argument of resubmit keeps the packet's input port.
  line += ",actions=set_field:";
  append_decimal(line, rule);
  line += "->reg0,resubmit(,";
  append_decimal(line, target.table + 1);
  line += ')';
}

}  // namespace splitcoding::ovs
