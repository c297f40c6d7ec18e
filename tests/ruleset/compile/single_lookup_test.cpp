#include "ruleset/compile/single_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"
#include "support/file_order_scan.hpp"
#include "support/packets.hpp"
#include "support/random_port_ranges.hpp"

namespace splitcoding {
namespace {

using testing_support::Packet;
using testing_support::read_rules;

const std::string kData = SPLITCODING_TEST_DATA;
constexpr std::size_t kSmallRunForTests = index::kSmallRun;

// The order is that of the single-lookup image; a per-rule image has none (and refuses one).
std::vector<ImageEntry> whole_image(std::istream& in, Scheme scheme, Lookup lookup,
                                    Order order = Order::file) {
  TableImage image(in, "test", scheme,
                   lookup_options(lookup, lookup == Lookup::single ? order : Order::compiled));
  std::vector<ImageEntry> entries;
  while (const std::optional<ImageEntry> entry = image.next()) entries.push_back(*entry);
  return entries;
}

std::vector<ImageEntry> file_image(const std::string& file, Scheme scheme, Lookup lookup,
                                   Order order = Order::file) {
  std::ifstream in(kData + "/" + file);
  return whole_image(in, scheme, lookup, order);
}

std::vector<ImageEntry> image_of(std::span<const NumberedRule> rules, Scheme scheme,
                                 bool by_scan = false) {
  std::vector<ImageEntry> entries;
  const auto keep = [&](const ImageEntry& entry) { entries.push_back(entry); };
  if (by_scan) {
    single_lookup_image_by_scan(rules, scheme, keep);
  } else {
    single_lookup_image(rules, scheme, keep);
  }
  return entries;
}

std::vector<ImageEntry> compiled_image_of(std::span<const NumberedRule> rules, Scheme scheme) {
  const CompiledImage compiled = compiled_single_lookup_image(rules, scheme);
  return {compiled.entries.begin(), compiled.entries.end()};
}

std::vector<NumberedRule> numbered(const std::vector<Rule>& rules) {
  std::vector<NumberedRule> out;
  for (std::size_t i = 0; i < rules.size(); ++i) out.push_back({i + 1, rules[i]});
  return out;
}

std::string text(const std::vector<ImageEntry>& entries) {
  std::ostringstream out;
  out << std::hex;
  for (const ImageEntry& e : entries) {
    out << std::dec << e.rule << std::hex << (e.action == Action::in ? " in" : " out");
    for (const Ternary& field :
         {e.source_ip, e.destination_ip, e.source_port, e.destination_port, e.protocol, e.flags}) {
      out << " 0x" << field.value << "/0x" << field.mask;
    }
    out << '\n';
  }
  return out.str();
}

// tests/data/single-lookup.txt by hand. Rule 1's source out entry (ports 0-1023, destination port
// 80, the destination port's own block) meets rule 2 without being held by it: the intersection,
// one entry, goes ahead of it for rule 2, and no later rule holds it, so it says out. Rule 3's
// (UDP, 192.168/16) is held by rule 4 and so says in for rule 4. Rule 5's meets no later rule
// (rule 6 has source port 2000 only): a safe out. Rule 7 would take 2 entries on its own, but its
// out entry meets rule 8 over source ports 1-14 (6 prefixes), which would make 8; prefix
// expansion's 6 win. Rule 8's out entries meet nothing later. 20 entries, against 15 per rule and
// 33 prefix.
TEST(SingleLookup, HandWorkedFixture) {
  const std::vector<ImageEntry> image =
      file_image("single-lookup.txt", Scheme::split, Lookup::single);
  EXPECT_EQ(text(image),
            "2 in 0xa010000/0xffff0000 0x0/0x0 0x0/0xfc00 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "1 out 0xa000000/0xff000000 0x0/0x0 0x0/0xfc00 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "1 in 0xa000000/0xff000000 0x0/0x0 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "2 in 0xa010000/0xffff0000 0x0/0x0 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "4 in 0xc0a80000/0xffff0000 0x0/0x0 0x0/0xfc00 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "3 in 0xc0a80000/0xffff0000 0x0/0x0 0x0/0x0 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "4 in 0xc0000000/0xff000000 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0\n"
            "5 out 0xac100000/0xfff00000 0x0/0x0 0x0/0xfc00 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "5 in 0xac100000/0xfff00000 0x0/0x0 0x0/0x0 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "6 in 0xac100100/0xffffff00 0x0/0x0 0x7d0/0xffff 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x400/0xfc00 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x800/0xf800 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x1000/0xf000 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x2000/0xe000 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x4000/0xc000 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x8000/0x8000 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 out 0x0/0x0 0x0/0x0 0x0/0xffff 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 out 0x0/0x0 0x0/0x0 0xf/0xffff 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 in 0x0/0x0 0x0/0x0 0x0/0xfff8 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 in 0x0/0x0 0x0/0x0 0x8/0xfff8 0x1bb/0xffff 0x6/0xff 0x0/0x0\n");
  // Per rule, rule 7 takes its complement form.
  EXPECT_EQ(best_rule_forms({1024, 65535}, {443, 443}).source.complement_parts, 1u);
  EXPECT_EQ(file_image("single-lookup.txt", Scheme::split, Lookup::per_rule).size(), 15u);
  std::ifstream in(kData + "/single-lookup.txt");
  const RuleSetSummary summary =
      summarize_rules(in, "single-lookup.txt", lookup_options(Lookup::single, Order::file));
  EXPECT_EQ(summary.split_single_lookup_entries, 20u);
  EXPECT_EQ(summary.split_single_lookup_file_order_entries, 20u);
  EXPECT_EQ(summary.split_single_lookup_fallback_rules, 0u);
  EXPECT_EQ(summary.split_rule_entries, 15u);
  EXPECT_EQ(summary.prefix_rule_entries, 33u);
  std::ifstream again(kData + "/single-lookup.txt");
  EXPECT_FALSE(
      summarize_rules(again, "single-lookup.txt", Lookup::per_rule).split_single_lookup_entries);
}

// The same fixture compiled, by hand. Rules 7 and 8 do not overlap (443 from ports 1-14 against
// ports 1024 up), so rule 8 goes first: then rule 7's out entry for source ports 0-1023 meets no
// rule after it and says out, and rule 7 takes 2 entries instead of 6. Rule 6 lies inside rule 5
// (172.16.1/24 in 172.16/12, port 2000 in 1024-65535), so its entry, held by rule 5's `in` entry,
// is pruned; so is rule 2's `in` entry: the packets of 10.1/16 to port 80 from ports 1024 up are
// rule 1's, held by its `in` entry, and those from below 1024 took the resolving entry. 14
// entries.
TEST(SingleLookup, HandWorkedFixtureCompiled) {
  const std::vector<ImageEntry> image =
      file_image("single-lookup.txt", Scheme::split, Lookup::single, Order::compiled);
  EXPECT_EQ(text(image),
            "2 in 0xa010000/0xffff0000 0x0/0x0 0x0/0xfc00 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "1 out 0xa000000/0xff000000 0x0/0x0 0x0/0xfc00 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "1 in 0xa000000/0xff000000 0x0/0x0 0x0/0x0 0x50/0xffff 0x6/0xff 0x0/0x0\n"
            "4 in 0xc0a80000/0xffff0000 0x0/0x0 0x0/0xfc00 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "3 in 0xc0a80000/0xffff0000 0x0/0x0 0x0/0x0 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "4 in 0xc0000000/0xff000000 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0 0x0/0x0\n"
            "5 out 0xac100000/0xfff00000 0x0/0x0 0x0/0xfc00 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "5 in 0xac100000/0xfff00000 0x0/0x0 0x0/0x0 0x0/0x0 0x11/0xff 0x0/0x0\n"
            "8 out 0x0/0x0 0x0/0x0 0x0/0xffff 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 out 0x0/0x0 0x0/0x0 0xf/0xffff 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 in 0x0/0x0 0x0/0x0 0x0/0xfff8 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "8 in 0x0/0x0 0x0/0x0 0x8/0xfff8 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 out 0x0/0x0 0x0/0x0 0x0/0xfc00 0x1bb/0xffff 0x6/0xff 0x0/0x0\n"
            "7 in 0x0/0x0 0x0/0x0 0x0/0x0 0x1bb/0xffff 0x6/0xff 0x0/0x0\n");
  std::ifstream in(kData + "/single-lookup.txt");
  const RuleSetSummary summary = summarize_rules(in, "single-lookup.txt");
  EXPECT_EQ(summary.split_single_lookup_entries, 14u);
  EXPECT_EQ(summary.split_single_lookup_file_order_entries, 20u);
  EXPECT_EQ(summary.split_single_lookup_fallback_rules, 0u);
}

// --- The oracle: one first-match lookup over the image against a linear search over the rules.

void set_field(Packet& p, std::size_t field, std::uint32_t value) {
  std::uint32_t* const fields[] = {&p.source_ip,        &p.destination_ip, &p.source_port,
                                   &p.destination_port, &p.protocol,       &p.flags};
  *fields[field] = value;
}

constexpr std::uint64_t kNoRule = 0;

// The number of the first rule holding the packet, kNoRule for none.
std::uint64_t by_rules(std::span<const NumberedRule> rules, const Packet& p) {
  for (const NumberedRule& rule : rules) {
    if (testing_support::rule_holds(rule.rule, p)) return rule.number;
  }
  return kNoRule;
}

// One first-match lookup over the image, with the ports coded as the scheme's table looks them up
// (their Gray codes under Gray coding).
std::uint64_t by_image(const std::vector<ImageEntry>& image, const Packet& p,
                       KeyCoding coding = KeyCoding::binary) {
  const Packet looked_up_packet = testing_support::as_looked_up(p, coding);
  for (const ImageEntry& entry : image) {
    if (testing_support::entry_matches(entry, looked_up_packet)) {
      return entry.action == Action::in ? entry.rule : kNoRule;
    }
  }
  return kNoRule;
}

// The port whose Gray code is `code`: each key bit is the XOR of the code's bits from it upwards.
std::uint32_t port_of_gray_code(std::uint32_t code) {
  for (std::uint32_t shift = 1; shift < 32; shift *= 2) code ^= code >> shift;
  return code;
}

// Values at and around both ends of a ternary field's block, or of a range.
void around(std::uint32_t first, std::uint32_t last, std::uint32_t top,
            std::vector<std::uint32_t>& values) {
  for (const std::uint32_t end : {first, last}) {
    for (const std::int64_t step : {-1, 0, 1}) {
      const std::int64_t v = std::int64_t{end} + step;
      if (v >= 0 && v <= top) values.push_back(static_cast<std::uint32_t>(v));
    }
  }
}

void around(const Ternary& field, std::uint32_t top, std::vector<std::uint32_t>& values) {
  // Inside (the value), the block's last value, and just outside each end; for a field that is
  // not a prefix mask (flags), the value with one compared bit flipped is outside.
  around(field.value, field.value | (~field.mask & top), top, values);
  if (field.mask != 0) values.push_back(field.value ^ (1u << std::countr_zero(field.mask)));
}

// Packets probing every rule and every image entry: each field in turn at and around the ends of
// the entry's (or rule's) block or range while the other fields sit inside it, plus random ones.
// Under Gray coding an entry's port values are codes, and the packets carry the ports they code.
std::vector<Packet> probe_packets(std::span<const NumberedRule> rules,
                                  const std::vector<ImageEntry>& image, KeyCoding coding,
                                  std::mt19937& random) {
  std::vector<Packet> packets;
  const auto probe = [&](const Packet& inside, const std::array<std::vector<std::uint32_t>, 6>& f) {
    for (std::size_t field = 0; field < 6; ++field) {
      for (const std::uint32_t v : f[field]) {
        Packet p = inside;
        set_field(p, field, v);
        packets.push_back(p);
      }
    }
  };
  constexpr std::array<std::uint32_t, 6> kTop{0xffffffff, 0xffffffff, 0xffff, 0xffff, 0xff, 0xffff};
  for (const ImageEntry& e : image) {
    std::array<std::vector<std::uint32_t>, 6> f;
    const std::array<Ternary, 6> fields{e.source_ip,        e.destination_ip, e.source_port,
                                        e.destination_port, e.protocol,       e.flags};
    for (std::size_t i = 0; i < 6; ++i) around(fields[i], kTop[i], f[i]);
    Packet inside{e.source_ip.value,        e.destination_ip.value, e.source_port.value,
                  e.destination_port.value, e.protocol.value,       e.flags.value};
    if (coding == KeyCoding::gray) {
      for (const std::size_t port : {2, 3}) {
        for (std::uint32_t& v : f[port]) v = port_of_gray_code(v);
      }
      inside.source_port = port_of_gray_code(inside.source_port);
      inside.destination_port = port_of_gray_code(inside.destination_port);
    }
    probe(inside, f);
  }
  for (const NumberedRule& numbered_rule : rules) {
    const Rule& r = numbered_rule.rule;
    std::array<std::vector<std::uint32_t>, 6> f;
    around(r.source_ip, kTop[0], f[0]);
    around(r.destination_ip, kTop[1], f[1]);
    around(r.source.low, r.source.high, kTop[2], f[2]);
    around(r.destination.low, r.destination.high, kTop[3], f[3]);
    around(r.protocol, kTop[4], f[4]);
    around(r.flags, kTop[5], f[5]);
    for (const std::uint32_t s : f[2]) {
      for (const std::uint32_t d : f[3]) {
        packets.push_back(
            {r.source_ip.value, r.destination_ip.value, s, d, r.protocol.value, r.flags.value});
      }
    }
    probe({r.source_ip.value, r.destination_ip.value, r.source.low, r.destination.high,
           r.protocol.value, r.flags.value},
          f);
  }
  for (int i = 0; i < 5000; ++i) {
    const Rule& r = rules[random() % rules.size()].rule;
    packets.push_back(
        {r.source_ip.value | (static_cast<std::uint32_t>(random()) & ~r.source_ip.mask),
         r.destination_ip.value | (static_cast<std::uint32_t>(random()) & ~r.destination_ip.mask),
         static_cast<std::uint32_t>(random() % 65536), static_cast<std::uint32_t>(random() % 65536),
         random() % 2 ? r.protocol.value : static_cast<std::uint32_t>(random() % 256),
         static_cast<std::uint32_t>(random() % 65536)});
  }
  return packets;
}

void expect_classifies_like_the_rules(std::span<const NumberedRule> rules,
                                      const std::vector<ImageEntry>& image, std::mt19937& random,
                                      KeyCoding coding = KeyCoding::binary) {
  for (const Packet& p : probe_packets(rules, image, coding, random)) {
    ASSERT_EQ(by_image(image, p, coding), by_rules(rules, p))
        << std::hex << "packet " << p.source_ip << " " << p.destination_ip << " " << p.source_port
        << " " << p.destination_port << " " << p.protocol << " " << p.flags;
  }
}

// Rules that overlap each other often: addresses from a few nested prefixes, every kind of port
// range (wildcards, single ports, ranges from or to an end, ranges around block edges), protocols
// and flags that meet, hold or miss each other.
std::vector<Rule> overlapping_rules(std::mt19937& random, std::size_t count) {
  const auto draw = [&] { return static_cast<std::uint32_t>(random()); };
  const char* const sources[] = {"0.0.0.0/0",   "10.0.0.0/8",  "10.1.0.0/16",   "10.1.2.0/24",
                                 "10.1.2.3/32", "10.2.0.0/16", "192.168.0.0/16"};
  const char* const destinations[] = {"0.0.0.0/0", "172.16.0.0/12", "172.16.5.0/24",
                                      "172.16.5.9/32", "172.17.0.0/16"};
  const char* const protocols[] = {"0x06/0xFF", "0x11/0xFF", "0x00/0x00"};
  const char* const flags[] = {"", " 0x0000/0x0000", " 0x0200/0x0200", " 0x0000/0x0200",
                               " 0x1200/0x1e00"};
  using testing_support::PortRangeKind;
  constexpr PortRangeKind kinds[] = {PortRangeKind::any,          PortRangeKind::single,
                                     PortRangeKind::from_zero,    PortRangeKind::to_end,
                                     PortRangeKind::unprivileged, PortRangeKind::around_edge,
                                     PortRangeKind::small,        PortRangeKind::random};
  const auto port_range = [&] { return testing_support::random_port_range(random, kinds); };
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const PortRange s = port_range(), d = port_range();
    text += std::string("@") + sources[draw() % 7] + " " + destinations[draw() % 5] + " " +
            std::to_string(s.low) + " : " + std::to_string(s.high) + " " + std::to_string(d.low) +
            " : " + std::to_string(d.high) + " " + protocols[draw() % 3] + flags[draw() % 5] + "\n";
  }
  std::istringstream in(text);
  return read_rules(in);
}

// The compiled image is exact for one first-match lookup, on the same mixed fixtures, for every
// scheme with an image, and never larger than the file-order image on the sets drawn here.
TEST(CompiledImage, EveryPacketClassifiesLikeTheFirstRuleHoldingIt) {
  std::mt19937 random(23);
  for (const std::size_t count : {12u, 40u, 120u, 250u}) {
    for (int round = 0; round < (count < 250 ? 4 : 2); ++round) {
      const std::vector<NumberedRule> rules = numbered(overlapping_rules(random, count));
      for (const SchemeInfo& scheme : kSchemes) {
        if (!has_rule_level_image(scheme.scheme)) continue;
        const CompiledImage compiled = compiled_single_lookup_image(rules, scheme.scheme);
        EXPECT_EQ(compiled.file_order_rules, 0u);
        expect_classifies_like_the_rules(rules, {compiled.entries.begin(), compiled.entries.end()},
                                         random, scheme.key);
      }
    }
  }
  for (const char* file :
       {"single-lookup.txt", "rule-level.txt", "small-rules.txt", "ovs-mixed.txt"}) {
    std::ifstream in(kData + "/" + file);
    const std::vector<NumberedRule> rules = numbered(read_rules(in));
    for (const SchemeInfo& scheme : kSchemes) {
      if (!has_rule_level_image(scheme.scheme)) continue;
      expect_classifies_like_the_rules(rules, compiled_image_of(rules, scheme.scheme), random,
                                       scheme.key);
    }
  }
}

// A stage out of work leaves the rules left to the file-order construction; the image stays
// exact. Budgets from nothing up to plenty cut each stage at some point.
TEST(CompiledImage, StagesOutOfWorkStayExact) {
  std::mt19937 random(24);
  const std::vector<NumberedRule> rules = numbered(overlapping_rules(random, 150));
  bool order = false, choice = false, pruning = false;
  for (const std::uint64_t budget : {0u, 100u, 1000u, 3000u, 6000u, 10000u, 20000u, 40000u}) {
    const CompiledImage compiled = compiled_single_lookup_image(rules, Scheme::split, 0, budget);
    order = order || compiled.order_ran_out;
    choice = choice || compiled.choice_ran_out;
    pruning = pruning || compiled.pruning_ran_out;
    EXPECT_EQ(compiled.file_order_rules > 0,
              compiled.order_ran_out || compiled.choice_ran_out || compiled.pruning_ran_out);
    expect_classifies_like_the_rules(rules, {compiled.entries.begin(), compiled.entries.end()},
                                     random);
  }
  EXPECT_TRUE(order && choice && pruning);
}

TEST(SingleLookup, EveryPacketClassifiesLikeTheFirstRuleHoldingIt) {
  std::mt19937 random(16);
  // 250 rules put runs of more than 16 rules with one address prefix in the index.
  for (const std::size_t count : {12u, 40u, 120u, 250u}) {
    for (int round = 0; round < (count < 250 ? 3 : 1); ++round) {
      const std::vector<NumberedRule> rules = numbered(overlapping_rules(random, count));
      for (const SchemeInfo& scheme : kSchemes) {
        if (!has_rule_level_image(scheme.scheme)) continue;
        const std::vector<ImageEntry> image = image_of(rules, scheme.scheme);
        expect_classifies_like_the_rules(rules, image, random, scheme.key);
        ASSERT_EQ(image, image_of(rules, scheme.scheme, true)) << "the index against the scan";
      }
    }
  }
  for (const char* file : {"single-lookup.txt", "rule-level.txt", "small-rules.txt"}) {
    std::ifstream in(kData + "/" + file);
    const std::vector<NumberedRule> rules = numbered(read_rules(in));
    for (const SchemeInfo& scheme : kSchemes) {
      if (!has_rule_level_image(scheme.scheme)) continue;
      expect_classifies_like_the_rules(rules, image_of(rules, scheme.scheme), random, scheme.key);
    }
  }
}

// On thousands of rules the index finds the very rules the scan does.
TEST(SingleLookup, IndexAgreesWithTheScanOnLargerSets) {
  std::mt19937 random(20);
  for (const std::size_t count : {1000u, 3000u}) {
    const std::vector<NumberedRule> rules = numbered(overlapping_rules(random, count));
    ASSERT_EQ(image_of(rules, Scheme::split), image_of(rules, Scheme::split, true)) << count;
  }
}

// One rule read as several of the same number (as a flow writer splits a protocol wildcard into
// TCP, UDP and SCTP): a packet gets that number through any of them.
TEST(SingleLookup, RepeatedRuleNumbers) {
  std::mt19937 random(17);
  const std::vector<Rule> base = overlapping_rules(random, 30);
  std::vector<NumberedRule> rules;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i].protocol.mask == 0) {
      for (const std::uint32_t protocol : {6u, 17u, 132u}) {
        Rule copy = base[i];
        copy.protocol = {protocol, 0xff};
        rules.push_back({i + 1, copy});
      }
    } else {
      rules.push_back({i + 1, base[i]});
    }
  }
  const std::vector<ImageEntry> image = image_of(rules, Scheme::split);
  expect_classifies_like_the_rules(rules, image, random);
  EXPECT_EQ(image, image_of(rules, Scheme::split, true));
}

