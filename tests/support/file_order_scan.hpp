// The file-order image with every `out` entry checked against every later rule in turn, without
// the address index or the groups: the plain construction the indexed one is tested against.
#pragma once

#include <span>

#include "ruleset/compile/file_order.hpp"

namespace splitcoding {

inline void single_lookup_image_by_scan(std::span<const NumberedRule> rules, Scheme scheme,
                                        const ImageSink& emit) {
  using Access = index::SpanAccess<NumberedRule>;
  const choice::ImageRules<Access> scanned(Access{rules}, scheme, false);
  choice::FileOrderImage<Access> image(scanned);
  for (std::size_t r = 0; r < rules.size(); ++r) image.rule_image(r, &emit);
}

}  // namespace splitcoding
