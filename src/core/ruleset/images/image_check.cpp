// Reading a table image back and checking it against its rules.
//
// The packets checked: for each rule and each image entry, its lowest corner, its highest corner,
// and the lowest corner with one field moved to one of that field's ends (the lowest and highest
// value it holds, one below the lowest, one above the highest; for a port range also the ends of
// its smallest aligned block, where split coding's entries begin and end). Then random packets,
// each drawn inside a random rule or entry with now and then a field drawn anywhere.
#include "ruleset/images/image_check.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "range/split.hpp"
#include "ruleset/images/range_checkers.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/names.hpp"

namespace splitcoding {
namespace {

using nlohmann::json;

// The lines of an image longer than this are refused rather than read into memory without end.
constexpr std::size_t kMaxImageLine = 1 << 16;

struct FieldInfo {
  const char* column;  // in the text image
  const char* key;     // in the JSON image
  Ternary ImageEntry::*member;
  int bits;
};

// In the order of the text image's columns and of the JSON objects' keys.
constexpr std::array<FieldInfo, 6> kFields{{
    {"SRC_IP", "source_ip", &ImageEntry::source_ip, 32},
    {"DST_IP", "destination_ip", &ImageEntry::destination_ip, 32},
    {"SRC_PORT", "source_port", &ImageEntry::source_port, 16},
    {"DST_PORT", "destination_port", &ImageEntry::destination_port, 16},
    {"PROTO", "protocol", &ImageEntry::protocol, 8},
    {"FLAGS", "flags", &ImageEntry::flags, 16},
}};

constexpr std::uint64_t bits_mask(int bits) {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// The whole of `digits` as a number in `base`; nothing else (no sign, no space) is taken.
std::optional<std::uint64_t> parse_digits(std::string_view digits, int base) {
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "0x" and 1 to 16 hex digits.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.size() < 3 || text.size() > 18 || !text.starts_with("0x")) return std::nullopt;
  return parse_digits(text.substr(2), 16);
}

// 1 to 19 decimal digits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  return parse_digits(text, 10);
}

struct LineError {
  std::string why;
};

// A value and mask of `bits` bits, the value within the mask; `what` names the field.
std::pair<std::uint64_t, std::uint64_t> checked_ternary(std::optional<std::uint64_t> value,
                                                        std::optional<std::uint64_t> mask, int bits,
                                                        const std::string& what,
                                                        const std::string& shown) {
  if (!value || !mask) {
    throw LineError{what + " '" + shown + "' is not 0xVALUE/0xMASK in hex"};
  }
  if ((*mask & ~bits_mask(bits)) != 0 || (*value & ~bits_mask(bits)) != 0) {
    throw LineError{what + " '" + shown + "' does not fit in " + std::to_string(bits) + " bits"};
  }
  if ((*value & ~*mask) != 0) {
    throw LineError{what + " '" + shown +
                    "' has value bits where its mask has none: no key could match it"};
  }
  return {*value, *mask};
}

std::pair<std::uint64_t, std::uint64_t> text_ternary(std::string_view word, int bits,
                                                     const std::string& what) {
  const std::size_t slash = word.find('/');
  std::optional<std::uint64_t> value, mask;
  if (slash != std::string_view::npos) {
    value = parse_hex(word.substr(0, slash));
    mask = parse_hex(word.substr(slash + 1));
  }
  return checked_ternary(value, mask, bits, what, std::string(word));
}

Action parse_action(std::string_view word) {
  if (word == "in") return Action::in;
  if (word == "out") return Action::out;
  throw LineError{"the action '" + std::string(word) + "' is not in or out"};
}

std::uint64_t parse_rule_number(std::optional<std::uint64_t> number, const std::string& shown) {
  if (!number || *number == 0) {
    throw LineError{"the rule '" + shown + "' is not a rule number from 1"};
  }
  return *number;
}

ImageEntry text_entry(std::string_view line, int range_checkers) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  const std::size_t expected = 8 + (range_checkers > 0 ? 1 : 0);
  if (words.size() != expected) {
    throw LineError{
        "expected " + std::to_string(expected) +
        " columns, RULE ACTION SRC_IP DST_IP SRC_PORT DST_PORT PROTO FLAGS" +
        (range_checkers > 0 ? " CHECKERS" : "") + ", not " + std::to_string(words.size()) +
        (range_checkers == 0 && words.size() == 9
             ? " (an image with range checkers: give --range-checkers K as tcam was given it)"
             : "")};
  }
  ImageEntry entry{};
  entry.rule = parse_rule_number(parse_decimal(words[0]), std::string(words[0]));
  entry.action = parse_action(words[1]);
  for (std::size_t f = 0; f < kFields.size(); ++f) {
    const auto [value, mask] = text_ternary(words[2 + f], kFields[f].bits, kFields[f].column);
    entry.*
        (kFields[f].member) = {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(mask)};
  }
  if (range_checkers > 0) {
    std::tie(entry.checker_value, entry.checker_mask) =
        text_ternary(words[8], range_checkers, "CHECKERS");
  }
  return entry;
}