// Two rules, each of every range inside the first 16 source ports, every pair of them, the second
// of a few destination ranges: every packet over ports 0-16 classifies right.
TEST(SingleLookup, EveryPairOfSmallPortRanges) {
  std::vector<PortRange> small;
  for (std::uint32_t low = 0; low < 16; ++low) {
    for (std::uint32_t high = low; high < 16; ++high) small.push_back({low, high});
  }
  const Ternary any{0, 0};
  for (const PortRange first : small) {
    for (const PortRange second : small) {
      for (const PortRange second_destination : {PortRange{0, 65535}, PortRange{5, 5}}) {
        const std::vector<NumberedRule> rules{
            {1, {any, any, first, {3, 12}, any, any}},
            {2, {any, any, second, second_destination, any, any}}};
        const std::vector<ImageEntry> image = image_of(rules, Scheme::split);
        for (std::uint32_t s = 0; s <= 16; ++s) {
          for (const std::uint32_t d : {2u, 3u, 4u, 5u, 6u, 12u, 13u, 16u}) {
            const Packet p{0, 0, s, d, 0, 0};
            ASSERT_EQ(by_image(image, p), by_rules(rules, p))
                << "[" << first.low << ", " << first.high << "] then [" << second.low << ", "
                << second.high << "] at " << s << ", " << d;
          }
        }
      }
    }
  }
}

