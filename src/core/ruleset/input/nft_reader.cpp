// Reading a chain of an nftables ruleset as classifier rules. Take the rule, at position 3 of
// its chain and with handle 8,
//
//   ip daddr { 1.2.3.4, 7.7.7.1-7.7.7.3 } meta l4proto { tcp, udp } th dport 80-90 counter accept
//
// which `nft -j` prints as three "match" statements, a "counter" and an "accept":
// 1. Each match narrows one field to a list of alternatives: the destination address to
//    1.2.3.4/32 or the prefix cover of the range (7.7.7.1/32, 7.7.7.2/31), the protocol to 6 or
//    17, the destination port to [80, 90]. A second match on a field keeps what both allow; a
//    port of `tcp`, `udp` or `sctp` (not `th`) and `tcp flags` also narrow the protocol.
// 2. `counter` and `log` change nothing about which packets match and are read past; `accept`
//    is the verdict. Anything else (a rate limit, NAT, a match a 5-tuple table cannot hold)
//    refuses the rule, or leaves it out under skip_unsupported; a match on IPv6 leaves it out.
//    A rule without a verdict (`counter`, `log`, `meta mark set 1`: verdict continue) never
//    decides a packet and is left out whatever it matches; a later rule that matches what it
//    sets is refused, naming both handles.
// 3. The fields' alternatives multiply out: 3 addresses times 2 protocols, six classifier rules,
//    each numbered 3, in that order. A packet matching any of them matches the nftables rule, so
//    the first of the chain's classifier rules that a packet matches carries the position of the
//    first nftables rule that matches it.
// 4. After the chain's last rule comes one classifier rule holding every packet, numbered one
//    past the last position, handle 0: a base chain's policy, or a regular chain's return.
//
// Each field is read through one declaration (key_field): `ip daddr != { 1.2.3.4, ... }` is the
// complement of the values' union (prefixes or ranges), a named set `@name` reads its elements
// from the listing's set object, and a set of concatenations (`ip saddr . tcp dport @pairs`)
// splits the rule into a box per element, a value a part; the rule is then a union of boxes. The
// connection state and the interfaces are fields of the box too (their values read in
// nft_connection.hpp), numbered per base chain as its walk meets their names.
//
// A jump, a goto or a verdict map leads on into another chain. Say the rule at position 3 is
//
//   ip saddr 10.0.0.0/8 jump lan        and lan holds   ip saddr 10.1.0.0/16 return
//                                                       tcp dport 22 drop
//
// 5. The jump takes number 3 and no classifier rule; lan's rules are read under its matches and
//    take the next numbers: the return, 4, takes none but leaves 10.1.0.0/16 out of every later
//    rule of lan (those packets go on at position 4 of the base chain, now numbered 6): the drop,
//    5, is 10.0.0.0/8 without 10.1.0.0/16 (prefixes) at port 22. Every rule met takes the next
//    number, so first-match order is the order a packet meets the rules, and a chain without
//    jumps is numbered by its positions. A goto does not come back: its packets leave the rest
//    of its chain, and where a goto from the base chain leads to a chain's end, an entry of the
//    goto's handle carries the policy. Each element of a verdict map is a rule of its own.
#include "ruleset/input/nft_reader.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ruleset/input/nft_connection.hpp"
#include "ruleset/input/nft_listing.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/names.hpp"

