// The per-rule choice with resolution: each rule's port forms, the resolution of its `out`
// entries against the rules after it in the image, and, in a compiled image, the catch boxes
// that let entries be skipped.
//
// Take rule 1 `10/8 -> any, ports 1024-65535 : 80, TCP` followed by rule 2 `10.1/16 -> any,
// ports any : 80, TCP`. Rule 1's source port in the complement form is the block 0-65535 `in`
// behind the `out` entry 0-1023. That out entry meets rule 2 without being held by it, so the
// entries of their intersection (10.1/16, 0-1023, 80) go ahead of it saying `in` for rule 2; no
// later rule holds it, so it says `out`. Per rule, the pair of forms with the fewest entries in
// all, resolving ones included, wins; a tie keeps the direct forms, so no rule takes more than
// prefix expansion.
//
// In a compiled image each rule, once its forms are chosen, leaves a catch box: its addresses,
// protocol and flags, and per port the hull of its `in` blocks. Every packet in it is settled by
// the entries so far, so a later `out` entry that an earlier catch box holds is dropped, as is a
// resolving entry that an earlier catch box or an earlier resolver of the same out entry holds;
// the choice counts the entries after these drops, and stops resolving a form once it costs as
// much as both ports direct (it cannot win then).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "range/prefix.hpp"
#include "range/schemes.hpp"
#include "range/split.hpp"
#include "ruleset/compile/address_index.hpp"
#include "ruleset/interrupts.hpp"
#include "ruleset/rule_forms.hpp"

namespace splitcoding {

using ImageSink = std::function<void(const ImageEntry&)>;

namespace choice {

using index::Box;
using index::kNone;

inline constexpr std::int32_t kPortBits = 16;

inline PortRange block_range(const Entry& entry) {
  const auto first = static_cast<std::uint32_t>(entry.value);
  return {first, first | (~static_cast<std::uint32_t>(entry.mask) & 0xffff)};
}

inline PortRange smallest_block(PortRange range) {
  const split::Block block = split::smallest_block(range.low, range.high);
  return {static_cast<std::uint32_t>(block.first), static_cast<std::uint32_t>(block.last)};
}

inline Field block_field(PortRange block) {
  return {block.low, 0xffff & ~(block.high - block.low)};
}

// The catch boxes of the rules placed so far, by place in the image, found through an address
// index over the rules with their ports widened to their smallest blocks (every catch box of a
// rule lies in that).
template <class Access>
class CatchBoxes {
 public:
  explicit CatchBoxes(const Access& rules)
      : blocks_(widened(rules)),
        access_{blocks_},
        index_(access_),
        boxes_(rules.size()),
        set_(rules.size(), false) {}

  void set(std::size_t r, const Box& box) {
    boxes_[r] = box;
    set_[r] = true;
  }

  // The catch boxes of rules before `r` whose addresses hold `e`'s and that meet it.
  void meeting_before(const Box& e, std::size_t r, std::uint64_t& work,
                      std::vector<Box>& found) const {
    found.clear();
    index_.address_holders(e, [&](std::uint32_t t) {
      ++work;
      if (t < r && set_[t] && index::meets(boxes_[t], e)) found.push_back(boxes_[t]);
    });
  }

  std::uint64_t passed_over() const { return index_.passed_over(); }

  // Whether the catch box of a rule before `r` holds `e`; `work` counts the boxes looked at.
  bool caught_before(const Box& e, std::size_t r, std::uint64_t& work) const {
    bool caught = false;
    index_.address_holders(e, [&](std::uint32_t t) {
      ++work;
      caught = t < r && set_[t] && index::holds_box(boxes_[t], e);
      return !caught;
    });
    return caught;
  }

 private:
  struct Widened {
    Rule rule;
  };

  static std::vector<Widened> widened(const Access& rules) {
    std::vector<Widened> blocks;
    blocks.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      Rule rule = rules.rule(i);
      rule.source = smallest_block(rule.source);
      rule.destination = smallest_block(rule.destination);
      blocks.push_back({rule});
    }
    return blocks;
  }

  struct WidenedAccess {
    const std::vector<Widened>& rules;
    std::size_t size() const { return rules.size(); }
    const Rule& rule(std::size_t i) const { return rules[i].rule; }
  };