// Prefix expansion, like any scheme whose port entries all say in, gives the per-rule image.
TEST(SingleLookup, AllInSchemesGiveThePerRuleImage) {
  std::mt19937 random(18);
  const std::vector<Rule> rules = overlapping_rules(random, 60);
  std::string file;
  for (const SchemeInfo& scheme : kSchemes) {
    if (scheme.rule_image != RuleImage::cross_product) continue;
    std::vector<ImageEntry> per_rule;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      for (const ImageEntry& e : rule_entries(rules[i], scheme.scheme)) {
        ASSERT_EQ(e.action, Action::in);
        per_rule.push_back({i + 1, e.action, e.source_ip, e.destination_ip, e.source_port,
                            e.destination_port, e.protocol, e.flags});
      }
    }
    EXPECT_EQ(image_of(numbered(rules), scheme.scheme), per_rule) << scheme.name;
  }
}

// The streamed image of a file equals the core function's, and the rules figure counts its lines.
TEST(SingleLookup, FileImageAgreesWithTheCoreAndTheFigure) {
  std::mt19937 random(19);
  const std::vector<Rule> rules = overlapping_rules(random, 200);
  std::string text;
  for (const Rule& r : rules) {
    const auto address = [](const Ternary& a) {
      return std::to_string(a.value >> 24) + "." + std::to_string(a.value >> 16 & 255) + "." +
             std::to_string(a.value >> 8 & 255) + "." + std::to_string(a.value & 255) + "/" +
             std::to_string(std::popcount(a.mask));
    };
    std::ostringstream line;
    line << "@" << address(r.source_ip) << " " << address(r.destination_ip) << " " << r.source.low
         << " : " << r.source.high << " " << r.destination.low << " : " << r.destination.high
         << std::hex << " 0x" << r.protocol.value << "/0x" << r.protocol.mask << " 0x"
         << r.flags.value << "/0x" << r.flags.mask << "\n";
    text += line.str();
  }
  std::istringstream in(text);
  const std::vector<ImageEntry> image = whole_image(in, Scheme::split, Lookup::single);
  EXPECT_EQ(image, image_of(numbered(rules), Scheme::split));
  std::istringstream again(text);
  EXPECT_EQ(summarize_rules(again, "test", lookup_options(Lookup::single, Order::file))
                .split_single_lookup_entries,
            image.size());
  std::istringstream compiled_in(text);
  const std::vector<ImageEntry> compiled =
      whole_image(compiled_in, Scheme::split, Lookup::single, Order::compiled);
  EXPECT_EQ(compiled, compiled_image_of(numbered(rules), Scheme::split));
  std::istringstream compiled_again(text);
  const RuleSetSummary compiled_summary = summarize_rules(compiled_again, "test");
  EXPECT_EQ(compiled_summary.split_single_lookup_entries, compiled.size());
  EXPECT_EQ(compiled_summary.split_single_lookup_file_order_entries, image.size());
  std::istringstream per_rule(text);
  const RuleSetSummary summary = summarize_rules(per_rule, "test", Lookup::per_rule);
  std::istringstream per_rule_image(text);
  EXPECT_EQ(whole_image(per_rule_image, Scheme::split, Lookup::per_rule).size(),
            summary.split_rule_entries);
  EXPECT_LE(image.size(), summary.prefix_rule_entries);
}