std::pair<std::uint64_t, std::uint64_t> json_ternary(const json& object, const std::string& key,
                                                     int bits) {
  const auto text = [&](const char* part) -> std::optional<std::string> {
    const auto found = object.find(part);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (!object.is_object() || object.size() != 2 || !text("value") || !text("mask")) {
    throw LineError{"\"" + key + "\" is not an object {\"value\": \"0x...\", \"mask\": \"0x...\"}"};
  }
  const std::string value = *text("value"), mask = *text("mask");
  return checked_ternary(parse_hex(value), parse_hex(mask), bits, "\"" + key + "\"",
                         value + "/" + mask);
}

ImageEntry json_entry(std::string_view line, int range_checkers,
                      std::set<std::string, std::less<>>& chains) {
  const json object = json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    throw LineError{"not a JSON object, one entry of the image"};
  }
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    const bool known = key == "rule" || key == "action" || key == "range_checkers" ||
                       key == "handle" || key == "verdict" || key == "chain" ||
                       std::any_of(kFields.begin(), kFields.end(),
                                   [&](const FieldInfo& field) { return key == field.key; });
    if (!known) throw LineError{"an image entry has no key \"" + key + "\""};
  }
  const auto member = [&](const char* key) -> const json& {
    const auto found = object.find(key);
    if (found == object.end()) throw LineError{std::string("the entry has no \"") + key + "\""};
    return *found;
  };
  ImageEntry entry{};
  const json& rule = member("rule");
  entry.rule = parse_rule_number(
      rule.is_number_unsigned() ? std::optional(rule.get<std::uint64_t>()) : std::nullopt,
      rule.dump());
  const json& action = member("action");
  entry.action = parse_action(action.is_string() ? action.get<std::string>() : action.dump());
  for (const FieldInfo& field : kFields) {
    const auto [value, mask] = json_ternary(member(field.key), field.key, field.bits);
    entry.*(field.member) = {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(mask)};
  }
  const bool has_checkers = object.contains("range_checkers");
  if (has_checkers != (range_checkers > 0)) {
    throw LineError{has_checkers ? "the entry has \"range_checkers\": give --range-checkers K as "
                                   "tcam was given it"
                                 : "the entry has no \"range_checkers\", but --range-checkers "
                                   "was given"};
  }
  if (has_checkers) {
    std::tie(entry.checker_value, entry.checker_mask) =
        json_ternary(object["range_checkers"], "range_checkers", range_checkers);
  }
  if (object.contains("handle") != object.contains("verdict")) {
    throw LineError{"an entry has a \"handle\" and a \"verdict\" or neither"};
  }
  if (object.contains("handle")) {
    const json& handle = object["handle"];
    if (!handle.is_number_unsigned())
      throw LineError{"the handle " + handle.dump() + " is not one"};
    entry.handle = handle.get<std::uint64_t>();
    const json& verdict = object["verdict"];
    // A verdict of a rule read: any name of the table but the empty one of Verdict::none.
    const std::optional<Verdict> named =
        verdict.is_string() && !verdict.get<std::string>().empty()
            ? value_named(kVerdictNames, verdict.get<std::string>())
            : std::nullopt;
    if (!named) throw LineError{"the verdict " + verdict.dump() + " is not one"};
    entry.verdict = *named;
  }
  if (object.contains("chain")) {
    const json& chain = object["chain"];
    if (!chain.is_string() || chain.get<std::string>().empty() || !object.contains("handle")) {
      throw LineError{"the chain " + chain.dump() + " is not the name of one"};
    }
    entry.chain = *chains.insert(chain.get<std::string>()).first;
  }
  return entry;
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The rule's number with its handle and verdict, as an image carries them.
std::string handle_text(std::uint64_t handle, Verdict verdict) {
  if (verdict == Verdict::none) return "no handle";
  return "handle " + std::to_string(handle) + " (" + std::string(verdict_name(verdict)) + ")";
}

