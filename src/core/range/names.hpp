// The names of enum values, one table (value, name) per enum, and the list of names an error
// message offers. The tables of the rule-set half's enums are in ruleset/names.hpp, the scheme
// table in schemes.hpp; the command line and the Python package take and print names only
// through these tables, so that a name is written once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace splitcoding {

template <typename Value>
struct NameRow {
  Value value;
  std::string_view name;
};

// The name of `value`; throws std::invalid_argument(`outside`) for a value without a row (one cast
// into the enum from outside it).
template <typename Value, std::size_t N>
constexpr std::string_view name_in(const std::array<NameRow<Value>, N>& table, Value value,
                                   const char* outside) {
  for (const NameRow<Value>& row : table) {
    if (row.value == value) return row.name;
  }
  throw std::invalid_argument(outside);
}

// The value of that name, if there is one.
template <typename Value, std::size_t N>
constexpr std::optional<Value> value_named(const std::array<NameRow<Value>, N>& table,
                                           std::string_view name) {
  for (const NameRow<Value>& row : table) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

// The table's values, in its order.
template <typename Value, std::size_t N>
constexpr std::array<Value, N> values_of(const std::array<NameRow<Value>, N>& table) {
  std::array<Value, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = table[i].value;
  return values;
}

// Whether no two rows share a value or a name, for the static_asserts beside each table.
template <typename Value, std::size_t N>
constexpr bool rows_distinct(const std::array<NameRow<Value>, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (table[i].value == table[j].value || table[i].name == table[j].name) return false;
    }
  }
  return true;
}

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

// The same for every row of a table.
template <typename Value, std::size_t N>
std::string alternatives(const std::array<NameRow<Value>, N>& table) {
  return alternatives(std::span<const NameRow<Value>>(table),
                      [](const NameRow<Value>& row) { return row.name; });
}

}  // namespace splitcoding
