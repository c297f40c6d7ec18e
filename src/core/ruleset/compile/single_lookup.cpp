// The single-lookup compiler's driver: the groups compiled side by side on threads, each through
// its stages, with the work budget shared out and a stage out of work leaving the rules to the
// file-order construction.
#include "ruleset/compile/single_lookup.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/choice.hpp"
#include "ruleset/compile/groups.hpp"
#include "ruleset/compile/order.hpp"
#include "ruleset/compile/parallel.hpp"
#include "ruleset/compile/prune.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

using NumberedAccess = index::SpanAccess<NumberedRule>;

bool prefix_addresses(std::span<const NumberedRule> rules) {
  return std::all_of(rules.begin(), rules.end(), [](const NumberedRule& r) {
    return index::is_prefix(r.rule.source_ip) && index::is_prefix(r.rule.destination_ip);
  });
}

// The rules of a span in an order of their own.
struct OrderedAccess {
  std::span<const NumberedRule> rules;
  const std::vector<std::uint32_t>* order;

  std::size_t size() const { return order->size(); }
  const Rule& rule(std::size_t i) const { return rules[(*order)[i]].rule; }
  std::uint64_t number(std::size_t i) const { return rules[(*order)[i]].number; }
};

// The rules a chunk of the held-rules check has (the work one thread takes at a time); the chunks
// run in waves (in_waves), their work counted after each.
constexpr std::size_t kHeldChunkRules = 256;

// A rule that an earlier rule holds is the first holder of no packet: the rules left once those
// are left out (copied into `reached` only when some are), as far as `budget` lets them be found.
// The rules are checked side by side on up to `threads` threads, and their work counted in rule
// order, so the rules found are the same for every count.
std::span<const NumberedRule> without_held_rules(std::span<const NumberedRule> rules,
                                                 std::uint64_t budget,
                                                 std::vector<NumberedRule>& reached,
                                                 unsigned threads) {
  std::vector<bool> held_rules(rules.size(), false);
  std::size_t held_count = 0;
  {
    const NumberedAccess access{rules};
    const index::MeetingRules<NumberedAccess> meeting(access);
    // Per rule of a chunk: whether an earlier rule holds it, its query's work and the rules its
    // query passed over.
    struct Check {
      bool held = false;
      std::uint64_t work = 0, passed = 0;
    };
    std::uint64_t work = 0, passed = 0;
    in_waves<std::vector<Check>>(
        (rules.size() + kHeldChunkRules - 1) / kHeldChunkRules, threads,
        [&](std::size_t c, std::vector<Check>& checks) {
          const std::size_t first = c * kHeldChunkRules;
          checks.assign(std::min(kHeldChunkRules, rules.size() - first), {});
          for (std::size_t i = 0; i < checks.size(); ++i) {
            poll_interrupt();
            const std::size_t r = first + i;
            const index::Box box = index::box_of(rules[r].rule);
            Check& check = checks[i];
            meeting.address_holders(
                box,
                [&](std::uint32_t t) {
                  ++check.work;
                  check.held = t < r && index::holds_box(rules[t].rule, box);
                  return !check.held;
                },
                check.passed);
          }
        },
        // A rule is checked while the work before it is within the budget; past it, none is.
        [&](std::size_t c, const std::vector<Check>& checks) {
          for (std::size_t i = 0; i < checks.size(); ++i) {
            if (work + passed / index::kPassedOverShare > budget) return false;
            work += checks[i].work;
            passed += checks[i].passed;
            held_rules[c * kHeldChunkRules + i] = checks[i].held;
            held_count += checks[i].held;
          }
          return work + passed / index::kPassedOverShare <= budget;
        });
  }
  if (held_count == 0) return rules;
  reached.reserve(rules.size() - held_count);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (!held_rules[r]) reached.push_back(rules[r]);
  }
  return reached;
}

