// The connection-tracking state and the interfaces as key fields, through every construction of an
// image: small random rule sets that compare them (sets of states as one-hot patterns, interfaces
// by number) checked on a packet of every cell against a linear search over the rules, for every
// scheme with an image, single lookup in file and compiled order and per rule, with range
// checkers, and through the priorities a switch gives the entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/images/priority_levels.hpp"
#include "ruleset/images/range_checkers.hpp"
#include "ruleset/rule_forms.hpp"
#include "support/exhaustive_packets.hpp"
#include "support/packets.hpp"

namespace splitcoding {
namespace {

using testing_support::Packet;

constexpr std::uint32_t kStates[] = {kCtStateInvalid, kCtStateEstablished, kCtStateRelated,
                                     kCtStateNew, kCtStateUntracked};

// The pattern of a set of states (bit s of `set` for kStates[s]): the other states' bits are 0.
Field state_set(std::uint32_t set) {
  std::uint32_t mask = 0;
  for (std::size_t s = 0; s < std::size(kStates); ++s) {
    if ((set >> s & 1) == 0) mask |= kStates[s];
  }
  return {0, mask};
}

// Rules that meet, hold and miss each other on every field: a few nested prefixes, port ranges
// from a short list, TCP or any protocol, and the state and interfaces drawn often.
std::vector<Rule> connection_rules(std::mt19937& random, std::size_t count) {
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const Field addresses[] = {{0, 0}, {0x0a000000, 0xff000000}, {0x0a010000, 0xffff0000}};
  const PortRange ports[] = {{0, 65535}, {22, 22}, {1024, 65535}, {80, 443}, {0, 1023}};
  const Field protocols[] = {{0, 0}, {6, 0xff}};
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    Rule rule{addresses[below(3)], addresses[below(2)], ports[below(2) == 0 ? 0 : below(5)],
              ports[below(5)],     protocols[below(2)], {0, 0}};
    if (below(3) != 0) rule.ct_state = state_set(1 + below(31));
    if (below(2) != 0) rule.input_interface = {below(4), 0xff};
    if (below(3) == 0) rule.output_interface = {below(3), 0xff};
    rules.push_back(rule);
  }
  return rules;
}

std::vector<NumberedRule> numbered(std::span<const Rule> rules) {
  std::vector<NumberedRule> out;
  for (std::size_t i = 0; i < rules.size(); ++i) out.push_back({i + 1, rules[i]});
  return out;
}

std::uint64_t by_rules(std::span<const Rule> rules, const Packet& p) {
  const std::size_t r = testing_support::first_rule_holding(rules, p);
  return r == rules.size() ? 0 : r + 1;
}

std::uint64_t by_image(std::span<const ImageEntry> image, const Packet& p, KeyCoding coding) {
  const Packet looked_up = testing_support::as_looked_up(p, coding);
  for (const ImageEntry& e : image) {
    if (testing_support::entry_matches(e, looked_up)) return e.action == Action::in ? e.rule : 0;
  }
  return 0;
}

// Per rule: each rule's entries on their own, the first of them to match deciding.
std::uint64_t by_rule_images(std::span<const ImageEntry> image, const Packet& p, KeyCoding coding) {
  const Packet looked_up = testing_support::as_looked_up(p, coding);
  std::uint64_t decided = 0;  // the rule whose entries have decided, matched or not
  for (const ImageEntry& e : image) {
    if (e.rule == decided || !testing_support::entry_matches(e, looked_up)) continue;
    if (e.action == Action::in) return e.rule;
    decided = e.rule;
  }
  return 0;
}

std::string shown(const Packet& p) {
  return std::to_string(p.source_ip) + " " + std::to_string(p.destination_ip) + " " +
         std::to_string(p.source_port) + " " + std::to_string(p.destination_port) + " " +
         std::to_string(p.protocol) + " state " + std::to_string(p.ct_state) + " iif " +
         std::to_string(p.input_interface) + " oif " + std::to_string(p.output_interface);
}

// Every cell of the rules (and of the image, where its port fields are prefixes of the ports
// themselves; under Gray coding they are patterns over codes, so the rules' cells alone).
template <class Lookup>
void expect_exact(std::span<const Rule> rules, std::span<const ImageEntry> image, KeyCoding coding,
                  const Lookup& lookup, const std::string& what) {
  std::uint64_t wrong = 0;
  const std::span<const ImageEntry> cut_by =
      coding == KeyCoding::binary ? image : std::span<const ImageEntry>{};
  testing_support::for_every_cell<ImageEntry>(rules, cut_by, [&](const Packet& p) {
    if (lookup(image, p, coding) != by_rules(rules, p) && wrong++ == 0) {
      ADD_FAILURE() << what << ": packet " << shown(p);
    }
  });
  EXPECT_EQ(wrong, 0u) << what;
}

TEST(ConnectionFields, EveryImageClassifiesLikeTheFirstRuleHoldingIt) {
  std::mt19937 random(31);
  for (int round = 0; round < 40; ++round) {
    const std::vector<Rule> rules = connection_rules(random, 2 + round % 7);
    const std::vector<NumberedRule> in_order = numbered(rules);
    for (const SchemeInfo& scheme : kSchemes) {
      if (!has_rule_level_image(scheme.scheme)) continue;
      const std::string name = std::string(scheme.name) + ", round " + std::to_string(round);
      std::vector<ImageEntry> file_order;
      single_lookup_image(in_order, scheme.scheme, Order::file,
                          [&](const ImageEntry& e) { file_order.push_back(e); });
      expect_exact(rules, file_order, scheme.key, by_image, name + ", file order");
      const CompiledImage compiled = compiled_single_lookup_image(in_order, scheme.scheme);
      const std::vector<ImageEntry> compiled_entries(compiled.entries.begin(),
                                                     compiled.entries.end());
      expect_exact(rules, compiled_entries, scheme.key, by_image, name + ", compiled");
      std::vector<ImageEntry> per_rule;
      for (const NumberedRule& r : in_order) {
        for (const ImageEntry& e : rule_entries(r.rule, scheme.scheme, r.number)) {
          per_rule.push_back(e);
        }
      }
      expect_exact(rules, per_rule, scheme.key, by_rule_images, name + ", per rule");
    }
  }
}

// Rules told apart by their state and interfaces alone, with the same 5-tuple: nothing but the
// new fields keeps a later rule reachable, so a stage that dropped them would merge the rules.
TEST(ConnectionFields, RulesApartOnlyByStateOrInterfaceStayApart) {
  const Rule any{{0, 0}, {0, 0}, {0, 65535}, {1024, 65535}, {6, 0xff}, {0, 0}};
  std::vector<Rule> rules(4, any);
  rules[0].ct_state = state_set(0b00110);  // established, related
  rules[1].input_interface = {1, 0xff};
  rules[2].output_interface = {2, 0xff};
  rules[2].ct_state = state_set(0b01000);  // new
  const std::vector<NumberedRule> in_order = numbered(rules);
  const CompiledImage compiled = compiled_single_lookup_image(in_order, Scheme::split);
  const std::vector<ImageEntry> entries(compiled.entries.begin(), compiled.entries.end());
  std::vector<std::uint64_t> rules_seen;
  for (const ImageEntry& e : entries) rules_seen.push_back(e.rule);
  for (const std::uint64_t r : {1u, 2u, 3u, 4u}) {
    EXPECT_NE(std::find(rules_seen.begin(), rules_seen.end(), r), rules_seen.end()) << r;
  }
  expect_exact(rules, entries, KeyCoding::binary, by_image, "compiled");
}

TEST(ConnectionFields, RangeCheckerImagesKeepTheFields) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    const std::vector<Rule> rules = connection_rules(random, 3 + round % 5);
    const std::vector<RangeChecker> checkers = {{PortField::destination_port, 80, 443},
                                                {PortField::destination_port, 1024, 65535}};
    const CheckerIndex index(checkers);
    std::vector<ImageEntry> image;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      for (const ImageEntry& e : checker_entries(rules[r], index, r + 1)) image.push_back(e);
    }
    std::uint64_t wrong = 0;
    testing_support::for_every_cell<ImageEntry>(rules, {}, [&](const Packet& p) {
      const std::uint64_t bits = testing_support::checker_bits(checkers, p);
      std::uint64_t answer = 0;
      for (const ImageEntry& e : image) {
        if (testing_support::entry_matches(e, p, bits)) {
          answer = e.rule;
          break;
        }
      }
      if (answer != by_rules(rules, p) && wrong++ == 0) ADD_FAILURE() << shown(p);
    });
    EXPECT_EQ(wrong, 0u) << "round " << round;
  }
}

