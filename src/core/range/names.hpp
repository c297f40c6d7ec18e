// Names looked up in the tables of schemes and lookup models, and listed in error messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace splitcoding {

// "a, b or c": the names of `items`, for a message that says what may be given.
template <typename Item, typename Name>
std::string alternatives(std::span<const Item> items, Name name) {
  std::string names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) names += i + 1 == items.size() ? " or " : ", ";
    names += name(items[i]);
  }
  return names;
}

}  // namespace splitcoding