// Stage 2 over the rules in `order`, into `compiled`, its queries on up to `threads` threads;
// returns where each place's rule's entries begin (and the end), and lowers `file_order_from` to
// the place where the choice ran out.
std::vector<std::size_t> choose(std::span<const NumberedRule> rules, const RuleOrder& order,
                                Scheme scheme, std::uint64_t budget, CompiledImage& compiled,
                                std::size_t& file_order_from, unsigned threads) {
  const std::size_t n = rules.size();
  // Packed, in pieces while it grows, so that growing never holds two copies.
  PackedEntries& image = compiled.entries;
  const ImageSink keep = [&image](const ImageEntry& entry) { image.push_back(entry); };
  std::vector<std::size_t> first_entry(n + 1);
  const choice::ImageRules<OrderedAccess> ordered({rules, &order.rules}, scheme, true);
  std::optional<choice::CompiledChoice<OrderedAccess>> choice(std::in_place, ordered, threads);
  choice::FileOrderImage<OrderedAccess> file_order(ordered);
  for (std::size_t r = 0; r < n; ++r) {
    poll_interrupt();
    if (choice && choice->work() > budget) {
      compiled.choice_ran_out = true;
      file_order_from = std::min(file_order_from, r);
      choice.reset();
    }
    first_entry[r] = image.size();
    if (choice) {
      choice->rule_image(r, &keep);
    } else {
      file_order.rule_image(r, &keep);
    }
  }
  first_entry[n] = image.size();
  compiled.direct_rules = file_order.direct_rules();
  return first_entry;
}

// One group through the stages, each within `budget`, their per-rule work on up to `threads`
// threads.
CompiledImage compile_stages(std::span<const NumberedRule> rules, Scheme scheme,
                             std::uint64_t budget, unsigned threads) {
  CompiledImage compiled;
  std::size_t n = 0;
  // Rules left to the file-order construction, from this place in the image on.
  std::size_t file_order_from = 0;
  std::vector<std::size_t> first_entry;
  {
    // The rules without the held ones and their order are not needed for pruning, where the
    // memory peaks: they go first.
    std::vector<NumberedRule> reached;
    rules = without_held_rules(rules, budget, reached, threads);
    n = rules.size();
    file_order_from = n;
    const RuleOrder order = compiled_order(rules, budget, threads);
    if (order.out_of_budget()) {
      compiled.order_ran_out = true;
      file_order_from = order.ordered;
    }
    first_entry = choose(rules, order, scheme, budget, compiled, file_order_from, threads);
  }

  PackedEntries& image = compiled.entries;
  const Pruning pruning = prune(image, budget, 0, threads);
  if (pruning.unchecked_from < image.size()) {
    compiled.pruning_ran_out = true;
    const auto place =
        std::upper_bound(first_entry.begin(), first_entry.end(), pruning.unchecked_from) -
        first_entry.begin() - 1;
    file_order_from = std::min(file_order_from, static_cast<std::size_t>(place));
  }
  image.keep_only(pruning.keep);
  compiled.file_order_rules = n - file_order_from;
  return compiled;
}

// A group's rules in file order with their file-order construction (which refers to them, so it
// stays put).
struct GroupFileOrder {
  choice::ImageRules<NumberedAccess> rules;
  choice::FileOrderImage<NumberedAccess> image;

  GroupFileOrder(std::span<const NumberedRule> group, Scheme scheme)
      : rules(NumberedAccess{group}, scheme, true), image(rules) {}

  // The entries of the rules in file order, counted while they stay below `bound`.
  std::uint64_t entries_below(std::uint64_t bound) {
    std::uint64_t entries = 0;
    for (std::size_t r = 0; r < rules.size() && entries < bound; ++r) {
      poll_interrupt();
      entries += image.rule_image(r, nullptr);
    }
    return entries;
  }
};

