#include "ruleset/rule_forms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "range/schemes.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "support/packets.hpp"
#include "support/random_port_ranges.hpp"

namespace splitcoding {
namespace {

using testing_support::entry_matches;
using testing_support::in_range;
using testing_support::Packet;
using testing_support::read_rules;

const std::string kData = SPLITCODING_TEST_DATA;

// tests/data/rule-level.txt by hand:
// 1. Ports 1024-65535 both: 0-1023 out for each, then one entry in: 3 (prefix: 6 x 6 = 36).
// 2. Source 0-4 (0-3, 4: 2 prefixes; its complement form 5-7 out and 0-7 in would take 3) and
//    destination 1-6, split into 1-3 and 4-6 (2 prefixes each, or 0 out and 0-3 in, 7 out and
//    4-7 in: the same). Each port's own cheaper form gives 2 x 4 = 8; the destination halves'
//    complement forms give 2 out + 2 x 2 = 6 (prefix: 2 x 4 = 8).
// 3. One entry (prefix: 1).
// 4. Destination 1-14, split into 1-7 and 8-14, each 3 prefixes or 1 out and 1 in: 2 out + 1 x 2
//    = 4 (prefix: 1 x 6 = 6).
TEST(RuleLevel, SmallFixtureByHand) {
  std::ifstream file(kData + "/rule-level.txt");
  const std::vector<Rule> rules = read_rules(file);
  ASSERT_EQ(rules.size(), 4u);
  const struct {
    std::uint64_t entries, source_in, source_out, destination_in, destination_out;
  } expected[] = {{3, 1, 1, 1, 1}, {6, 2, 0, 2, 2}, {1, 1, 0, 1, 0}, {4, 1, 0, 2, 2}};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RuleForms forms = best_rule_forms(rules[i].source, rules[i].destination);
    EXPECT_EQ(forms.entries(), expected[i].entries) << "rule " << i + 1;
    EXPECT_EQ(forms.source.in, expected[i].source_in) << "rule " << i + 1;
    EXPECT_EQ(forms.source.out, expected[i].source_out) << "rule " << i + 1;
    EXPECT_EQ(forms.destination.in, expected[i].destination_in) << "rule " << i + 1;
    EXPECT_EQ(forms.destination.out, expected[i].destination_out) << "rule " << i + 1;
  }
  std::ifstream again(kData + "/rule-level.txt");
  const RuleSetSummary summary = summarize_rules(again, "rule-level.txt");
  EXPECT_EQ(summary.split_rule_entries, 14u);
  EXPECT_EQ(summary.prefix_rule_entries, 51u);
}

// A tie between forms keeps the direct ones: [8, 13] is 10** 110* either way round.
TEST(RuleLevel, TiesKeepTheDirectForm) {
  const RuleForms forms = best_rule_forms({8, 13}, {80, 80});
  EXPECT_EQ(forms.source.complement_parts, 0u);
  EXPECT_EQ(forms.entries(), 2u);
}

std::uint32_t draw(std::mt19937& random) {
  return static_cast<std::uint32_t>(random());
}

// Rule r matches exactly when the first of its entries that matches the packet says in.
bool image_rule_matches(const std::vector<ImageEntry>& entries, const Packet& p) {
  for (const ImageEntry& entry : entries) {
    if (entry_matches(entry, p)) return entry.action == Action::in;
  }
  return false;
}

// A few dozen rules with every kind of port range: wildcards, single ports, ranges that begin or
// end the key space, ranges around block boundaries and random ones.
std::vector<Rule> mixed_rules() {
  std::mt19937 random(10);
  // Random ranges twice as often as each other kind.
  using testing_support::PortRangeKind;
  constexpr PortRangeKind kinds[] = {PortRangeKind::any,         PortRangeKind::single,
                                     PortRangeKind::from_zero,   PortRangeKind::to_end,
                                     PortRangeKind::around_edge, PortRangeKind::random,
                                     PortRangeKind::random};
  const auto port_range = [&] { return testing_support::random_port_range(random, kinds); };
  std::string text;
  for (int i = 0; i < 48; ++i) {
    const PortRange source = port_range(), destination = port_range();
    text += "@10." + std::to_string(draw(random) % 4) + ".0.0/" +
            std::to_string(8 + draw(random) % 9) + " 192.168." + std::to_string(draw(random) % 4) +
            ".0/" + std::to_string(16 + draw(random) % 9) + " " + std::to_string(source.low) +
            " : " + std::to_string(source.high) + " " + std::to_string(destination.low) + " : " +
            std::to_string(destination.high) + (draw(random) % 3 ? " 0x06/0xFF" : " 0x00/0x00") +
            (draw(random) % 2 ? " 0x0000/0x0200\n" : "\n");
  }
  std::istringstream in(text);
  return read_rules(in);
}

// Ports at and around each end of the range and of each of its prefixes.
std::vector<std::uint32_t> probe_ports(PortRange range) {
  std::vector<std::uint32_t> ports;
  for (const Entry& entry : encode(Scheme::prefix, 16, range.low, range.high)) {
    const std::uint32_t first = static_cast<std::uint32_t>(entry.value);
    const std::uint32_t last = first | (~static_cast<std::uint32_t>(entry.mask) & 0xffff);
    for (const std::uint32_t end : {first, last}) {
      for (const std::int32_t step : {-1, 0, 1}) {
        const std::int64_t port = std::int64_t{end} + step;
        if (port >= 0 && port <= 65535) ports.push_back(static_cast<std::uint32_t>(port));
      }
    }
  }
  return ports;
}

void expect_image_classifies_like_the_rules(const std::vector<Rule>& rules,
                                            const std::vector<Packet>& packets, Scheme scheme) {
  std::vector<std::vector<ImageEntry>> image;
  std::vector<std::pair<std::size_t, ImageEntry>> flat;  // the whole image, rule by rule
  for (std::size_t r = 0; r < rules.size(); ++r) {
    image.push_back(rule_entries(rules[r], scheme));
    for (const ImageEntry& entry : image.back()) flat.emplace_back(r, entry);
  }
  const KeyCoding coding = scheme_info(scheme).key;
  for (const Packet& p : packets) {
    const Packet looked_up_packet = testing_support::as_looked_up(p, coding);
    std::size_t by_rules = rules.size(), by_image = rules.size(), by_flat_table = rules.size();
    for (std::size_t r = rules.size(); r-- > 0;) {
      if (testing_support::rule_holds(rules[r], p)) by_rules = r;
      if (image_rule_matches(image[r], looked_up_packet)) by_image = r;
    }
    for (const auto& [r, entry] : flat) {
      if (entry_matches(entry, looked_up_packet)) {
        by_flat_table = r;
        break;
      }
    }
    ASSERT_EQ(by_image, by_rules) << "ports " << p.source_port << ", " << p.destination_port;
    if (scheme_info(scheme).rule_image == RuleImage::cross_product) {
      ASSERT_EQ(by_flat_table, by_rules) << "a plain first-match table over an all-in image";
    }
  }
}

TEST(Image, ClassifiesEveryPacketLikeTheRulesUnderEverySchemeWithAnImage) {
  const std::vector<Rule> rules = mixed_rules();
  ASSERT_EQ(rules.size(), 48u);
  std::mt19937 random(11);
  std::vector<Packet> packets;
  for (const Rule& rule : rules) {
    const std::vector<std::uint32_t> sources = probe_ports(rule.source);
    const std::vector<std::uint32_t> destinations = probe_ports(rule.destination);
    for (const std::uint32_t s : sources) {
      for (const std::uint32_t d : destinations) {
        // Inside the rule's addresses and protocol, and now and then just outside.
        const std::uint32_t off = draw(random) % 8 == 0 ? 1u << (draw(random) % 32) : 0;
        packets.push_back({rule.source_ip.value ^ off,
                           rule.destination_ip.value | (draw(random) & 0xff), s, d,
                           draw(random) % 5 == 0 ? 17u : 6u, draw(random) % 2 ? 0x200u : 0u});
      }
    }
  }
  for (int i = 0; i < 20000; ++i) {
    packets.push_back(
        {(10u << 24) | (draw(random) % 4 << 16) | (draw(random) & 0xffff),
         (192u << 24) | (168u << 16) | (draw(random) % 4 << 8) | (draw(random) & 0xff),
         static_cast<std::uint32_t>(draw(random) % 65536),
         static_cast<std::uint32_t>(draw(random) % 65536), 6, 0});
  }
  for (const SchemeInfo& scheme : kSchemes) {
    if (scheme.rule_image != RuleImage::none) {
      expect_image_classifies_like_the_rules(rules, packets, scheme.scheme);
    }
  }
}

// One rule per pair of ranges inside the first 16 ports (and the last 16), every pair of ports
// around them: the rule's entries give exactly its two ranges.
TEST(Image, EveryPairOfSmallPortRanges) {
  for (const std::uint32_t base : {0u, 65520u}) {
    std::vector<PortRange> ranges;
    for (std::uint32_t low = 0; low < 16; ++low) {
      for (std::uint32_t high = low; high < 16; ++high) ranges.push_back({base + low, base + high});
    }
    for (const PortRange source : ranges) {
      for (const PortRange destination : ranges) {
        const Rule rule{{0, 0}, {0, 0}, source, destination, {0, 0}, {0, 0}};
        const std::vector<ImageEntry> split = rule_entries(rule, Scheme::split);
        ASSERT_EQ(split.size(), best_rule_forms(source, destination).entries());
        ASSERT_LE(split.size(), rule_entries(rule, Scheme::prefix).size());
        for (std::uint32_t s = base == 0 ? 0 : base - 1; s <= std::min(base + 16, 65535u); ++s) {
          for (std::uint32_t d = base == 0 ? 0 : base - 1; d <= std::min(base + 16, 65535u); ++d) {
            const Packet p{0, 0, s, d, 0, 0};
            ASSERT_EQ(image_rule_matches(split, p), in_range(source, s) && in_range(destination, d))
                << "[" << source.low << ", " << source.high << "] x [" << destination.low << ", "
                << destination.high << "] at " << s << ", " << d;
          }
        }
      }
    }
  }
}

// The image's entries, rule by rule, add up to the rule-level figures.
TEST(Image, EntryCountsAgreeWithTheRuleSetFigures) {
  const std::vector<Rule> rules = mixed_rules();
  std::uint64_t split = 0, prefix = 0;
  for (const Rule& rule : rules) {
    split += rule_entries(rule, Scheme::split).size();
    prefix += rule_entries(rule, Scheme::prefix).size();
  }
  std::ostringstream text;
  for (const Rule& rule : rules) {
    text << "@0.0.0.0/0 0.0.0.0/0 " << rule.source.low << " : " << rule.source.high << " "
         << rule.destination.low << " : " << rule.destination.high << " 0x06/0xFF\n";
  }
  std::istringstream in(text.str());
  const RuleSetSummary summary = summarize_rules(in, "mixed");
  EXPECT_EQ(summary.split_rule_entries, split);
  EXPECT_EQ(summary.prefix_rule_entries, prefix);
  EXPECT_LT(split, prefix);
}

// The scheme table says which schemes have a rule-level image; the others, and values outside
// the enum, are refused rather than given some other scheme's entries.
TEST(Image, OnlySchemesWithARuleLevelImageWriteOne) {
  std::istringstream in("@1.2.3.4/32 5.6.7.8/32 1 : 14 1024 : 65535 0x06/0xFF\n");
  const Rule rule = read_rules(in).at(0);
  for (const SchemeInfo& scheme : kSchemes) {
    if (scheme.rule_image == RuleImage::none) {
      EXPECT_THROW(rule_entries(rule, scheme.scheme), std::invalid_argument) << scheme.name;
      continue;
    }
    const std::vector<ImageEntry> entries = rule_entries(rule, scheme.scheme);
    if (scheme.rule_image == RuleImage::cross_product) {
      // Every entry `in`, one per pair of the ports' own entries.
      EXPECT_EQ(entries.size(), scheme.cost(16, 1, 14) * scheme.cost(16, 1024, 65535))
          << scheme.name;
      for (const ImageEntry& entry : entries) EXPECT_EQ(entry.action, Action::in) << scheme.name;
    } else {
      EXPECT_EQ(entries.size(), best_rule_forms(rule.source, rule.destination).entries());
    }
  }
  EXPECT_THROW(rule_entries(rule, static_cast<Scheme>(kSchemeCount)), std::invalid_argument);
  EXPECT_EQ(scheme_info(Scheme::optimal).rule_image, RuleImage::none);
}

}  // namespace
}  // namespace splitcoding