namespace splitcoding {
namespace {

using nlohmann::json;

// A rule a 5-tuple table cannot hold; `what` says why.
struct Unsupported {
  std::string what;
};

// The document breaks the format: not a ruleset.
struct Malformed {
  std::string what;
};

// What one product of a rule's matches allows in each field: any combination of one alternative
// per field; nullopt: anything.
struct Box {
  std::optional<std::vector<Field>> source_ip, destination_ip, protocol, flags;
  std::optional<std::vector<PortRange>> source, destination;
  // The connection state and the interfaces (nft_connection.hpp), patterns like the others.
  std::optional<std::vector<Field>> ct_state, input_interface, output_interface;
};

// A box's fields of each kind, for what works on every field alike (intersections, differences):
// a field of the key is a member of Box, listed here, and a declaration in key_field().
constexpr std::array kPatternFields{
    &Box::source_ip, &Box::destination_ip,  &Box::protocol,        &Box::flags,
    &Box::ct_state,  &Box::input_interface, &Box::output_interface};
constexpr std::array kRangeFields{&Box::source, &Box::destination};

// What a rule's matches allow: the union of its boxes, one box unless a set of concatenations or
// a chain's `return` splits it.
struct Alternatives {
  std::vector<Box> boxes{Box{}};
  bool ipv6_only = false;
  std::string_view family, table;  // the rule's table
  // The ruleset's named sets and maps, by family, table and name; nullptr: none read.
  const std::map<NftChainKey, const json*>* sets = nullptr;
  // The base chain's interface names, numbering those the rule names; nullptr: none read.
  InterfaceNames* interfaces = nullptr;
};

// A value for a message, a few levels deep at most: the document may nest without end, and
// printing it whole would recurse as deep.
void append_shown(std::string& text, const json& value, int levels) {
  if (!value.is_structured()) {
    // -0 as written: the parser keeps its sign only in its type, and dump() would show 0.
    const bool minus_zero =
        value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0;
    text += minus_zero ? "-0" : value.dump();
    return;
  }
  const bool array = value.is_array();
  text += array ? '[' : '{';
  if (levels == 0 && !value.empty()) text += "...";
  for (auto item = value.begin(); levels > 0 && item != value.end() && text.size() < 40; ++item) {
    if (item != value.begin()) text += ',';
    if (!array) text += json(item.key()).dump() + ":";
    append_shown(text, item.value(), levels - 1);
  }
  text += array ? ']' : '}';
}

std::string shown(const json& value) {
  std::string text;
  append_shown(text, value, 4);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

std::optional<std::uint64_t> unsigned_value(const json& value, std::uint64_t max) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

// The prefix cover of [low, high] of width-bit values, as fields.
std::vector<Field> prefix_cover(std::uint32_t low, std::uint32_t high, int width) {
  std::vector<Field> fields;
  for (const Entry& entry : encode(Scheme::prefix, width, low, high)) {
    fields.push_back(
        {static_cast<std::uint32_t>(entry.value), static_cast<std::uint32_t>(entry.mask)});
  }
  return fields;
}

// Both lists' alternatives that some value matches in both.
std::vector<Field> intersect(const std::vector<Field>& a, const std::vector<Field>& b) {
  std::vector<Field> both;
  for (const Field x : a) {
    for (const Field y : b) {
      if (overlaps(x, y)) both.push_back({x.value | y.value, x.mask | y.mask});
    }
  }
  return both;
}

std::vector<PortRange> intersect(const std::vector<PortRange>& a, const std::vector<PortRange>& b) {
  std::vector<PortRange> both;
  for (const PortRange x : a) {
    for (const PortRange y : b) {
      const std::uint32_t low = std::max(x.low, y.low), high = std::min(x.high, y.high);
      if (low <= high) both.push_back({low, high});
    }
  }
  return both;
}

template <typename Value>
void narrow(std::optional<std::vector<Value>>& field, std::vector<Value> allowed) {
  field = field ? intersect(*field, allowed) : std::move(allowed);
}

// Narrows the field in every box of the rule.
template <typename Value>
void narrow(Alternatives& rule, std::optional<std::vector<Value>> Box::*field,
            const std::vector<Value>& allowed) {
  for (Box& box : rule.boxes) narrow(box.*field, allowed);
}

// x without y, as disjoint patterns: x with each bit y compares and x does not, from the highest,
// set against y's in turn.
std::vector<Field> without(Field x, Field y) {
  if (!overlaps(x, y)) return {x};
  std::vector<Field> rest;
  for (std::uint32_t bit = std::uint32_t{1} << 31; bit != 0; bit >>= 1) {
    if ((y.mask & bit) == 0 || (x.mask & bit) != 0) continue;
    rest.push_back({x.value | (~y.value & bit), x.mask | bit});
    x = {x.value | (y.value & bit), x.mask | bit};
  }
  return rest;
}

// What no value of `values` holds, as patterns (prefixes where the values are prefixes).
std::vector<Field> complement(const std::vector<Field>& values) {
  std::vector<Field> rest{{0, 0}};
  for (const Field value : values) {
    std::vector<Field> next;
    for (const Field part : rest) {
      const std::vector<Field> left = without(part, value);
      next.insert(next.end(), left.begin(), left.end());
    }
    rest = std::move(next);
  }
  return rest;
}

// What no range of `ranges` holds, from 0 to max.
std::vector<PortRange> complement(std::vector<PortRange> ranges, std::uint32_t max) {
  std::sort(ranges.begin(), ranges.end(), [](PortRange a, PortRange b) { return a.low < b.low; });
  std::vector<PortRange> rest;
  std::uint64_t next = 0;  // the lowest value not yet held or passed
  for (const PortRange range : ranges) {
    if (range.low > next) rest.push_back({static_cast<std::uint32_t>(next), range.low - 1});
    next = std::max<std::uint64_t>(next, std::uint64_t{range.high} + 1);
  }
  if (next <= max) rest.push_back({static_cast<std::uint32_t>(next), max});
  return rest;
}

void refuse_named_set(const json& right) {
  if (right.is_string() && right.get_ref<const std::string&>().starts_with('@')) {
    throw Unsupported{"the named set " + right.get<std::string>() +
                      " (only anonymous sets, written in the rule, are read)"};
  }
}

// The elements of an anonymous set, of a named set or map (`@name`, of the rule's table, where
// the rule is given), or the value itself.
std::vector<const json*> elements(const json& right, const Alternatives* rule = nullptr) {
  std::vector<const json*> values;
  if (right.is_object() && right.contains("set")) {
    const json& set = right["set"];
    if (!set.is_array()) throw Malformed{"a set that is not an array"};
    for (const json& element : set) values.push_back(&element);
    return values;
  }
  if (rule == nullptr || rule->sets == nullptr) refuse_named_set(right);
  if (!right.is_string() || !right.get_ref<const std::string&>().starts_with('@')) {
    values.push_back(&right);
    return values;
  }
  const std::string name = right.get<std::string>().substr(1);
  const auto found = rule->sets->find({std::string(rule->family), std::string(rule->table), name});
  if (found == rule->sets->end()) {
    throw Malformed{"the set @" + name + ", which is no set of the table " +
                    std::string(rule->family) + "/" + std::string(rule->table)};
  }
  const json& set = *found->second;
  if (!set.contains("elem")) return values;  // an empty set
  const json& listed = set["elem"];
  if (!listed.is_array()) throw Malformed{"the set @" + name + " whose \"elem\" is not an array"};
  for (const json& element : listed) {
    // An element with a timeout, a counter or a comment: {"elem": {"val": VALUE, ...}}.
    const bool wrapped = element.is_object() && element.contains("elem") &&
                         element["elem"].is_object() && element["elem"].contains("val");
    values.push_back(wrapped ? &element["elem"]["val"] : &element);
  }
  return values;
}

std::optional<std::array<const json*, 2>> range_bounds(const json& value) {
  if (!value.is_object() || !value.contains("range")) return std::nullopt;
  const json& range = value["range"];
  if (!range.is_array() || range.size() != 2) throw Malformed{"a range that is not two values"};
  return std::array{&range[0], &range[1]};
}

std::uint32_t address(const json& value) {
  in_addr parsed{};
  if (!value.is_string() ||
      inet_pton(AF_INET, value.get_ref<const std::string&>().c_str(), &parsed) != 1) {
    throw Unsupported{"the address " + shown(value) + ", which is not an IPv4 address"};
  }
  return ntohl(parsed.s_addr);
}

// The box of what both boxes hold; nullopt where they hold nothing together.
std::optional<Box> intersect(Box a, const Box& b) {
  bool empty = false;
  const auto both = [&empty](auto& field, const auto& other) {
    if (other) narrow(field, *other);
    empty = empty || (field && field->empty());
  };
  for (const auto member : kPatternFields) both(a.*member, b.*member);
  for (const auto member : kRangeFields) both(a.*member, b.*member);
  if (empty) return std::nullopt;
  return a;
}

// What each of the rule's boxes holds that `other` does not: per field that `other` narrows,
// the part of the box outside it there and inside it in the fields before, disjoint boxes.
void subtract(Alternatives& rule, const Box& other) {
  std::vector<Box> rest;
  for (const Box& box : rule.boxes) {
    Box inside = box;  // inside `other` in the fields passed so far
    bool empty = false;
    const auto split = [&](auto member, const auto& outside) {
      if (empty || !(other.*member)) return;
      Box part = inside;
      narrow(part.*member, outside);
      if (!(part.*member)->empty()) rest.push_back(std::move(part));
      narrow(inside.*member, *(other.*member));
      empty = (inside.*member)->empty();
    };
    for (const auto member : kPatternFields) {
      if (other.*member) split(member, complement(*(other.*member)));
    }
    for (const auto member : kRangeFields) {
      if (other.*member) split(member, complement(*(other.*member), 65535));
    }
  }
  rule.boxes = std::move(rest);
}

// One element of a set or a match's value on an address: an address, a prefix or a range.
std::vector<Field> address_element(const json& element) {
  if (const auto bounds = range_bounds(element)) {
    const std::uint32_t low = address(*(*bounds)[0]), high = address(*(*bounds)[1]);
    if (low > high) throw Unsupported{"the empty address range " + shown(element)};
    return prefix_cover(low, high, 32);
  }
  if (element.is_object() && element.contains("prefix")) {
    const json& prefix = element["prefix"];
    const std::optional<std::uint64_t> length = prefix.is_object() && prefix.contains("len")
                                                    ? unsigned_value(prefix["len"], 32)
                                                    : std::nullopt;
    if (!length || !prefix.contains("addr")) throw Unsupported{"the prefix " + shown(element)};
    const std::uint32_t mask = prefix_mask(static_cast<std::int32_t>(*length));
    return {{address(prefix["addr"]) & mask, mask}};
  }
  return {{address(element), 0xffffffff}};
}

// The protocols nftables names, beyond those the system's protocol database may add.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 12> kProtocolNames{{
    {"icmp", 1},
    {"igmp", 2},
    {"tcp", 6},
    {"udp", 17},
    {"dccp", 33},
    {"gre", 47},
    {"esp", 50},
    {"ah", 51},
    {"ipv6-icmp", 58},
    {"icmpv6", 58},
    {"sctp", 132},
    {"udplite", 136},
}};

std::uint32_t protocol_number(const json& value) {
  if (const auto number = unsigned_value(value, 255)) return static_cast<std::uint32_t>(*number);
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (const auto& [known, number] : kProtocolNames) {
      if (known == name) return number;
    }
    protoent entry{};
    protoent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (getprotobyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->p_proto >= 0 && found->p_proto <= 255) {
      return static_cast<std::uint32_t>(found->p_proto);
    }
  }
  throw Unsupported{"the protocol " + shown(value)};
}

// One element of a match's value on the protocol: a protocol by number or name, or a range.
std::vector<Field> protocol_element(const json& element) {
  if (const auto bounds = range_bounds(element)) {
    const std::uint32_t low = protocol_number(*(*bounds)[0]);
    const std::uint32_t high = protocol_number(*(*bounds)[1]);
    if (low > high) throw Unsupported{"the empty protocol range " + shown(element)};
    return prefix_cover(low, high, 8);
  }
  return {{protocol_number(element), 0xff}};
}

std::uint32_t port(const json& value) {
  if (const auto number = unsigned_value(value, 65535)) return static_cast<std::uint32_t>(*number);
  throw Unsupported{"the port " + shown(value)};
}

// A port field's value read from JSON, and the field's largest value: a port (65535), or an
// ICMP type or code (255), which share the port fields.
struct PortReader {
  std::function<std::uint32_t(const json&)> value;
  std::uint32_t max = 65535;
  const char* what = "port";
};

const PortReader kPorts{port};

// One element of a match's value on a port field: a value or a range.
PortRange port_element(const json& element, const PortReader& reader) {
  if (const auto bounds = range_bounds(element)) {
    const PortRange range{reader.value(*(*bounds)[0]), reader.value(*(*bounds)[1])};
    if (range.low > range.high) {
      throw Unsupported{"the empty " + std::string(reader.what) + " range " + shown(element)};
    }
    return range;
  }
  const std::uint32_t value = reader.value(element);
  return {value, value};
}

