// The priority levels of an image: an overlap index over the earlier entries, and the levels
// turned into priorities.
#include "ruleset/images/priority_levels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include "ruleset/interrupts.hpp"

namespace splitcoding {
namespace {

bool overlaps(const ImageEntry& a, const ImageEntry& b) {
  return overlaps(a.source_ip, b.source_ip) && overlaps(a.destination_ip, b.destination_ip) &&
         overlaps(a.source_port, b.source_port) &&
         overlaps(a.destination_port, b.destination_port) && overlaps(a.protocol, b.protocol) &&
         overlaps(a.flags, b.flags) && overlaps(a.ct_state, b.ct_state) &&
         overlaps(a.input_interface, b.input_interface) &&
         overlaps(a.output_interface, b.output_interface);
}

// Earlier entries by their levels, found through a trie of source address prefixes whose nodes
// each hold a trie of destination address prefixes whose nodes hold the entries, by level (the
// deepest first). Two entries can overlap only where one's source prefix contains the other's,
// and the same for the destinations: on the query's path or below its node. Every node knows the
// deepest level below it, so a search skips what cannot beat the deepest overlap found so far.
//
// The tries are path-compressed: a node stands for a prefix that some entry has or where two
// prefixes part, so a trie has fewer than two nodes per distinct prefix, whatever its length.
// Inserting 10.1.0.0/16 into a trie holding 10.0.0.0/8 and 10.0.0.0/16 walks /8, finds the child
// 10.0.0.0/16 on bit 8's side, and as the two part at bit 15 puts a node 10.0.0.0/15 between
// (holding both /16s). A node's entries are a list through `next_`, one index an entry, deepest
// first, so they take no allocation of their own.
template <class Entries>
class OverlapIndex {
 public:
  OverlapIndex(const Entries& image, const std::vector<std::uint32_t>& levels)
      : image_(image), levels_(levels), next_(image.size(), kNone) {}

  // The work done so far: every node visited and every entry compared or passed over, so that a
  // search or an insertion counts what it costs.
  std::uint64_t work() const { return work_; }

  // The deepest level of an indexed entry that overlaps `entry`, 0 if none.
  std::uint32_t deepest_overlap(const ImageEntry& entry) const {
    std::uint32_t deepest = 0;
    search(source_root_, entry.source_ip, deepest, [&](std::int32_t source_node) {
      search(nodes_[source_node].inner, entry.destination_ip, deepest,
             [&](std::int32_t destination_node) {
               for (std::uint32_t slot = entries_of(destination_node);
                    slot != kNone && levels_[slot] > deepest; slot = next_[slot]) {
                 ++work_;
                 if (overlaps(image_[slot], entry)) {
                   deepest = levels_[slot];
                   break;
                 }
               }
             });
    });
    return deepest;
  }

  // Indexes entry `index`, whose level is levels[index] by now.
  void insert(std::uint32_t index) {
    const ImageEntry entry = image_[index];
    const std::uint32_t level = levels_[index];
    const std::int32_t source_node = walk(source_root_, entry.source_ip, level);
    const std::int32_t destination_node =
        walk(nodes_[source_node].inner, entry.destination_ip, level);
    // Levels mostly grow along the image, so the new entry mostly goes first.
    std::int32_t& head = nodes_[destination_node].inner;
    std::uint32_t* link = reinterpret_cast<std::uint32_t*>(&head);
    while (*link != kNone && levels_[*link] > level) {
      ++work_;
      link = &next_[*link];
    }
    next_[index] = *link;
    *link = index;
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;  // -1 as an inner index too

  struct Node {
    std::uint32_t prefix = 0;  // the node's prefix, zero past its length
    std::int32_t length = 0;
    std::array<std::int32_t, 2> child{-1, -1};
    std::uint32_t deepest = 0;  // the deepest level at or below this node
    // A source node: the root of its destination trie; a destination node: its first entry.
    std::int32_t inner = -1;
  };

  std::uint32_t entries_of(std::int32_t destination_node) const {
    return static_cast<std::uint32_t>(nodes_[destination_node].inner);
  }

  // The address prefix a ternary field starts with: its leading compared bits. A field that
  // compares bits after a gap still overlaps only fields whose prefixes are comparable.
  static std::int32_t prefix_length(const Ternary& field) { return std::countl_one(field.mask); }

  static std::uint32_t leading(std::uint32_t value, std::int32_t length) {
    return value & prefix_mask(length);
  }

  static std::int32_t bit_at(std::uint32_t value, std::int32_t depth) {
    return static_cast<std::int32_t>(value >> (31 - depth) & 1);
  }

  // The number of leading bits two prefixes share, at most the shorter one's length.
  static std::int32_t shared(std::uint32_t a, std::int32_t a_length, std::uint32_t b,
                             std::int32_t b_length) {
    return std::min({std::countl_zero(a ^ b), a_length, b_length});
  }

  std::int32_t add_node(std::uint32_t prefix, std::int32_t length, std::uint32_t deepest) {
    if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::length_error("an overlap index of more than 2^31 - 1 nodes");
    }
    const auto node = static_cast<std::int32_t>(nodes_.size());
    Node& made = nodes_.emplace_back();
    made.prefix = prefix;
    made.length = length;
    made.deepest = deepest;
    return node;
  }