TEST(SingleLookup, SchemesWithoutARuleLevelImageAndBadValuesThrow) {
  std::istringstream in("@0.0.0.0/0 0.0.0.0/0 0 : 65535 0 : 65535 0x00/0x00\n");
  for (const SchemeInfo& scheme : kSchemes) {
    if (has_rule_level_image(scheme.scheme)) continue;
    EXPECT_THROW(TableImage(in, "x", scheme.scheme, Lookup::single), std::invalid_argument);
    EXPECT_THROW(single_lookup_image({}, scheme.scheme, [](const ImageEntry&) {}),
                 std::invalid_argument);
  }
  EXPECT_THROW(TableImage(in, "x", static_cast<Scheme>(kSchemeCount), Lookup::single),
               std::invalid_argument);
  EXPECT_THROW(TableImage(in, "x", Scheme::split, static_cast<Lookup>(2)), std::invalid_argument);
  EXPECT_THROW(lookup_name(static_cast<Lookup>(2)), std::invalid_argument);
  EXPECT_EQ(lookup_name(Lookup::single), "single");
  EXPECT_EQ(lookup_name(Lookup::per_rule), "per-rule");
  std::istringstream bad("@0.0.0.0/0 0.0.0.0/0 0 : 65535 0 : 65535 0x00/0x00\nbad\n");
  EXPECT_THROW(TableImage(bad, "x", Scheme::split, Lookup::single), InputError);
}

}  // namespace
}  // namespace splitcoding