// `tcp dport < 1024` and the like, as the range of ports they hold (none: an empty list).
std::vector<PortRange> port_comparison(std::string_view op, const json& right,
                                       const PortReader& reader = kPorts) {
  const std::uint32_t value = reader.value(right), max = reader.max;
  if (op == "<")
    return value == 0 ? std::vector<PortRange>{} : std::vector<PortRange>{{0, value - 1}};
  if (op == "<=") return {{0, value}};
  if (op == ">")
    return value == max ? std::vector<PortRange>{} : std::vector<PortRange>{{value + 1, max}};
  return {{value, max}};  // >=
}

// ICMP's types and codes as nft names them; a number is read as well.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 15> kIcmpTypes{{
    {"echo-reply", 0},
    {"destination-unreachable", 3},
    {"source-quench", 4},
    {"redirect", 5},
    {"echo-request", 8},
    {"router-advertisement", 9},
    {"router-solicitation", 10},
    {"time-exceeded", 11},
    {"parameter-problem", 12},
    {"timestamp-request", 13},
    {"timestamp-reply", 14},
    {"info-request", 15},
    {"info-reply", 16},
    {"address-mask-request", 17},
    {"address-mask-reply", 18},
}};

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kIcmpCodes{{
    {"net-unreachable", 0},
    {"host-unreachable", 1},
    {"prot-unreachable", 2},
    {"port-unreachable", 3},
    {"frag-needed", 4},
    {"net-prohibited", 9},
    {"host-prohibited", 10},
    {"admin-prohibited", 13},
}};

// An ICMP type or code (8 bits), by its name or number; `what` names it in messages.
template <std::size_t Count>
std::uint32_t icmp_value(const json& value,
                         const std::array<std::pair<std::string_view, std::uint32_t>, Count>& names,
                         std::string_view what) {
  if (const auto number = unsigned_value(value, 255)) return static_cast<std::uint32_t>(*number);
  if (value.is_string()) {
    for (const auto& [name, number] : names) {
      if (name == value.get_ref<const std::string&>()) return number;
    }
  }
  throw Unsupported{"the " + std::string(what) + " " + shown(value)};
}

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kTcpFlags{{
    {"fin", 0x01},
    {"syn", 0x02},
    {"rst", 0x04},
    {"psh", 0x08},
    {"ack", 0x10},
    {"urg", 0x20},
    {"ecn", 0x40},
    {"cwr", 0x80},
}};

// A flag's name, a number, or a list of them (their bits together).
std::uint32_t flag_bits(const json& value) {
  if (const auto number = unsigned_value(value, 0xff)) return static_cast<std::uint32_t>(*number);
  if (value.is_string()) {
    for (const auto& [name, bit] : kTcpFlags) {
      if (name == value.get_ref<const std::string&>()) return bit;
    }
  }
  if (value.is_array()) {
    std::uint32_t bits = 0;
    for (const json& element : value) {
      if (element.is_array()) throw Unsupported{"the TCP flags " + shown(value)};
      bits |= flag_bits(element);
    }
    return bits;
  }
  throw Unsupported{"the TCP flags " + shown(value)};
}

const json& member(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) {
    throw Malformed{"an object without \"" + std::string(key) + "\""};
  }
  return object[key];
}

const std::string& text_member(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) throw Malformed{"\"" + std::string(key) + "\" that is not a string"};
  return value.get_ref<const std::string&>();
}

// The single key of a statement or expression object, e.g. "match" or "payload".
const std::string* kind(const json& object) {
  if (!object.is_object() || object.size() != 1) return nullptr;
  return &object.begin().key();
}

std::string plain(const json& value) {
  return value.is_string() ? value.get<std::string>() : shown(value);
}

// What a match's left side reads, as nft writes it ("ct state", "meta mark", ...).
std::string described(const json& left) {
  const std::string* key = kind(left);
  if (key == nullptr) return shown(left);
  const json& inner = left.begin().value();
  if (*key == "payload" && inner.is_object() && inner.contains("protocol") &&
      inner.contains("field")) {
    return plain(inner["protocol"]) + " " + plain(inner["field"]);
  }
  if (*key == "payload" && inner.is_object() && inner.contains("base") &&
      inner.contains("offset") && inner.contains("len")) {
    // A raw match, as nft writes it: @BASE,OFFSET,LENGTH.
    return "@" + plain(inner["base"]) + "," + plain(inner["offset"]) + "," + plain(inner["len"]);
  }
  if (inner.is_object() && inner.contains("key")) return *key + " " + plain(inner["key"]);
  return *key;
}

void read_tcp_flags(Alternatives& rule, std::string_view op, const json& right,
                    std::optional<std::uint32_t> mask) {
  std::vector<Field> allowed;
  if (op == "in" && !mask) {
    // `tcp flags syn`: any of the named bits set, one alternative per bit.
    const std::uint32_t bits = flag_bits(right);
    for (std::uint32_t bit = 1; bit <= 0x80; bit <<= 1) {
      if ((bits & bit) != 0) allowed.push_back({bit, bit});
    }
  } else if (op == "==" || op == "!=") {
    const std::uint32_t compared = mask.value_or(0xff);
    for (const json* element : elements(right, &rule)) {
      const std::uint32_t value = flag_bits(*element);
      if ((value & ~compared) == 0) allowed.push_back({value, compared});
    }
    if (op == "!=") allowed = complement(allowed);
  } else {
    throw Unsupported{"the comparison '" + std::string(op) + "' on tcp flags"};
  }
  narrow(rule, &Box::flags, allowed);
  narrow(rule, &Box::protocol, {{6, 0xff}});
}

// nft writes `th sport 7 th dport 7` as one match on the first 32 bits of the transport header
// ({"base": "th", "offset": 0, "len": 32}, 7 << 16 | 7); a port alone is 16 bits at offset 0 or
// 16. Any other bits of the transport header are no port: refused, naming them. Returns false for
// a raw match of another kind.
bool read_transport_ports(Alternatives& rule, std::string_view op, const json& payload,
                          const json& right) {
  if ((op != "==" && op != "!=") || payload["base"] != "th" || !payload.contains("offset") ||
      !payload.contains("len")) {
    return false;
  }
  const std::optional<std::uint64_t> offset = unsigned_value(payload["offset"], ~std::uint64_t{0});
  const std::optional<std::uint64_t> length = unsigned_value(payload["len"], ~std::uint64_t{0});
  if (!offset || !length) return false;
  const bool one_port = *length == 16 && (*offset == 0 || *offset == 16);
  if (!one_port && !(*length == 32 && *offset == 0)) {
    throw Unsupported{"the raw transport-header match at offset " + std::to_string(*offset) +
                      ", length " + std::to_string(*length) +
                      " (the ports are offset 0 or 16, length 16, or both at offset 0, length 32)"};
  }
  const std::optional<std::uint64_t> value =
      unsigned_value(right, (std::uint64_t{1} << *length) - 1);
  if (!value) return false;
  const auto ports = [&op](std::uint64_t port) {
    const auto p = static_cast<std::uint32_t>(port);
    const std::vector<PortRange> exact{{p, p}};
    return op == "!=" ? complement(exact, 65535) : exact;
  };
  if (*length == 32) {
    // Not both ports: one or the other differs, which no single box holds.
    if (op == "!=") throw Unsupported{"the negation of both transport-header ports at once"};
    narrow(rule, &Box::source, ports(*value >> 16));
    narrow(rule, &Box::destination, ports(*value & 0xffff));
  } else {
    narrow(rule, *offset == 0 ? &Box::source : &Box::destination, ports(*value));
  }
  return true;
}

// What the rules without a verdict before a rule set ("meta mark", "ct mark", as a match on it
// describes it), each with the handle of the first that sets it.
using Setters = std::map<std::string, std::uint64_t, std::less<>>;

