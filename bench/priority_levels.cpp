// The priority levels of a rule file's Open vSwitch flows, within their work bound (as `tcam
// --format ovs` computes them) and exact (the overlap index without a bound), with the time each
// takes: what bench/antichain-levels.sh prints for the README.
// Usage: priority_levels FILE [--exact]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "ruleset/backends/ovs.hpp"
#include "ruleset/rule_options.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace splitcoding;
  if (argc < 2) {
    std::cerr << "usage: priority_levels FILE [--exact]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "priority_levels: cannot read " << argv[1] << "\n";
    return 1;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    const ovs::SwitchImage image = ovs::switch_image(in, argv[1], Scheme::split, RuleOptions{});
    std::printf("%s: %zu flows on %u levels (%llu by runs) in %.2f s, image and levels\n", argv[1],
                image.entries.size(), image.levels,
                static_cast<unsigned long long>(image.run_level_entries), seconds_since(start));
    if (argc > 2 && std::string(argv[2]) == "--exact") {
      const auto exact_start = std::chrono::steady_clock::now();
      const std::vector<std::uint32_t> levels = overlap_levels(image.entries);
      const std::uint32_t deepest =
          levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
      std::printf("%s: exact levels %u in %.2f s, levels alone\n", argv[1], deepest,
                  seconds_since(exact_start));
    }
  } catch (const std::exception& error) {
    std::cerr << "priority_levels: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
