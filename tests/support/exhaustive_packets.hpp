// One packet from every cell of a small rule set and its image: each field's values are cut at
// every end of a rule's range or prefix and of an entry's block, so every rule and entry holds
// either the whole cell or none of it, and one packet a cell checks the image against the rules
// for every packet there is. Protocol and flags are ternary fields: their values are every
// combination of the bits any of them compares, or, when each compares all bits or none, the
// values they compare and one that none of them has. The connection state takes each of the
// kernel's five states where anything compares it (a packet has exactly one), and the interfaces
// each number anything compares and one that nothing does.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "support/packets.hpp"

namespace testing_support {

// The values of one field that split it into cells at the ends of the given inclusive ranges.
inline std::vector<std::uint32_t> cell_starts(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t top) {
  std::set<std::uint64_t> starts{0};
  for (const auto& [low, high] : ranges) {
    starts.insert(low);
    if (high < top) starts.insert(high + 1);
  }
  return {starts.begin(), starts.end()};
}

// The range of keys a prefix field matches; throws for a mask that is not a prefix.
inline std::pair<std::uint64_t, std::uint64_t> prefix_range(const splitcoding::Ternary& field,
                                                            std::uint64_t top) {
  const std::uint64_t free = ~std::uint64_t{field.mask} & top;
  if ((free & (free + 1)) != 0) throw std::invalid_argument("a field that is not a prefix");
  return {field.value, field.value | free};
}

inline std::vector<std::uint32_t> ternary_values(const std::vector<splitcoding::Ternary>& fields,
                                                 std::uint32_t top) {
  std::uint32_t compared = 0;
  bool all_or_none = true;
  for (const splitcoding::Ternary& f : fields) {
    compared |= f.mask;
    all_or_none = all_or_none && (f.mask == 0 || f.mask == top);
  }
  std::set<std::uint32_t> values;
  if (all_or_none) {
    for (const splitcoding::Ternary& f : fields) {
      if (f.mask != 0) values.insert(f.value);
    }
    std::uint32_t other = 0;
    while (values.contains(other)) ++other;
    values.insert(other);
  } else {
    if (std::popcount(compared) > 12) throw std::invalid_argument("too many compared bits");
    // Every subset of the compared bits.
    for (std::uint32_t v = compared;; v = (v - 1) & compared) {
      values.insert(v);
      if (v == 0) break;
    }
  }
  return {values.begin(), values.end()};
}

// Calls `check` with one packet of every cell of the rules and the image's entries (any entry
// type with the six ternary fields).
template <class TableEntry>
void for_every_cell(std::span<const splitcoding::Rule> rules, std::span<const TableEntry> image,
                    const std::function<void(const Packet&)>& check) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  Ranges source_ip, destination_ip, source_port, destination_port;
  std::vector<splitcoding::Ternary> protocols, flags, inputs, outputs;
  bool states = false;
  for (const splitcoding::Rule& r : rules) {
    states = states || r.ct_state.mask != 0;
    inputs.push_back(r.input_interface);
    outputs.push_back(r.output_interface);
    source_ip.push_back(prefix_range(r.source_ip, 0xffffffff));
    destination_ip.push_back(prefix_range(r.destination_ip, 0xffffffff));
    source_port.push_back({r.source.low, r.source.high});
    destination_port.push_back({r.destination.low, r.destination.high});
    protocols.push_back(r.protocol);
    flags.push_back(r.flags);
  }
  for (const TableEntry& e : image) {
    if constexpr (requires { e.ct_state; }) {
      states = states || e.ct_state.mask != 0;
      inputs.push_back(e.input_interface);
      outputs.push_back(e.output_interface);
    }
    source_ip.push_back(prefix_range(e.source_ip, 0xffffffff));
    destination_ip.push_back(prefix_range(e.destination_ip, 0xffffffff));
    source_port.push_back(prefix_range(e.source_port, 0xffff));
    destination_port.push_back(prefix_range(e.destination_port, 0xffff));
    protocols.push_back(e.protocol);
    flags.push_back(e.flags);
  }
  const auto sips = cell_starts(source_ip, 0xffffffff);
  const auto dips = cell_starts(destination_ip, 0xffffffff);
  const auto sports = cell_starts(source_port, 0xffff);
  const auto dports = cell_starts(destination_port, 0xffff);
  const auto protos = ternary_values(protocols, 0xff);
  const auto flag_values = ternary_values(flags, 0xffff);
  const std::vector<std::uint32_t> state_values =
      states ? std::vector<std::uint32_t>{1, 2, 4, 8, 64} : std::vector<std::uint32_t>{0};
  const auto input_values = ternary_values(inputs, 0xff);
  const auto output_values = ternary_values(outputs, 0xff);
  for (const std::uint32_t a : sips) {
    for (const std::uint32_t b : dips) {
      for (const std::uint32_t s : sports) {
        for (const std::uint32_t d : dports) {
          for (const std::uint32_t p : protos) {
            for (const std::uint32_t f : flag_values) {
              for (const std::uint32_t c : state_values) {
                for (const std::uint32_t i : input_values) {
                  for (const std::uint32_t o : output_values) check({a, b, s, d, p, f, c, i, o});
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace testing_support