// A match on what no table here holds, named with why where the name alone does not say.
Unsupported unread_match(const json& left) {
  const std::string name = described(left);
  std::string why;
  if (name == "meta skuid" || name == "meta skgid") {
    why = " (the local socket's owner, which no packet header holds)";
  } else if (name == "fib") {
    why = " (a route lookup)";
  }
  return Unsupported{"the match on " + name + why};
}

// A field of the classifier key as a match's left side reads it: which field of a box it
// narrows, how one element of a value (or of a set) reads, and the protocol the match implies. A
// field is read by declaring it in key_field(); `==`, `!=`, sets and concatenations come with it.
struct KeyField {
  std::string name;  // as nft writes it: "ip saddr"
  // Either a field of patterns with a reader of its elements (each may be several patterns),
  std::optional<std::vector<Field>> Box::*patterns = nullptr;
  std::function<std::vector<Field>(const json&)> pattern_element;
  // or a field of ranges with a reader of its values.
  std::optional<std::vector<PortRange>> Box::*ranges = nullptr;
  PortReader range_reader;
  std::optional<std::uint32_t> protocol;  // the protocol a match on it implies
  bool icmpv6_is_ipv6 = false;            // meta l4proto: ICMPv6 alone means IPv6 packets
  // Where the values' patterns are not what the field holds as they are (the connection state's
  // one-hot set, an interface negation's cover of numbers): the patterns it holds for the
  // values read, or for every other value (`!=`).
  std::function<std::vector<Field>(const std::vector<Field>&, bool negated)> held;
};

// The values a match allows in one field.
struct FieldValues {
  std::vector<Field> patterns;
  std::vector<PortRange> ranges;
};

// The field `left` reads, `name` as described() writes it; nullopt for one not read here.
std::optional<KeyField> key_field(const json& left, const std::string& name,
                                  InterfaceNames* interfaces) {
  const std::string* left_kind = kind(left);
  if (left_kind == nullptr) return std::nullopt;
  const json& inner = left.begin().value();
  const bool keyed = inner.is_object() && inner.contains("key") && inner["key"].is_string();
  // A value of the state or an interface that cannot be read refuses the rule, naming it.
  const auto refusing = [](auto read) {
    return [read](const json& value) {
      try {
        return read(value);
      } catch (const ConnectionRefusal& refusal) {
        throw Unsupported{refusal.why};
      }
    };
  };
  if (*left_kind == "ct" && keyed && inner["key"] == "state" && !inner.contains("dir")) {
    return KeyField{.name = "ct state",
                    .patterns = &Box::ct_state,
                    .pattern_element = refusing([](const json& value) {
                      const std::uint32_t bits = ct_state_bits(value);
                      return std::vector<Field>{{bits, bits}};
                    }),
                    .held = ct_state_patterns};
  }
  if (*left_kind == "meta" && keyed && interfaces != nullptr) {
    const std::string& key = inner["key"].get_ref<const std::string&>();
    const bool input = key == "iifname" || key == "iif";
    if (input || key == "oifname" || key == "oif") {
      // `iif NAME` and `iifname NAME` take the same number (nft_connection.hpp).
      const bool by_index = key == "iif" || key == "oif";
      return KeyField{.name = key,
                      .patterns = input ? &Box::input_interface : &Box::output_interface,
                      .pattern_element = refusing([interfaces, key, by_index](const json& value) {
                        return interface_numbers(value, *interfaces, key, by_index);
                      }),
                      .held = interface_patterns};
    }
  }
  if (*left_kind == "meta" && inner.is_object() && inner.contains("key") &&
      inner["key"] == "l4proto") {
    return KeyField{.name = name,
                    .patterns = &Box::protocol,
                    .pattern_element = protocol_element,
                    .icmpv6_is_ipv6 = true};
  }
  if (*left_kind != "payload" || !inner.is_object() || !inner.contains("protocol") ||
      !inner.contains("field") || !inner["protocol"].is_string() || !inner["field"].is_string()) {
    return std::nullopt;
  }
  const auto& protocol = inner["protocol"].get_ref<const std::string&>();
  const auto& field = inner["field"].get_ref<const std::string&>();
  if (protocol == "ip" && (field == "saddr" || field == "daddr")) {
    return KeyField{.name = name,
                    .patterns = field == "saddr" ? &Box::source_ip : &Box::destination_ip,
                    .pattern_element = address_element};
  }
  if (protocol == "ip" && field == "protocol") {
    return KeyField{.name = name, .patterns = &Box::protocol, .pattern_element = protocol_element};
  }
  if (protocol == "icmp" && (field == "type" || field == "code")) {
    // As Open vSwitch reads ICMP: the type in the source port field, the code in the
    // destination's, protocol 1.
    const PortReader reader =
        field == "type"
            ? PortReader{[](const json& v) { return icmp_value(v, kIcmpTypes, "ICMP type"); }, 255,
                         "ICMP type"}
            : PortReader{[](const json& v) { return icmp_value(v, kIcmpCodes, "ICMP code"); }, 255,
                         "ICMP code"};
    return KeyField{.name = name,
                    .ranges = field == "type" ? &Box::source : &Box::destination,
                    .range_reader = reader,
                    .protocol = 1};
  }
  constexpr std::array<std::pair<std::string_view, std::uint32_t>, 4> kPortProtocols{
      {{"tcp", 6}, {"udp", 17}, {"sctp", 132}, {"th", 0}}};
  for (const auto& [port_protocol, number] : kPortProtocols) {
    if (protocol != port_protocol || (field != "sport" && field != "dport")) continue;
    return KeyField{.name = name,
                    .ranges = field == "sport" ? &Box::source : &Box::destination,
                    .range_reader = kPorts,
                    .protocol = number == 0 ? std::nullopt : std::optional<std::uint32_t>(number)};
  }
  return std::nullopt;
}

void add_element(const KeyField& field, const json& element, FieldValues& values) {
  if (field.patterns != nullptr) {
    const std::vector<Field> patterns = field.pattern_element(element);
    values.patterns.insert(values.patterns.end(), patterns.begin(), patterns.end());
  } else {
    values.ranges.push_back(port_element(element, field.range_reader));
  }
}

// What the values allow, or with `negation` (`!=`) the complement of their union.
FieldValues held(const KeyField& field, const FieldValues& values, bool negation) {
  if (field.held) return {field.held(values.patterns, negation), {}};
  if (!negation) return values;
  if (field.patterns != nullptr) return {complement(values.patterns), {}};
  return {{}, complement(values.ranges, field.range_reader.max)};
}

void narrow(Box& box, const KeyField& field, const FieldValues& values) {
  if (field.patterns != nullptr) {
    narrow(box.*field.patterns, values.patterns);
  } else {
    narrow(box.*field.ranges, values.ranges);
  }
  if (field.protocol) narrow(box.protocol, {{*field.protocol, 0xff}});
}

// A match on a field of the key: `==` (a value, a set), `!=` (the complement of their union), or
// an order (on ports).
void read_key_field(Alternatives& rule, const KeyField& field, const std::string& op,
                    const json& right) {
  FieldValues values;
  if (op == "==" || op == "in" || op == "!=") {
    for (const json* element : elements(right, &rule)) add_element(field, *element, values);
    if (field.icmpv6_is_ipv6 && op != "!=" && rule.family != "ip" && !values.patterns.empty() &&
        std::all_of(values.patterns.begin(), values.patterns.end(), [](Field protocol) {
          return protocol == Field{58, 0xff};
        })) {
      // ICMPv6 rides on IPv6 only, but a table of the ip family may still name protocol 58.
      rule.ipv6_only = true;
      return;
    }
    values = held(field, values, op == "!=");
  } else if (field.ranges != nullptr) {
    values.ranges = port_comparison(op, right, field.range_reader);
  } else {
    throw Unsupported{"the comparison '" + op + "' on " + field.name};
  }
  for (Box& box : rule.boxes) narrow(box, field, values);
}