  std::vector<Widened> blocks_;
  WidenedAccess access_;
  index::MeetingRules<WidenedAccess> index_;
  std::vector<Box> boxes_;
  std::vector<bool> set_;
};

// One `out` entry resolved: the later rules whose intersections go ahead of it, in order, and the
// rule that holds it (kNone: none, it says out); `entries` counts it with its resolving entries.
struct Resolution {
  std::vector<std::uint32_t> resolvers;
  std::uint32_t holder = kNone;
  std::uint64_t entries = 1;
  bool dropped = false;  // held by an earlier catch box: not written at all
};

// A port's out entries of one part in the complement form, resolved.
struct PartOut {
  bool resolved = false;
  std::vector<Entry> out;
  std::vector<Resolution> resolutions;
  std::uint64_t entries = 0;
};

// Split coding's in/out forms; otherwise the scheme's entries all say in, and the image is the
// per-rule one.
inline bool splits(Scheme scheme) {
  return scheme_info(scheme).rule_image == RuleImage::split_forms;
}

// The rules of `rules` (an Access: size(), rule(i), number(i)) imaged in their order, one rule at
// a time. Without catch boxes this is the file-order construction; with them (compile()) the
// compiled image's choice, until use_file_order() turns them off for the rules left.
template <class Access>
class Imager {
 public:
  // The index refers to rules_, so an imager stays where it was made.
  Imager(const Imager&) = delete;
  Imager& operator=(const Imager&) = delete;

  Imager(Access rules, Scheme scheme, bool by_scan) : rules_(rules), scheme_(scheme) {
    check_rule_level_image(scheme);
    if (rules_.size() >= kNone) throw std::length_error("too many rules for one image");
    prefixes_ = true;
    for (std::size_t i = 0; i < rules_.size() && prefixes_; ++i) {
      const Rule& rule = rules_.rule(i);
      prefixes_ = index::is_prefix(rule.source_ip) && index::is_prefix(rule.destination_ip);
    }
    // Address masks that are not prefixes defeat the index; the plain scan is still exact.
    if (splits(scheme_) && !by_scan && prefixes_) {
      meeting_ = std::make_unique<index::MeetingRules<Access>>(rules_);
    }
  }

  std::size_t size() const { return rules_.size(); }
  const Access& rules() const { return rules_; }

  // Whether catch boxes can be kept: split coding over prefix addresses.
  bool can_compile() const { return meeting_ != nullptr; }

  // Turns catch boxes on (requires can_compile()).
  void compile() { catch_ = std::make_unique<CatchBoxes<Access>>(rules_); }

  // The rules from here on are imaged by the file-order construction.
  void use_file_order() { catch_.reset(); }

  // The candidates looked at so far, and the rules the index passed over.
  std::uint64_t work() const {
    return work_ + (meeting_ ? meeting_->passed_over() : 0) + (catch_ ? catch_->passed_over() : 0);
  }

