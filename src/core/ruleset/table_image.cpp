// The table image of a rule file, entry by entry, under either lookup model.
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "rule_image.hpp"
#include "rule_options.hpp"
#include "rule_reader.hpp"
#include "single_lookup.hpp"

namespace splitcoding {

// Holds one of three sources for next(): `whole` is set, `compiled` is set, or neither is, and
// then rules come straight from the reader.
struct TableImage::State {
  State(std::istream& in, std::string_view name, Scheme image_scheme)
      : scheme(image_scheme), reader(in, name) {}

  Scheme scheme;
  RuleReader reader;                      // per-rule: read as the image is
  std::unique_ptr<RuleFileImage> whole;   // single in file order: the rules read in the constructor
  std::optional<CompiledImage> compiled;  // single, compiled: the whole image
  std::size_t compiled_next = 0;
  // With `whole` this is the index, from 0, of the next rule; in per-rule mode it is raised before
  // use, so the first rule is numbered 1.
  std::uint64_t rules_done = 0;
  std::vector<ImageEntry> pending;  // the current rule's entries, the next one last
};

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme, Lookup lookup)
    : TableImage(in, name, scheme, lookup_options(lookup)) {}

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme,
                       const RuleOptions& options) {
  check_rule_options(options);
  const Lookup lookup = options.lookup;
  check_rule_level_image(scheme);
  state_ = std::make_unique<State>(in, name, scheme);
  // Under single lookup an entry depends on later rules, so both branches read the rules in full
  // here; per-rule mode leaves the reading to next().
  if (lookup == Lookup::single && options.order == Order::file) {
    state_->whole = std::make_unique<RuleFileImage>(read_packed_rules(state_->reader), scheme);
  } else if (lookup == Lookup::single) {
    state_->compiled = compiled_file_image(read_packed_rules(state_->reader), scheme);
  }
}

TableImage::~TableImage() = default;
TableImage::TableImage(TableImage&&) noexcept = default;
TableImage& TableImage::operator=(TableImage&&) noexcept = default;

std::optional<ImageEntry> TableImage::next() {
  State& s = *state_;
  if (s.compiled) {
    if (s.compiled_next == s.compiled->entries.size()) return std::nullopt;
    return s.compiled->entries[s.compiled_next++];
  }
  // A loop, so that a rule that adds no entries is passed over instead of ending the image.
  while (s.pending.empty()) {
    if (s.whole) {
      if (s.rules_done == s.whole->size()) return std::nullopt;
      s.whole->rule_image(s.rules_done++,
                          [&s](const ImageEntry& entry) { s.pending.push_back(entry); });
    } else {
      const std::optional<Rule> rule = s.reader.next();
      if (!rule) return std::nullopt;
      s.pending = rule_entries(*rule, s.scheme, ++s.rules_done);
    }
    // Reversed so that pop_back hands the entries out in lookup order: a, b, c is stored as c, b,
    // a.
    std::reverse(s.pending.begin(), s.pending.end());
  }
  const ImageEntry entry = s.pending.back();
  s.pending.pop_back();
  return entry;
}

// Only a compiled image carries this count; the other two modes report 0.
std::uint64_t TableImage::fallback_rules() const {
  return state_->compiled ? state_->compiled->file_order_rules : 0;
}

}  // namespace splitcoding
