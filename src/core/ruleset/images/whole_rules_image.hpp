// The images room: what is built from a RuleSource (input/rule_source.hpp), on the road
// input -> compile -> images -> backends: the figures of `rules` (summary.cpp), TableImage
// (table_image.cpp, one mode per kind of image, chosen once), range checkers (range_checkers.*)
// and, here, the single-lookup images of rules held whole.
//
// Whole rules come in either form a RuleSource gives them: the compiler takes a file's packed
// rules and other numbered rules through different entry points (packed rules are grouped as
// they are unpacked), and the file-order image of packed rules is made one rule at a time.
// TableImage and the figures of `rules` both go through here, so the fork on the form is made
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <splitcoding/splitcoding.hpp>

#include "ruleset/compile/single_lookup.hpp"
#include "ruleset/input/rule_source.hpp"

namespace splitcoding {

// The compiled single-lookup image of the rules, on up to `threads` threads (0: the machine's
// cores; the image is the same for every count).
CompiledImage compiled_image(const WholeRules& rules, Scheme scheme, unsigned threads);
// The same, the rules freed once they are in their groups.
CompiledImage compiled_image(WholeRules&& rules, Scheme scheme, unsigned threads);

// The file-order single-lookup image of the rules, entry by entry: packed rules imaged one rule
// at a time as the entries are asked for, numbered rules all at once at the first. Counted
// (entry_count), packed rules' groups are counted on up to `threads` threads.
class FileOrderImage {
 public:
  FileOrderImage(WholeRules rules, Scheme scheme, unsigned threads);
  ~FileOrderImage();
  FileOrderImage(const FileOrderImage&) = delete;
  FileOrderImage& operator=(const FileOrderImage&) = delete;

  // The next entry in lookup order; nullopt at the end.
  std::optional<ImageEntry> next();

  // The number of the image's entries, counted without keeping them; instead of next().
  std::uint64_t entry_count();

  // The rules imaged so far in their direct forms because the construction's work ran out (0:
  // none); all of them once the last entry is given or counted.
  std::uint64_t direct_rules() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace splitcoding
