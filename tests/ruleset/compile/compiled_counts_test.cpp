// The entries the compiled single-lookup image takes, pinned: on the three shared ClassBench sets
// (the figures the README's tables quote) and on small fixtures, each found where one stage's
// saving shows, checked exact against a linear search over the rules on a packet of every cell.
//
// The compiled counts must not grow. When a change makes one smaller, update the figure here on
// purpose (and the README's tables with it); the test says so without failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <numeric>
#include <random>
#include <span>
#include <splitcoding/splitcoding.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ruleset/compile/file_order.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "support/exhaustive_packets.hpp"
#include "support/oracles.hpp"
#include "support/packets.hpp"

namespace splitcoding {
namespace {

void expect_at_most(std::uint64_t count, std::uint64_t pinned, const std::string& what) {
  EXPECT_LE(count, pinned) << what << " grew";
  if (count < pinned) {
    std::cout << what << " shrank from " << pinned << " to " << count
              << ": update the pinned figure (and the README's tables)\n";
  }
}

struct SharedSet {
  const char* file;
  std::uint64_t rules, prefix, split_per_rule, file_order, compiled, gray;
};

// The README's table of the sample sets, row by row.
constexpr SharedSet kSharedSets[] = {
    {"classbench-fw1.txt", 3025, 11195, 3717, 8614, 6016, 11153},
    {"classbench-ipc1.txt", 8654, 11305, 9351, 10970, 10637, 11119},
    {"classbench-acl1.txt", 2572, 3937, 3615, 3711, 3399, 3730},
};

TEST(CompiledCounts, SharedSetsDoNotGrow) {
  for (const SharedSet& set : kSharedSets) {
    std::ifstream in(std::string(SPLITCODING_SHARED_DATA) + "/" + set.file);
    if (!in) GTEST_SKIP() << "no shared " << set.file << " beside the worktree";
    const RuleSetSummary summary = summarize_rules(in, set.file, Lookup::single);
    SCOPED_TRACE(set.file);
    // Fixed by their definitions: the rule count, prefix expansion, the per-rule image, Gray.
    EXPECT_EQ(summary.rules, set.rules);
    EXPECT_EQ(summary.prefix_rule_entries, set.prefix);
    EXPECT_EQ(summary.split_rule_entries, set.split_per_rule);
    EXPECT_EQ(summary.gray_rule_entries, set.gray);
    ASSERT_TRUE(summary.split_single_lookup_entries &&
                summary.split_single_lookup_file_order_entries);
    expect_at_most(*summary.split_single_lookup_file_order_entries, set.file_order,
                   std::string(set.file) + " in file order");
    expect_at_most(*summary.split_single_lookup_entries, set.compiled,
                   std::string(set.file) + " compiled");
    EXPECT_EQ(summary.split_single_lookup_fallback_rules, 0u);
  }
}

// Small rule sets where one stage's saving shows: each was found by breaking that stage (the
// fault in its comment) and searching random sets for one whose compiled image then grows, and
// the figures are the file-order image's entries and the compiled image's.
struct Fixture {
  const char* name;
  const char* rules;  // ClassBench lines
  std::uint64_t file_order, compiled;
};

const Fixture kFixtures[] = {
    // The order weighs rule 1's source out entry (ports 0-1023) by its cover on the source port;
    // weighed on the destination port's instead, rule 2 is not moved ahead of it (13 entries).
    {"order by the right port's cover",
     "@10.1.2.0/24\t0.0.0.0/0\t1024 : 65535\t0 : 65535\t0x06/0xFF\n"
     "@0.0.0.0/0\t172.16.0.0/12\t0 : 1023\t1430 : 1726\t0x06/0xFF\n",
     13, 9},
    // Rule 1's source is direct (0-1023, one entry) and its destination has an out entry: the
    // order must weigh that out entry too (4 entries when it stops at the source).
    {"destination out entries weighed when the source has none",
     "@10.1.2.0/24\t172.16.0.0/12\t0 : 1023\t1024 : 65535\t0x00/0x00\n"
     "@0.0.0.0/0\t172.17.0.0/16\t0 : 1023\t210 : 210\t0x00/0x00\n",
     4, 3},
    // A rule's balance falls by what the earlier rules' out entries would pay for it (6 entries
    // when only the payer's balance changes).
    {"balance less what others pay for the rule",
     "@10.1.0.0/16\t0.0.0.0/0\t403 : 403\t1024 : 65535\t0x06/0xFF\n"
     "@10.1.2.0/24\t172.17.0.0/16\t0 : 1023\t1024 : 65535\t0x00/0x00\n"
     "@10.1.0.0/16\t172.16.5.0/24\t0 : 65535\t0 : 1023\t0x06/0xFF\n",
     6, 5},
    // Once a rule is placed, the rules it would have paid for gain (20 entries when they lose).
    {"placing a rule frees those it paid for",
     "@10.2.0.0/16\t0.0.0.0/0\t1024 : 65535\t0 : 33530\t0x06/0xFF\n"
     "@10.1.2.0/24\t172.16.5.0/24\t0 : 52417\t0 : 1023\t0x06/0xFF\n"
     "@0.0.0.0/0\t172.16.0.0/12\t419 : 419\t1024 : 65535\t0x06/0xFF\n",
     25, 19},
    // Out entries' weights: the destination port's cover of the meet times the source port's
    // (15 entries with the source's cover taken twice).
    {"weights take both ports' covers",
     "@10.1.2.0/24\t172.17.0.0/16\t0 : 65535\t1024 : 65535\t0x11/0xFF\n"
     "@10.1.2.0/24\t172.16.0.0/12\t1024 : 65535\t0 : 65535\t0x11/0xFF\n"
     "@0.0.0.0/0\t172.16.0.0/12\t178 : 178\t1024 : 65535\t0x00/0x00\n"
     "@0.0.0.0/0\t172.16.5.0/24\t0 : 65535\t0 : 1023\t0x00/0x00\n",
     16, 13},
    // Rule 2's `in` entries that rule 1's catch box holds are not counted, which makes its
    // complement form win (29 entries when they are counted).
    {"in entries under a catch box not counted",
     "@10.2.0.0/16\t172.16.0.0/12\t37334 : 65535\t104 : 955\t0x06/0xFF\n"
     "@10.2.0.0/16\t172.16.0.0/12\t36505 : 65535\t486 : 486\t0x06/0xFF\n",
     29, 28},
    // Resolvers that an earlier catch box holds are dropped (13 entries when kept).
    {"resolvers held by an earlier catch box dropped",
     "@10.0.0.0/8\t0.0.0.0/0\t0 : 65535\t1024 : 65535\t0x11/0xFF\n"
     "@10.0.0.0/8\t172.16.0.0/12\t0 : 65535\t0 : 1023\t0x00/0x00\n"
     "@10.1.2.0/24\t172.16.0.0/12\t1151 : 1498\t0 : 65535\t0x00/0x00\n",
     13, 9},
    // Resolvers that an earlier resolver of the same out entry holds are dropped (37 and 33
    // entries when kept).
    {"resolvers held by an earlier resolver dropped",
     "@0.0.0.0/0\t172.16.5.0/24\t1149 : 1149\t1105 : 2409\t0x06/0xFF\n"
     "@10.1.0.0/16\t172.16.5.0/24\t0 : 36677\t0 : 58590\t0x06/0xFF\n"
     "@10.1.2.0/24\t172.16.0.0/12\t0 : 6403\t1024 : 65535\t0x00/0x00\n",
     37, 36},
    {"resolvers held by an earlier resolver dropped, five rules",
     "@10.0.0.0/8\t172.16.0.0/12\t1024 : 65535\t253 : 253\t0x11/0xFF\n"
     "@10.1.2.0/24\t172.16.0.0/12\t0 : 48998\t0 : 1023\t0x11/0xFF\n"
     "@10.1.0.0/16\t172.17.0.0/16\t1024 : 65535\t0 : 60457\t0x00/0x00\n"
     "@10.1.2.0/24\t172.17.0.0/16\t504 : 3018\t1038 : 1038\t0x06/0xFF\n"
     "@10.0.0.0/8\t172.17.0.0/16\t16039 : 65535\t0 : 65535\t0x00/0x00\n",
     41, 32},
    // Rule 2's out entry that rule 1's catch box holds is dropped (13 entries when written).
    {"out entries held by an earlier catch box dropped",
     "@0.0.0.0/0\t0.0.0.0/0\t0 : 25122\t1024 : 65535\t0x11/0xFF\n"
     "@10.2.0.0/16\t0.0.0.0/0\t1024 : 65535\t60936 : 65535\t0x11/0xFF\n",
     13, 12},
    // An entry's port block read over all 16 bits of its mask: read over 15, the blocks lose
    // their upper halves, and rule 2 takes 14 entries.
    {"port blocks over 16 bits",
     "@10.0.0.0/8\t172.16.0.0/12\t0 : 27153\t1024 : 65535\t0x00/0x00\n"
     "@10.1.2.0/24\t172.16.0.0/12\t1024 : 65535\t0 : 65535\t0x11/0xFF\n",
     14, 13},
    // The order's query box: both ports' smallest blocks, whole (12 entries when cut to 15 bits).
    {"the order's query over whole blocks",
     "@10.1.0.0/16\t172.17.0.0/16\t1024 : 65535\t0 : 65535\t0x06/0xFF\n"
     "@10.0.0.0/8\t0.0.0.0/0\t664 : 664\t61806 : 65535\t0x06/0xFF\n",
     12, 8},
    // Weighed uncapped, the order put rule 2 ahead of rule 1, which it does not overlap; rule 2's
    // source-port out entries then carry the whole destination block and meet rule 1, and
    // resolving them costs more than rule 1 alone (139 entries compiled, and the group was kept
    // in file order). Capped by what rule 1's forms can save, the order keeps the file's.
    {"compiled larger than file order: three rules",
     "@0.0.0.0/0\t10.0.1.7/32\t51775 : 65535\t0 : 17249\t0x11/0xff\n"
     "@10.0.1.7/32\t10.0.0.0/8\t100 : 60000\t26389 : 51176\t0x00/0x00\n"
     "@10.0.0.0/8\t0.0.0.0/0\t0 : 48702\t1024 : 65535\t0x11/0xff\n",
     113, 113},
    // The same with two rules (19 entries compiled).
    {"compiled larger than file order: two rules",
     "@0.0.0.0/0\t172.17.0.0/16\t0 : 65535\t25870 : 65535\t0x06/0xFF\n"
     "@10.0.0.0/8\t0.0.0.0/0\t0 : 65535\t0 : 24532\t0x06/0xFF\n",
     15, 15},
};

std::uint64_t by_rules(std::span<const Rule> rules, const testing_support::Packet& p) {
  const std::size_t r = testing_support::first_rule_holding(rules, p);
  return r == rules.size() ? 0 : r + 1;
}

std::uint64_t by_image(std::span<const ImageEntry> image, const testing_support::Packet& p) {
  for (const ImageEntry& e : image) {
    if (testing_support::entry_matches(e, p)) return e.action == Action::in ? e.rule : 0;
  }
  return 0;
}

void expect_exact(std::span<const Rule> rules, std::span<const ImageEntry> image) {
  std::uint64_t wrong = 0;
  testing_support::for_every_cell<ImageEntry>(rules, image, [&](const testing_support::Packet& p) {
    if (by_image(image, p) != by_rules(rules, p) && wrong++ == 0) {
      ADD_FAILURE() << std::hex << "packet " << p.source_ip << " " << p.destination_ip << " "
                    << p.source_port << " " << p.destination_port << " " << p.protocol << " "
                    << p.flags;
    }
  });
  EXPECT_EQ(wrong, 0u);
}

TEST(CompiledCounts, FixturesWhereEachStageSaves) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    std::istringstream in(fixture.rules);
    const std::vector<Rule> rules = testing_support::read_rules(in);
    std::vector<NumberedRule> numbered;
    for (std::size_t i = 0; i < rules.size(); ++i) numbered.push_back({i + 1, rules[i]});
    std::vector<ImageEntry> file_order;
    single_lookup_image(numbered, Scheme::split,
                        [&](const ImageEntry& entry) { file_order.push_back(entry); });
    const CompiledImage compiled = compiled_single_lookup_image(numbered, Scheme::split);
    const std::vector<ImageEntry> compiled_entries(compiled.entries.begin(),
                                                   compiled.entries.end());
    EXPECT_EQ(compiled.file_order_rules, 0u);
    expect_at_most(file_order.size(), fixture.file_order,
                   std::string(fixture.name) + ", file order");
    expect_at_most(compiled_entries.size(), fixture.compiled,
                   std::string(fixture.name) + ", compiled");
    expect_exact(rules, file_order);
    expect_exact(rules, compiled_entries);
  }
}

}  // namespace
}  // namespace splitcoding