namespace splitcoding {
namespace {

// The tie rule: rule 1's source ports 0-6 take 3 entries direct, or the block 0-7 behind an out
// entry for port 7, which meets rule 2 (destination port 7) without being held by it: one
// resolving entry, the out entry and the block, 3 as well. In file order a tie keeps the direct
// form, so the image is the three direct entries and rule 2's. The compiled choice takes the
// complement form on that tie, since its out entry meets a later rule: its catch box, the whole
// block 0-7, then settles what rule 2 has there (the rules overlap, so they keep their order).
TEST(SingleLookup, ATieKeepsTheDirectFormsInFileOrder) {
  const Ternary any{0, 0}, tcp{6, 0xff};
  const std::vector<NumberedRule> rules{{1, {any, any, {0, 6}, {0, 65535}, tcp, any}},
                                        {2, {any, any, {0, 65535}, {7, 7}, tcp, any}}};
  EXPECT_EQ(text(image_of(rules, Scheme::split)),
            "1 in 0x0/0x0 0x0/0x0 0x0/0xfffc 0x0/0x0 0x6/0xff 0x0/0x0\n"
            "1 in 0x0/0x0 0x0/0x0 0x4/0xfffe 0x0/0x0 0x6/0xff 0x0/0x0\n"
            "1 in 0x0/0x0 0x0/0x0 0x6/0xffff 0x0/0x0 0x6/0xff 0x0/0x0\n"
            "2 in 0x0/0x0 0x0/0x0 0x0/0x0 0x7/0xffff 0x6/0xff 0x0/0x0\n");
  EXPECT_EQ(text(compiled_image_of(rules, Scheme::split)),
            "2 in 0x0/0x0 0x0/0x0 0x7/0xffff 0x7/0xffff 0x6/0xff 0x0/0x0\n"
            "1 out 0x0/0x0 0x0/0x0 0x7/0xffff 0x0/0x0 0x6/0xff 0x0/0x0\n"
            "1 in 0x0/0x0 0x0/0x0 0x0/0xfff8 0x0/0x0 0x6/0xff 0x0/0x0\n"
            "2 in 0x0/0x0 0x0/0x0 0x0/0x0 0x7/0xffff 0x6/0xff 0x0/0x0\n");
}

// The address index at its run-size threshold: a destination prefix shared by kSmallRun rules,
// and by one fewer and one more, is searched through the run itself or through its side-by-side
// copies. Rule 1's out entry for source port 0 (its port range 1-65534 in the complement form)
// meets every rule of the shared prefix 172.16/16, whose sources lie inside 10/8, and is priced
// with them; a rule of the run missed makes it cheap and wrong. 17 more rules to any destination
// (UDP: they meet nothing of rule 1) make a long run of their own, so that a run looked up among
// the long ones by mistake finds another's copies.
TEST(SingleLookup, IndexAtItsRunSizeThreshold) {
  std::mt19937 random(25);
  for (const std::size_t run : {kSmallRunForTests - 1, kSmallRunForTests, kSmallRunForTests + 1}) {
    std::string text = "@10.0.0.0/8 172.16.0.0/16 1 : 65534 0 : 65535 0x06/0xFF\n";
    for (std::size_t i = 0; i < run; ++i) {
      text += "@10." + std::to_string(i + 1) + ".0.0/16 172.16.0.0/16 0 : 0 " +
              std::to_string(80 + i) + " : " + std::to_string(80 + i) + " 0x06/0xFF\n";
    }
    for (std::size_t i = 0; i < 17; ++i) {
      text +=
          "@10." + std::to_string(i + 100) + ".0.0/16 0.0.0.0/0 0 : 65535 443 : 443 0x11/0xFF\n";
    }
    std::istringstream in(text);
    const std::vector<NumberedRule> rules = numbered(read_rules(in));
    const std::vector<ImageEntry> image = image_of(rules, Scheme::split);
    EXPECT_EQ(image, image_of(rules, Scheme::split, true)) << run;
    expect_classifies_like_the_rules(rules, image, random);
    expect_classifies_like_the_rules(rules, compiled_image_of(rules, Scheme::split), random);
  }
}

// Ten interleaved copies of the shared fw1 set that no two copies overlap: copy k has the first
// octet of every prefix of 8 bits or more moved by 37k and bits 12-15 of its flags set to k. An
// index on addresses alone sees the copies meet through their short prefixes. Both images are
// exact on packets sampled inside rules and at the ends of entries (a full probe would take
// minutes under the sanitizers), and the compiler finishes without running out of work.
TEST(CompiledImage, TenInterleavedCopiesOfASharedSet) {
  std::ifstream in(std::string(SPLITCODING_SHARED_DATA) + "/classbench-fw1.txt");
  if (!in) GTEST_SKIP() << "no shared fw1 set beside the worktree";
  const std::vector<Rule> base = read_rules(in);
  std::vector<NumberedRule> rules;
  for (const Rule& rule : base) {
    for (std::uint32_t k = 0; k < 10; ++k) {
      Rule copy = rule;
      for (Ternary* address : {&copy.source_ip, &copy.destination_ip}) {
        if (std::popcount(address->mask) < 8) continue;
        address->value = (address->value + (37 * k << 24)) & address->mask;
      }
      copy.flags = {(copy.flags.value & 0x0fff) | k << 12, copy.flags.mask | 0xf000};
      rules.push_back({rules.size() + 1, copy});
    }
  }
  std::mt19937 random(26);
  const auto packet_in = [&](const Ternary& ip1, const Ternary& ip2, PortRange s, PortRange d,
                             const Ternary& protocol, const Ternary& flags) {
    const auto any_of = [&](const Ternary& field) {
      return field.value | (static_cast<std::uint32_t>(random()) & ~field.mask);
    };
    const auto port_in = [&](PortRange range) -> std::uint32_t {
      const std::uint32_t pick = random() % 3;
      if (pick < 2) return pick == 0 ? range.low : range.high;
      return range.low + static_cast<std::uint32_t>(random() % (range.high - range.low + 1));
    };
    return Packet{
        any_of(ip1),           any_of(ip2), port_in(s), port_in(d), any_of(protocol) & 0xff,
        any_of(flags) & 0xffff};
  };
  const CompiledImage compiled = compiled_single_lookup_image(rules, Scheme::split);
  EXPECT_EQ(compiled.file_order_rules, 0u);
  std::vector<ImageEntry> file_order;
  single_lookup_image(rules, Scheme::split,
                      [&](const ImageEntry& entry) { file_order.push_back(entry); });
  EXPECT_LT(compiled.entries.size(), file_order.size());
  std::vector<ImageEntry> compiled_entries(compiled.entries.begin(), compiled.entries.end());
  for (const std::vector<ImageEntry>* image : {&compiled_entries, &file_order}) {
    for (int i = 0; i < 600; ++i) {
      const Rule& r = rules[random() % rules.size()].rule;
      const Packet in_rule =
          packet_in(r.source_ip, r.destination_ip, r.source, r.destination, r.protocol, r.flags);
      const ImageEntry& e = (*image)[random() % image->size()];
      const auto block = [](const Ternary& port) {
        return PortRange{port.value, port.value | (~port.mask & 0xffff)};
      };
      const Packet in_entry = packet_in(e.source_ip, e.destination_ip, block(e.source_port),
                                        block(e.destination_port), e.protocol, e.flags);
      for (const Packet& p : {in_rule, in_entry}) {
        ASSERT_EQ(by_image(*image, p), by_rules(rules, p))
            << std::hex << p.source_ip << " " << p.destination_ip << " " << p.source_port << " "
            << p.destination_port << " " << p.protocol << " " << p.flags;
      }
    }
  }
}

}  // namespace
}  // namespace splitcoding