// A match on a concatenation of fields (`ip saddr . tcp dport { 1.2.3.4 . 22, ... }`, or a named
// set of them): each element is a box of its own, a value per part; `!=` takes each out.
void read_concatenation(Alternatives& rule, const json& left, const std::string& op,
                        const json& right) {
  const json& parts = left["concat"];
  if (!parts.is_array() || parts.empty()) throw Malformed{"a concatenation that is no list"};
  std::string whole;
  for (const json& part : parts) whole += (whole.empty() ? "" : " . ") + described(part);
  std::vector<KeyField> fields;
  for (const json& part : parts) {
    std::optional<KeyField> field = key_field(part, described(part), rule.interfaces);
    if (!field) {
      throw Unsupported{"the part " + described(part) + " of the concatenation " + whole};
    }
    fields.push_back(std::move(*field));
  }
  if (op != "==" && op != "in" && op != "!=") {
    throw Unsupported{"the comparison '" + op + "' on the concatenation " + whole};
  }
  std::vector<Box> boxes;
  for (const json* element : elements(right, &rule)) {
    const json* values =
        element->is_object() && element->contains("concat") ? &(*element)["concat"] : nullptr;
    if (values == nullptr || !values->is_array() || values->size() != fields.size()) {
      throw Malformed{"an element of the concatenation " + whole + " that is not one value a part"};
    }
    Box box;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      FieldValues read;
      add_element(fields[k], (*values)[k], read);
      read = held(fields[k], read, false);
      narrow(box, fields[k], read);
    }
    boxes.push_back(std::move(box));
  }
  if (op == "!=") {
    for (const Box& box : boxes) subtract(rule, box);
  } else {
    std::vector<Box> both;
    for (const Box& box : rule.boxes) {
      for (const Box& element : boxes) {
        if (std::optional<Box> part = intersect(box, element)) both.push_back(std::move(*part));
      }
    }
    rule.boxes = std::move(both);
  }
  // The protocols the parts imply hold either way.
  for (const KeyField& field : fields) {
    if (field.protocol) narrow(rule, &Box::protocol, {{*field.protocol, 0xff}});
  }
  if (rule.boxes.size() > kMaxBoxes) {
    throw Unsupported{"the concatenation " + whole + " in more than " + std::to_string(kMaxBoxes) +
                      " parts"};
  }
}

void read_match(Alternatives& rule, const json& match, const Setters& set_before) {
  const std::string& op = text_member(match, "op");
  const json& left = member(match, "left");
  const json& right = member(match, "right");
  // A packet that reaches this rule may carry what an earlier rule set, or not: which, the image
  // cannot tell.
  const json& read =
      kind(left) != nullptr && *kind(left) == "&" && left["&"].is_array() && !left["&"].empty()
          ? left["&"][0]
          : left;
  if (const auto setter = set_before.find(described(read)); setter != set_before.end()) {
    throw Unsupported{"the match on " + setter->first + ", which handle " +
                      std::to_string(setter->second) + " sets earlier in the chain,"};
  }
  const bool ordered = op == "<" || op == "<=" || op == ">" || op == ">=";
  if (op != "==" && op != "in" && op != "!=" && !ordered) {
    throw Unsupported{"the comparison '" + op + "' on " + described(left)};
  }
  const std::string* left_kind = kind(left);
  if (left_kind != nullptr && *left_kind == "&") {
    const json& operands = left["&"];
    if (operands.is_array() && operands.size() == 2 && described(operands[0]) == "tcp flags") {
      read_tcp_flags(rule, op, right, flag_bits(operands[1]));
      return;
    }
    throw Unsupported{"the bitwise match on " + (operands.is_array() && !operands.empty()
                                                     ? described(operands[0])
                                                     : shown(left))};
  }
  const std::string name = described(left);
  if (name == "meta nfproto" && (op == "==" || op == "!=") &&
      (right == "ipv4" || right == "ipv6")) {
    rule.ipv6_only = rule.ipv6_only || (right == "ipv6") == (op == "==");
    return;
  }
  if (left_kind != nullptr && *left_kind == "payload") {
    const json& payload = left["payload"];
    if (payload.is_object() && payload.contains("base") &&
        read_transport_ports(rule, op, payload, right)) {
      return;
    }
    if (!payload.is_object() || !payload.contains("protocol")) {
      throw Unsupported{"the raw payload match " + shown(left)};
    }
    const std::string& protocol = text_member(payload, "protocol");
    text_member(payload, "field");
    if (protocol == "ip6" || protocol == "icmpv6") {
      rule.ipv6_only = true;
      return;
    }
    if (name == "tcp flags") {
      read_tcp_flags(rule, op, right, std::nullopt);
      return;
    }
  }
  if (left_kind != nullptr && *left_kind == "concat") {
    read_concatenation(rule, left, op, right);
    return;
  }
  if (const std::optional<KeyField> field = key_field(left, name, rule.interfaces)) {
    read_key_field(rule, *field, op, right);
    return;
  }
  if (right.is_string() && right.get_ref<const std::string&>().starts_with('@')) {
    throw Unsupported{"the set " + right.get<std::string>() + " on " + name +
                      ", a field no table here holds"};
  }
  if (ordered && left_kind != nullptr && *left_kind == "payload") {
    throw Unsupported{"the comparison '" + op + "' on " + name};
  }
  throw unread_match(left);
}

// What a rule's statements say: its matches in `rule`, its verdict, what it sets.
struct RuleStatements {
  Verdict verdict = Verdict::continue_;  // without a verdict statement: the next rule's turn
  std::optional<std::string> refusal;    // the first statement that cannot be read
  // A statement other than a match, a verdict, counter, log, limit, quota or a mangle, which may
  // decide the packet itself (a jump, a NAT statement, queue, ...).
  bool other_statement = false;
  std::vector<std::string> sets;  // what its mangle statements set ("meta mark", ...)
  // A jump or goto to another chain of the table, by its name: the rule's verdict then.
  struct Flow {
    bool go_to;
    std::string target;
  };
  std::optional<Flow> flow;
  const json* vmap = nullptr;  // a verdict map's statement: the verdict per element
};

// Throws Malformed for a statement that is not an object with one key.
RuleStatements read_statements(Alternatives& rule, const json& statements,
                               const Setters& set_before) {
  RuleStatements read;
  const auto refuse = [&read](std::string why) {
    if (!read.refusal) read.refusal = std::move(why);
  };
  for (const json& statement : statements) {
    const std::string* key = kind(statement);
    if (key == nullptr) throw Malformed{"a statement that is not an object with one key"};
    // The verdicts' names are nftables' own statements ("" names no statement: Verdict::none).
    const std::optional<Verdict> verdict =
        key->empty() ? std::nullopt : value_named(kVerdictNames, *key);
    if (verdict) {
      read.verdict = *verdict;
    } else if (*key == "match") {
      try {
        read_match(rule, statement["match"], set_before);
      } catch (const Unsupported& refusal) {
        refuse(refusal.what);
      }
    } else if (*key == "counter" || *key == "log") {
      // Read past: they change nothing about which packets match.
    } else if (*key == "limit") {
      refuse("'limit' (a match on the packet rate)");
    } else if (*key == "quota") {
      refuse("'quota' (a match on the bytes seen)");
    } else if (*key == "mangle") {
      const std::string set = described(member(statement["mangle"], "key"));
      read.sets.push_back(set);
      refuse("the mangle statement setting " + set + " (a filter's image sets nothing)");
    } else if (*key == "meter") {
      refuse("a meter (a rate per key, which no table holds)");
    } else if (*key == "xt") {
      // iptables-nft's own expression: the extension it runs is named in it.
      const json& xt = statement["xt"];
      const bool named = xt.is_object() && xt.contains("name") && xt["name"].is_string();
      const bool typed = xt.is_object() && xt.contains("type") && xt["type"].is_string();
      // A target may decide the packet; a match only narrows it.
      if (!typed || xt["type"] != "match") read.other_statement = true;
      refuse((named ? "the iptables extension '" + xt["name"].get<std::string>() + "'"
                    : std::string("an iptables extension")) +
             (typed ? " (an xt " + xt["type"].get<std::string>() + ")" : ""));
    } else if (*key == "snat" || *key == "dnat" || *key == "masquerade" || *key == "redirect") {
      read.other_statement = true;
      refuse("the NAT statement '" + *key + "' (a filter's image translates no address)");
    } else if (*key == "jump" || *key == "goto") {
      const json& target = member(statement[*key], "target");
      if (!target.is_string()) throw Malformed{"a " + *key + " whose target is not a string"};
      read.flow = RuleStatements::Flow{*key == "goto", target.get<std::string>()};
    } else if (*key == "vmap") {
      read.vmap = &statement["vmap"];
    } else {
      read.other_statement = true;
      refuse("the statement '" + *key + "'");
    }
  }
  return read;
}