namespace splitcoding {
namespace {

// Under the per-rule reading a rule is in a packet's class when the first of its entries that
// matches says `in`: for a rule read as several parts (one number), the per-rule lookup over all
// the parts' entries, against the parts' union, port by port over both ends of small ranges
// that overlap, touch or hold one another.
TEST(RulePartEntries, AllInSoThatThePartsTogetherAreTheRule) {
  const std::vector<std::vector<PortRange>> part_sets = {
      {{1, 14}, {15, 15}},  {{15, 15}, {1, 14}},        {{0, 7}, {8, 15}},
      {{3, 12}, {5, 9}},    {{1, 6}, {9, 14}, {4, 11}}, {{0, 65535}, {8, 8}},
      {{16, 31}, {31, 47}}, {{2, 2}, {3, 3}, {4, 4}}};
  for (const Scheme scheme : {Scheme::split, Scheme::prefix, Scheme::gray}) {
    for (const std::vector<PortRange>& parts : part_sets) {
      std::vector<ImageEntry> entries;
      for (const PortRange& range : parts) {
        const Rule rule{{0, 0}, {0, 0}, {0, 65535}, range, {6, 0xff}, {0, 0}};
        const std::vector<ImageEntry> part = rule_part_entries(rule, scheme, 1);
        if (scheme == Scheme::split) {
          EXPECT_EQ(part.size(), rule_part_split_entries(rule));
        }
        entries.insert(entries.end(), part.begin(), part.end());
      }
      for (const ImageEntry& entry : entries) EXPECT_EQ(entry.action, Action::in);
      for (std::uint32_t port = 0; port < 64; ++port) {
        const bool held = std::any_of(parts.begin(), parts.end(), [&](const PortRange& range) {
          return range.low <= port && port <= range.high;
        });
        const Packet packet{0, 0, 1000, static_cast<std::uint32_t>(lookup_key(scheme, port)), 6, 0};
        const auto first = std::find_if(entries.begin(), entries.end(), [&](const ImageEntry& e) {
          return entry_matches(e, packet);
        });
        EXPECT_EQ(first != entries.end() && first->action == Action::in, held)
            << scheme_name(scheme) << " part set " << (&parts - part_sets.data()) << " port "
            << port;
      }
    }
  }
}

// The per-rule figure of `rules` is the per-rule image's entries, for an nftables rule with a set
// too (each part in its direct forms).
TEST(RulePartEntries, TheRulesFigureCountsThePerRuleImage) {
  const std::string document =
      R"({"nftables": [{"metainfo": {"json_schema_version": 1}}, )"
      R"({"table": {"family": "ip", "name": "t", "handle": 1}}, )"
      R"({"chain": {"family": "ip", "table": "t", "name": "c", "handle": 1}}, )"
      R"({"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 2, "expr": [)"
      R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, )"
      R"("right": {"set": [{"range": [1, 14]}, 15, {"range": [1024, 65535]}]}}}, )"
      R"({"accept": null}]}}, )"
      R"({"rule": {"family": "ip", "table": "t", "chain": "c", "handle": 3, "expr": [)"
      R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, )"
      R"("right": {"range": [1, 14]}}}, {"drop": null}]}}]})";
  RuleOptions options;
  options.input = InputFormat::nft;
  options.lookup = Lookup::per_rule;
  std::istringstream summary_in(document);
  const RuleSetSummary summary = summarize_rules(summary_in, "chain", options);
  std::istringstream image_in(document);
  TableImage image(image_in, "chain", Scheme::split, options);
  std::uint64_t entries = 0, outs = 0;
  while (const std::optional<ImageEntry> entry = image.next()) {
    ++entries;
    if (entry->action == Action::out) {
      ++outs;
      EXPECT_EQ(entry->rule, 2u);  // rule 2, one classifier rule, keeps its complement forms
    }
  }
  EXPECT_EQ(summary.split_rule_entries, entries);
  // Rule 1's parts: 1-14 in 6 prefixes, 15 in 1, 1024-65535 in 6; rule 2: 1-14 as 2 out and 2 in;
  // the chain's end: 1.
  EXPECT_EQ(entries, 6u + 1u + 6u + 4u + 1u);
  EXPECT_EQ(outs, 2u);
}

}  // namespace
}  // namespace splitcoding
