#include "ruleset/compile/single_lookup.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "ruleset/compile/address_index.hpp"
#include "ruleset/compile/choice.hpp"
#include "ruleset/compile/order.hpp"
#include "ruleset/compile/prune.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

using choice::Imager;
using NumberedAccess = index::SpanAccess<NumberedRule>;

template <class Access>
void whole_image(Imager<Access>& imager, const ImageSink& emit) {
  for (std::size_t r = 0; r < imager.size(); ++r) imager.rule_image(r, &emit);
}

// Rules apart by bits of the protocol and flags that every rule compares: no packet, rule or
// entry joins two groups, since every entry of a rule compares those bits as its rule does. So
// each rule's entries come out the same when only the rules of its group are looked at, which
// keeps dense sets (copies of a set told apart by flag bits) from meeting everywhere on addresses.
struct Grouping {
  std::vector<std::uint32_t> group, local;  // per rule: its group, its place in the group
  std::vector<std::uint32_t> sizes;         // per group, numbered by their first rules
};

template <class RuleAt>
Grouping group_rules(std::size_t count, const RuleAt& rule_at) {
  std::uint32_t protocol_mask = 0xff, flags_mask = 0xffff;
  for (std::size_t i = 0; i < count; ++i) {
    const Rule rule = rule_at(i);
    protocol_mask &= rule.protocol.mask;
    flags_mask &= rule.flags.mask;
  }
  Grouping grouping;
  grouping.group.reserve(count);
  grouping.local.reserve(count);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids;
  for (std::size_t i = 0; i < count; ++i) {
    poll_interrupt();
    const Rule rule = rule_at(i);
    const auto key = std::pair(rule.protocol.value & protocol_mask, rule.flags.value & flags_mask);
    const auto [at, added] = ids.emplace(key, static_cast<std::uint32_t>(grouping.sizes.size()));
    if (added) grouping.sizes.push_back(0);
    grouping.group.push_back(at->second);
    grouping.local.push_back(grouping.sizes[at->second]++);
  }
  return grouping;
}

// Packed rules with numbers of their own (a group's rules keep their numbers in the file).
struct NumberedPackedAccess {
  const std::deque<PackedRule>* rules;
  const std::vector<std::uint32_t>* numbers;

  std::size_t size() const { return rules->size(); }
  Rule rule(std::size_t i) const { return (*rules)[i].unpack(); }
  std::uint64_t number(std::size_t i) const { return (*numbers)[i]; }
};

bool prefix_addresses(std::span<const NumberedRule> rules) {
  return std::all_of(rules.begin(), rules.end(), [](const NumberedRule& r) {
    return index::is_prefix(r.rule.source_ip) && index::is_prefix(r.rule.destination_ip);
  });
}

}  // namespace

void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                         const ImageSink& emit) {
  check_rule_level_image(scheme);
  const Grouping grouping = group_rules(rules.size(), [&](std::size_t i) { return rules[i].rule; });
  if (grouping.sizes.size() <= 1) {
    Imager<NumberedAccess> imager({rules}, scheme, false);
    whole_image(imager, emit);
    return;
  }
  std::vector<std::vector<NumberedRule>> groups(grouping.sizes.size());
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].reserve(grouping.sizes[g]);
  for (std::size_t i = 0; i < rules.size(); ++i) groups[grouping.group[i]].push_back(rules[i]);
  std::vector<std::unique_ptr<Imager<NumberedAccess>>> imagers;
  for (const std::vector<NumberedRule>& group : groups) {
    imagers.push_back(
        std::make_unique<Imager<NumberedAccess>>(NumberedAccess{group}, scheme, false));
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    imagers[grouping.group[i]]->rule_image(grouping.local[i], &emit);
  }
}

namespace {

CompiledImage compile_group(std::span<const NumberedRule> rules, Scheme scheme,
                            std::uint64_t budget);
CompiledImage compile_groups(std::vector<std::vector<NumberedRule>> groups, std::size_t total,
                             Scheme scheme, std::uint64_t work_per_rule, std::uint64_t work_floor);

}  // namespace

CompiledImage compiled_single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                                           std::uint64_t work_per_rule, std::uint64_t work_floor) {
  check_rule_level_image(scheme);
  if (!choice::splits(scheme) || !prefix_addresses(rules)) {
    CompiledImage compiled;
    single_lookup_image(
        rules, scheme, [&compiled](const ImageEntry& entry) { compiled.entries.push_back(entry); });
    return compiled;
  }
  const Grouping grouping = group_rules(rules.size(), [&](std::size_t i) { return rules[i].rule; });
  if (grouping.sizes.size() <= 1) {
    return compile_group(rules, scheme, work_per_rule * rules.size() + work_floor + 1);
  }
  std::vector<std::vector<NumberedRule>> groups(grouping.sizes.size());
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].reserve(grouping.sizes[g]);
  for (std::size_t i = 0; i < rules.size(); ++i) groups[grouping.group[i]].push_back(rules[i]);
  return compile_groups(std::move(groups), rules.size(), scheme, work_per_rule, work_floor);
}