template <typename Value>
std::size_t alternatives(const std::optional<std::vector<Value>>& field) {
  return field ? field->size() : 1;
}

// Multiplies out each box's alternatives into `rules`, numbered `number`.
void expand(const Alternatives& rule, std::uint64_t number, std::uint64_t handle,
            std::vector<NumberedRule>& rules) {
  for (const Box& a : rule.boxes) {
    // A state pattern that holds no state (two states' intersection) holds no packet.
    std::optional<std::vector<Field>> states = a.ct_state;
    if (states) std::erase_if(*states, [](Field state) { return !holds_a_state(state); });
    std::uint64_t product = 1;
    for (const std::size_t count :
         {alternatives(a.source_ip), alternatives(a.destination_ip), alternatives(a.source),
          alternatives(a.destination), alternatives(a.protocol), alternatives(a.flags),
          alternatives(states), alternatives(a.input_interface),
          alternatives(a.output_interface)}) {
      product = count == 0 || product == 0 ? 0 : product * count;
      if (product > kMaxClassifierRules - rules.size()) {
        throw Malformed{"handle " + std::to_string(handle) + " multiplies out into more than " +
                        std::to_string(kMaxClassifierRules) + " classifier rules in all"};
      }
    }
    const auto or_any = [](const auto& field, auto any) {
      return field ? *field : std::vector<decltype(any)>{any};
    };
    const Field any{0, 0};
    for (const Field source_ip : or_any(a.source_ip, any)) {
      for (const Field destination_ip : or_any(a.destination_ip, any)) {
        for (const PortRange source : or_any(a.source, PortRange{0, 65535})) {
          for (const PortRange destination : or_any(a.destination, PortRange{0, 65535})) {
            for (const Field protocol : or_any(a.protocol, any)) {
              for (const Field flags : or_any(a.flags, any)) {
                for (const Field state : or_any(states, any)) {
                  for (const Field input : or_any(a.input_interface, any)) {
                    for (const Field output : or_any(a.output_interface, any)) {
                      Rule read{source_ip, destination_ip, source, destination, protocol, flags};
                      read.ct_state = state;
                      read.input_interface = input;
                      read.output_interface = output;
                      rules.push_back({number, read});
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

// The handle of the rule at `position` of `chain`; throws Malformed saying what is wrong with it.
std::uint64_t rule_handle(const json& rule, std::uint64_t position, const std::string& chain) {
  const std::string which = "rule " + std::to_string(position) + " of " + chain;
  if (!rule.contains("handle")) throw Malformed{which + " without a handle"};
  const json& handle = rule["handle"];
  if (handle.is_number_unsigned()) return handle.get<std::uint64_t>();
  std::string wrong = "is not a number";
  if (handle.is_number_integer()) {
    wrong = handle.get<std::int64_t>() < 0 ? "is negative" : "has a minus sign";
  } else if (handle.is_number_float()) {
    const double number = handle.get<double>();
    wrong = number < 0         ? "is negative"
            : number >= 0x1p64 ? "is more than " + std::to_string(~std::uint64_t{0})
                               : "is not an integer";
  }
  throw Malformed{which + ": the handle " + shown(handle) + " " + wrong};
}

using ChainKey = NftChainKey;

struct ChainRules {
  ChainKey key;
  std::vector<const NftListing::Rule*> rules;
  const json* chain = nullptr;  // its "chain" object, if the document has one
};

// The text of a rule's object parsed, polling every 64 KiB, so that parsing a large rule can be
// stopped. (The parser's callback would poll too, but it makes closing an object cost as much as
// the object's parent holds.)
class PollingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit PollingIterator(const char* at) : at_(at) {}
  reference operator*() const { return *at_; }
  PollingIterator& operator++() {
    ++at_;
    if ((++count_ & 0xffff) == 0) poll_interrupt();
    return *this;
  }
  PollingIterator operator++(int) {
    PollingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const PollingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::uint32_t count_ = 0;
};

json parsed_rule(const NftListing::Rule& rule) {
  const std::string& text = rule.text;
  return json::parse(PollingIterator(text.data()), PollingIterator(text.data() + text.size()));
}

// The chains in document order, each with its rules.
std::vector<ChainRules> chains_of(const NftListing& listing) {
  const json& document = listing.document;
  if (!document.is_object() || !document.contains("nftables") || !document["nftables"].is_array()) {
    throw Malformed{"not an nftables ruleset: no \"nftables\" array at the top"};
  }
  std::vector<ChainRules> chains;
  std::map<ChainKey, std::size_t> index;
  const auto chain_of = [&](ChainKey key) -> ChainRules& {
    const auto [place, added] = index.try_emplace(key, chains.size());
    if (added) chains.push_back({std::move(key), {}});
    return chains[place->second];
  };
  std::size_t rules_taken_out = 0;
  for (const json& element : document["nftables"]) {
    poll_interrupt();
    if (element.is_discarded()) {  // a rule, taken out as its text
      const NftListing::Rule& rule = listing.rules[rules_taken_out++];
      chain_of(listing.rule_chains[rule.chain]).rules.push_back(&rule);
      continue;
    }
    const std::string* key = kind(element);
    if (key == nullptr)
      throw Malformed{"an element of \"nftables\" that is not an object with one key"};
    const json& object = element.begin().value();
    if (*key == "chain") {
      chain_of({text_member(object, "family"), text_member(object, "table"),
                text_member(object, "name")})
          .chain = &object;
    } else if (*key == "rule") {
      // Left in the document only when it does not name its chain in strings.
      chain_of({text_member(object, "family"), text_member(object, "table"),
                text_member(object, "chain")});
      throw Malformed{"a rule that the listing did not take out"};
    }
  }
  return chains;
}

// The named sets and maps of the ruleset, by family, table and name.
std::map<NftChainKey, const json*> sets_of(const NftListing& listing) {
  std::map<NftChainKey, const json*> sets;
  for (const json& element : listing.document["nftables"]) {
    const std::string* key = kind(element);
    if (key == nullptr || (*key != "set" && *key != "map")) continue;
    const json& object = element.begin().value();
    // One that cannot be named is never read: a rule naming it finds no set.
    const auto text = [&object](const char* key) {
      return object.is_object() && object.contains(key) && object[key].is_string();
    };
    if (!text("family") || !text("table") || !text("name")) continue;
    sets.emplace(NftChainKey{text_member(object, "family"), text_member(object, "table"),
                             text_member(object, "name")},
                 &object);
  }
  return sets;
}

// A base chain's type, hook and policy into `reading`; a regular chain returns.
void read_hook(const ChainRules& chain, ChainReading& reading) {
  if (chain.chain == nullptr || !chain.chain->contains("hook")) return;
  reading.type = chain.chain->contains("type") ? text_member(*chain.chain, "type") : "";
  reading.hook = text_member(*chain.chain, "hook");
  // nft lists a base chain's policy; accept is what a base chain without one does.
  const std::string policy =
      chain.chain->contains("policy") ? text_member(*chain.chain, "policy") : "accept";
  if (policy != "accept" && policy != "drop") {
    throw Malformed{"the chain " + chain.key.full() + " has the policy " + shown(json(policy)) +
                    ", neither accept nor drop"};
  }
  reading.policy = policy == "accept" ? Verdict::accept : Verdict::drop;
}

// How --chain names each chain: TABLE/CHAIN, or FAMILY/TABLE/CHAIN where the table's name is in
// more than one family.
std::vector<std::string> short_names(const std::vector<ChainRules>& chains) {
  std::map<std::string_view, std::set<std::string_view>> families;  // per table's name
  for (const ChainRules& chain : chains) {
    poll_interrupt();
    families[chain.key.table].insert(chain.key.family);
  }
  std::vector<std::string> names;
  for (const ChainRules& chain : chains) {
    poll_interrupt();
    const bool shared = families[chain.key.table].size() > 1;
    names.push_back(shared ? chain.key.full() : chain.key.table + "/" + chain.key.name);
  }
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// The chains a reading without --chain takes: the one chain with rules (or the only chain), as
// tcam reads; with `whole`, as `rules` reads the whole firewall, every base chain with rules
// where several chains have rules.
std::vector<const ChainRules*> chains_read(const std::vector<ChainRules>& chains,
                                           std::string_view wanted, std::string_view name,
                                           bool whole) {
  const std::vector<std::string> names = short_names(chains);
  if (!wanted.empty()) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      poll_interrupt();
      if (chains[i].key.full() == wanted ||
          chains[i].key.table + "/" + chains[i].key.name == wanted) {
        found.push_back(i);
      }
    }
    if (found.size() == 1) return {&chains[found.front()]};
    throw ChainChoiceError(std::string(name) + ": --chain '" + std::string(wanted) + "' " +
                           (found.empty()
                                ? "names no chain of the ruleset"
                                : "is in several families; name it as FAMILY/TABLE/CHAIN") +
                           "; its chains: " + (chains.empty() ? "none" : listed(names)));
  }
  std::vector<std::size_t> with_rules;
  std::vector<const ChainRules*> base_chains;  // with rules
  for (std::size_t i = 0; i < chains.size(); ++i) {
    if (chains[i].rules.empty()) continue;
    with_rules.push_back(i);
    if (chains[i].chain != nullptr && chains[i].chain->contains("hook")) {
      base_chains.push_back(&chains[i]);
    }
  }
  if (with_rules.size() == 1) return {&chains[with_rules.front()]};
  if (with_rules.empty() && chains.size() == 1) return {&chains.front()};
  if (chains.empty()) throw Malformed{"the ruleset has no chain"};
  if (whole && !base_chains.empty()) return base_chains;
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    if (with_rules.empty() || !chains[i].rules.empty()) candidates.push_back(names[i]);
  }
  throw ChainChoiceError(std::string(name) + ": " +
                         (with_rules.empty() ? "no chain has rules" : "several chains have rules") +
                         "; name the one to read with --chain: " + listed(candidates));
}

// The rule refused first, and how many more of the chain are: without skip_unsupported the
// reading goes on to count them, then throws.
struct Refusals {
  std::optional<std::string> first;
  std::uint64_t more = 0;
};

// The chains of the ruleset by their keys, to follow jumps.
using ChainIndex = std::map<ChainKey, const ChainRules*>;

// How a chain is read where a jump or goto leads: under what packets it is reached, what packets
// already left it, and what a `return` (or the chain's end) does there.
struct Frame {
  Alternatives reached;        // the packets the chain sees; one box of anything in a base chain
  std::vector<Box> left;       // what earlier rules of this chain sent elsewhere, never to return
  bool returns_decide = true;  // a return ends the base chain: the policy; false: back to a caller
  std::vector<const ChainRules*> path;  // the chains from the base chain's, to tell a loop
};

// Reads a base (or named) chain by walking it, and every chain its jumps, gotos and verdict maps
// reach, in the order a packet meets their rules. Every rule met takes the next number, so that
// first-match order is walk order: a chain without jumps is numbered by its positions.
class ChainWalk {
 public:
  ChainWalk(const ChainIndex& chains, const std::map<NftChainKey, const json*>& sets,
            bool skip_unsupported, Refusals& refusals, NftChain& chain)
      : chains_(chains),
        sets_(sets),
        skip_unsupported_(skip_unsupported),
        refusals_(refusals),
        chain_(chain) {}

  void walk(const ChainRules& rules, Frame& frame) {
    frame.path.push_back(&rules);
    const std::string label = frame.path.size() == 1 ? "" : rules.key.full();
    for (const NftListing::Rule* taken_out : rules.rules) {
      poll_interrupt();
      const json rule_object = parsed_rule(*taken_out);
      const std::uint64_t position = chain_.positions.size() + 1;
      const std::uint64_t handle = rule_handle(rule_object, position, rules.key.full());
      chain_.positions.push_back({handle, Verdict::none, label});
      chain_.reading.input_rules += 1;
      if (++walked_ > kMaxWalkedRules) {
        throw Malformed{"handle " + std::to_string(handle) + ": the chains its jumps reach hold " +
                        "more than " + std::to_string(kMaxWalkedRules) + " rules in all"};
      }
      const json& statements = member(rule_object, "expr");
      if (!statements.is_array()) throw Malformed{"a rule whose \"expr\" is not an array"};
      Alternatives rule;
      // A table of the ip6 family sees IPv6 packets only.
      rule.ipv6_only = rules.key.family == "ip6";
      rule.family = rules.key.family;
      rule.table = rules.key.table;
      rule.sets = &sets_;
      rule.interfaces = &interfaces_;
      RuleStatements read = read_statements(rule, statements, set_before_);
      if (rule.ipv6_only) {
        chain_.reading.ipv6_only_rules += 1;
        continue;
      }
      if (read.verdict == Verdict::continue_ && !read.other_statement && !read.flow &&
          read.vmap == nullptr) {
        // It never decides a packet, whatever it matches; what it sets, later rules may read.
        chain_.reading.non_terminal_rules += 1;
        chain_.reading.verdicts[static_cast<std::size_t>(read.verdict)] += 1;
        for (const std::string& set : read.sets) set_before_.try_emplace(set, handle);
        continue;
      }
      std::vector<std::pair<Alternatives, Decision>> parts;
      try {
        if (read.refusal) throw Unsupported{*read.refusal};
        parts = decisions(rule, read, rules, frame);
      } catch (const Unsupported& refusal) {
        const std::string why =
            "handle " + std::to_string(handle) + ": " + refusal.what + " is not supported";
        if (!skip_unsupported_) {
          if (refusals_.first) {
            refusals_.more += 1;
          } else {
            refusals_.first = why;
          }
          continue;
        }
        chain_.reading.unsupported_rules += 1;
        chain_.reading.skipped.push_back(why);
        continue;
      }
      if (read.flow || read.vmap != nullptr) chain_.reading.jump_rules += 1;
      bool first = true;
      for (auto& [part, decision] : parts) {
        // Each element of a verdict map decides as a rule of its own, after the rule's first.
        if (!first) chain_.positions.push_back({handle, Verdict::none, label});
        first = false;
        decide(std::move(part), decision, frame, handle, label);
      }
    }
    frame.path.pop_back();
  }

 private:
  // What a rule (or an element of its verdict map) does with its packets.
  struct Decision {
    std::optional<Verdict> verdict;  // accept, drop, reject, return
    const ChainRules* target = nullptr;
    bool go_to = false;
  };

  // The chain a jump from `from` leads to, checked against the path that led to `from`.
  const ChainRules& target_of(const ChainRules& from, const std::string& name, const Frame& frame) {
    const auto found = chains_.find({from.key.family, from.key.table, name});
    if (found == chains_.end()) {
      throw Malformed{"a jump to " + from.key.family + "/" + from.key.table + "/" + name +
                      ", which is no chain of the ruleset"};
    }
    if (std::find(frame.path.begin(), frame.path.end(), found->second) != frame.path.end()) {
      throw Malformed{"a jump back to " + found->first.full() + ", which the jump is in: a loop"};
    }
    if (frame.path.size() >= kMaxJumpDepth) {
      throw Unsupported{"the jump to " + found->first.full() + ", deeper than " +
                        std::to_string(kMaxJumpDepth) + " chains"};
    }
    return *found->second;
  }

  // A verdict object of a verdict map: {"accept": null}, {"jump": {"target": "web"}}, ...
  Decision decision_of(const json& verdict, const ChainRules& from, const Frame& frame) {
    const std::string* key = kind(verdict);
    if (key == nullptr && verdict.is_string()) key = &verdict.get_ref<const std::string&>();
    if (key == nullptr) throw Malformed{"a verdict map's verdict that is not one"};
    if (*key == "jump" || *key == "goto") {
      const json& target = member(verdict[*key], "target");
      if (!target.is_string()) throw Malformed{"a " + *key + " whose target is not a string"};
      return {std::nullopt, &target_of(from, target.get<std::string>(), frame), *key == "goto"};
    }
    const std::optional<Verdict> named =
        key->empty() ? std::nullopt : value_named(kVerdictNames, *key);
    if (!named || *named == Verdict::continue_) {
      throw Unsupported{"the verdict map's verdict '" + *key + "'"};
    }
    return {*named};
  }

  // The rule's packets (under the frame's), each part with what it does.
  std::vector<std::pair<Alternatives, Decision>> decisions(const Alternatives& rule,
                                                           const RuleStatements& read,
                                                           const ChainRules& from,
                                                           const Frame& frame) {
    std::vector<std::pair<Alternatives, Decision>> parts;
    const auto under_frame = [&frame](Alternatives part) {
      // The base chain's own rules (nothing taken out yet) are as they are.
      if (frame.path.size() == 1 && frame.left.empty()) return part;
      std::vector<Box> boxes;
      for (const Box& a : frame.reached.boxes) {
        for (const Box& b : part.boxes) {
          if (std::optional<Box> both = intersect(a, b)) boxes.push_back(std::move(*both));
        }
      }
      part.boxes = std::move(boxes);
      for (const Box& left : frame.left) subtract(part, left);
      if (part.boxes.size() > kMaxBoxes) {
        throw Unsupported{"a rule split by the returns and gotos before it into more than " +
                          std::to_string(kMaxBoxes) + " parts"};
      }
      return part;
    };
    if (read.vmap == nullptr) {
      Decision decision;
      if (read.flow) {
        decision = {std::nullopt, &target_of(from, read.flow->target, frame), read.flow->go_to};
      } else {
        decision.verdict = read.verdict;
      }
      parts.emplace_back(under_frame(rule), decision);
      return parts;
    }
    const json& key = member(*read.vmap, "key");
    const json& data = member(*read.vmap, "data");
    const std::optional<KeyField> field = key_field(key, described(key), rule.interfaces);
    if (!field) throw unread_match(key);
    for (const json* element : elements(data, &rule)) {
      if (!element->is_array() || element->size() != 2) {
        throw Malformed{"a verdict map's element that is not a key and a verdict"};
      }
      Alternatives part = rule;
      FieldValues values;
      add_element(*field, (*element)[0], values);
      values = held(*field, values, false);
      for (Box& box : part.boxes) narrow(box, *field, values);
      parts.emplace_back(under_frame(std::move(part)), decision_of((*element)[1], from, frame));
    }
    return parts;
  }

  // The part's classifier rules, numbered last, with the verdict; counted where a rule says it.
  void emit(const Alternatives& part, Verdict verdict, std::uint64_t handle, bool counted = true) {
    chain_.positions.back().verdict = verdict;
    if (counted) chain_.reading.verdicts[static_cast<std::size_t>(verdict)] += 1;
    expand(part, chain_.positions.size(), handle, chain_.rules);
  }

  void decide(Alternatives part, const Decision& decision, Frame& frame, std::uint64_t handle,
              const std::string& label) {
    if (decision.verdict) {
      if (*decision.verdict != Verdict::return_ || frame.returns_decide) {
        // In a base chain (or where a goto from it leads) a return ends the chain: the policy.
        emit(part, *decision.verdict, handle);
      } else {
        // Back to the chain that jumped here: later rules here never see these packets.
        chain_.positions.back().verdict = Verdict::return_;
        chain_.reading.verdicts[static_cast<std::size_t>(Verdict::return_)] += 1;
        frame.left.insert(frame.left.end(), part.boxes.begin(), part.boxes.end());
      }
      return;
    }
    Frame inner{part, {}, decision.go_to && frame.returns_decide, frame.path};
    walk(*decision.target, inner);
    if (!decision.go_to) return;  // the packets no rule there decided come back here
    if (frame.returns_decide) {
      // A goto does not come back: where the chain it leads to ends, the base chain's policy.
      chain_.positions.push_back({handle, Verdict::none, label});
      emit(part, policy_, handle, false);
    } else {
      frame.left.insert(frame.left.end(), part.boxes.begin(), part.boxes.end());
    }
  }

 public:
  Verdict policy_ = Verdict::accept;

 private:
  const ChainIndex& chains_;
  const std::map<NftChainKey, const json*>& sets_;
  bool skip_unsupported_;
  Refusals& refusals_;
  NftChain& chain_;
  Setters set_before_;
  std::uint64_t walked_ = 0;

 public:
  // The interface names of the base chain and of every chain its jumps reach, numbered as met.
  InterfaceNames interfaces_;
};

NftChain read_chain(const ChainRules& chosen, const ChainIndex& chains,
                    const std::map<NftChainKey, const json*>& sets, bool skip_unsupported,
                    Refusals& refusals) {
  NftChain chain;
  chain.reading.chain = chosen.key.full();
  read_hook(chosen, chain.reading);
  ChainWalk walk(chains, sets, skip_unsupported, refusals, chain);
  walk.policy_ = chain.reading.policy;
  Frame frame;
  walk.walk(chosen, frame);
  chain.reading.interfaces = walk.interfaces_.names();
  drop_unnamed_numbers(chain.rules, chain.reading.interfaces.size());
  for (const NumberedRule& read : chain.rules) {
    chain.reading.matches_ct_state |= read.rule.ct_state.mask != 0;
    chain.reading.matches_input_interface |= read.rule.input_interface.mask != 0;
    chain.reading.matches_output_interface |= read.rule.output_interface.mask != 0;
  }
  // IPv4 packets never pass a chain of the ip6 or arp family: it has no IPv4 image at all.
  if (chosen.key.family != "ip6" && chosen.key.family != "arp") {
    const std::uint64_t position = chain.positions.size() + 1;
    chain.positions.push_back({0, chain.reading.policy, ""});
    // Past the bound on the rules' classifier rules: it is no rule of the chain's.
    chain.rules.push_back({position, Rule{{0, 0}, {0, 0}, {0, 65535}, {0, 65535}, {0, 0}, {0, 0}}});
  }
  return chain;
}

std::vector<NftChain> read_chains(std::istream& in, std::string_view name,
                                  std::string_view chain_name, bool skip_unsupported,
                                  std::uint64_t max_bytes, bool whole) {
  const NftListing listing = read_nft_listing(in, name, max_bytes);
  const std::string file(name);
  std::vector<NftChain> read;
  try {
    const std::vector<ChainRules> chains = chains_of(listing);
    const std::map<NftChainKey, const json*> sets = sets_of(listing);
    ChainIndex index;
    for (const ChainRules& chain : chains) index.emplace(chain.key, &chain);
    for (const ChainRules* chosen : chains_read(chains, chain_name, name, whole)) {
      Refusals refusals;
      read.push_back(read_chain(*chosen, index, sets, skip_unsupported, refusals));
      if (refusals.first) {
        std::string message = file + ": " + *refusals.first;
        if (refusals.more > 0) {
          message += "; " + std::to_string(refusals.more) + " more rule" +
                     (refusals.more == 1 ? "" : "s") + " of " + chosen->key.full() +
                     (refusals.more == 1 ? " is" : " are") +
                     " not supported (--skip-unsupported leaves them out)";
        }
        throw InputError(message);
      }
    }
  } catch (const Malformed& error) {
    throw InputError(file + ": " + error.what);
  } catch (const json::exception&) {
    // Every value is checked before it is read as a type; this is the net under those checks.
    throw InputError(file + ": not an nftables ruleset: a value of the wrong type");
  }
  return read;
}

}  // namespace

NftChain read_nft_chain(std::istream& in, std::string_view name, std::string_view chain_name,
                        bool skip_unsupported, std::uint64_t max_bytes) {
  return std::move(read_chains(in, name, chain_name, skip_unsupported, max_bytes, false).front());
}

std::vector<NftChain> read_nft_ruleset(std::istream& in, std::string_view name,
                                       std::string_view chain_name, bool skip_unsupported,
                                       std::uint64_t max_bytes) {
  return read_chains(in, name, chain_name, skip_unsupported, max_bytes, true);
}

void label_entry(const NftChain& chain, ImageEntry& entry) {
  if (entry.rule == 0 || entry.rule > chain.positions.size()) return;
  const NftRuleInfo& info = chain.positions[entry.rule - 1];
  entry.handle = info.handle;
  entry.verdict = info.verdict;
  entry.chain = info.chain;
}

}  // namespace splitcoding
