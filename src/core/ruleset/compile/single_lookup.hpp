// The single-lookup compiler's driver: the image of a rule set for one first-match lookup over the
// whole table (an ordinary TCAM), in file order (file_order.hpp) or compiled.
//
// Compiled, the rules go into groups that no packet joins (groups.hpp), and each group is built by
// a pipeline of stages, each in a file of its own, after the rules that an earlier rule holds are
// left out: stage 1, the order (order.hpp), rearranges rules that do not overlap so that out
// entries meet fewer rules after them; stage 2, the per-rule choice with resolution (choice.hpp),
// images the rules in that order, skipping entries that earlier rules' catch boxes settle; stage
// 3, the pruning pass (prune.hpp), drops entries that no packet reaches; the entries are kept
// packed (packed_entries.hpp). Every query for the rules or entries that meet a box goes through
// the address index (address_index.hpp). Each stage has a work budget proportional to the rule
// count; a stage that runs out leaves the rules left to the file-order construction (the order
// keeps the rules it finished). A group's compiled image is kept only where it is smaller than the
// group's file-order image, so no compiled image is larger than the file-order one, nor (see
// file_order.hpp) than prefix expansion.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "ruleset/compile/file_order.hpp"
#include "ruleset/compile/packed_entries.hpp"
#include "ruleset/input/packed_rule.hpp"

namespace splitcoding {

// The work each stage of the compiler may do, per rule of the set (and a floor for small sets):
// candidates looked at, rules the index passes over, and index::kQueryWork a query.
inline constexpr std::uint64_t kCompileWorkPerRule = 4096;
inline constexpr std::uint64_t kCompileWorkFloor = 1 << 22;

// A compiled image and what its stages did.
struct CompiledImage {
  PackedEntries entries;
  // The rules that a stage out of work left to the file-order construction (0: none), and the
  // stages that ran out.
  std::uint64_t file_order_rules = 0;
  bool order_ran_out = false, choice_ran_out = false, pruning_ran_out = false;
  // The rules that the file-order construction, where the image has its entries, imaged in their
  // direct forms because its own work ran out (0: none).
  std::uint64_t direct_rules = 0;

  CompilerStages stages_out_of_work() const {
    return {order_ran_out, choice_ran_out, pruning_ran_out};
  }
};

// The compiled single-lookup image of `rules` (in priority order, numbered as for
// single_lookup_image). Entries still carry the rules' own numbers, whatever the order of the
// image. For a scheme other than split coding it is the file-order image. The groups are
// compiled on up to `threads` threads (0: the machine's cores, parallel.hpp); the image is the
// same for every count. Throws as single_lookup_image.
CompiledImage compiled_single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme,
                                           std::uint64_t work_per_rule = kCompileWorkPerRule,
                                           std::uint64_t work_floor = kCompileWorkFloor,
                                           unsigned threads = 1);

// The image in the given order, entry by entry.
void single_lookup_image(std::span<const NumberedRule> rules, Scheme scheme, Order order,
                         const ImageSink& emit, unsigned threads = 1);

// The compiled image of a file's packed rules, numbered from 1.
CompiledImage compiled_file_image(const std::deque<PackedRule>& rules, Scheme scheme,
                                  unsigned threads = 1);
// The same, the rules freed once they are in their groups.
CompiledImage compiled_file_image(std::deque<PackedRule>&& rules, Scheme scheme,
                                  unsigned threads = 1);

}  // namespace splitcoding
