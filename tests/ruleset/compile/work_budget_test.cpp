// The compiler's work budgets, counted: the rules a stage out of work leaves in file order, by
// value, over several protocol groups and each group's share of the work floor; the order stage
// counting the rules its index passes over; the place the pruning pass stops at; and the line
// `rules` and `tcam` write when rules are left in file order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ruleset/compile/order.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "support/exhaustive_packets.hpp"
#include "support/packets.hpp"
#include "support/run_program.hpp"

namespace splitcoding {
namespace {

Field prefix(std::uint32_t value, std::int32_t length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return {value & mask, mask};
}

// A port range as the budget tests draw them: the whole field, the registered ports, one
// well-known port, or a range among the first 4,096.
PortRange random_port(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return {0, 65535};
    case 1:
      return {1024, 65535};
    case 2: {
      const auto p = static_cast<std::uint32_t>(random() % 1024);
      return {p, p};
    }
    default: {
      const auto a = static_cast<std::uint32_t>(random() % 4096);
      const auto b = static_cast<std::uint32_t>(random() % 4096);
      return {std::min(a, b), std::max(a, b)};
    }
  }
}

// Rules of three exact protocols (so three groups), with nested prefixes and every kind of port
// range, so that they overlap within a group.
std::vector<NumberedRule> grouped_rules(std::mt19937& random, std::size_t count) {
  const std::uint32_t roots[] = {0x0a000000, 0x0a010000};
  const std::int32_t lengths[] = {0, 8, 16, 24, 32};
  const std::uint32_t protocols[] = {6, 17, 1};
  // Each draw in a statement of its own: the order in which a call's arguments are evaluated
  // differs between compilers, and the set must not.
  const auto address = [&] {
    const std::uint32_t root = roots[random() % 2];
    const std::uint32_t low = static_cast<std::uint32_t>(random()) & 0xffff;
    return prefix(root | low, lengths[random() % 5]);
  };
  const auto port = [&] { return random_port(random); };
  std::vector<NumberedRule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    const Field protocol{protocols[random() % 3], 0xff};
    rules.push_back({i + 1, {address(), address(), port(), port(), protocol, {0, 0}}});
  }
  return rules;
}

// The rules of one protocol, with their numbers.
std::vector<NumberedRule> of_protocol(const std::vector<NumberedRule>& rules,
                                      std::uint32_t protocol) {
  std::vector<NumberedRule> group;
  for (const NumberedRule& rule : rules) {
    if (rule.rule.protocol.value == protocol) group.push_back(rule);
  }
  return group;
}

// Each group is compiled as it would be alone with its share of the floor (the floor times its
// share of the rules): the rules left in file order add up over the groups, and the images follow
// one another. Budgets from nothing to plenty leave some groups short and others not.
TEST(WorkBudget, GroupsAddUpTheirFileOrderRules) {
  std::mt19937 random(41);
  const std::vector<NumberedRule> rules = grouped_rules(random, 90);
  // The groups in the order of their first rules.
  std::vector<std::uint32_t> protocols;
  for (const NumberedRule& rule : rules) {
    const std::uint32_t p = rule.rule.protocol.value;
    if (std::find(protocols.begin(), protocols.end(), p) == protocols.end()) protocols.push_back(p);
  }
  ASSERT_EQ(protocols.size(), 3u);
  bool some_short = false, partly_short = false;
  for (const std::uint64_t per_rule : {0u, 20u, 200u, 2000u}) {
    for (const std::uint64_t floor : {0u, 3000u, 30000u, 300000u, 3000000u}) {
      const CompiledImage whole =
          compiled_single_lookup_image(rules, Scheme::split, per_rule, floor);
      std::uint64_t file_order_rules = 0;
      std::size_t groups_short = 0;
      std::vector<ImageEntry> entries;
      for (const std::uint32_t p : protocols) {
        const std::vector<NumberedRule> group = of_protocol(rules, p);
        const CompiledImage part = compiled_single_lookup_image(
            group, Scheme::split, per_rule, floor * group.size() / rules.size());
        file_order_rules += part.file_order_rules;
        groups_short += part.file_order_rules > 0;
        entries.insert(entries.end(), part.entries.begin(), part.entries.end());
      }
      SCOPED_TRACE(std::to_string(per_rule) + " a rule, floor " + std::to_string(floor));
      EXPECT_EQ(whole.file_order_rules, file_order_rules);
      EXPECT_EQ(std::vector<ImageEntry>(whole.entries.begin(), whole.entries.end()), entries);
      some_short = some_short || file_order_rules > 0;
      partly_short = partly_short || (groups_short > 0 && groups_short < protocols.size());
    }
  }
  EXPECT_TRUE(some_short && partly_short);
}

