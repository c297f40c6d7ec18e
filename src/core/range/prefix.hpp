// Prefix expansion: each range takes its own minimal prefix cover, every entry `in`.
#pragma once

#include <cstdint>
#include <vector>

#include "counting.hpp"

namespace splitcoding::prefix {

std::uint64_t cost(std::int32_t width, std::uint64_t low, std::uint64_t high);
std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high);
const std::vector<BlockCounts>& block_counts();

}  // namespace splitcoding::prefix