// One group compiled, or in file order where that takes fewer entries: the order's weights are
// estimates (an out entry moved ahead of a rule it does not overlap may meet more rules there),
// so the compiled image of a group may come out larger than its file-order one, and both are
// exact. So the compiled image is never larger than the file-order one, and (as the file-order
// construction keeps a rule's direct forms unless others take fewer entries) never larger than
// prefix expansion. `side_by_side`: the file-order image is counted whole on a thread of its own
// while the stages run, instead of after them up to the compiled image's size; the count decides
// alike (where file order wins, both count every rule), so the image is the same either way.
CompiledImage compile_group(std::span<const NumberedRule> rules, Scheme scheme,
                            std::uint64_t budget, bool side_by_side, unsigned stage_threads) {
  CompiledImage compiled;
  std::optional<GroupFileOrder> file_order;
  std::uint64_t file_order_entries = 0;
  if (side_by_side) {
    constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
    parallel_for(2, 2, [&](std::size_t part) {
      if (part == 0) {
        compiled = compile_stages(rules, scheme, budget, stage_threads);
      } else {
        // Counted and freed (its index would stand beside the stages' peak): where the file
        // order wins, its construction is made again and taken through the same count, so it
        // images the rules from where this one would have.
        file_order_entries = GroupFileOrder(rules, scheme).entries_below(kWhole);
      }
    });
    if (file_order_entries >= compiled.entries.size()) return compiled;
    file_order.emplace(rules, scheme);
    file_order->entries_below(kWhole);
  } else {
    compiled = compile_stages(rules, scheme, budget, stage_threads);
    file_order.emplace(rules, scheme);
    file_order_entries = file_order->entries_below(compiled.entries.size());
  }
  if (file_order_entries >= compiled.entries.size()) return compiled;
  compiled.entries = {};
  // The rules the count above imaged directly are imaged again below.
  const std::uint64_t counted_direct = file_order->image.direct_rules();
  PackedEntries& image = compiled.entries;
  const ImageSink keep = [&image](const ImageEntry& entry) { image.push_back(entry); };
  for (std::size_t r = 0; r < rules.size(); ++r) {
    poll_interrupt();
    file_order->image.rule_image(r, &keep);
  }
  compiled.direct_rules = file_order->image.direct_rules() - counted_direct;
  return compiled;
}

// Each group (see groups.hpp) is compiled on its own, on up to `threads` threads, the largest
// groups first so that they do not finish last; each group's budget is its own, so no group's
// image depends on how fast another ran. The images follow one another in the order of their
// groups' first rules, whatever order they were finished in; each group's rules are freed once it
// is compiled.
CompiledImage compile_groups(std::vector<std::vector<NumberedRule>> groups, std::size_t total,
                             Scheme scheme, std::uint64_t work_per_rule, std::uint64_t work_floor,
                             unsigned threads) {
  std::vector<std::size_t> largest_first(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) largest_first[g] = g;
  std::stable_sort(largest_first.begin(), largest_first.end(), [&](std::size_t a, std::size_t b) {
    return groups[a].size() > groups[b].size();
  });
  // With a thread to spare for every group, each group's file-order count gets one of its own;
  // with fewer, the threads are all busy with the stages, and the count after them, which stops
  // at the compiled image's size, is less work (the dense fw1 copies: 255 s of processor time
  // instead of 268).
  const bool side_by_side = groups.size() * 2 <= thread_count(threads);
  // The threads are shared out among the groups running side by side for their stages, rounded
  // up: a stage's sequential steps leave its threads idle now and then, and ten groups on fifteen
  // cores took 27 s with one thread each, 21 s with two (dense copies of fw1).
  const std::size_t running = std::min<std::size_t>(groups.size(), thread_count(threads));
  const auto stage_threads = static_cast<unsigned>((thread_count(threads) + running - 1) /
                                                   std::max<std::size_t>(running, 1));
  std::vector<CompiledImage> parts(groups.size());
  parallel_for(groups.size(), threads, [&](std::size_t i) {
    std::vector<NumberedRule>& group = groups[largest_first[i]];
    const std::uint64_t budget =
        work_per_rule * group.size() + work_floor * group.size() / total + 1;
    parts[largest_first[i]] = compile_group(group, scheme, budget, side_by_side, stage_threads);
    std::vector<NumberedRule>().swap(group);
  });
  CompiledImage compiled;
  for (CompiledImage& part : parts) {
    compiled.entries.append(std::move(part.entries));
    compiled.file_order_rules += part.file_order_rules;
    compiled.order_ran_out = compiled.order_ran_out || part.order_ran_out;
    compiled.choice_ran_out = compiled.choice_ran_out || part.choice_ran_out;
    compiled.pruning_ran_out = compiled.pruning_ran_out || part.pruning_ran_out;
    compiled.direct_rules += part.direct_rules;
  }
  return compiled;
}