namespace {

// Each group (see Grouping) is compiled on its own, and the images follow one another in the
// order of their groups' first rules; each group's rules are freed once it is compiled.
CompiledImage compile_groups(std::vector<std::vector<NumberedRule>> groups, std::size_t total,
                             Scheme scheme, std::uint64_t work_per_rule, std::uint64_t work_floor) {
  CompiledImage compiled;
  for (std::vector<NumberedRule>& group : groups) {
    const std::uint64_t budget =
        work_per_rule * group.size() + work_floor * group.size() / total + 1;
    CompiledImage part = compile_group(group, scheme, budget);
    std::vector<NumberedRule>().swap(group);
    compiled.entries.append(std::move(part.entries));
    compiled.file_order_rules += part.file_order_rules;
    compiled.order_ran_out = compiled.order_ran_out || part.order_ran_out;
    compiled.choice_ran_out = compiled.choice_ran_out || part.choice_ran_out;
    compiled.pruning_ran_out = compiled.pruning_ran_out || part.pruning_ran_out;
  }
  return compiled;
}

// The rules of a span in an order of their own.
struct OrderedAccess {
  std::span<const NumberedRule> rules;
  const std::vector<std::uint32_t>* order;

  std::size_t size() const { return order->size(); }
  const Rule& rule(std::size_t i) const { return rules[(*order)[i]].rule; }
  std::uint64_t number(std::size_t i) const { return rules[(*order)[i]].number; }
};

CompiledImage compile_group(std::span<const NumberedRule> rules, Scheme scheme,
                            std::uint64_t budget) {
  CompiledImage compiled;
  // Packed, in pieces while it grows, so that growing never holds two copies.
  PackedEntries& image = compiled.entries;
  const ImageSink keep = [&image](const ImageEntry& entry) { image.push_back(entry); };
  // A rule that an earlier rule holds is the first holder of no packet: it is left out (the rules
  // are copied only when some are).
  std::vector<bool> held_rules(rules.size(), false);
  std::size_t held_count = 0;
  {
    const NumberedAccess access{rules};
    const index::MeetingRules<NumberedAccess> meeting(access);
    std::uint64_t work = 0;
    for (std::uint32_t r = 0; r < rules.size(); ++r) {
      poll_interrupt();
      const index::Box box = index::box_of(rules[r].rule);
      bool held = false;
      if (work + meeting.passed_over() <= budget) {
        meeting.address_holders(box, [&](std::uint32_t t) {
          ++work;
          held = t < r && index::holds_box(rules[t].rule, box);
          return !held;
        });
      }
      held_rules[r] = held;
      held_count += held;
    }
  }
  std::vector<NumberedRule> reached;
  if (held_count > 0) {
    reached.reserve(rules.size() - held_count);
    for (std::size_t r = 0; r < rules.size(); ++r) {
      if (!held_rules[r]) reached.push_back(rules[r]);
    }
    rules = reached;
  }
  std::vector<bool>().swap(held_rules);
  const std::size_t n = rules.size();
  // Rules left to the file-order construction, from this place in the image on.
  std::size_t file_order_from = n;

  const RuleOrder order = compiled_order(rules, budget);
  if (order.out_of_budget) {
    compiled.order_ran_out = true;
    file_order_from = 0;
  }
  std::vector<std::size_t> first_entry(n + 1);  // of each place's rule
  {
    Imager<OrderedAccess> imager({rules, &order.rules}, scheme, false);
    imager.compile();
    for (std::size_t r = 0; r < n; ++r) {
      poll_interrupt();
      if (!compiled.choice_ran_out && imager.work() > budget) {
        compiled.choice_ran_out = true;
        file_order_from = std::min(file_order_from, r);
        imager.use_file_order();
      }
      first_entry[r] = image.size();
      imager.rule_image(r, &keep);
    }
    first_entry[n] = image.size();
  }

  const Pruning pruning = prune(image, budget);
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

}  // namespace

void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme, Order order,
                         const ImageSink& emit) {
  order_name(order);
  if (order == Order::file) {
    single_lookup_image(rules, scheme, emit);
    return;
  }
  const CompiledImage compiled = compiled_single_lookup_image(rules, scheme);
  for (const ImageEntry& entry : compiled.entries) emit(entry);
}

void single_lookup_image_by_scan(std::span<const NumberedRule> rules, Scheme scheme,
                                 const ImageSink& emit) {
  Imager<NumberedAccess> imager({rules}, scheme, true);
  whole_image(imager, emit);
}

PackedRule PackedRule::pack(const Rule& rule) {
  return {rule.source_ip.value,
          rule.destination_ip.value,
          static_cast<std::uint16_t>(rule.source.low),
          static_cast<std::uint16_t>(rule.source.high),
          static_cast<std::uint16_t>(rule.destination.low),
          static_cast<std::uint16_t>(rule.destination.high),
          static_cast<std::uint16_t>(rule.flags.value),
          static_cast<std::uint16_t>(rule.flags.mask),
          static_cast<std::uint8_t>(std::popcount(rule.source_ip.mask)),
          static_cast<std::uint8_t>(std::popcount(rule.destination_ip.mask)),
          static_cast<std::uint8_t>(rule.protocol.value),
          static_cast<std::uint8_t>(rule.protocol.mask)};
}