// The same by value: with no work at all every group leaves all its rules in file order (none of
// these rules holds another, so none is left out), and with the floor alone, its share, the
// groups stop at their own places.
TEST(WorkBudget, FileOrderRulesByValueOverThreeGroups) {
  std::vector<NumberedRule> rules;
  const std::uint32_t protocols[] = {6, 6, 17, 6, 1, 17, 6, 17, 6, 1};
  for (std::uint32_t i = 0; i < 10; ++i) {
    rules.push_back(
        {i + 1,
         {prefix(0x0a000000, 8), {0, 0}, {1024, 65535}, {i, i}, {protocols[i], 0xff}, {0, 0}}});
  }
  EXPECT_EQ(compiled_single_lookup_image(rules, Scheme::split, 0, 0).file_order_rules, 10u);
  EXPECT_EQ(compiled_single_lookup_image(rules, Scheme::split).file_order_rules, 0u);
  std::mt19937 random(42);
  const std::vector<NumberedRule> many = grouped_rules(random, 90);
  EXPECT_EQ(compiled_single_lookup_image(many, Scheme::split, 0, 0).file_order_rules, 90u);
  // Pinned where the groups' shares of the floor leave them short by different amounts.
  EXPECT_EQ(compiled_single_lookup_image(many, Scheme::split, 0, 6500).file_order_rules, 15u);
  EXPECT_EQ(compiled_single_lookup_image(many, Scheme::split, 0, 11000).file_order_rules, 5u);
}

// 5,000 TCP rules with wildcard addresses and exact source ports: every query of the order stage
// finds them all in one run of the address index, which passes over those whose ports miss. That
// work counts (a share of a visit for each rule passed over), so on a small enough budget the
// order runs out part of the way (the rules it finished stay ordered, the rest follow in file
// order), and so does the choice, whose catch boxes are found the same way; on the default budget
// neither does, since no two of the rules meet.
std::vector<NumberedRule> exact_port_rules(std::uint32_t count) {
  std::vector<NumberedRule> rules;
  for (std::uint32_t i = 0; i < count; ++i) {
    rules.push_back({i + 1, {{0, 0}, {0, 0}, {i, i}, {80, 80}, {6, 0xff}, {0, 0}}});
  }
  return rules;
}

TEST(WorkBudget, TheOrderCountsTheRulesTheIndexPassesOver) {
  const std::vector<NumberedRule> rules = exact_port_rules(5000);
  constexpr std::uint64_t kPerRule = 100, kFloor = 1 << 20;
  const RuleOrder order = compiled_order(rules, kPerRule * rules.size() + kFloor + 1);
  EXPECT_TRUE(order.out_of_budget());
  EXPECT_GT(order.ordered, 0u);
  const CompiledImage compiled =
      compiled_single_lookup_image(rules, Scheme::split, kPerRule, kFloor);
  EXPECT_TRUE(compiled.order_ran_out);
  EXPECT_TRUE(compiled.choice_ran_out);
  EXPECT_EQ(compiled.file_order_rules, 3793u);
  EXPECT_EQ(compiled.entries.size(), 5000u);
  const CompiledImage by_default = compiled_single_lookup_image(rules, Scheme::split);
  EXPECT_EQ(by_default.file_order_rules, 0u);
  EXPECT_EQ(by_default.entries.size(), 5000u);
}

// Rules whose images the pruning pass runs out on, while the order and the choice finish: the
// rules from the one whose entries it stopped in are left in file order, that rule counted.
TEST(WorkBudget, PruningStopsAtTheRuleItRanOutIn) {
  std::mt19937 random(11);
  const std::uint32_t roots[] = {0x0a000000, 0x0a010000};
  const auto draw = [&] { return static_cast<std::uint32_t>(random()); };
  std::vector<NumberedRule> rules;
  const std::uint32_t count = 20 + draw() % 30;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t lengths[] = {0, 8, 16, 24, 32};
    const auto address = [&] {
      const std::int32_t length = lengths[draw() % 5];
      const std::uint32_t mask = length ? ~0u << (32 - length) : 0;
      const std::uint32_t root = roots[draw() % 2];
      return Field{(root | (draw() & 0xffff)) & mask, mask};
    };
    const auto port = [&] { return random_port(random); };
    const Field source = address(), destination = address();
    const PortRange s = port(), d = port();
    rules.push_back({i + 1, {source, destination, s, d, {6, 0xff}, {0, 0}}});
  }
  ASSERT_EQ(rules.size(), 41u);
  struct Case {
    std::uint64_t floor, file_order_rules;
  };
  for (const Case c : {Case{1200, 2}, Case{1600, 2}, Case{1650, 1}, Case{2000, 1}}) {
    const CompiledImage compiled = compiled_single_lookup_image(rules, Scheme::split, 0, c.floor);
    SCOPED_TRACE(c.floor);
    EXPECT_TRUE(compiled.pruning_ran_out);
    EXPECT_FALSE(compiled.order_ran_out || compiled.choice_ran_out);
    EXPECT_EQ(compiled.file_order_rules, c.file_order_rules);
    EXPECT_EQ(compiled.entries.size(), 94u);
  }
}

