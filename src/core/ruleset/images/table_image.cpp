// The table image of a rule set, entry by entry, under either lookup model: one mode per kind of
// image, chosen once in the constructor, each taking the rules from a RuleSource in the form it
// needs:
//   - per rule: rule by rule as the source gives them (a ClassBench file streams);
//   - with range checkers (either lookup): the rules whole, as the checkers depend on all of
//     them; each rule's entries with checker bits as they are asked for;
//   - single lookup in file order: the rules whole, imaged rule by rule (FileOrderImage);
//   - single lookup compiled: the whole image, built in the constructor.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ruleset/images/range_checkers.hpp"
#include "ruleset/images/whole_rules_image.hpp"
#include "ruleset/input/rule_source.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"
#include "ruleset/rule_options.hpp"

namespace splitcoding {
namespace {

// One kind of image.
class ImageMode {
 public:
  virtual ~ImageMode() = default;
  // The next entry, unlabelled; nullopt at the end.
  virtual std::optional<ImageEntry> next() = 0;
  virtual const std::vector<RangeChecker>& range_checkers() const {
    static const std::vector<RangeChecker> kNone;
    return kNone;
  }
  virtual std::uint64_t fallback_rules() const { return 0; }
  virtual CompilerStages fallback_stages() const { return {}; }
  virtual std::uint64_t direct_rules() const { return 0; }
  // Whether the mode reads the source as it goes.
  virtual bool streams() const { return false; }
};

// The entries of a rule at a time, handed out in order.
class RuleByRule : public ImageMode {
 public:
  std::optional<ImageEntry> next() final {
    while (pending_.empty()) {
      poll_interrupt();
      if (!next_rule(pending_)) return std::nullopt;
      std::reverse(pending_.begin(), pending_.end());
    }
    const ImageEntry entry = pending_.back();
    pending_.pop_back();
    return entry;
  }

 protected:
  // The next rule's entries into `entries`; false after the last rule.
  virtual bool next_rule(std::vector<ImageEntry>& entries) = 0;

 private:
  std::vector<ImageEntry> pending_;  // the current rule's entries, the next one last
};

// A rule read as several classifier rules (one number for all) takes rule_part_entries for each,
// so the source is read one rule ahead where numbers can repeat; a ClassBench file, one classifier
// rule a number, is read rule by rule, so that a malformed line stops the image after the rule
// before it.
class PerRuleImage final : public RuleByRule {
 public:
  PerRuleImage(RuleSource& source, Scheme scheme)
      : source_(source), scheme_(scheme), ahead_(!source.reads_as_it_goes()) {}
  bool streams() const override { return true; }

 private:
  bool next_rule(std::vector<ImageEntry>& entries) override {
    if (!ahead_) {
      const std::optional<NumberedRule> rule = source_.next();
      if (!rule) return false;
      entries = rule_entries(rule->rule, scheme_, rule->number);
      return true;
    }
    if (!started_) {
      next_ = source_.next();
      started_ = true;
    }
    if (!next_) return false;
    const NumberedRule rule = *next_;
    next_ = source_.next();
    const bool part = rule.number == previous_number_ || (next_ && next_->number == rule.number);
    previous_number_ = rule.number;
    entries = part ? rule_part_entries(rule.rule, scheme_, rule.number)
                   : rule_entries(rule.rule, scheme_, rule.number);
    return true;
  }

  RuleSource& source_;
  Scheme scheme_;
  bool ahead_, started_ = false;
  std::optional<NumberedRule> next_;   // the rule after the one at hand
  std::uint64_t previous_number_ = 0;  // rules are numbered from 1
};

class CheckerImage final : public RuleByRule {
 public:
  CheckerImage(WholeRules rules, int count) : rules_(std::move(rules)) {
    PortPairTally port_pairs;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      const Rule rule = rules_[i].rule;
      port_pairs.add(rule.source, rule.destination);
    }
    checkers_ = assign_checkers(port_pairs, count).checkers;
    index_.emplace(checkers_);
  }