// The entry of the highest priority among those a packet matches is the first of them: entries
// that overlap only where the new fields say so are ordered, and none that the fields keep apart
// are.
TEST(ConnectionFields, PrioritiesOrderEntriesThatMeetOnTheNewFields) {
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    const std::vector<Rule> rules = connection_rules(random, 3 + round % 6);
    const CompiledImage compiled = compiled_single_lookup_image(numbered(rules), Scheme::split);
    const std::vector<ImageEntry> image(compiled.entries.begin(), compiled.entries.end());
    const std::vector<std::uint32_t> priorities =
        priority_levels(image, LevelLimit{1 << 16, "test"}).priorities;
    std::uint64_t wrong = 0;
    testing_support::for_every_cell<ImageEntry>(rules, image, [&](const Packet& p) {
      std::size_t first = image.size(), best = image.size();
      bool tie = false;
      for (std::size_t k = 0; k < image.size(); ++k) {
        if (!testing_support::entry_matches(image[k], p)) continue;
        if (first == image.size()) first = k;
        if (best == image.size() || priorities[k] > priorities[best]) {
          best = k;
          tie = false;
        } else if (priorities[k] == priorities[best]) {
          tie = true;
        }
      }
      if ((best != first || tie) && wrong++ == 0) ADD_FAILURE() << shown(p);
    });
    EXPECT_EQ(wrong, 0u) << "round " << round;
  }
}

// The packed store keeps the fields, from the first entry that compares one on.
TEST(ConnectionFields, PackedEntriesKeepThem) {
  PackedEntries packed;
  ImageEntry plain{1, Action::in, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {6, 0xff}, {0, 0}};
  ImageEntry with = plain;
  with.rule = 2;
  with.ct_state = {0, 0x4d};
  with.input_interface = {3, 0xff};
  with.output_interface = {0, 0xff};
  PackedEntries first_with;
  first_with.push_back(with);
  EXPECT_EQ(first_with[0], with);
  packed.push_back(plain);
  packed.push_back(with);
  packed.push_back(plain);
  ASSERT_EQ(packed.size(), 3u);
  EXPECT_EQ(packed[0], plain);
  EXPECT_EQ(packed[1], with);
  EXPECT_EQ(packed[2], plain);
  packed.keep_only({false, true, true});
  EXPECT_EQ(packed[0], with);
  EXPECT_EQ(packed[1], plain);
  PackedEntries more;
  more.push_back(plain);
  more.append(std::move(packed));
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[1], with);
  ImageEntry wide = with;
  wide.input_interface = {256, 0x1ff};
  EXPECT_THROW(more.push_back(wide), std::invalid_argument);
}

}  // namespace
}  // namespace splitcoding