  // Rule r's entries, to `emit` if given; returns their number.
  std::uint64_t rule_image(std::size_t r, const ImageSink* emit) {
    const Rule rule = rules_.rule(r);
    const std::uint64_t number = rules_.number(r);
    if (!splits(scheme_)) {
      if (!emit) {
        return all_in_port_entries(scheme_, rule.source).size() *
               all_in_port_entries(scheme_, rule.destination).size();
      }
      const std::vector<ImageEntry> entries = rule_entries(rule, scheme_, number);
      for (const ImageEntry& entry : entries) (*emit)(entry);
      return entries.size();
    }
    const std::array<PortRange, 2> ranges{rule.source, rule.destination};
    const std::array<PortRange, 2> blocks{smallest_block(rule.source),
                                          smallest_block(rule.destination)};
    const FormChoices source_choices = port_form_choices(rule.source);
    const FormChoices destination_choices = port_form_choices(rule.destination);
    RuleForms best{source_choices.front(), destination_choices.front()};
    std::uint64_t best_entries = best.entries();  // both direct: no out entries
    const std::uint64_t direct = best_entries;
    std::array<std::array<PartOut, 2>, 2> parts;
    const auto part_entries = [&](std::size_t port, std::size_t part) {
      PartOut& p = parts[port][part];
      if (!p.resolved) {
        p.resolved = true;
        p.out = port_entries(ranges[port], 1u << part).out;
        for (const Entry& out : p.out) {
          const Box e = out_box(rule, port, out, blocks);
          if (catch_ && caught_nearby(e)) {
            Resolution dropped;
            dropped.entries = 0;
            dropped.dropped = true;
            p.resolutions.push_back(dropped);
          } else {
            p.resolutions.push_back(resolve(e, r, direct));
          }
          p.entries += p.resolutions.back().entries;
        }
      }
      return p.entries;
    };
    // In a compiled image the `in` entries that an earlier catch box holds are not counted: no
    // packet reaches them, and the pruning pass drops them.
    // The catch boxes that may hold some of the rule's `in` entries, all of which lie in the rule's
    // addresses, protocol and flags and its ports' smallest blocks.
    // The later rules that meet that box likewise hold all that the rule's out entries meet.
    if (catch_) {
      Box widest = index::box_of(rule);
      widest.source = blocks[0];
      widest.destination = blocks[1];
      catch_->meeting_before(widest, r, work_, nearby_);
      later_.clear();
      work_ += index::kQueryWork;
      meeting_->candidates(widest, [&](std::uint32_t t) {
        ++work_;
        if (t > r && index::meets(widest, rules_.rule(t))) later_.push_back(t);
      });
      std::sort(later_.begin(), later_.end());
    }
    const auto in_entries = [&](const PortForms& s, const PortForms& d) -> std::uint64_t {
      if (!catch_) return s.in * d.in;
      if (nearby_.empty()) return s.in * d.in;
      const std::vector<Entry> source_in = port_entries(rule.source, s.complement_parts).in;
      const std::vector<Entry> destination_in =
          port_entries(rule.destination, d.complement_parts).in;
      std::uint64_t reached = 0;
      Box box = index::box_of(rule);
      for (const Entry& a : source_in) {
        box.source = block_range(a);
        for (const Entry& b : destination_in) {
          box.destination = block_range(b);
          work_ += nearby_.size();
          reached += std::none_of(nearby_.begin(), nearby_.end(),
                                  [&](const Box& c) { return index::holds_box(c, box); });
        }
      }
      return reached;
    };
    if (catch_) best_entries = in_entries(best.source, best.destination);
    for (const PortForms& s : source_choices) {
      for (const PortForms& d : destination_choices) {
        // Resolving only adds entries, so forms that cannot win even unresolved are skipped (in a
        // compiled image dropped entries make that no bound).
        if (!catch_ && RuleForms{s, d}.entries() >= best_entries) continue;
        if (catch_ && s.complement_parts == 0 && d.complement_parts == 0) continue;
        std::uint64_t entries = in_entries(s, d);
        for (std::size_t part = 0; part < 2; ++part) {
          if (s.complement_parts >> part & 1) entries += part_entries(0, part);
          if (d.complement_parts >> part & 1) entries += part_entries(1, part);
        }
        if (entries < best_entries) {
          best = {s, d};
          best_entries = entries;
        }
      }
    }
    const std::array<std::uint32_t, 2> complement{best.source.complement_parts,
                                                  best.destination.complement_parts};
    if (catch_) catch_->set(r, catch_box(rule, complement));
    if (emit) {
      for (std::size_t port = 0; port < 2; ++port) {
        for (std::size_t part = 0; part < 2; ++part) {
          if ((complement[port] >> part & 1) == 0) continue;
          const PartOut& p = parts[port][part];
          for (std::size_t i = 0; i < p.out.size(); ++i) {
            if (p.resolutions[i].dropped) continue;
            emit_resolved(rule, number, out_box(rule, port, p.out[i], blocks), p.resolutions[i],
                          *emit);
          }
        }
      }
      emit_product(rule, number, port_entries(rule.source, complement[0]).in,
                   port_entries(rule.destination, complement[1]).in, *emit);
    }
    return best_entries;
  }

 private:
  static Box out_box(const Rule& rule, std::size_t port, const Entry& out,
                     const std::array<PortRange, 2>& blocks) {
    Box box{rule.source_ip, rule.destination_ip, blocks[0], blocks[1], rule.protocol, rule.flags};
    (port == 0 ? box.source : box.destination) = block_range(out);
    return box;
  }