// A field's ends: its lowest and highest value, one below and one above; for a port range also
// its smallest aligned block's.
void add_ends(std::vector<std::uint32_t>& ends, std::uint64_t low, std::uint64_t high, int bits) {
  ends.push_back(static_cast<std::uint32_t>(low));
  ends.push_back(static_cast<std::uint32_t>(high));
  if (low > 0) ends.push_back(static_cast<std::uint32_t>(low - 1));
  if (high < bits_mask(bits)) ends.push_back(static_cast<std::uint32_t>(high + 1));
}

std::uint32_t inverse_gray(std::uint32_t code) {
  for (int shift = 1; shift < 32; shift <<= 1) code ^= code >> shift;
  return code;
}

// A rule or an entry as a box of packets: per field a way to name its ends and to draw a value.
struct Box {
  // Per field in kFields' order: the lowest and highest key it holds (ports as the rules hold
  // them), and the ends add_ends names.
  std::array<std::uint32_t, 6> low{}, high{};
  std::array<std::vector<std::uint32_t>, 6> ends;
};

constexpr std::array<std::uint32_t PacketHeader::*, 6> kPacketFields{
    &PacketHeader::source_ip,        &PacketHeader::destination_ip, &PacketHeader::source_port,
    &PacketHeader::destination_port, &PacketHeader::protocol,       &PacketHeader::flags};

bool port_field(std::size_t f) {
  return f == 2 || f == 3;
}

// The rule's ternary fields in kFields' order, its port ranges as 0/0.
std::array<Ternary, 6> rule_ternaries(const Rule& rule) {
  return {rule.source_ip, rule.destination_ip, Ternary{}, Ternary{}, rule.protocol, rule.flags};
}

Box rule_box(const Rule& rule) {
  Box box;
  const std::array<Ternary, 6> ternaries = rule_ternaries(rule);
  for (std::size_t f = 0; f < 6; ++f) {
    const int bits = kFields[f].bits;
    std::uint64_t low = 0, high = 0;
    if (port_field(f)) {
      const PortRange range = f == 2 ? rule.source : rule.destination;
      low = range.low;
      high = range.high;
      const split::Block block = split::smallest_block(low, high);
      add_ends(box.ends[f], block.first, block.last, bits);
    } else {
      low = ternaries[f].value;
      high = ternaries[f].value | (~std::uint64_t{ternaries[f].mask} & bits_mask(bits));
    }
    box.low[f] = static_cast<std::uint32_t>(low);
    box.high[f] = static_cast<std::uint32_t>(high);
    add_ends(box.ends[f], low, high, bits);
  }
  return box;
}

Box entry_box(const ImageEntry& entry, bool gray, std::span<const RangeChecker> checkers) {
  Box box;
  for (std::size_t f = 0; f < 6; ++f) {
    const Ternary field = entry.*(kFields[f].member);
    const int bits = kFields[f].bits;
    std::uint64_t low = field.value;
    std::uint64_t high = field.value | (~std::uint64_t{field.mask} & bits_mask(bits));
    if (gray && port_field(f)) {
      // Codes with their low t bits free are the Gray codes of one aligned block of 2^t ports, so
      // the pattern holds one block per setting of its other free bits: the ends of each are
      // the entry's ends among the ports (those of the first 2^8 blocks, where there are more).
      const std::uint64_t free = ~std::uint64_t{field.mask} & bits_mask(bits);
      const int trailing = std::countr_one(free);
      const std::uint64_t others = free & ~bits_mask(trailing);
      std::uint64_t setting = 0;
      for (int block = 0; block < 256; ++block) {
        const std::uint64_t base =
            inverse_gray(static_cast<std::uint32_t>(field.value | setting)) & ~bits_mask(trailing);
        add_ends(box.ends[f], base, base | bits_mask(trailing), bits);
        setting = (setting - others) & others;  // the next subset of the other free bits
        if (setting == 0) break;
      }
      low = box.ends[f][0];
      high = box.ends[f][1];
    } else {
      add_ends(box.ends[f], low, high, bits);
    }
    box.low[f] = static_cast<std::uint32_t>(low);
    box.high[f] = static_cast<std::uint32_t>(high);
  }
  // A port the entry leaves to checkers is held by the ranges of those whose bits it needs set,
  // and cut by the ends of all it tests.
  for (std::size_t c = 0; c < checkers.size(); ++c) {
    if ((entry.checker_mask >> c & 1) == 0) continue;
    const std::size_t f = checkers[c].field == PortField::source_port ? 2 : 3;
    add_ends(box.ends[f], checkers[c].low, checkers[c].high, 16);
    if ((entry.checker_value >> c & 1) != 0) {
      box.low[f] = std::max(box.low[f], checkers[c].low);
      box.high[f] = std::min(box.high[f], checkers[c].high);
    }
  }
  return box;
}