namespace splitcoding {
namespace {

// Small adversarial sets: a few nested and disjoint prefixes, port ranges of every kind, TCP, UDP
// or any protocol, so that rules meet often without overlapping.
std::vector<Rule> adversarial_rules(std::mt19937& random, std::size_t count) {
  const Field addresses[] = {{0, 0},
                             {0x0a000000, 0xff000000},
                             {0x0a010000, 0xffff0000},
                             {0x0a000107, 0xffffffff},
                             {0xac100000, 0xfff00000},
                             {0xac110000, 0xffff0000}};
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const auto port = [&]() -> PortRange {
    const std::uint32_t a = below(65536), b = below(65536);
    switch (below(6)) {
      case 0:
        return {0, 65535};
      case 1:
        return {a, 65535};
      case 2:
        return {0, a};
      case 3:
        return {a, a};
      case 4:
        return {1024, 65535};
      default:
        return {std::min(a, b), std::max(a, b)};
    }
  };
  const Field protocols[] = {{6, 0xff}, {17, 0xff}, {0, 0}};
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    rules.push_back(
        {addresses[below(6)], addresses[below(6)], port(), port(), protocols[below(3)], {0, 0}});
  }
  return rules;
}

// On thousands of small sets, the compiled image is never larger than the file-order image, and
// neither is larger than prefix expansion (each rule's source prefixes times its destination
// prefixes); every hundredth set's images are checked exact.
TEST(CompiledCounts, NeverLargerThanFileOrderNorPrefixExpansion) {
  std::mt19937 random(71);
  std::size_t smaller = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::vector<Rule> rules = adversarial_rules(random, 2 + random() % 7);
    std::vector<NumberedRule> numbered;
    std::uint64_t prefix_expansion = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      numbered.push_back({i + 1, rules[i]});
      prefix_expansion += static_cast<std::uint64_t>(
          oracle::prefix_cover(rules[i].source.low, rules[i].source.high) *
          oracle::prefix_cover(rules[i].destination.low, rules[i].destination.high));
    }
    std::vector<ImageEntry> file_order;
    single_lookup_image(numbered, Scheme::split,
                        [&](const ImageEntry& entry) { file_order.push_back(entry); });
    const CompiledImage compiled = compiled_single_lookup_image(numbered, Scheme::split);
    SCOPED_TRACE(round);
    ASSERT_LE(compiled.entries.size(), file_order.size());
    ASSERT_LE(file_order.size(), prefix_expansion);
    smaller += compiled.entries.size() < file_order.size();
    if (round % 100 == 0) {
      expect_exact(rules, file_order);
      expect_exact(rules,
                   std::vector<ImageEntry>(compiled.entries.begin(), compiled.entries.end()));
    }
  }
  // The compiler still saves on many of them.
  EXPECT_GT(smaller, 200u);
}

}  // namespace
}  // namespace splitcoding

