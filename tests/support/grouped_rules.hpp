// A generated rule file of many groups (rules apart by protocol, groups.hpp) of different sizes,
// whose rules overlap within each group: addresses from a few short and long prefixes, ports of
// every kind. Small, so that it runs fast under the sanitizers, yet with groups enough for many
// threads to take part.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "support/random_port_ranges.hpp"

namespace testing_support {

// The ClassBench text of the rules; `groups` protocols, group g taking about (g + 1) * `scale`
// rules, interleaved in the file.
inline std::string grouped_rule_file(std::uint32_t seed, std::uint32_t groups,
                                     std::uint32_t scale) {
  std::mt19937 random(seed);
  constexpr PortRangeKind kKinds[] = {PortRangeKind::any,         PortRangeKind::single,
                                      PortRangeKind::to_end,      PortRangeKind::unprivileged,
                                      PortRangeKind::around_edge, PortRangeKind::random};
  const auto address = [&] {
    constexpr int kLengths[] = {0, 8, 16, 24, 28, 32};
    const int length = kLengths[random() % 6];
    const std::uint32_t value = 0x0a000000u | (static_cast<std::uint32_t>(random()) & 0x0003ffffu);
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    const std::uint32_t v = value & mask;
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xff) + "." +
           std::to_string(v >> 8 & 0xff) + "." + std::to_string(v & 0xff) + "/" +
           std::to_string(length);
  };
  const auto ports = [&] {
    const splitcoding::PortRange range = random_port_range(random, kKinds);
    return std::to_string(range.low) + " : " + std::to_string(range.high);
  };
  std::string text;
  const std::uint32_t rounds = groups * scale;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (round % groups > g) continue;  // group g in (g + 1) of every `groups` rounds
      std::array<char, 8> protocol{};
      std::snprintf(protocol.data(), protocol.size(), "0x%02X", g & 0xff);
      text += "@" + address() + "\t" + address() + "\t" + ports() + "\t" + ports() + "\t" +
              protocol.data() + "/0xFF\t0x0000/0x0000\n";
    }
  }
  return text;
}

}  // namespace testing_support