void add_box_packets(const Box& box, std::vector<PacketHeader>& packets) {
  PacketHeader low{}, high{};
  for (std::size_t f = 0; f < 6; ++f) {
    low.*kPacketFields[f] = box.low[f];
    high.*kPacketFields[f] = box.high[f];
  }
  // The two ports' ends together, as a port pair is where the entries of a rule cut its box; the
  // other fields moved one at a time, from either corner.
  for (const PacketHeader& corner : {low, high}) {
    for (const std::uint32_t source : box.ends[2]) {
      for (const std::uint32_t destination : box.ends[3]) {
        PacketHeader moved = corner;
        moved.source_port = source;
        moved.destination_port = destination;
        packets.push_back(moved);
      }
    }
    for (const std::size_t f : {0, 1, 4, 5}) {
      for (const std::uint32_t end : box.ends[f]) {
        PacketHeader moved = corner;
        moved.*kPacketFields[f] = end;
        packets.push_back(moved);
      }
    }
  }
}

// The rules whose boxes meet an entry's, up to this many in file order, each give the corners of
// where they meet: packets that only some cross of fields reaches (say a flag bit one rule needs
// with a port another entry's checker tests) sit there.
constexpr int kMeetingRules = 8;

void add_meeting_packets(const NumberedRule* rules, std::size_t count, const ImageEntry& entry,
                         const Box& box, std::vector<PacketHeader>& packets) {
  int met = 0;
  for (std::size_t r = 0; r < count && met < kMeetingRules; ++r) {
    const Rule& rule = rules[r].rule;
    const std::array<Ternary, 6> ternaries = rule_ternaries(rule);
    PacketHeader low{}, high{};
    bool meets = true;
    for (std::size_t f = 0; f < 6 && meets; ++f) {
      const int bits = kFields[f].bits;
      std::uint64_t first = 0, last = 0;
      if (port_field(f)) {
        const PortRange range = f == 2 ? rule.source : rule.destination;
        first = std::max<std::uint64_t>(range.low, box.low[f]);
        last = std::min<std::uint64_t>(range.high, box.high[f]);
        meets = first <= last;
      } else {
        const Ternary a = ternaries[f], b = entry.*(kFields[f].member);
        meets = ((a.value ^ b.value) & a.mask & b.mask) == 0;
        first = a.value | b.value;
        last = first | (~std::uint64_t{a.mask | b.mask} & bits_mask(bits));
      }
      low.*kPacketFields[f] = static_cast<std::uint32_t>(first);
      high.*kPacketFields[f] = static_cast<std::uint32_t>(last);
    }
    if (!meets) continue;
    ++met;
    packets.push_back(low);
    packets.push_back(high);
  }
}

// splitmix64: a small generator whose sequence is the same on every platform.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // A value from 0 to `top`; the bias of the modulus does not matter here.
  std::uint64_t upto(std::uint64_t top) {
    return top == ~std::uint64_t{0} ? next() : next() % (top + 1);
  }
};

