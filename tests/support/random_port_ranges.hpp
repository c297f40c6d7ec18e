// Port ranges for generated rule sets: the kinds that make rule-level images differ (wildcards,
// single ports, ranges that begin or end the key space, ranges around block edges, random ones).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>

#include "ruleset/input/classbench_reader.hpp"

namespace testing_support {

enum class PortRangeKind {
  any,           // 0 : 65535
  single,        // one port
  from_zero,     // 0 : a
  to_end,        // a : 65535
  unprivileged,  // 1024 : 65535, as in real rule sets
  around_edge,   // from just below a block edge (or at it) to a little above it
  small,         // inside ports 0-15
  random,        // between two random ports
};

// A range of one of `kinds`, each entry of the list equally likely (a kind listed twice is twice
// as likely). The draws are always two random ports, the kind, then what the kind needs, so that
// a generator keeps its fixture for a given seed.
inline splitcoding::PortRange random_port_range(std::mt19937& random,
                                                std::span<const PortRangeKind> kinds) {
  const auto draw = [&] { return static_cast<std::uint32_t>(random()); };
  const std::uint32_t a = draw() % 65536, b = draw() % 65536;
  switch (kinds[draw() % kinds.size()]) {
    case PortRangeKind::any:
      return {0, 65535};
    case PortRangeKind::single:
      return {a, a};
    case PortRangeKind::from_zero:
      return {0, a};
    case PortRangeKind::to_end:
      return {a, 65535};
    case PortRangeKind::unprivileged:
      return {1024, 65535};
    case PortRangeKind::around_edge: {
      const std::uint32_t edge = (draw() % 16 + 1) << (draw() % 12);
      // One below the edge half the time; never below port 0.
      const std::uint32_t below = edge > 1 ? draw() % 2 : 0;
      return {std::min(edge - 1, 65535u) - below, std::min(edge + draw() % 40, 65535u)};
    }
    case PortRangeKind::small: {
      const std::uint32_t low = draw() % 16;
      return {low, low + draw() % (16 - low)};
    }
    case PortRangeKind::random:
      break;
  }
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace testing_support