  // The rule's addresses, protocol and flags, and per port the hull of its `in` blocks, which is
  // their union (a range's in blocks are its direct parts and the blocks of its complemented
  // parts, which meet end to end); the rule's own ranges should that ever not hold.
  static Box catch_box(const Rule& rule, const std::array<std::uint32_t, 2>& complement) {
    Box box = index::box_of(rule);
    for (std::size_t port = 0; port < 2; ++port) {
      const std::vector<Entry> in =
          port_entries(port == 0 ? rule.source : rule.destination, complement[port]).in;
      PortRange hull = block_range(in.front());
      std::uint64_t covered = 0;
      for (const Entry& entry : in) {
        const PortRange block = block_range(entry);
        hull = {std::min(hull.low, block.low), std::max(hull.high, block.high)};
        covered += block.high - block.low + 1;
      }
      if (covered == std::uint64_t{hull.high} - hull.low + 1) {
        (port == 0 ? box.source : box.destination) = hull;
      }
    }
    return box;
  }

  Resolution resolve(const Box& e, std::size_t r, std::uint64_t cap) {
    Resolution resolution;
    const auto take = [&](std::uint32_t t) {
      const Rule later = rules_.rule(t);
      if (index::holds_box(later, e)) {
        resolution.holder = t;
        return false;
      }
      const Box meet = index::meet(e, later);
      if (catch_) {
        for (const std::uint32_t earlier : resolution.resolvers) {
          if (index::holds_box(rules_.rule(earlier), meet)) return true;
        }
        if (catch_->caught_before(meet, r, work_)) return true;
      }
      resolution.resolvers.push_back(t);
      resolution.entries += prefix::cost(kPortBits, meet.source.low, meet.source.high) *
                            prefix::cost(kPortBits, meet.destination.low, meet.destination.high);
      // A form costing this much cannot win; its resolution is not needed.
      if (catch_ && resolution.entries >= cap) return false;
      return true;
    };
    if (catch_) {
      // The rules after r that meet e, in order, up to the first that holds it (see find()).
      work_ += later_.size();
      for (const std::uint32_t t : later_) {
        poll_interrupt();
        if (index::meets(e, rules_.rule(t)) && !take(t)) break;
      }
    } else if (meeting_) {
      meeting_->find(e, r, found_);
      work_ += found_.size() + 1;
      for (const std::uint32_t t : found_) {
        poll_interrupt();
        if (!take(t)) break;
      }
    } else {
      for (std::size_t t = r + 1; t < rules_.size(); ++t) {
        poll_interrupt();
        if (index::meets(e, rules_.rule(t)) && !take(static_cast<std::uint32_t>(t))) break;
      }
    }
    return resolution;
  }

  // Whether the catch box of a rule before this one holds `e`, which has the rule's addresses (so
  // such a box is among nearby_).
  bool caught_nearby(const Box& e) {
    work_ += nearby_.size();
    return std::any_of(nearby_.begin(), nearby_.end(),
                       [&](const Box& c) { return index::holds_box(c, e); });
  }

  void emit_resolved(const Rule& rule, std::uint64_t number, const Box& e,
                     const Resolution& resolution, const ImageSink& emit) const {
    for (const std::uint32_t t : resolution.resolvers) {
      const Rule later = rules_.rule(t);
      const Box m = index::meet(e, later);
      const Rule meet{m.source_ip, m.destination_ip, m.source, m.destination, m.protocol, m.flags};
      emit_product(meet, rules_.number(t), prefix::entries(kPortBits, m.source.low, m.source.high),
                   prefix::entries(kPortBits, m.destination.low, m.destination.high), emit);
    }
    const bool held = resolution.holder != kNone;
    emit({held ? rules_.number(resolution.holder) : number, held ? Action::in : Action::out,
          rule.source_ip, rule.destination_ip, block_field(e.source), block_field(e.destination),
          rule.protocol, rule.flags});
  }

  static void emit_product(const Rule& rule, std::uint64_t number, const std::vector<Entry>& source,
                           const std::vector<Entry>& destination, const ImageSink& emit) {
    for (const Entry& s : source) {
      for (const Entry& d : destination) {
        emit({number, Action::in, rule.source_ip, rule.destination_ip, port_field(s), port_field(d),
              rule.protocol, rule.flags});
      }
    }
  }

  Access rules_;
  Scheme scheme_;
  bool prefixes_ = true;
  std::unique_ptr<index::MeetingRules<Access>> meeting_;
  std::unique_ptr<CatchBoxes<Access>> catch_;
  std::vector<std::uint32_t> found_;
  std::vector<Box> nearby_;
  std::vector<std::uint32_t> later_;
  std::uint64_t work_ = 0;
};

}  // namespace choice
}  // namespace splitcoding