PacketHeader sample_packet(const CheckedRules& rules, std::span<const ImageEntry> image, bool gray,
                           Random& random) {
  const bool from_entry = !image.empty() && (rules.rules.empty() || random.next() % 2 == 1);
  const Rule* rule = nullptr;
  const ImageEntry* entry = nullptr;
  if (from_entry) {
    entry = &image[random.upto(image.size() - 1)];
  } else if (!rules.rules.empty()) {
    rule = &rules.rules[random.upto(rules.rules.size() - 1)].rule;
  }
  PacketHeader packet{};
  for (std::size_t f = 0; f < 6; ++f) {
    std::uint64_t value = random.upto(bits_mask(kFields[f].bits));
    // Now and then a field is left anywhere, to step out of the box on that field only.
    const bool inside = random.next() % 8 != 0;
    if (inside && rule != nullptr) {
      if (port_field(f)) {
        const PortRange range = f == 2 ? rule->source : rule->destination;
        value = range.low + random.upto(range.high - range.low);
      } else {
        const Ternary field = rule_ternaries(*rule)[f];
        value = field.value | (value & ~std::uint64_t{field.mask});
      }
    } else if (inside && entry != nullptr) {
      const Ternary field = entry->*(kFields[f].member);
      value = field.value | (value & ~std::uint64_t{field.mask});
      if (gray && port_field(f)) value = inverse_gray(static_cast<std::uint32_t>(value));
    }
    packet.*kPacketFields[f] = static_cast<std::uint32_t>(value);
  }
  return packet;
}

bool in_ternary(Ternary field, std::uint32_t key) {
  return (key & field.mask) == field.value;
}

bool rule_holds(const Rule& rule, const PacketHeader& p) {
  return in_ternary(rule.source_ip, p.source_ip) &&
         in_ternary(rule.destination_ip, p.destination_ip) && rule.source.low <= p.source_port &&
         p.source_port <= rule.source.high && rule.destination.low <= p.destination_port &&
         p.destination_port <= rule.destination.high && in_ternary(rule.protocol, p.protocol) &&
         in_ternary(rule.flags, p.flags);
}

// The packet as the table looks it up: its ports as the image keys on them.
struct LookupKey {
  PacketHeader header;
  std::uint64_t checker_bits;
};

bool entry_matches(const ImageEntry& e, const LookupKey& key) {
  const PacketHeader& p = key.header;
  return in_ternary(e.source_ip, p.source_ip) && in_ternary(e.destination_ip, p.destination_ip) &&
         in_ternary(e.source_port, p.source_port) &&
         in_ternary(e.destination_port, p.destination_port) && in_ternary(e.protocol, p.protocol) &&
         in_ternary(e.flags, p.flags) && (key.checker_bits & e.checker_mask) == e.checker_value;
}

// The per-rule reading of an image: its rules in the order of their first entries.
struct RuleGroups {
  std::vector<std::size_t> group;        // per entry
  std::vector<std::size_t> last_before;  // per group: 1 + the last entry of the groups before it
  std::vector<std::uint64_t> stamp;      // per group: the packet that last decided it
};

RuleGroups rule_groups(std::span<const ImageEntry> image) {
  RuleGroups groups;
  std::vector<std::size_t> last;
  groups.group.reserve(image.size());
  std::vector<std::pair<std::uint64_t, std::size_t>> index;  // sorted rule -> group
  for (std::size_t e = 0; e < image.size(); ++e) {
    const std::uint64_t rule = image[e].rule;
    auto at = std::lower_bound(index.begin(), index.end(), std::pair{rule, std::size_t{0}});
    if (at == index.end() || at->first != rule) {
      at = index.insert(at, {rule, last.size()});
      last.push_back(e);
    }
    groups.group.push_back(at->second);
    last[at->second] = e;
  }
  std::size_t reach = 0;
  for (const std::size_t end : last) {
    groups.last_before.push_back(reach);
    reach = std::max(reach, end + 1);
  }
  groups.stamp.assign(last.size(), 0);
  return groups;
}

}  // namespace