Rule PackedRule::unpack() const {
  return {{source_ip, prefix_mask(source_length)},
          {destination_ip, prefix_mask(destination_length)},
          {source_low, source_high},
          {destination_low, destination_high},
          {protocol_value, protocol_mask},
          {flags_value, flags_mask}};
}

std::deque<PackedRule> read_packed_rules(RuleReader& reader) {
  std::deque<PackedRule> rules;
  while (const std::optional<Rule> rule = reader.next()) rules.push_back(PackedRule::pack(*rule));
  return rules;
}

namespace {

// The rules of a file, numbered from 1, in their groups (one group for a scheme that does not
// split): they go straight to their groups, so that no copy of them all is made first.
std::vector<std::vector<NumberedRule>> file_groups(const std::deque<PackedRule>& rules,
                                                   Scheme scheme) {
  const Grouping grouping =
      choice::splits(scheme)
          ? group_rules(rules.size(), [&](std::size_t i) { return rules[i].unpack(); })
          : Grouping{};
  std::vector<std::vector<NumberedRule>> groups(std::max<std::size_t>(grouping.sizes.size(), 1));
  for (std::size_t g = 0; g < grouping.sizes.size(); ++g) groups[g].reserve(grouping.sizes[g]);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    groups[grouping.sizes.empty() ? 0 : grouping.group[i]].push_back({i + 1, rules[i].unpack()});
  }
  return groups;
}

CompiledImage compile_file_groups(std::vector<std::vector<NumberedRule>> groups, std::size_t total,
                                  Scheme scheme) {
  if (groups.size() == 1) return compiled_single_lookup_image(groups[0], scheme);
  return compile_groups(std::move(groups), total, scheme, kCompileWorkPerRule, kCompileWorkFloor);
}

}  // namespace

CompiledImage compiled_file_image(const std::deque<PackedRule>& rules, Scheme scheme) {
  check_rule_level_image(scheme);
  return compile_file_groups(file_groups(rules, scheme), rules.size(), scheme);
}

CompiledImage compiled_file_image(std::deque<PackedRule>&& rules, Scheme scheme) {
  check_rule_level_image(scheme);
  std::vector<std::vector<NumberedRule>> groups = file_groups(rules, scheme);
  const std::size_t total = rules.size();
  std::deque<PackedRule>().swap(rules);
  return compile_file_groups(std::move(groups), total, scheme);
}

struct RuleFileImage::Impl {
  // One group per set of rules apart by protocol and flags bits (see Grouping), each with its
  // rules, their numbers and its imager; the rules are taken from the front of the file's deque.
  struct Group {
    std::deque<PackedRule> rules;
    std::vector<std::uint32_t> numbers;
    std::unique_ptr<Imager<NumberedPackedAccess>> imager;
  };
  Grouping grouping;
  std::vector<Group> groups;

  Impl(std::deque<PackedRule> packed, Scheme scheme) {
    check_rule_level_image(scheme);
    if (packed.size() >= index::kNone) throw std::length_error("too many rules for one image");
    grouping = group_rules(packed.size(), [&](std::size_t i) { return packed[i].unpack(); });
    groups.resize(std::max<std::size_t>(grouping.sizes.size(), 1));
    if (grouping.sizes.size() <= 1) {
      groups[0].rules = std::move(packed);
      groups[0].numbers.resize(groups[0].rules.size());
      std::iota(groups[0].numbers.begin(), groups[0].numbers.end(), std::uint32_t{1});
    } else {
      for (std::uint32_t number = 1; !packed.empty(); ++number) {
        Group& group = groups[grouping.group[number - 1]];
        group.rules.push_back(packed.front());
        group.numbers.push_back(number);
        packed.pop_front();
      }
    }
    for (Group& group : groups) {
      group.imager = std::make_unique<Imager<NumberedPackedAccess>>(
          NumberedPackedAccess{&group.rules, &group.numbers}, scheme, false);
    }
  }

  std::size_t size() const { return grouping.group.size(); }
  std::uint64_t rule_image(std::size_t index, const ImageSink* emit) {
    return groups[grouping.group[index]].imager->rule_image(grouping.local[index], emit);
  }
};

RuleFileImage::RuleFileImage(std::deque<PackedRule> rules, Scheme scheme)
    : impl_(std::make_unique<Impl>(std::move(rules), scheme)) {}

RuleFileImage::~RuleFileImage() = default;

std::size_t RuleFileImage::size() const {
  return impl_->size();
}

std::uint64_t RuleFileImage::rule_image(std::size_t index, const ImageSink& emit) {
  return impl_->rule_image(index, &emit);
}

std::uint64_t RuleFileImage::rule_entry_count(std::size_t index) {
  return impl_->rule_image(index, nullptr);
}

}  // namespace splitcoding