std::uint64_t by_image(std::span<const ImageEntry> image, const testing_support::Packet& p) {
  for (const ImageEntry& e : image) {
    if (testing_support::entry_matches(e, p)) return e.action == Action::in ? e.rule : 0;
  }
  return 0;
}

// Rules over a few nested prefixes and every kind of port range: they overlap often, and a packet
// of every cell of them and their images stays few.
std::vector<NumberedRule> nested_rules(std::mt19937& random, std::size_t count) {
  const Field addresses[] = {prefix(0, 0), prefix(0x0a000000, 8), prefix(0x0a010000, 16),
                             prefix(0x0a010200, 24)};
  const auto port = [&] { return random_port(random); };
  const auto holds = [](const Rule& a, const Rule& b) {
    return (a.source_ip.mask & ~b.source_ip.mask) == 0 &&
           (b.source_ip.value & a.source_ip.mask) == a.source_ip.value &&
           (a.destination_ip.mask & ~b.destination_ip.mask) == 0 &&
           (b.destination_ip.value & a.destination_ip.mask) == a.destination_ip.value &&
           a.source.low <= b.source.low && b.source.high <= a.source.high &&
           a.destination.low <= b.destination.low && b.destination.high <= a.destination.high;
  };
  std::vector<NumberedRule> rules;
  for (std::size_t tries = 0; tries < 50 * count && rules.size() < count; ++tries) {
    const Field source = addresses[random() % 4], destination = addresses[random() % 4];
    const PortRange s = port(), d = port();
    const Rule rule{source, destination, s, d, {6, 0xff}, {0, 0}};
    // None held by an earlier one, so that the compiler leaves none out before its order.
    if (std::none_of(rules.begin(), rules.end(),
                     [&](const NumberedRule& r) { return holds(r.rule, rule); })) {
      rules.push_back({rules.size() + 1, rule});
    }
  }
  return rules;
}

// Every way out of the order stage on its budget, and of the stages after it: the order stopped
// at its first rule, part of the way, or finished with the choice (and the pruning pass) or the
// pruning pass alone out of work, or nothing out. Each image is exact: one first-match lookup over
// it against a linear search over the rules, on a packet of every cell.
TEST(WorkBudget, EveryWayOutOfTheOrderStaysExact) {
  std::mt19937 random(51);
  const std::vector<NumberedRule> rules = nested_rules(random, 40);
  ASSERT_GE(rules.size(), 12u);
  std::vector<Rule> plain;
  for (const NumberedRule& r : rules) plain.push_back(r.rule);
  bool order_at_first = false, order_part_way = false, choice_after_order = false,
       pruning_only = false, none = false;
  std::vector<std::vector<ImageEntry>> checked;
  for (std::uint64_t floor = 0; floor < (std::uint64_t{1} << 22); floor = floor * 5 / 4 + 1) {
    const CompiledImage compiled = compiled_single_lookup_image(rules, Scheme::split, 0, floor);
    SCOPED_TRACE(floor);
    const RuleOrder order = compiled_order(rules, floor + 1);
    EXPECT_EQ(compiled.order_ran_out, order.out_of_budget());
    if (compiled.order_ran_out) {
      order_at_first = order_at_first || order.ordered == 0;
      order_part_way = order_part_way || (order.ordered > 0 && order.ordered < rules.size());
      EXPECT_GE(compiled.file_order_rules, rules.size() - order.ordered);
    } else {
      choice_after_order = choice_after_order || compiled.choice_ran_out;
      pruning_only = pruning_only || (compiled.pruning_ran_out && !compiled.choice_ran_out);
      none = none || compiled.file_order_rules == 0;
    }
    EXPECT_EQ(compiled.file_order_rules > 0,
              compiled.order_ran_out || compiled.choice_ran_out || compiled.pruning_ran_out);
    std::vector<ImageEntry> entries(compiled.entries.begin(), compiled.entries.end());
    if (std::find(checked.begin(), checked.end(), entries) != checked.end()) continue;
    checked.push_back(entries);
    std::uint64_t wrong = 0;
    testing_support::for_every_cell<ImageEntry>(
        plain, entries, [&](const testing_support::Packet& p) {
          const std::size_t r = testing_support::first_rule_holding(plain, p);
          wrong += by_image(entries, p) != (r == plain.size() ? 0 : rules[r].number);
        });
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_TRUE(order_at_first);
  EXPECT_TRUE(order_part_way);
  EXPECT_TRUE(choice_after_order);
  EXPECT_TRUE(pruning_only);
  EXPECT_TRUE(none);
}

std::string classbench_lines(const std::vector<NumberedRule>& rules) {
  std::string text;
  for (const NumberedRule& r : rules) {
    text += "@0.0.0.0/0\t0.0.0.0/0\t" + std::to_string(r.rule.source.low) + " : " +
            std::to_string(r.rule.source.high) + "\t" + std::to_string(r.rule.destination.low) +
            " : " + std::to_string(r.rule.destination.high) + "\t" +
            (r.rule.protocol.value == 6 ? "0x06/0xFF" : "0x11/0xFF") + "\n";
  }
  return text;
}

// An antichain of COUNT TCP rules: wildcard addresses, ports [40k, 65535] x [0, 40k] for k = 1 to
// COUNT in a fixed shuffle. Every two rules overlap and none holds another, so the order, the
// choice and the pruning pass find every pair: the hostile set the work budget is there for.
std::vector<NumberedRule> antichain_rules(std::uint32_t count) {
  std::vector<NumberedRule> rules;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t k = (i * 389) % count + 1;
    rules.push_back({i + 1, {{0, 0}, {0, 0}, {40 * k, 65535}, {0, 40 * k}, {6, 0xff}, {0, 0}}});
  }
  return rules;
}