ImageFile read_image(std::istream& in, std::string_view name, int range_checkers) {
  const std::string file(name);
  if (!in) throw InputError(file + ": cannot be read");
  ImageFile image;
  std::string line;
  std::uint64_t number = 0;
  enum class Json { none, open, more, last, closed } json_state = Json::none;
  bool first = true;
  const auto fail = [&](const std::string& why) {
    throw InputError(file + ":" + std::to_string(number) + ": " + why);
  };
  while (true) {
    line.clear();
    char c = 0;
    bool got = false;
    while (in.get(c)) {
      got = true;
      if (c == '\n') break;
      if (line.size() == kMaxImageLine) {
        ++number;
        fail("the line is longer than " + std::to_string(kMaxImageLine) + " bytes");
      }
      line += c;
    }
    if (in.bad()) throw InputError(file + ": read error");
    if (!got) break;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first && !blank(line)) {
      first = false;
      if (trimmed(line).starts_with('[')) {
        if (trimmed(line) != "[") {
          fail(
              "a JSON image opens with '[' alone on its first line and has one entry a line, "
              "as tcam writes it");
        }
        image.json = true;
        json_state = Json::open;
        continue;
      }
    }
    try {
      if (!image.json) {
        if (blank(line)) continue;
        image.entries.push_back(text_entry(line, range_checkers));
        image.lines.push_back(number);
        continue;
      }
      const std::string_view text = trimmed(line);
      if (text.empty()) continue;
      if (json_state == Json::closed) fail("the image goes on after its closing ']'");
      if (text == "]") {
        if (json_state == Json::more) fail("the entry before ']' ends with a comma");
        json_state = Json::closed;
        continue;
      }
      if (json_state == Json::last) fail("the entry before this one does not end with a comma");
      const bool comma = text.ends_with(',');
      image.entries.push_back(
          json_entry(comma ? text.substr(0, text.size() - 1) : text, range_checkers, image.chains));
      image.lines.push_back(number);
      json_state = comma ? Json::more : Json::last;
    } catch (const LineError& error) {
      fail(error.why);
    }
  }
  if (image.json && json_state != Json::closed) {
    ++number;
    fail("the image ends before its closing ']'");
  }
  return image;
}

CheckedRules read_checked_rules(std::istream& in, std::string_view name,
                                const RuleOptions& options) {
  CheckedRules checked;
  if (options.input == InputFormat::nft) {
    NftChain chain = read_nft_chain(in, name, options.chain, options.skip_unsupported);
    // The packets checked carry no state and no interface: an image over them would be checked
    // on the other fields alone, and could pass while wrong on these.
    const ChainReading& reading = chain.reading;
    if (reading.matches_ct_state || reading.matches_input_interface ||
        reading.matches_output_interface) {
      throw InputError(std::string(name) + ": the chain " + reading.chain +
                       " matches the connection state or an interface, which check does not "
                       "check (its packets carry neither)");
    }
    checked.rules = std::move(chain.rules);
    checked.nft = std::move(chain.positions);
    checked.positions = checked.nft.size();
    checked.chain = std::move(chain.reading);
  } else {
    RuleReader reader(in, name);
    while (const std::optional<Rule> rule = reader.next()) {
      checked.rules.push_back({++checked.positions, *rule});
    }
  }
  if (options.range_checkers > 0) {
    PortPairTally port_pairs;
    for (const NumberedRule& rule : checked.rules) {
      port_pairs.add(rule.rule.source, rule.rule.destination);
    }
    checked.checkers = assign_checkers(port_pairs, options.range_checkers).checkers;
  }
  return checked;
}

void check_rule_numbers(const ImageFile& image, const CheckedRules& rules, std::string_view name) {
  for (std::size_t e = 0; e < image.entries.size(); ++e) {
    const ImageEntry& entry = image.entries[e];
    const std::string where = std::string(name) + ":" + std::to_string(image.lines[e]) + ": ";
    if (entry.rule > rules.positions) {
      throw InputError(where + "rule " + std::to_string(entry.rule) +
                       " is not one of the rule set's, 1 to " + std::to_string(rules.positions));
    }
    if (!image.json) continue;
    const std::uint64_t handle = rules.nft.empty() ? 0 : rules.nft[entry.rule - 1].handle;
    const Verdict verdict = rules.nft.empty() ? Verdict::none : rules.nft[entry.rule - 1].verdict;
    if (entry.handle != handle || entry.verdict != verdict) {
      throw InputError(where + "rule " + std::to_string(entry.rule) + " has " +
                       handle_text(handle, verdict) + " in the rule set, but the entry says " +
                       handle_text(entry.handle, entry.verdict));
    }
    const std::string_view chain =
        rules.nft.empty() ? std::string_view{} : std::string_view(rules.nft[entry.rule - 1].chain);
    if (entry.chain != chain) {
      const auto in = [](std::string_view name) {
        return name.empty() ? std::string("the chain read") : "chain " + std::string(name);
      };
      throw InputError(where + "rule " + std::to_string(entry.rule) + " stands in " + in(chain) +
                       " in the rule set, but the entry says " + in(entry.chain));
    }
  }
}