// The rules of a file, numbered from 1, in their groups (one group for a scheme that does not
// split): they go straight to their groups, so that no copy of them all is made first.
std::vector<std::vector<NumberedRule>> file_groups(const std::deque<PackedRule>& rules,
                                                   Scheme scheme) {
  const Grouping grouping =
      choice::splits(scheme)
          ? group_rules(rules.size(), [&](std::size_t i) { return rules[i].unpack(); })
          : Grouping{};
  return into_groups<NumberedRule>(grouping, rules.size(), [&](std::size_t i) {
    return NumberedRule{i + 1, rules[i].unpack()};
  });
}

CompiledImage compile_file_groups(std::vector<std::vector<NumberedRule>> groups, std::size_t total,
                                  Scheme scheme, unsigned threads) {
  if (groups.size() == 1) {
    return compiled_single_lookup_image(groups[0], scheme, kCompileWorkPerRule, kCompileWorkFloor,
                                        threads);
  }
  return compile_groups(std::move(groups), total, scheme, kCompileWorkPerRule, kCompileWorkFloor,
                        threads);
}

}  // namespace

CompiledImage compiled_single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                                           std::uint64_t work_per_rule, std::uint64_t work_floor,
                                           unsigned threads) {
  check_rule_level_image(scheme);
  check_rule_fields(rules);
  if (!choice::splits(scheme) || !prefix_addresses(rules)) {
    CompiledImage compiled;
    compiled.direct_rules = single_lookup_image(
        rules, scheme, [&compiled](const ImageEntry& entry) { compiled.entries.push_back(entry); });
    return compiled;
  }
  const Grouping grouping = group_rules(rules.size(), [&](std::size_t i) { return rules[i].rule; });
  if (grouping.sizes.size() <= 1) {
    return compile_group(rules, scheme, work_per_rule * rules.size() + work_floor + 1,
                         thread_count(threads) > 1, thread_count(threads));
  }
  return compile_groups(
      into_groups<NumberedRule>(grouping, rules.size(), [&](std::size_t i) { return rules[i]; }),
      rules.size(), scheme, work_per_rule, work_floor, threads);
}

void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme, Order order,
                         const ImageSink& emit, unsigned threads) {
  order_name(order);
  if (order == Order::file) {
    single_lookup_image(rules, scheme, emit);
    return;
  }
  const CompiledImage compiled =
      compiled_single_lookup_image(rules, scheme, kCompileWorkPerRule, kCompileWorkFloor, threads);
  for (const ImageEntry& entry : compiled.entries) emit(entry);
}

CompiledImage compiled_file_image(const std::deque<PackedRule>& rules, Scheme scheme,
                                  unsigned threads) {
  check_rule_level_image(scheme);
  return compile_file_groups(file_groups(rules, scheme), rules.size(), scheme, threads);
}

CompiledImage compiled_file_image(std::deque<PackedRule>&& rules, Scheme scheme, unsigned threads) {
  check_rule_level_image(scheme);
  std::vector<std::vector<NumberedRule>> groups = file_groups(rules, scheme);
  const std::size_t total = rules.size();
  std::deque<PackedRule>().swap(rules);
  return compile_file_groups(std::move(groups), total, scheme, threads);
}

}  // namespace splitcoding
