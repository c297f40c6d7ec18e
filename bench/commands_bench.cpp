// The commands' own work: exact counting at every width, rule-line parsing, table images and
// their Open vSwitch flows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <splitcoding/splitcoding.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "range/schemes.hpp"
#include "ruleset/backends/ovs.hpp"
#include "ruleset/input/classbench_reader.hpp"
#include "ruleset/rule_forms.hpp"

namespace {

// What 'stats --widths 1-64 --histogram' counts: every width 1 to 64, every scheme, over all
// ranges or the extremal ones (the per-block tables are built on the first call).
void StatsAllWidths(benchmark::State& state) {
  const auto set = static_cast<splitcoding::RangeSet>(state.range(0));
  for (auto _ : state) {
    for (const splitcoding::SchemeInfo& scheme : splitcoding::kSchemes) {
      for (int width = 1; width <= splitcoding::kMaxWidth; ++width) {
        benchmark::DoNotOptimize(splitcoding::histogram(scheme.scheme, width, set));
      }
    }
  }
}
BENCHMARK(StatsAllWidths)
    ->Arg(static_cast<int>(splitcoding::RangeSet::all))
    ->Arg(static_cast<int>(splitcoding::RangeSet::extremal))
    ->Unit(benchmark::kMillisecond);

// A rule file of 10,000 lines with varied port ranges.
std::string rule_file() {
  std::string text;
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    const std::uint32_t low = (i * 7919) % 65536, high = low + (i * 104729) % (65536 - low);
    const std::uint32_t source = (i * 31) % 65536;
    text += "@10.0.0.1/32\t192.168." + std::to_string(i % 256) + ".0/24\t" +
            (i % 2 ? "0 : 65535" : std::to_string(source) + " : 65535") + "\t" +
            std::to_string(low) + " : " + std::to_string(high) + "\t0x06/0xFF\t0x0000/0x0200\t\n";
  }
  return text;
}

// The table image of the same file under rule-level split coding: rules and entries a second.
void TcamImage(benchmark::State& state) {
  const std::string text = rule_file();
  std::uint64_t entries = 0;
  for (auto _ : state) {
    std::istringstream in(text);
    splitcoding::RuleReader reader(in, "bench");
    while (const std::optional<splitcoding::Rule> rule = reader.next()) {
      entries += splitcoding::rule_entries(*rule, splitcoding::Scheme::split).size();
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.counters["entries"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(TcamImage)->Unit(benchmark::kMillisecond);

// The same file read and priced as a stream.
void SummarizeRules(benchmark::State& state) {
  const std::string text = rule_file();
  for (auto _ : state) {
    std::istringstream in(text);
    benchmark::DoNotOptimize(splitcoding::summarize_rules(in, "bench"));
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(SummarizeRules)->Unit(benchmark::kMillisecond);

// The same file as Open vSwitch flows: the image held whole and the priority level of every
// entry found through the overlap index (flow lines not written).
void SwitchImage(benchmark::State& state) {
  const std::string text = rule_file();
  std::size_t entries = 0;
  for (auto _ : state) {
    std::istringstream in(text);
    const splitcoding::ovs::SwitchImage image =
        splitcoding::ovs::switch_image(in, "bench", splitcoding::Scheme::split);
    entries += image.entries.size();
    state.counters["levels"] = image.levels;
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.counters["entries"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(SwitchImage)->Unit(benchmark::kMillisecond);

// The port ranges of 100,000 rules, drawn as rule_file draws them (almost every range distinct,
// the worst case for the savings heap), given K range checkers.
void AssignRangeCheckers(benchmark::State& state) {
  std::vector<splitcoding::RulePorts> rules;
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    const std::uint32_t low = (i * 7919) % 65536, high = low + (i * 104729) % (65536 - low);
    const std::uint32_t source = (i * 31) % 65536;
    rules.push_back({i % 2 ? 0 : source, 65535, low, high});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        splitcoding::assign_range_checkers(rules, static_cast<int>(state.range(0))));
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(AssignRangeCheckers)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// 'rules --lookup per-rule --range-checkers 16' on the 10,000-line file: the stream priced and
// the checkers assigned.
void SummarizeRulesWithRangeCheckers(benchmark::State& state) {
  const std::string text = rule_file();
  for (auto _ : state) {
    std::istringstream in(text);
    benchmark::DoNotOptimize(splitcoding::summarize_rules(
        in, "bench",
        splitcoding::RuleOptions{.lookup = splitcoding::Lookup::per_rule, .range_checkers = 16}));
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(SummarizeRulesWithRangeCheckers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