  const std::vector<RangeChecker>& range_checkers() const override { return checkers_; }

 private:
  bool next_rule(std::vector<ImageEntry>& entries) override {
    if (next_ == rules_.size()) return false;
    const NumberedRule rule = rules_[next_++];
    entries = checker_entries(rule.rule, *index_, rule.number);
    return true;
  }

  WholeRules rules_;
  std::size_t next_ = 0;
  std::vector<RangeChecker> checkers_;
  std::optional<CheckerIndex> index_;
};

class FileOrderMode final : public ImageMode {
 public:
  FileOrderMode(WholeRules rules, Scheme scheme, unsigned threads)
      : image_(std::move(rules), scheme, threads) {}
  std::optional<ImageEntry> next() override { return image_.next(); }
  std::uint64_t direct_rules() const override { return image_.direct_rules(); }

 private:
  FileOrderImage image_;
};

class CompiledMode final : public ImageMode {
 public:
  CompiledMode(WholeRules rules, Scheme scheme, unsigned threads)
      : image_(compiled_image(std::move(rules), scheme, threads)) {}

  std::optional<ImageEntry> next() override {
    if (next_ == image_.entries.size()) return std::nullopt;
    return image_.entries[next_++];
  }
  std::uint64_t fallback_rules() const override { return image_.file_order_rules; }
  CompilerStages fallback_stages() const override { return image_.stages_out_of_work(); }
  std::uint64_t direct_rules() const override { return image_.direct_rules; }

 private:
  CompiledImage image_;
  std::size_t next_ = 0;
};

std::unique_ptr<ImageMode> image_mode(RuleSource& source, Scheme scheme,
                                      const RuleOptions& options) {
  if (options.range_checkers > 0) {
    return std::make_unique<CheckerImage>(source.whole(), options.range_checkers);
  }
  if (options.lookup == Lookup::per_rule) return std::make_unique<PerRuleImage>(source, scheme);
  const auto threads = static_cast<unsigned>(options.threads);
  if (options.order == Order::file) {
    return std::make_unique<FileOrderMode>(source.whole(), scheme, threads);
  }
  return std::make_unique<CompiledMode>(source.whole(), scheme, threads);
}

}  // namespace

struct TableImage::State {
  std::unique_ptr<RuleSource> source;
  std::unique_ptr<ImageMode> mode;  // reads `source`, so made after it and destroyed first
};

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme, Lookup lookup)
    : TableImage(in, name, scheme, lookup_options(lookup)) {}

TableImage::TableImage(std::istream& in, std::string_view name, Scheme scheme,
                       const RuleOptions& options) {
  check_image_options(scheme, options);
  state_ = std::make_unique<State>();
  state_->source = open_rules(in, name, options);
  state_->mode = image_mode(*state_->source, scheme, options);
}

TableImage::~TableImage() = default;
TableImage::TableImage(TableImage&&) noexcept = default;
TableImage& TableImage::operator=(TableImage&&) noexcept = default;

const ChainReading* TableImage::chain_reading() const {
  return state_->source->chain_reading();
}

std::optional<ImageEntry> TableImage::next() {
  std::optional<ImageEntry> entry = state_->mode->next();
  if (entry) state_->source->label(*entry);
  return entry;
}

const std::vector<RangeChecker>& TableImage::range_checkers() const {
  return state_->mode->range_checkers();
}

std::uint64_t TableImage::fallback_rules() const {
  return state_->mode->fallback_rules();
}

CompilerStages TableImage::fallback_stages() const {
  return state_->mode->fallback_stages();
}

std::uint64_t TableImage::direct_rules() const {
  return state_->mode->direct_rules();
}

bool TableImage::reads_as_it_goes() const {
  return state_->mode->streams() && state_->source->reads_as_it_goes();
}

}  // namespace splitcoding
