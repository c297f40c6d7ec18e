#include "ruleset/images/range_checkers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/oracles.hpp"
#include "support/packets.hpp"
#include "support/random_port_ranges.hpp"

namespace splitcoding {
namespace {

using testing_support::Packet;
using testing_support::read_rules;

constexpr PortField kSource = PortField::source_port;
constexpr PortField kDestination = PortField::destination_port;

// Rule lines with these port ranges, any addresses and protocol.
std::string rule_text(const std::vector<RulePorts>& rules) {
  std::string text;
  for (const RulePorts& r : rules) {
    text += "@0.0.0.0/0 0.0.0.0/0 " + std::to_string(r.source_low) + " : " +
            std::to_string(r.source_high) + " " + std::to_string(r.destination_low) + " : " +
            std::to_string(r.destination_high) + " 0x00/0x00\n";
  }
  return text;
}

RuleSetSummary summary_of(const std::string& text, int checkers, Lookup lookup = Lookup::per_rule) {
  std::istringstream in(text);
  return summarize_rules(in, "test", RuleOptions{.lookup = lookup, .range_checkers = checkers});
}

// The example of range_checkers.cpp with two rules more (covers in brackets):
//   1. source 1-6 [4] x destination 80 [1]; 2. source 1-6 [4] x destination 1024-65535 [6];
//   3. source any x destination 1024-65535 [6]; 4 and 5. source any x destination 1-14 [6].
// 4 + 24 + 6 + 6 + 6 = 46 entries. Savings: destination 1024-65535 5 x 4 + 5 x 1 = 25, source 1-6
// 3 x 1 + 3 x 6 = 21, destination 1-14 5 + 5 = 10. Checker 0 goes to destination 1024-65535 (21
// left); rule 2's destination then takes one entry, so source 1-6 saves 3 + 3 = 6 only, and
// checker 1 goes to destination 1-14 (11 left), where the savings before the first checker would
// have picked source 1-6. Checker 2: source 1-6, one entry per rule (5). No range is left that
// takes more than one entry, so more checkers change nothing.
TEST(RangeCheckers, HandWorkedFixtureWhereTheFirstCheckerChangesTheSecond) {
  const std::vector<RulePorts> rules{{1, 6, 80, 80},
                                     {1, 6, 1024, 65535},
                                     {0, 65535, 1024, 65535},
                                     {0, 65535, 1, 14},
                                     {0, 65535, 1, 14}};
  const RangeChecker high_ports{kDestination, 1024, 65535}, low_ports{kDestination, 1, 14},
      source{kSource, 1, 6};
  const struct {
    int asked;
    std::vector<RangeChecker> checkers;
    std::uint64_t entries;
  } cases[] = {{0, {}, 46},
               {1, {high_ports}, 21},
               {2, {high_ports, low_ports}, 11},
               {3, {high_ports, low_ports, source}, 5},
               {4, {high_ports, low_ports, source}, 5},
               {64, {high_ports, low_ports, source}, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(assign_range_checkers(rules, c.asked), c.checkers) << c.asked;
    EXPECT_EQ(checker_rule_entries(rules, c.checkers), c.entries) << c.asked;
    for (const Lookup lookup : {Lookup::single, Lookup::per_rule}) {
      const RuleSetSummary summary = summary_of(rule_text(rules), c.asked, lookup);
      EXPECT_EQ(summary.range_checkers, c.checkers) << c.asked;
      EXPECT_EQ(summary.checker_rule_entries, c.entries) << c.asked;
      EXPECT_EQ(summary.prefix_rule_entries, 46u);
    }
  }
}

// Equal savings (3, 3, 3, then 2, 2) go to the source port first, then to the lower low end, then
// to the lower high end, whatever the order of the rules.
TEST(RangeCheckers, TiesGoToTheSourcePortThenTheLowerLowThenTheLowerHigh) {
  std::vector<RulePorts> rules{{9, 14, 0, 65535}, {0, 65535, 1, 6}, {1, 4, 0, 65535},
                               {1, 6, 0, 65535},  {1, 2, 0, 65535}, {1, 2, 0, 65535}};
  const std::vector<RangeChecker> expected{
      {kSource, 1, 6}, {kSource, 9, 14}, {kDestination, 1, 6}, {kSource, 1, 2}, {kSource, 1, 4}};
  std::sort(rules.begin(), rules.end(), [](const RulePorts& a, const RulePorts& b) {
    return std::tie(a.source_low, a.source_high, a.destination_low) <
           std::tie(b.source_low, b.source_high, b.destination_low);
  });
  int orders = 0;
  do {
    ASSERT_EQ(assign_range_checkers(rules, 8), expected);
    ++orders;
  } while (
      std::next_permutation(rules.begin(), rules.end(), [](const RulePorts& a, const RulePorts& b) {
        return std::tie(a.source_low, a.source_high, a.destination_low) <
               std::tie(b.source_low, b.source_high, b.destination_low);
      }));
  EXPECT_EQ(orders, 360);  // 6! / 2!, the two equal rules
  EXPECT_EQ(assign_range_checkers(rules, 2),
            (std::vector<RangeChecker>{{kSource, 1, 6}, {kSource, 9, 14}}));
}

// The greedy rule straight from its definition: at each step every range without a checker that
// takes more than one prefix is tried, the whole rule set recounted with it, and the largest
// saving taken (ties as the rule says).
std::vector<RangeChecker> greedy_by_recounting(const std::vector<RulePorts>& rules, int asked) {
  const auto covers = [](std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint64_t>(oracle::prefix_cover(low, high));
  };
  std::vector<RangeChecker> chosen;
  const auto total = [&](const std::vector<RangeChecker>& checkers) {
    const auto has = [&](PortField field, std::uint32_t low, std::uint32_t high) {
      return std::find(checkers.begin(), checkers.end(), RangeChecker{field, low, high}) !=
             checkers.end();
    };
    std::uint64_t entries = 0;
    for (const RulePorts& r : rules) {
      entries +=
          (has(kSource, r.source_low, r.source_high) ? 1 : covers(r.source_low, r.source_high)) *
          (has(kDestination, r.destination_low, r.destination_high)
               ? 1
               : covers(r.destination_low, r.destination_high));
    }
    return entries;
  };
  while (static_cast<int>(chosen.size()) < asked) {
    std::vector<RangeChecker> candidates;
    for (const RulePorts& r : rules) {
      candidates.push_back({kSource, r.source_low, r.source_high});
      candidates.push_back({kDestination, r.destination_low, r.destination_high});
    }
    std::optional<RangeChecker> best;
    std::uint64_t best_saving = 0;
    const std::uint64_t now = total(chosen);
    for (const RangeChecker& c : candidates) {
      if (covers(c.low, c.high) == 1 ||
          std::find(chosen.begin(), chosen.end(), c) != chosen.end()) {
        continue;
      }
      std::vector<RangeChecker> with = chosen;
      with.push_back(c);
      const std::uint64_t saving = now - total(with);
      const auto order = [](const RangeChecker& x) {
        return std::tuple(x.field == kSource ? 0 : 1, x.low, x.high);
      };
      if (saving > best_saving || (saving == best_saving && best && order(c) < order(*best))) {
        best = c;
        best_saving = saving;
      }
    }
    if (!best) break;
    chosen.push_back(*best);
  }
  return chosen;
}

// Random rule sets whose ranges repeat (drawn from a small pool), so that ranges share rules.
TEST(RangeCheckers, TheIncrementalGreedyChoosesAsRecountingDoes) {
  std::mt19937 random(24);
  using testing_support::PortRangeKind;
  constexpr PortRangeKind kinds[] = {PortRangeKind::any,       PortRangeKind::single,
                                     PortRangeKind::from_zero, PortRangeKind::to_end,
                                     PortRangeKind::small,     PortRangeKind::around_edge,
                                     PortRangeKind::random,    PortRangeKind::unprivileged};
  for (int set = 0; set < 40; ++set) {
    std::vector<PortRange> pool;
    for (int i = 0; i < 3 + set % 10; ++i) {
      pool.push_back(testing_support::random_port_range(random, kinds));
    }
    std::vector<RulePorts> rules;
    for (int i = 0; i < 5 + set; ++i) {
      const PortRange s = pool[random() % pool.size()], d = pool[random() % pool.size()];
      rules.push_back({s.low, s.high, d.low, d.high});
    }
    for (const int asked : {0, 1, 2, 3, 5, 8, 20}) {
      const std::vector<RangeChecker> expected = greedy_by_recounting(rules, asked);
      ASSERT_EQ(assign_range_checkers(rules, asked), expected) << "set " << set << ", " << asked;
      const RuleSetSummary summary = summary_of(rule_text(rules), asked);
      ASSERT_EQ(summary.range_checkers, expected);
      ASSERT_EQ(summary.checker_rule_entries, checker_rule_entries(rules, expected));
    }
  }
}

TEST(RangeCheckers, BadArgumentsThrowInvalidArgument) {
  const std::vector<RulePorts> good{{0, 10, 5, 5}};
  for (const int asked : {-1, 65, 1000}) {
    EXPECT_THROW(assign_range_checkers(good, asked), std::invalid_argument) << asked;
    std::istringstream in(rule_text(good));
    EXPECT_THROW(summarize_rules(in, "test", RuleOptions{.range_checkers = asked}),
                 std::invalid_argument);
  }
  for (const RulePorts bad : {RulePorts{5, 4, 0, 0}, RulePorts{0, 65536, 0, 0},
                              RulePorts{0, 0, 7, 3}, RulePorts{0, 0, 0, 70000}}) {
    const std::vector<RulePorts> rules{bad};
    EXPECT_THROW(assign_range_checkers(rules, 1), std::invalid_argument);
    EXPECT_THROW(checker_rule_entries(rules, {}), std::invalid_argument);
  }
  const std::vector<RangeChecker> bad_checker{{kSource, 9, 2}};
  EXPECT_THROW(checker_rule_entries(good, bad_checker), std::invalid_argument);
  EXPECT_EQ(port_field_name(kSource), "source_port");
  EXPECT_EQ(port_field_name(kDestination), "destination_port");
  EXPECT_THROW(port_field_name(static_cast<PortField>(2)), std::invalid_argument);
  for (const SchemeInfo& scheme : kSchemes) {
    if (scheme.scheme == Scheme::prefix) continue;
    std::istringstream in(rule_text(good));
    EXPECT_THROW(TableImage(in, "test", scheme.scheme, RuleOptions{.range_checkers = 1}),
                 std::invalid_argument)
        << scheme.name;
  }
}

struct CheckedImage {
  std::vector<ImageEntry> entries;
  std::vector<RangeChecker> checkers;
};

CheckedImage image_of(const std::string& text, int checkers, Lookup lookup) {
  std::istringstream in(text);
  TableImage image(in, "test", Scheme::prefix,
                   RuleOptions{.lookup = lookup, .range_checkers = checkers});
  CheckedImage result{{}, image.range_checkers()};
  while (const std::optional<ImageEntry> entry = image.next()) result.entries.push_back(*entry);
  return result;
}

// The ports at and around each end of each range and each checker.
std::vector<std::uint32_t> ports_around(std::vector<PortRange> ranges) {
  std::vector<std::uint32_t> ports;
  for (const PortRange range : ranges) {
    for (const std::uint32_t end : {range.low, range.high}) {
      for (const std::int64_t step : {-1, 0, 1}) {
        const std::int64_t port = end + step;
        if (port >= 0 && port <= 65535) ports.push_back(static_cast<std::uint32_t>(port));
      }
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// One first-match lookup over the image, each packet's checker bits computed from its ports, gives
// every packet the first rule that holds it; the image has as many entries as the figure, and both
// lookups read the same image. Packets: in (or just outside) a rule's addresses, ports drawn from
// the ends of every range and checker and from around them, up to `samples` of them.
void expect_image_classifies_like_the_rules(const std::string& text, int asked, std::size_t samples,
                                            std::uint32_t seed) {
  std::istringstream in(text);
  const std::vector<Rule> rules = read_rules(in);
  const CheckedImage image = image_of(text, asked, Lookup::single);
  ASSERT_EQ(image_of(text, asked, Lookup::per_rule).entries, image.entries);
  const RuleSetSummary summary = summary_of(text, asked);
  ASSERT_EQ(image.checkers, summary.range_checkers);
  ASSERT_EQ(image.entries.size(), summary.checker_rule_entries);
  ASSERT_LE(image.checkers.size(), static_cast<std::size_t>(asked));
  std::vector<PortRange> sources, destinations;
  for (const Rule& rule : rules) {
    sources.push_back(rule.source);
    destinations.push_back(rule.destination);
  }
  for (const RangeChecker& checker : image.checkers) {
    (checker.field == kSource ? sources : destinations).push_back({checker.low, checker.high});
  }
  const std::vector<std::uint32_t> source_ports = ports_around(sources);
  const std::vector<std::uint32_t> destination_ports = ports_around(destinations);
  std::mt19937 random(seed);
  const auto draw = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const bool all_pairs = source_ports.size() * destination_ports.size() <= samples;
  std::size_t checked = 0;
  for (std::size_t i = 0;
       i < (all_pairs ? source_ports.size() * destination_ports.size() : samples); ++i) {
    const Rule& rule = rules[draw(rules.size())];
    const std::uint32_t off = draw(8) == 0 ? 1u << draw(32) : 0;
    const Packet p{rule.source_ip.value ^ off,
                   rule.destination_ip.value,
                   all_pairs ? source_ports[i / destination_ports.size()]
                             : source_ports[draw(source_ports.size())],
                   all_pairs ? destination_ports[i % destination_ports.size()]
                             : destination_ports[draw(destination_ports.size())],
                   rule.protocol.value,
                   rule.flags.value};
    const std::uint64_t bits = testing_support::checker_bits(image.checkers, p);
    std::size_t by_image = rules.size();
    for (const ImageEntry& entry : image.entries) {
      if (testing_support::entry_matches(entry, p, bits)) {
        ASSERT_EQ(entry.action, Action::in);
        by_image = entry.rule - 1;
        break;
      }
    }
    ASSERT_EQ(by_image, testing_support::first_rule_holding(rules, p))
        << "ports " << p.source_port << ", " << p.destination_port << " with " << asked
        << " checkers";
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// The mixed rules of the image tests, their ranges repeated so that checkers are shared.
std::string mixed_rule_text(std::uint32_t seed) {
  std::mt19937 random(seed);
  using testing_support::PortRangeKind;
  constexpr PortRangeKind kinds[] = {PortRangeKind::any,         PortRangeKind::single,
                                     PortRangeKind::from_zero,   PortRangeKind::to_end,
                                     PortRangeKind::around_edge, PortRangeKind::random,
                                     PortRangeKind::unprivileged};
  std::vector<PortRange> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(testing_support::random_port_range(random, kinds));
  std::string text;
  for (int i = 0; i < 40; ++i) {
    const PortRange s = pool[random() % pool.size()], d = pool[random() % pool.size()];
    text += "@10." + std::to_string(random() % 3) + ".0.0/" + std::to_string(8 + random() % 9) +
            " 192.168." + std::to_string(random() % 3) + ".0/" + std::to_string(16 + random() % 9) +
            " " + std::to_string(s.low) + " : " + std::to_string(s.high) + " " +
            std::to_string(d.low) + " : " + std::to_string(d.high) +
            (random() % 3 ? " 0x06/0xFF" : " 0x00/0x00") +
            (random() % 2 ? " 0x0000/0x0200\n" : "\n");
  }
  return text;
}

TEST(RangeCheckerImage, ClassifiesLikeTheRulesOnMixedFixtures) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    for (const int asked : {1, 3, 8, 64}) {
      expect_image_classifies_like_the_rules(mixed_rule_text(seed), asked, 6000, seed);
    }
  }
}

// Without a checker the image is plain prefix expansion: the same entries, checker bits zero.
TEST(RangeCheckerImage, NoUsefulRangeLeavesThePrefixImage) {
  const std::string text = rule_text({{0, 65535, 80, 80}, {1024, 2047, 0, 65535}});
  const CheckedImage image = image_of(text, 5, Lookup::single);
  EXPECT_TRUE(image.checkers.empty());
  std::istringstream in(text);
  TableImage prefix(in, "test", Scheme::prefix, Lookup::single);
  for (const ImageEntry& entry : image.entries) EXPECT_EQ(prefix.next(), entry);
  EXPECT_EQ(prefix.next(), std::nullopt);
}

// The shared ClassBench sets beside the worktree, when they are there (a clone has only its own
// fixtures): the figures for fw1, and the image against the rules on sampled packets.
const std::filesystem::path kSharedData = SPLITCODING_SHARED_DATA;

std::string shared_set(const std::string& name) {
  std::ifstream file(kSharedData / ("classbench-" + name + ".txt"));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(RangeCheckerImage, TheSharedSets) {
  if (!std::filesystem::exists(kSharedData / "classbench-fw1.txt")) {
    GTEST_SKIP() << "no shared rule sets at " << kSharedData;
  }
  const std::string fw1 = shared_set("fw1");
  EXPECT_EQ(summary_of(fw1, 0).checker_rule_entries, 11195u);
  EXPECT_EQ(summary_of(fw1, 1).checker_rule_entries, 4720u);
  EXPECT_EQ(summary_of(fw1, 2).checker_rule_entries, 3060u);
  std::uint32_t seed = 0;
  for (const std::string name : {"fw1", "acl1", "ipc1"}) {
    const std::string text = shared_set(name);
    ASSERT_FALSE(text.empty()) << name;
    for (const int asked : {2, 16}) {
      SCOPED_TRACE(name + " with " + std::to_string(asked) + " checkers");
      expect_image_classifies_like_the_rules(text, asked, 4000, ++seed);
    }
  }
}

}  // namespace
}  // namespace splitcoding
