// The stages of the single-lookup compiler, each on its own: the address index against plain
// scans, the order against its one constraint, the per-rule choice's catch boxes and the pruning
// pass on hand-worked fixtures, and the pruning pass against a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/choice.hpp"
#include "ruleset/compile/file_order.hpp"
#include "ruleset/compile/order.hpp"
#include "ruleset/compile/prune.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/interrupts.hpp"
#include "support/compiler_scans.hpp"

namespace splitcoding {
namespace {

using index::Box;

Field prefix(std::uint32_t value, std::int32_t length) {
  return {value & prefix_mask(length), prefix_mask(length)};
}

constexpr Field kAny{0, 0};
constexpr Field kTcp{6, 0xff};
constexpr Field kUdp{17, 0xff};

// Rules whose prefixes nest often: a few roots, lengths 0 to 32 around them; ports from a few
// kinds; protocols and flags that meet, hold or miss each other.
std::vector<NumberedRule> random_rules(std::mt19937& random, std::size_t count) {
  const std::uint32_t roots[] = {0x0a000000, 0x0a010000, 0xc0a80000, 0xac100000};
  const std::int32_t lengths[] = {0, 1, 8, 16, 16, 24, 24, 28, 32, 32};
  const auto address = [&] {
    return prefix(roots[random() % 4] | (static_cast<std::uint32_t>(random()) & 0x0000ffff),
                  lengths[random() % 10]);
  };
  const auto port = [&]() -> PortRange {
    switch (random() % 5) {
      case 0:
        return {0, 65535};
      case 1: {
        const std::uint32_t p = random() % 2048;
        return {p, p};
      }
      case 2:
        return {1024, 65535};
      default: {
        const std::uint32_t a = random() % 4096, b = random() % 4096;
        return {std::min(a, b), std::max(a, b)};
      }
    }
  };
  const Field protocols[] = {kTcp, {17, 0xff}, kAny};
  const Field flags[] = {kAny, {0x200, 0x200}, {0, 0x200}, {0x1000, 0xf000}};
  std::vector<NumberedRule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    rules.push_back(
        {i + 1,
         {address(), address(), port(), port(), protocols[random() % 3], flags[random() % 4]}});
  }
  return rules;
}

using Access = index::SpanAccess<NumberedRule>;

// The index visits every rule that meets a box, each once; the holders of a box's addresses
// that meet it elsewhere, each once; and find() gives the rules after a place that meet the box,
// up to the first that holds it, as a scan does. Boxes: the rules' own, and out entries' (ports
// narrowed to a block).
TEST(AddressIndex, AgreesWithPlainScans) {
  std::mt19937 random(31);
  for (const std::size_t count : {300u, 3000u}) {
    const std::vector<NumberedRule> rules = random_rules(random, count);
    const Access access{rules};
    const index::MeetingRules<Access> meeting(access);
    std::vector<std::uint32_t> found;
    for (std::size_t q = 0; q < 400; ++q) {
      const std::size_t at = random() % rules.size();
      Box e = index::box_of(rules[at].rule);
      if (q % 2) e.source = {0, 1023};
      std::multiset<std::uint32_t> candidates, holders;
      meeting.candidates(e, [&](std::uint32_t t) { candidates.insert(t); });
      meeting.address_holders(e, [&](std::uint32_t t) { holders.insert(t); });
      std::vector<std::uint32_t> scanned;
      bool held = false;
      for (std::uint32_t t = 0; t < rules.size(); ++t) {
        const Rule& rule = rules[t].rule;
        ASSERT_LE(candidates.count(t), 1u);
        ASSERT_LE(holders.count(t), 1u);
        if (index::meets(e, rule)) {
          ASSERT_EQ(candidates.count(t), 1u) << t;
          if (index::holds(rule.source_ip, e.source_ip) &&
              index::holds(rule.destination_ip, e.destination_ip)) {
            ASSERT_EQ(holders.count(t), 1u) << t;
          }
          if (t > at && !held) {
            scanned.push_back(t);
            held = index::holds_box(rule, e);
          }
        }
      }
      meeting.find(e, at, found);
      ASSERT_EQ(found, scanned);
    }
  }
}

// The order keeps every overlapping pair in file order, on sets of thousands of rules.
TEST(RuleOrder, KeepsOverlappingPairsInFileOrder) {
  std::mt19937 random(32);
  for (const std::size_t count : {50u, 500u, 2500u}) {
    const std::vector<NumberedRule> rules = random_rules(random, count);
    const RuleOrder order = compiled_order(rules, std::uint64_t{1} << 40);
    ASSERT_FALSE(order.out_of_budget());
    std::vector<std::uint32_t> sorted = order.rules;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    EXPECT_TRUE(keeps_overlapping_pairs(rules, order.rules)) << count;
  }
}

// Out of work part of the way, the order keeps what it finished: the rules whose pairs it found
// are rearranged among themselves in the first places, the rest follow in file order, and every
// overlapping pair stays in file order. Budgets from nothing to plenty stop it at every point.
TEST(RuleOrder, OutOfWorkKeepsTheRulesItOrdered) {
  std::mt19937 random(33);
  const std::vector<NumberedRule> rules = random_rules(random, 200);
  std::set<std::size_t> stops;
  for (std::uint64_t budget = 0; budget < (std::uint64_t{1} << 22); budget = budget * 5 / 4 + 1) {
    const RuleOrder order = compiled_order(rules, budget);
    SCOPED_TRACE(budget);
    ASSERT_EQ(order.rules.size(), rules.size());
    ASSERT_LE(order.ordered, rules.size());
    stops.insert(order.ordered);
    std::vector<std::uint32_t> front(
        order.rules.begin(), order.rules.begin() + static_cast<std::ptrdiff_t>(order.ordered));
    std::sort(front.begin(), front.end());
    for (std::uint32_t i = 0; i < front.size(); ++i) ASSERT_EQ(front[i], i);
    for (std::size_t place = order.ordered; place < rules.size(); ++place) {
      ASSERT_EQ(order.rules[place], place);
    }
    EXPECT_TRUE(keeps_overlapping_pairs(rules, order.rules));
  }
  // Stopped at the first rule, somewhere between, and not at all.
  EXPECT_TRUE(stops.contains(0));
  EXPECT_TRUE(stops.contains(rules.size()));
  EXPECT_GT(stops.size(), 10u);
}

// The order, and where its work runs out, is the same on every thread count: the rules' queries
// run side by side, but their pairs and work are put together in rule order. Budgets from one up
// to plenty, so the stop moves through the chunks of rules and the waves of chunks.
TEST(RuleOrder, TheSameOnEveryThreadCount) {
  std::mt19937 random(35);
  const std::vector<NumberedRule> rules = random_rules(random, 2500);
  std::set<std::size_t> stops;
  for (std::uint64_t budget = 1;; budget *= 2) {
    const RuleOrder one = compiled_order(rules, budget, 1);
    for (const unsigned threads : {2u, 8u}) {
      const RuleOrder many = compiled_order(rules, budget, threads);
      EXPECT_EQ(many.ordered, one.ordered) << budget << " " << threads;
      EXPECT_EQ(many.rules, one.rules) << budget << " " << threads;
    }
    stops.insert(one.ordered);
    if (!one.out_of_budget()) break;
  }
  // Stopped in several chunks, not only before the first rule or after the last.
  EXPECT_GT(stops.size(), 5u);
}

// A swap that makes an out entry safe: rule 1 (10/8, source ports 1024 up, destination port 443)
// has an out entry for source ports 0-1023 that rule 2 (any source, port 80 to port 443: no
// overlap) meets, so rule 2 goes first. (Were rule 2 inside 10/8, it would lie whole in rule 1's
// catch box, and the resolving entry would take its place: no swap needed.) Overlapping rules
// forbid the swap: with rule 2's source ports 80-2000, they overlap and keep their order. Out of
// budget, the rules keep the file's order.
TEST(RuleOrder, SwapsOnlyRulesThatDoNotOverlap) {
  const Rule first{prefix(0x0a000000, 8), kAny, {1024, 65535}, {443, 443}, kTcp, kAny};
  const Rule second{kAny, kAny, {80, 80}, {443, 443}, kTcp, kAny};
  const std::vector<NumberedRule> swappable{{1, first}, {2, second}};
  EXPECT_EQ(compiled_order(swappable, 1 << 20).rules, (std::vector<std::uint32_t>{1, 0}));
  Rule overlapping = second;
  overlapping.source = {80, 2000};
  const std::vector<NumberedRule> fixed{{1, first}, {2, overlapping}};
  EXPECT_EQ(compiled_order(fixed, 1 << 20).rules, (std::vector<std::uint32_t>{0, 1}));
  const RuleOrder out = compiled_order(swappable, 0);
  EXPECT_TRUE(out.out_of_budget());
  EXPECT_EQ(out.rules, (std::vector<std::uint32_t>{0, 1}));
  // And the image: rule 1's out entry meets nothing after it and says out; in file order it needs
  // a resolving entry for rule 2 ahead of it.
  EXPECT_EQ(compiled_single_lookup_image(swappable, Scheme::split).entries.size(), 3u);
  std::vector<ImageEntry> file_order;
  single_lookup_image(swappable, Scheme::split,
                      [&](const ImageEntry& entry) { file_order.push_back(entry); });
  EXPECT_EQ(file_order.size(), 4u);
}

std::vector<ImageEntry> choice_image(const std::vector<NumberedRule>& rules, bool catch_boxes) {
  const choice::ImageRules<Access> image_rules(Access{rules}, Scheme::split, true);
  choice::FileOrderImage<Access> file_order(image_rules);
  choice::CompiledChoice<Access> compiled(image_rules);
  std::vector<ImageEntry> image;
  const ImageSink keep = [&](const ImageEntry& entry) { image.push_back(entry); };
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (catch_boxes) {
      compiled.rule_image(r, &keep);
    } else {
      file_order.rule_image(r, &keep);
    }
  }
  return image;
}

