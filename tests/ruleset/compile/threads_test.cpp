// The compiler on threads: the parallel loop runs every item once, rethrows the lowest item's
// error and stops at an interrupt; and the compiled and file-order images (entries, the rules
// left in file order, the stages that ran out) are the same for every thread count, with the
// budgets the command line uses and with budgets so small that stages run out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ruleset/compile/choice.hpp"
#include "ruleset/compile/file_order.hpp"
#include "ruleset/compile/parallel.hpp"
#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/input/packed_rule.hpp"
#include "ruleset/interrupts.hpp"
#include "support/grouped_rules.hpp"
#include "support/packets.hpp"

namespace splitcoding {
namespace {

constexpr unsigned kThreadCounts[] = {1, 2, 8};

TEST(ParallelFor, RunsEveryItemOnceWhateverTheThreads) {
  for (const std::size_t count : {0, 1, 2, 7, 100}) {
    for (const unsigned threads : {0u, 1u, 2u, 3u, 8u, 200u}) {
      std::vector<std::atomic<int>> runs(count);
      parallel_for(count, threads, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << count << ", " << threads;
      }
    }
  }
  EXPECT_GE(thread_count(0), 1u);
  EXPECT_EQ(thread_count(5), 5u);
}

TEST(ParallelFor, RethrowsTheLowestFailureAfterEveryItemBelowIt) {
  for (const unsigned threads : {1u, 2u, 8u}) {
    std::vector<std::atomic<int>> runs(64);
    try {
      parallel_for(runs.size(), threads, [&](std::size_t i) {
        ++runs[i];
        if (i == 9 || i == 40) throw std::runtime_error("item " + std::to_string(i));
      });
      ADD_FAILURE() << "no error on " << threads;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "item 9") << threads;
    }
    for (std::size_t i = 0; i <= 9; ++i) EXPECT_EQ(runs[i].load(), 1) << i << ", " << threads;
  }
}

struct Interrupted {};

// Items that would poll for ten seconds are stopped by the calling thread's interrupt check,
// within a fraction of that.
TEST(ParallelFor, AnInterruptStopsEveryThread) {
  for (const unsigned threads : {1u, 4u}) {
    const auto start = std::chrono::steady_clock::now();
    const InterruptScope interrupts([] { throw Interrupted{}; });
    EXPECT_THROW(
        parallel_for(8, threads,
                     [&](std::size_t) {
                       while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
                         poll_interrupt();
                       }
                     }),
        Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << threads;
  }
}

std::vector<NumberedRule> grouped_rules(std::uint32_t seed, std::uint32_t groups,
                                        std::uint32_t scale) {
  std::istringstream in(testing_support::grouped_rule_file(seed, groups, scale));
  std::vector<NumberedRule> rules;
  for (const Rule& rule : testing_support::read_rules(in))
    rules.push_back({rules.size() + 1, rule});
  return rules;
}

// Budgets from the command line's to none at all, so that the order, the choice and the pruning
// each run out in some group: whatever a group's budget leaves, it leaves on every count.
TEST(CompilerThreads, TheImageIsTheSameForEveryThreadCount) {
  const std::vector<NumberedRule> rules = grouped_rules(30, 12, 12);
  const struct {
    std::uint64_t per_rule, floor;
  } budgets[] = {{kCompileWorkPerRule, kCompileWorkFloor}, {40, 2000}, {0, 20000}, {0, 0}};
  bool some_ran_out = false;
  for (const auto& budget : budgets) {
    const CompiledImage serial =
        compiled_single_lookup_image(rules, Scheme::split, budget.per_rule, budget.floor, 1);
    some_ran_out = some_ran_out || serial.file_order_rules > 0;
    for (const unsigned threads : kThreadCounts) {
      const CompiledImage parallel = compiled_single_lookup_image(
          rules, Scheme::split, budget.per_rule, budget.floor, threads);
      SCOPED_TRACE(std::to_string(budget.per_rule) + "/" + std::to_string(budget.floor) + ", " +
                   std::to_string(threads) + " threads");
      EXPECT_TRUE(parallel.entries == serial.entries);
      EXPECT_EQ(parallel.file_order_rules, serial.file_order_rules);
      EXPECT_EQ(parallel.stages_out_of_work(), serial.stages_out_of_work());
    }
  }
  EXPECT_TRUE(some_ran_out) << "no budget made a stage run out: the fixture shows nothing";
}

// The choice on threads makes its queries ahead, a wave of rules at a time, and counts their work
// as each rule uses them: rule by rule, its entries and the work counted so far (which decide
// where its budget runs out) are those of the choice on one thread, whose queries come in turn.
// 600 overlapping rules of one group: several waves, and rules with out entries throughout.
TEST(CompilerThreads, TheChoiceCountsItsQueriesMadeAheadAsInTurn) {
  using Access = index::SpanAccess<NumberedRule>;
  const std::vector<NumberedRule> rules = grouped_rules(32, 1, 600);
  // Per rule: its entries, the count the choice gives them, and the work counted after it.
  struct RuleByRule {
    std::vector<std::vector<ImageEntry>> entries;
    std::vector<std::uint64_t> counts, work;
  };
  const auto rule_by_rule = [&](unsigned threads) {
    // Rules of their own: their index counts the rules its queries passed over.
    const choice::ImageRules<Access> image_rules(Access{rules}, Scheme::split, true);
    choice::CompiledChoice<Access> compiled(image_rules, threads);
    RuleByRule result{std::vector<std::vector<ImageEntry>>(rules.size()), {}, {}};
    for (std::size_t r = 0; r < rules.size(); ++r) {
      const ImageSink keep = [&](const ImageEntry& entry) { result.entries[r].push_back(entry); };
      result.counts.push_back(compiled.rule_image(r, &keep));
      result.work.push_back(compiled.work());
    }
    return result;
  };
  const RuleByRule one = rule_by_rule(1);
  EXPECT_GT(one.work.back(), 0u);
  for (const unsigned threads : {2u, 8u}) {
    const RuleByRule many = rule_by_rule(threads);
    EXPECT_TRUE(many.entries == one.entries) << threads;
    EXPECT_EQ(many.counts, one.counts) << threads;
    EXPECT_EQ(many.work, one.work) << threads;
  }
}

// A file's packed rules: the compiled image, and the file-order image counted group by group,
// the same as rule by rule.
TEST(CompilerThreads, AFilesImagesAreTheSameForEveryThreadCount) {
  const std::vector<NumberedRule> rules = grouped_rules(31, 9, 10);
  std::deque<PackedRule> packed;
  for (const NumberedRule& rule : rules) packed.push_back(PackedRule::pack(rule.rule));
  const CompiledImage serial = compiled_file_image(packed, Scheme::split, 1);
  RuleFileImage by_rule(packed, Scheme::split);
  std::uint64_t rule_by_rule = 0;
  for (std::size_t r = 0; r < by_rule.size(); ++r) rule_by_rule += by_rule.rule_entry_count(r);
  for (const unsigned threads : kThreadCounts) {
    EXPECT_TRUE(compiled_file_image(packed, Scheme::split, threads).entries == serial.entries)
        << threads;
    EXPECT_EQ(RuleFileImage(packed, Scheme::split).entry_count(0, threads), rule_by_rule)
        << threads;
    // Imaged in batches whose edges fall anywhere in the groups, entry for entry as one by one.
    std::vector<ImageEntry> one_by_one, batched;
    RuleFileImage single(packed, Scheme::split), batches(packed, Scheme::split);
    for (std::size_t r = 0; r < single.size(); ++r) {
      single.rule_image(r, [&](const ImageEntry& entry) { one_by_one.push_back(entry); });
    }
    for (std::size_t from = 0; from < batches.size(); from += 37) {
      batches.rule_images(from, std::min(from + 37, batches.size()), threads,
                          [&](const ImageEntry& entry) { batched.push_back(entry); });
    }
    EXPECT_TRUE(batched == one_by_one) << threads;
    // From a rule on, after the rules before it were imaged one by one.
    RuleFileImage part(packed, Scheme::split);
    std::uint64_t before = 0;
    for (std::size_t r = 0; r < 50; ++r) before += part.rule_entry_count(r);
    EXPECT_EQ(before + part.entry_count(50, threads), rule_by_rule) << threads;
  }
}

}  // namespace
}  // namespace splitcoding