// The line on standard error when rules are left in file order, from `rules` and `tcam`; with a
// second group after the one that ran out (three UDP rules that compile whole), the count of the
// first is kept.
TEST(WorkBudget, TheCommandsSayHowManyRulesAreInFileOrder) {
  std::vector<NumberedRule> rules = antichain_rules(600);
  for (std::uint32_t i = 0; i < 3; ++i) {
    rules.push_back({601 + i, {{0, 0}, {0, 0}, {i, i}, {80, 80}, {17, 0xff}, {0, 0}}});
  }
  const std::string input = classbench_lines(rules);
  const std::string line =
      "splitcoding: -: the compiler ran out of work in its choice and pruning stages; 423 "
      "rules are imaged in file order (the table is still exact)\n";
  const testing_support::ProgramRun summary = testing_support::run_program("rules -", input);
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.err, line);
  EXPECT_NE(summary.out.find("\nrules of the one-lookup table that the compiler, out of work, left "
                             "in file order: 423\n"),
            std::string::npos);
  const testing_support::ProgramRun tcam = testing_support::run_program("tcam -", input);
  EXPECT_EQ(tcam.status, 0);
  EXPECT_EQ(tcam.err, line);
}

// The compiled image, and which stage ran out of work where, are the same on every thread count:
// the held rules' check, the order's queries and the pruning pass run side by side but count
// their work in the rules' (and entries') order. Rules over a few nested prefixes, many held by
// earlier ones; budgets from one up to the first that no stage runs out of.
TEST(WorkBudget, TheSameImageOnEveryThreadCount) {
  std::mt19937 random(52);
  const Field addresses[] = {prefix(0, 0), prefix(0x0a000000, 8), prefix(0x0a010000, 16),
                             prefix(0x0a010200, 24)};
  std::vector<NumberedRule> rules;
  for (std::size_t i = 0; i < 1500; ++i) {
    const Rule rule{addresses[random() % 4],
                    addresses[random() % 4],
                    random_port(random),
                    random_port(random),
                    {6, 0xff},
                    {0, 0}};
    rules.push_back({i + 1, rule});
  }
  std::size_t runs_out = 0;
  for (std::uint64_t floor = 1;; floor *= 2) {
    const CompiledImage one = compiled_single_lookup_image(rules, Scheme::split, 0, floor, 1);
    for (const unsigned threads : {2u, 8u}) {
      const CompiledImage many =
          compiled_single_lookup_image(rules, Scheme::split, 0, floor, threads);
      SCOPED_TRACE(std::to_string(floor) + " " + std::to_string(threads));
      EXPECT_EQ(many.entries, one.entries);
      EXPECT_EQ(many.file_order_rules, one.file_order_rules);
      EXPECT_EQ(many.stages_out_of_work(), one.stages_out_of_work());
    }
    if (one.file_order_rules == 0) break;
    ++runs_out;
  }
  EXPECT_GT(runs_out, 5u);
}

}  // namespace
}  // namespace splitcoding