// What a rule pays for a rule after it is capped by what its forms save on its direct ones: past
// that the choice takes the direct forms. Rules 1 and 2 do not overlap; rule 1's out entries
// would cost 64 entries to resolve against rule 2, but its forms save only 28 (42 direct, 14
// unresolved), while rule 2's cost 54 against rule 1. Weighed uncapped (64 against 54), rule 2 went
// first and the choice took 139 entries; so the stages themselves, without the file-order
// fallback, come out at the file order's 113 or fewer.
TEST(RuleOrder, WeighsNoMoreThanTheFormsSave) {
  const std::vector<NumberedRule> rules{
      {1, {kAny, prefix(0x0a000107, 32), {51775, 65535}, {0, 17249}, kUdp, kAny}},
      {2,
       {prefix(0x0a000107, 32), prefix(0x0a000000, 8), {100, 60000}, {26389, 51176}, kAny, kAny}},
      {3, {prefix(0x0a000000, 8), kAny, {0, 48702}, {1024, 65535}, kUdp, kAny}},
  };
  EXPECT_EQ(compiled_order(rules, 1 << 20).rules, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_LE(choice_image(rules, true).size(), 113u);
  const std::vector<NumberedRule> rule_2_first{rules[1], rules[0], rules[2]};
  EXPECT_EQ(choice_image(rule_2_first, true).size(), 139u);
}

// An out entry dropped because an earlier catch box holds it: rule 1 (10.1/16, source ports
// 0-1023, any destination port) leaves the catch box 10.1/16 x 0-1023 x any; rule 2 (10.1/16,
// source ports 1024 up, destination port 80) in the complement form has the out entry 0-1023 x
// 80, inside it, which also meets rule 3 (10.1.2/24 to port 80). Without catch boxes rule 2 takes
// the resolving entry, the out entry and its block; with them only the block.
TEST(RuleChoice, CatchBoxesDropOutEntries) {
  const Field net = prefix(0x0a010000, 16);
  const std::vector<NumberedRule> rules{
      {1, {net, kAny, {0, 1023}, {0, 65535}, kTcp, kAny}},
      {2, {net, kAny, {1024, 65535}, {80, 80}, kTcp, kAny}},
      {3, {prefix(0x0a010200, 24), kAny, {0, 65535}, {80, 80}, kTcp, kAny}}};
  const auto of_rule_2 = [](const std::vector<ImageEntry>& image) {
    std::vector<ImageEntry> entries(image.begin() + 1, image.end() - 1);
    return entries;
  };
  const std::vector<ImageEntry> plain = choice_image(rules, false);
  const std::vector<ImageEntry> caught = choice_image(rules, true);
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(of_rule_2(plain)[0].rule, 3u);  // the resolving entry
  EXPECT_EQ(of_rule_2(plain)[1].action, Action::out);
  ASSERT_EQ(caught.size(), 3u);
  EXPECT_EQ(of_rule_2(caught).size(), 1u);
  EXPECT_EQ(of_rule_2(caught)[0],
            (ImageEntry{2, Action::in, net, kAny, kAny, {80, 0xffff}, kTcp, kAny}));
}

ImageEntry entry(std::uint64_t rule, Field source_ip, Ternary source_port) {
  return {rule, Action::in, source_ip, kAny, source_port, kAny, kTcp, kAny};
}

// The thread counts pruning is checked on: its result must not depend on them.
constexpr std::array<unsigned, 3> kPruningThreads{1, 2, 8};

// Pruning: an entry held by one earlier entry; an entry inside the union of two earlier ones
// (ports 0-1 and 2-3 cover 0-3); one that the earlier entries meet but do not cover stays.
TEST(Pruning, HandWorkedFixtures) {
  const Field wide = prefix(0x0a000000, 8), narrow = prefix(0x0a010000, 16);
  const std::vector<ImageEntry> image{
      entry(1, wide, {0, 0xfffe}),    // ports 0-1
      entry(2, narrow, {0, 0xfffe}),  // held by the first
      entry(3, wide, {2, 0xfffe}),    // ports 2-3
      entry(4, narrow, {0, 0xfffc}),  // 0-3: inside the union of the first and third
      entry(5, wide, {0, 0xfff8}),    // 0-7: 4-7 reached
      entry(6, kAny, {0, 0xfffc}),    // 0-3 of every source: reached
  };
  for (const unsigned threads : kPruningThreads) {
    const Pruning pruning = prune(image, 1 << 20, 0, threads);
    EXPECT_EQ(pruning.keep, (std::vector<bool>{true, false, true, false, true, true})) << threads;
    EXPECT_EQ(pruning.unchecked_from, image.size());
    EXPECT_EQ(prune_by_scan(image).keep, pruning.keep);
    const Pruning out = prune(image, 0, 0, threads);
    EXPECT_LT(out.unchecked_from, image.size());
    for (std::size_t k = out.unchecked_from; k < image.size(); ++k) EXPECT_TRUE(out.keep[k]);
  }
}

// A union check runs out of steps on an entry covered only by many small pieces: the entry stays.
TEST(Pruning, TheStepBoundKeepsTheEntry) {
  std::vector<ImageEntry> image;
  for (std::uint32_t port = 0; port < 2 * kUnionSteps; ++port) {
    image.push_back(entry(1, kAny, {port, 0xffff}));
  }
  image.push_back(entry(2, kAny, {0, 0xffff & ~(2 * kUnionSteps - 1)}));
  EXPECT_TRUE(prune(image, std::uint64_t{1} << 40).keep.back());
  image.erase(image.begin() + kUnionSteps, image.end() - 1);
  image.back() = entry(2, kAny, {0, 0xffff & ~(kUnionSteps / 8 - 1)});
  EXPECT_FALSE(prune(image, std::uint64_t{1} << 40).keep.back());
}

// Images of runs (entries in a row that share all but their ports, as a rule's entries do) from
// a few addresses, protocols, flags and states, their ports small blocks of 0-15: entries fall to
// an earlier entry of their own run or of another, alone or with others (the union check then
// splits on the ports or on the other fields), and the pass keeps what a scan keeps.
TEST(Pruning, RunsOfEntriesAgreeWithTheScan) {
  std::mt19937 random(35);
  const Field addresses[] = {kAny, prefix(0x0a000000, 8), prefix(0x0a000000, 9),
                             prefix(0x0a800000, 9), prefix(0x0a010000, 16)};
  const Field protocols[] = {kTcp, kUdp, kAny};
  const Field flags[] = {kAny, {0x200, 0x200}, {0, 0x200}};
  const Field states[] = {kAny, {2, 0xff}, {0, 0xfe}};
  const auto port = [&]() -> Ternary {
    const std::uint32_t size = std::uint32_t{1} << (random() % 4);
    return {static_cast<std::uint32_t>(random() % 16) & ~(size - 1), 0xffff & ~(size - 1)};
  };
  std::size_t dropped_in_runs = 0, dropped_by_unions = 0;
  for (int image_number = 0; image_number < 40; ++image_number) {
    std::vector<ImageEntry> image;
    while (image.size() < 300) {
      ImageEntry head{
          image.size() + 1, Action::in, addresses[random() % 5], addresses[random() % 5],
          port(),           port(),     protocols[random() % 3], flags[random() % 3]};
      head.ct_state = states[random() % 3];
      for (std::size_t n = 1 + random() % 6; n > 0; --n) {
        head.source_port = port();
        head.destination_port = port();
        image.push_back(head);
      }
    }
    const Pruning by_scan = prune_by_scan(image);
    for (const unsigned threads : kPruningThreads) {
      for (const std::size_t parts : {1u, 3u}) {
        const Pruning pruning = prune(image, std::uint64_t{1} << 40, parts, threads);
        EXPECT_EQ(pruning.keep, by_scan.keep) << image_number << " " << threads << " " << parts;
        EXPECT_EQ(pruning.unchecked_from, image.size());
      }
    }
    // Which paths the images reach: entries dropped behind an entry of their own run, and
    // entries that no single earlier entry holds.
    for (std::size_t k = 1; k < image.size(); ++k) {
      if (by_scan.keep[k]) continue;
      dropped_in_runs += image[k - 1].source_ip == image[k].source_ip &&
                         image[k - 1].destination_ip == image[k].destination_ip &&
                         image[k - 1].protocol == image[k].protocol &&
                         image[k - 1].flags == image[k].flags &&
                         image[k - 1].ct_state == image[k].ct_state &&
                         unreachable_entry(image[k], std::span(image).subspan(k - 1, 1));
      bool held = false;
      for (std::size_t t = 0; t < k && !held; ++t) {
        held = unreachable_entry(image[k], std::span(image).subspan(t, 1));
      }
      dropped_by_unions += !held;
    }
  }
  EXPECT_GT(dropped_in_runs, 0u);
  EXPECT_GT(dropped_by_unions, 0u);
}

// Through the index, pruning keeps the entries a scan keeps, on compiled images of thousands of
// rules (before their own pruning: the file-order images).
TEST(Pruning, IndexAgreesWithTheScan) {
  std::mt19937 random(33);
  for (const std::size_t count : {200u, 1200u}) {
    const std::vector<NumberedRule> rules = random_rules(random, count);
    std::vector<ImageEntry> image;
    single_lookup_image(rules, Scheme::split,
                        [&](const ImageEntry& entry) { image.push_back(entry); });
    const std::vector<bool> by_scan = prune_by_scan(image).keep;
    for (const unsigned threads : kPruningThreads) {
      const Pruning pruning = prune(image, std::uint64_t{1} << 40, 0, threads);
      EXPECT_EQ(pruning.keep, by_scan) << count << " " << threads;
      EXPECT_LT(std::count(pruning.keep.begin(), pruning.keep.end(), true), image.size());
      // The image in parts, each with its own index, as large images are: the same entries kept.
      for (const std::size_t parts : {1u, 2u, 3u, 8u, 100u}) {
        EXPECT_EQ(prune(image, std::uint64_t{1} << 40, parts, threads).keep, by_scan)
            << count << " " << parts << " " << threads;
      }
    }
  }
}

// Where the budget runs out, and what is kept before it, is the same on every thread count: the
// checks run side by side, but their work is counted in the entries' order. Budgets from one
// up to the first that checks every entry, so the place where it runs out moves through the
// chunks and the waves of chunks; the image in one part and in several.
TEST(Pruning, TheBudgetRunsOutAtTheSamePlaceOnEveryThreadCount) {
  std::mt19937 random(34);
  const std::vector<NumberedRule> rules = random_rules(random, 1200);
  std::vector<ImageEntry> image;
  single_lookup_image(rules, Scheme::split,
                      [&](const ImageEntry& entry) { image.push_back(entry); });
  for (const std::size_t parts : {1u, 3u}) {
    std::size_t ran_out = 0;
    for (std::uint64_t budget = 1;; budget *= 2) {
      const Pruning one = prune(image, budget, parts, 1);
      for (const unsigned threads : kPruningThreads) {
        const Pruning many = prune(image, budget, parts, threads);
        EXPECT_EQ(many.unchecked_from, one.unchecked_from) << budget << " " << threads;
        EXPECT_EQ(many.keep, one.keep) << budget << " " << threads;
      }
      for (std::size_t k = one.unchecked_from; k < image.size(); ++k) EXPECT_TRUE(one.keep[k]);
      if (one.unchecked_from == image.size()) break;
      ran_out += one.unchecked_from > 0;
    }
    // The budget ran out inside the image, not only before it.
    EXPECT_GT(ran_out, 3u) << parts;
  }
}

// A check that throws stops the compiler wherever it is (the check runs 50 ms after the last one
// at the soonest, so the test waits that long first); nothing is left behind, and the next
// compile of the same rules gives the whole image.
TEST(Compiler, AnInterruptStopsItCleanly) {
  std::mt19937 random(34);
  const std::vector<NumberedRule> rules = random_rules(random, 4000);
  struct Stop {};
  int checks = 0;
  {
    const InterruptScope scope([&] {
      if (++checks >= 1) throw Stop{};
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_THROW(compiled_single_lookup_image(rules, Scheme::split), Stop);
  }
  EXPECT_GE(checks, 1);
  const CompiledImage again = compiled_single_lookup_image(rules, Scheme::split);
  EXPECT_EQ(again.entries, compiled_single_lookup_image(rules, Scheme::split).entries);
}

}  // namespace
}  // namespace splitcoding