std::uint64_t packet_checker_bits(std::span<const RangeChecker> checkers,
                                  const PacketHeader& packet) {
  std::uint64_t bits = 0;
  for (std::size_t c = 0; c < checkers.size(); ++c) {
    const std::uint32_t port =
        checkers[c].field == PortField::source_port ? packet.source_port : packet.destination_port;
    if (checkers[c].low <= port && port <= checkers[c].high) bits |= std::uint64_t{1} << c;
  }
  return bits;
}

ImageCheck check_image(const CheckedRules& rules, std::span<const ImageEntry> image,
                       const ImageCheckOptions& options) {
  const bool gray = options.scheme == Scheme::gray;
  std::vector<PacketHeader> packets;
  for (const NumberedRule& rule : rules.rules) add_box_packets(rule_box(rule.rule), packets);
  for (const ImageEntry& entry : image) {
    const Box box = entry_box(entry, gray, rules.checkers);
    add_box_packets(box, packets);
    add_meeting_packets(rules.rules.data(), rules.rules.size(), entry, box, packets);
  }
  std::sort(packets.begin(), packets.end());
  packets.erase(std::unique(packets.begin(), packets.end()), packets.end());

  RuleGroups groups;
  if (options.lookup == Lookup::per_rule) groups = rule_groups(image);
  std::uint64_t checked_packets = 0;

  // The packet's disagreement, if any.
  const auto check = [&](const PacketHeader& packet) -> std::optional<Disagreement> {
    if (++checked_packets % 1024 == 0) poll_interrupt();
    Disagreement found{packet, packet_checker_bits(rules.checkers, packet), {}, {}, {}};
    const auto expected =
        std::find_if(rules.rules.begin(), rules.rules.end(),
                     [&](const NumberedRule& r) { return rule_holds(r.rule, packet); });
    if (expected != rules.rules.end()) found.expected = expected->number;
    LookupKey key{packet, found.checker_bits};
    key.header.source_port =
        static_cast<std::uint32_t>(lookup_key(options.scheme, packet.source_port));
    key.header.destination_port =
        static_cast<std::uint32_t>(lookup_key(options.scheme, packet.destination_port));
    if (options.lookup == Lookup::single) {
      for (std::size_t e = 0; e < image.size(); ++e) {
        if (!entry_matches(image[e], key)) continue;
        found.entry = e;
        if (image[e].action == Action::in) found.answer = image[e].rule;
        break;
      }
    } else {
      // Each rule decided by the first of its own entries to match; the first rule said in wins.
      std::optional<std::size_t> best;  // its group
      std::optional<std::size_t> expected_entry;
      for (std::size_t e = 0; e < image.size(); ++e) {
        if (best && e >= groups.last_before[*best]) break;
        const std::size_t g = groups.group[e];
        if (groups.stamp[g] == checked_packets || !entry_matches(image[e], key)) continue;
        groups.stamp[g] = checked_packets;
        if (found.expected && image[e].rule == *found.expected) expected_entry = e;
        if (image[e].action == Action::in && (!best || g < *best)) {
          best = g;
          found.answer = image[e].rule;
          found.entry = e;
        }
      }
      if (!best) found.entry = expected_entry;
    }
    if (found.answer == found.expected) return std::nullopt;
    return found;
  };

  ImageCheck result;
  for (const PacketHeader& packet : packets) {
    ++result.end_packets;
    if ((result.disagreement = check(packet))) return result;
  }
  Random random{options.seed};
  for (std::uint64_t i = 0; i < options.samples; ++i) {
    ++result.sampled_packets;
    if ((result.disagreement = check(sample_packet(rules, image, gray, random)))) return result;
  }
  return result;
}

}  // namespace splitcoding