  // The node of `field`'s prefix in the trie whose root `root` names (-1 for none yet), made
  // where missing, with `level` noted on the way down.
  std::int32_t walk(std::int32_t& root, const Ternary& field, std::uint32_t level) {
    const std::int32_t length = prefix_length(field);
    const std::uint32_t prefix = leading(field.value, length);
    std::int32_t* link = &root;  // the link to the node at hand; nodes stay where they are made
    for (;; ++work_) {
      if (*link < 0) {
        *link = add_node(prefix, length, level);
        return *link;
      }
      Node& at = nodes_[*link];
      const std::int32_t common = shared(prefix, length, at.prefix, at.length);
      if (common < at.length) {
        // The node's prefix and this one part (or this one ends) above the node: a node for what
        // they share goes between.
        const std::int32_t middle = add_node(leading(prefix, common), common, at.deepest);
        nodes_[middle].child[bit_at(at.prefix, common)] = *link;
        *link = middle;
        continue;
      }
      at.deepest = std::max(at.deepest, level);
      if (at.length == length) return *link;
      link = &at.child[bit_at(prefix, at.length)];
    }
  }

  // Visits the nodes of the trie at `root` whose prefixes contain `field`'s or lie inside it,
  // skipping those with nothing deeper than `deepest` at or below them.
  template <class Visit>
  void search(std::int32_t root, const Ternary& field, const std::uint32_t& deepest,
              const Visit& visit) const {
    const std::int32_t length = prefix_length(field);
    const std::uint32_t prefix = leading(field.value, length);
    for (std::int32_t node = root; node >= 0 && nodes_[node].deepest > deepest;) {
      ++work_;
      const Node& at = nodes_[node];
      const std::int32_t common = shared(prefix, length, at.prefix, at.length);
      if (common == length) {  // the node's prefix lies inside the field's (or is it)
        search_below(node, deepest, visit);
        return;
      }
      if (common < at.length) return;  // they part: nothing here or below overlaps
      visit(node);                     // the node's prefix contains the field's
      node = at.child[bit_at(prefix, at.length)];
    }
  }

  template <class Visit>
  void search_below(std::int32_t node, const std::uint32_t& deepest, const Visit& visit) const {
    if (node < 0 || nodes_[node].deepest <= deepest) return;
    ++work_;
    visit(node);
    search_below(nodes_[node].child[0], deepest, visit);
    search_below(nodes_[node].child[1], deepest, visit);
  }

