// The single-lookup image in file order: each group of rules (groups.hpp) imaged on its own by the
// file-order construction, the groups' entries interleaved in the rules' order.
#include "ruleset/compile/file_order.hpp"

#include <stdexcept>

#include "ruleset/compile/groups.hpp"
#include "ruleset/compile/parallel.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {
namespace {

using choice::FileOrderImage;
using choice::ImageRules;
using NumberedAccess = index::SpanAccess<NumberedRule>;

// A rule of a file packed, with its number in the file.
struct NumberedPackedRule {
  PackedRule rule;
  std::uint32_t number;
};

struct NumberedPackedAccess {
  const std::vector<NumberedPackedRule>* rules;

  std::size_t size() const { return rules->size(); }
  Rule rule(std::size_t i) const { return (*rules)[i].rule.unpack(); }
  std::uint64_t number(std::size_t i) const { return (*rules)[i].number; }
};

// The rules of one group with their construction (which refers to them, so it stays put).
template <class Access>
struct GroupImage {
  ImageRules<Access> rules;
  FileOrderImage<Access> image;

  GroupImage(Access access, Scheme scheme) : rules(access, scheme, true), image(rules) {}
  GroupImage(Access access, Scheme scheme, std::uint64_t work_per_rule, std::uint64_t work_floor)
      : rules(access, scheme, true), image(rules, work_per_rule * rules.size() + work_floor) {}
};

}  // namespace

std::uint64_t single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                                  const ImageSink& emit, std::uint64_t work_per_rule,
                                  std::uint64_t work_floor) {
  check_rule_level_image(scheme);
  check_rule_fields(rules);
  const Grouping grouping = group_rules(rules.size(), [&](std::size_t i) { return rules[i].rule; });
  if (grouping.sizes.size() <= 1) {
    GroupImage<NumberedAccess> whole({rules}, scheme, work_per_rule, work_floor);
    for (std::size_t r = 0; r < rules.size(); ++r) whole.image.rule_image(r, &emit);
    return whole.image.direct_rules();
  }
  const std::vector<std::vector<NumberedRule>> groups =
      into_groups<NumberedRule>(grouping, rules.size(), [&](std::size_t i) { return rules[i]; });
  std::vector<std::unique_ptr<GroupImage<NumberedAccess>>> images;
  for (const std::vector<NumberedRule>& group : groups) {
    images.push_back(std::make_unique<GroupImage<NumberedAccess>>(NumberedAccess{group}, scheme,
                                                                  work_per_rule, work_floor));
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    images[grouping.group[i]]->image.rule_image(grouping.local[i], &emit);
  }
  std::uint64_t direct = 0;
  for (const auto& image : images) direct += image->image.direct_rules();
  return direct;
}

struct RuleFileImage::Impl {
  // One group per set of rules apart by protocol and flags bits (see groups.hpp), each with its
  // rules and their construction; the rules are taken from the front of the file's deque.
  Grouping grouping;
  std::vector<std::vector<NumberedPackedRule>> rules;
  std::vector<std::unique_ptr<GroupImage<NumberedPackedAccess>>> groups;

  Impl(std::deque<PackedRule> packed, Scheme scheme) {
    check_rule_level_image(scheme);
    if (packed.size() >= index::kNone) throw std::length_error("too many rules for one image");
    const std::size_t count = packed.size();
    grouping = group_rules(count, [&](std::size_t i) { return packed[i].unpack(); });
    rules = into_groups<NumberedPackedRule>(grouping, count, [&](std::size_t i) {
      const NumberedPackedRule rule{packed.front(), static_cast<std::uint32_t>(i + 1)};
      packed.pop_front();
      return rule;
    });
    for (const std::vector<NumberedPackedRule>& group : rules) {
      groups.push_back(
          std::make_unique<GroupImage<NumberedPackedAccess>>(NumberedPackedAccess{&group}, scheme));
    }
  }

  std::size_t size() const { return grouping.group.size(); }
  std::uint64_t rule_image(std::size_t index, const ImageSink* emit) {
    return groups[grouping.group[index]]->image.rule_image(grouping.local[index], emit);
  }
  std::uint64_t direct_rules() const {
    std::uint64_t direct = 0;
    for (const auto& group : groups) direct += group->image.direct_rules();
    return direct;
  }

  // The rules of [from, to) imaged, each group's on a thread, each group's rules in their order
  // (so each rule's entries are what rule_image makes), and given to `emit` in rule order.
  void rule_images(std::size_t from, std::size_t to, unsigned threads, const ImageSink& emit) {
    if (groups.size() <= 1 || thread_count(threads) <= 1) {
      for (std::size_t i = from; i < to; ++i) rule_image(i, &emit);
      return;
    }
    // A group's rules within [from, to) are consecutive in the group.
    struct Part {
      std::uint32_t group, first_local, end_local;
      std::vector<ImageEntry> entries;
      std::vector<std::size_t> rule_ends;  // per rule, the end of its entries
    };
    std::vector<Part> parts;
    std::vector<std::uint32_t> part_of(groups.size(), index::kNone);
    for (std::size_t i = from; i < to; ++i) {
      std::uint32_t& part = part_of[grouping.group[i]];
      if (part == index::kNone) {
        part = static_cast<std::uint32_t>(parts.size());
        parts.push_back({grouping.group[i], grouping.local[i], grouping.local[i], {}, {}});
      }
      parts[part].end_local = grouping.local[i] + 1;
    }
    parallel_for(parts.size(), threads, [&](std::size_t p) {
      Part& part = parts[p];
      const ImageSink keep = [&part](const ImageEntry& entry) { part.entries.push_back(entry); };
      for (std::uint32_t r = part.first_local; r < part.end_local; ++r) {
        poll_interrupt();
        groups[part.group]->image.rule_image(r, &keep);
        part.rule_ends.push_back(part.entries.size());
      }
    });
    std::vector<std::size_t> taken(parts.size(), 0);  // per part, the rules given so far
    for (std::size_t i = from; i < to; ++i) {
      const std::uint32_t p = part_of[grouping.group[i]];
      const Part& part = parts[p];
      const std::size_t begin = taken[p] == 0 ? 0 : part.rule_ends[taken[p] - 1];
      for (std::size_t e = begin; e < part.rule_ends[taken[p]]; ++e) emit(part.entries[e]);
      ++taken[p];
    }
  }

  // Each group goes through its own rules in their order, as rule by rule it would, so each
  // group's count is the same on any thread; the counts are summed in group order.
  std::uint64_t entry_count(std::size_t from, unsigned threads) {
    std::vector<std::uint32_t> first(groups.size(), 0);
    for (std::size_t i = 0; i < from; ++i) first[grouping.group[i]] = grouping.local[i] + 1;
    std::vector<std::uint64_t> counts(groups.size(), 0);
    parallel_for(groups.size(), threads, [&](std::size_t g) {
      for (std::size_t r = first[g]; r < rules[g].size(); ++r) {
        poll_interrupt();
        counts[g] += groups[g]->image.rule_image(r, nullptr);
      }
    });
    std::uint64_t count = 0;
    for (const std::uint64_t group_count : counts) count += group_count;
    return count;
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

std::uint64_t RuleFileImage::direct_rules() const {
  return impl_->direct_rules();
}

void RuleFileImage::rule_images(std::size_t from, std::size_t to, unsigned threads,
                                const ImageSink& emit) {
  impl_->rule_images(from, to, threads, emit);
}

std::uint64_t RuleFileImage::entry_count(std::size_t from, unsigned threads) {
  return impl_->entry_count(from, threads);
}

}  // namespace splitcoding