namespace splitcoding {
namespace {

std::uint64_t prefix_expansion(std::span<const NumberedRule> rules) {
  std::uint64_t entries = 0;
  for (const NumberedRule& r : rules) {
    entries += static_cast<std::uint64_t>(
        oracle::prefix_cover(r.rule.source.low, r.rule.source.high) *
        oracle::prefix_cover(r.rule.destination.low, r.rule.destination.high));
  }
  return entries;
}

// Hostile sets, where every rule overlaps every other: wildcard addresses with random port
// ranges, and an antichain of [k, 65535] x [0, k] (every pair overlaps, none holds another).
std::vector<NumberedRule> hostile_rules(std::mt19937& random, std::size_t count, bool antichain) {
  std::vector<std::uint32_t> ks(65536);
  std::iota(ks.begin(), ks.end(), 0u);
  std::shuffle(ks.begin(), ks.end(), random);
  std::vector<NumberedRule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    PortRange source{ks[i], 65535}, destination{0, ks[i]};
    if (!antichain) {
      const std::uint32_t a = random() % 65536, b = random() % 65536, c = random() % 65536,
                          d = random() % 65536;
      source = {std::min(a, b), std::max(a, b)};
      destination = {std::min(c, d), std::max(c, d)};
    }
    rules.push_back({i + 1, {{0, 0}, {0, 0}, source, destination, {6, 0xff}, {0, 0}}});
  }
  return rules;
}

// No image takes more entries than prefix expansion, the compiled one no more than the file-order
// one, on hostile sets; small ones are checked exact. The file-order construction's work budget
// (made tiny here) leaves the rules after it in their direct forms, which keeps the bound and
// the image exact.
TEST(CompiledCounts, HostileSetsWithinPrefixExpansion) {
  std::mt19937 random(73);
  for (const bool antichain : {false, true}) {
    for (const std::size_t count : {10u, 16u, 200u}) {
      const std::vector<NumberedRule> rules = hostile_rules(random, count, antichain);
      SCOPED_TRACE(std::to_string(count) + (antichain ? " in an antichain" : " at random"));
      std::vector<ImageEntry> file_order;
      single_lookup_image(rules, Scheme::split,
                          [&](const ImageEntry& entry) { file_order.push_back(entry); });
      const CompiledImage compiled = compiled_single_lookup_image(rules, Scheme::split);
      const std::uint64_t bound = prefix_expansion(rules);
      EXPECT_LE(file_order.size(), bound);
      EXPECT_LE(compiled.entries.size(), file_order.size());
      std::vector<Rule> plain;
      for (const NumberedRule& r : rules) plain.push_back(r.rule);
      if (count <= 16) {
        expect_exact(plain, file_order);
        expect_exact(plain,
                     std::vector<ImageEntry>(compiled.entries.begin(), compiled.entries.end()));
      }
      if (count > 16) continue;
      // Budgets from nothing up: the rules from where the work ran out take their direct forms.
      using Access = index::SpanAccess<NumberedRule>;
      const choice::ImageRules<Access> image_rules(Access{rules}, Scheme::split, true);
      bool some_direct = false;
      for (const std::uint64_t budget : {0u, 100u, 1000u}) {
        choice::FileOrderImage<Access> construction(image_rules, budget);
        std::vector<ImageEntry> entries;
        const ImageSink keep = [&](const ImageEntry& entry) { entries.push_back(entry); };
        for (std::size_t r = 0; r < rules.size(); ++r) construction.rule_image(r, &keep);
        some_direct = some_direct || construction.direct_rules() > 0;
        EXPECT_LE(entries.size(), bound);
        expect_exact(plain, entries);
      }
      EXPECT_TRUE(some_direct);
    }
  }
}

// The file-order image of a set, through the entry point every caller uses, says how many rules
// its work budget left in their direct forms: none under the default budget on small sets, and
// under a tiny one (a floor of nothing, a few units a rule) as many as the construction of each
// group on its own leaves, the image still exact. Half the rules are UDP, so there are two groups.
TEST(CompiledCounts, FileOrderImageCountsTheRulesItsBudgetLeftDirect) {
  std::mt19937 random(79);
  for (const bool antichain : {false, true}) {
    std::vector<NumberedRule> rules = hostile_rules(random, 16, antichain);
    for (std::size_t i = 0; i < rules.size(); i += 2) rules[i].rule.protocol = {17, 0xff};
    SCOPED_TRACE(antichain ? "an antichain" : "at random");
    std::vector<Rule> plain;
    for (const NumberedRule& r : rules) plain.push_back(r.rule);
    const auto image = [&](std::vector<ImageEntry>& entries, auto... budget) {
      return single_lookup_image(
          rules, Scheme::split, [&](const ImageEntry& entry) { entries.push_back(entry); },
          budget...);
    };
    std::vector<ImageEntry> whole;
    EXPECT_EQ(image(whole), 0u);
    for (const std::uint64_t per_rule : {0u, 1u, 4u, 16u}) {
      SCOPED_TRACE("work a rule " + std::to_string(per_rule));
      std::vector<ImageEntry> entries;
      const std::uint64_t direct = image(entries, per_rule, std::uint64_t{0});
      // Each group by itself, within the same budget.
      std::uint64_t expected = 0;
      for (const std::uint32_t protocol : {17u, 6u}) {
        std::vector<NumberedRule> group;
        for (const NumberedRule& r : rules) {
          if (r.rule.protocol.value == protocol) group.push_back(r);
        }
        using Access = index::SpanAccess<NumberedRule>;
        const choice::ImageRules<Access> group_rules(Access{group}, Scheme::split, true);
        choice::FileOrderImage<Access> construction(group_rules, per_rule * group.size());
        for (std::size_t r = 0; r < group.size(); ++r) construction.rule_image(r, nullptr);
        expected += construction.direct_rules();
      }
      EXPECT_EQ(direct, expected);
      if (per_rule == 0) {
        EXPECT_GT(direct, 0u);
      }
      EXPECT_LE(entries.size(), prefix_expansion(rules));
      expect_exact(plain, entries);
    }
  }
}

}  // namespace
}  // namespace splitcoding
