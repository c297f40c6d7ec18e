/*
 * Makes single-lookup images from rules held whole, branching once on whether they are packed or
 * numbered. compiled_image builds its image in one call, while FileOrderImage hands out entries
 * from a buffer that next() refills whenever it runs empty. next() and entry_count() move the same
 * position, so whatever one has consumed is gone for the other.
 */
#include "ruleset/images/whole_rules_image.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "ruleset/compile/parallel.hpp"
#include "ruleset/interrupts.hpp"

namespace splitcoding {
namespace {

// The rules imaged at a time in file order on several threads: enough for the groups among them to
// be imaged side by side, few enough that their entries, held until they are given, take little
// memory. On one thread, one rule at a time.
constexpr std::size_t kBatchRules = 1 << 14;

}  // namespace

CompiledImage compiled_image(const WholeRules& rules, Scheme scheme, unsigned threads) {
  if (const auto* packed = std::get_if<WholeRules::Packed>(&rules.rules)) {
    return compiled_file_image(*packed, scheme, threads);
  }
  return compiled_single_lookup_image(std::get<WholeRules::Numbered>(rules.rules), scheme,
                                      kCompileWorkPerRule, kCompileWorkFloor, threads);
}

CompiledImage compiled_image(WholeRules&& rules, Scheme scheme, unsigned threads) {
  if (auto* packed = std::get_if<WholeRules::Packed>(&rules.rules)) {
    return compiled_file_image(std::move(*packed), scheme, threads);
  }
  return compiled_single_lookup_image(std::get<WholeRules::Numbered>(rules.rules), scheme,
                                      kCompileWorkPerRule, kCompileWorkFloor, threads);
}

struct FileOrderImage::Impl {
  Impl(WholeRules whole, Scheme image_scheme, unsigned thread_count)
      : scheme(image_scheme), threads(thread_count) {
    // Packed rules set by_rule and the others leave it null; the methods below test that pointer
    // to tell the two forms apart.
    if (auto* packed = std::get_if<WholeRules::Packed>(&whole.rules)) {
      by_rule = std::make_unique<RuleFileImage>(std::move(*packed), scheme);
    } else {
      numbered = std::move(std::get<WholeRules::Numbered>(whole.rules));
    }
  }

  Scheme scheme;
  unsigned threads;
  std::unique_ptr<RuleFileImage> by_rule;  // packed rules
  std::size_t next_rule = 0;
  WholeRules::Numbered numbered;  // the other rules
  bool numbered_done = false;
  std::uint64_t numbered_direct = 0;
  std::vector<ImageEntry> pending;  // the entries made and not yet given, the next one last
};

FileOrderImage::FileOrderImage(WholeRules rules, Scheme scheme, unsigned threads)
    : impl_(std::make_unique<Impl>(std::move(rules), scheme, threads)) {}

FileOrderImage::~FileOrderImage() = default;

std::optional<ImageEntry> FileOrderImage::next() {
  Impl& s = *impl_;
  // A loop, not a single test: a batch that yields no entries leaves the buffer empty, and the
  // next batch must then be tried.
  while (s.pending.empty()) {
    poll_interrupt();
    const auto keep = [&s](const ImageEntry& entry) { s.pending.push_back(entry); };
    if (s.by_rule) {
      if (s.next_rule == s.by_rule->size()) return std::nullopt;
      // With several threads, 40000 packed rules go in three batches: 0 to 16383, 16384 to 32767
      // and 32768 to 39999, the last cut short by the min below.
      const std::size_t batch = thread_count(s.threads) > 1 ? kBatchRules : 1;
      const std::size_t end = std::min(s.by_rule->size(), s.next_rule + batch);
      s.by_rule->rule_images(s.next_rule, end, s.threads, keep);
      s.next_rule = end;
    } else {
      // The exchange returns the old flag, so the first pass makes the image and any later one
      // ends, even when the image had no entries.
      if (std::exchange(s.numbered_done, true)) return std::nullopt;
      s.numbered_direct = single_lookup_image(s.numbered, s.scheme, keep);
    }
    // Entries arrive in lookup order but are taken from the back, so reversing makes each removal
    // cheap and keeps the order.
    std::reverse(s.pending.begin(), s.pending.end());
  }
  const ImageEntry entry = s.pending.back();
  s.pending.pop_back();
  return entry;
}

// Entries already waiting in the buffer are not counted.
std::uint64_t FileOrderImage::entry_count() {
  Impl& s = *impl_;
  std::uint64_t count = 0;
  if (s.by_rule) {
    count = s.by_rule->entry_count(s.next_rule, s.threads);
    s.next_rule = s.by_rule->size();
  } else if (!std::exchange(s.numbered_done, true)) {
    s.numbered_direct = single_lookup_image(s.numbered, s.scheme, [&count](const ImageEntry&) {
      poll_interrupt();
      ++count;
    });
  }
  return count;
}

std::uint64_t FileOrderImage::direct_rules() const {
  return impl_->by_rule ? impl_->by_rule->direct_rules() : impl_->numbered_direct;
}

}  // namespace splitcoding