  const Entries& image_;
  const std::vector<std::uint32_t>& levels_;
  mutable std::uint64_t work_ = 0;   // nodes visited and entries passed, searching and inserting
  std::vector<std::uint32_t> next_;  // per entry: the next of its node's entries, kNone at the end
  std::deque<Node> nodes_;           // a deque grows without moving its nodes or copying them
  std::int32_t source_root_ = -1;
};

// From entry `first` on, levels without the index: runs of consecutive entries, each run a
// level of its own below every earlier one (starting at `deepest` + 1), an entry joining the run
// at hand when it overlaps none of its entries and the run has fewer than kLevelRunLength. Every
// earlier entry an entry overlaps is then at a shallower level, and each entry is compared with
// at most kLevelRunLength others.
template <class Entries>
void run_levels(const Entries& image, std::size_t first, std::uint32_t deepest,
                std::vector<std::uint32_t>& levels) {
  std::size_t run = first;
  std::uint32_t level = deepest + 1;
  for (std::size_t j = first; j < image.size(); ++j) {
    poll_interrupt();
    const ImageEntry entry = image[j];
    bool clash = j - run >= kLevelRunLength;
    for (std::size_t i = run; i < j && !clash; ++i) clash = overlaps(image[i], entry);
    if (clash) {
      ++level;  // at most one a run, so below 2^32: there are fewer entries
      run = j;
    }
    levels[j] = level;
  }
}

// The levels of the image's entries, found through the overlap index while its work stays within
// `budget`, then (from the entry where it runs out) by run_levels. Returns the number of entries
// whose levels run_levels gave.
template <class Entries>
std::uint64_t bounded_levels(const Entries& image, std::uint64_t budget,
                             std::vector<std::uint32_t>& levels) {
  if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("an image of more than 2^32 - 1 entries");
  }
  levels.assign(image.size(), 0);
  OverlapIndex<Entries> index(image, levels);
  std::uint32_t deepest = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    poll_interrupt();
    if (index.work() > budget) {
      run_levels(image, i, deepest, levels);
      return image.size() - i;
    }
    levels[i] = index.deepest_overlap(image[i]) + 1;
    deepest = std::max(deepest, levels[i]);
    index.insert(static_cast<std::uint32_t>(i));
  }
  return 0;
}

template <class Entries>
std::vector<std::uint32_t> levels_of(const Entries& image) {
  std::vector<std::uint32_t> levels;
  bounded_levels(image, std::numeric_limits<std::uint64_t>::max(), levels);
  return levels;
}

template <class Entries>
PriorityLevels priorities_of(const Entries& image, LevelLimit limit, std::uint64_t work_per_entry,
                             std::uint64_t work_floor) {
  const std::uint64_t budget =
      work_per_entry > (std::numeric_limits<std::uint64_t>::max() - work_floor) /
                           std::max<std::uint64_t>(image.size(), 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : work_per_entry * image.size() + work_floor;
  std::vector<std::uint32_t> levels;
  const std::uint64_t run_level_entries = bounded_levels(image, budget, levels);
  const std::uint32_t deepest =
      levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  if (deepest > limit.levels) {
    if (run_level_entries > 0) {
      throw TooManyLevels("the image takes " + std::to_string(deepest) +
                          " priority levels to keep the order of its overlapping entries as "
                          "far as the work bound lets them be found, more than the " +
                          std::to_string(limit.levels) + " " + std::string(limit.holder));
    }
    throw TooManyLevels("the image needs " + std::to_string(deepest) +
                        " priority levels to keep the order of its overlapping entries, more "
                        "than the " +
                        std::to_string(limit.levels) + " " + std::string(limit.holder));
  }
  for (std::uint32_t& level : levels) level = deepest + 1 - level;
  return {std::move(levels), deepest, run_level_entries};
}

}  // namespace

std::vector<std::uint32_t> overlap_levels(std::span<const ImageEntry> image) {
  return levels_of(image);
}

std::vector<std::uint32_t> overlap_levels(const PackedEntries& image) {
  return levels_of(image);
}

PriorityLevels priority_levels(std::span<const ImageEntry> image, LevelLimit limit,
                               std::uint64_t work_per_entry, std::uint64_t work_floor) {
  return priorities_of(image, limit, work_per_entry, work_floor);
}

PriorityLevels priority_levels(const PackedEntries& image, LevelLimit limit,
                               std::uint64_t work_per_entry, std::uint64_t work_floor) {
  return priorities_of(image, limit, work_per_entry, work_floor);
}

}  // namespace splitcoding
