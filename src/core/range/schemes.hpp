// The table of schemes that the commands loop over. Adding a scheme is a value of the Scheme enum
// (and kSchemeCount) in the public header, one file giving its cost, entries and block counts, and
// one row here; the static_asserts below refuse a table that misses a row, has them out of enum
// order or leaves a function unset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counting.hpp"
#include "gray.hpp"
#include "optimal.hpp"
#include "prefix.hpp"
#include "split.hpp"

namespace splitcoding {

// Whether and how a scheme writes whole rules (both port fields in one entry) in a table image.
enum class RuleImage {
  none,           // no rule-level image: `tcam` refuses the scheme
  split_forms,    // split coding's in/out forms: both ports' `out` entries, then the product of
                  // their `in` entries, in the forms that make each rule smallest
  cross_product,  // every entry says `in`: the cross product of the two ports' entries
};

// The key the table looks up: the key itself, or its Gray code.
enum class KeyCoding { binary, gray };

constexpr std::string_view key_coding_name(KeyCoding coding) {
  return coding == KeyCoding::gray ? "gray" : "binary";
}

constexpr std::uint64_t looked_up(KeyCoding coding, std::uint64_t key) {
  return coding == KeyCoding::gray ? gray::gray_code(key) : key;
}

struct SchemeInfo {
  Scheme scheme;
  std::string_view name;
  std::string_view description;  // for --help: "the range's minimal prefix cover"
  // The entries of [low, high] (low <= high < 2^width), and their number.
  std::uint64_t (*cost)(std::int32_t width, std::uint64_t low, std::uint64_t high);
  std::vector<Entry> (*entries)(std::int32_t width, std::uint64_t low, std::uint64_t high);
  // Indexed by the block's free bits, 0 to 64; built on the first call. Good for a scheme whose
  // cost of a range depends only on the range's place inside its smallest aligned block (see
  // counting.hpp); null for a scheme that counts its histograms itself.
  const std::vector<BlockCounts>& (*block_counts)();
  // Counts a width's histogram directly, for a scheme whose cost also depends on the key width;
  // null where block_counts serves.
  Histogram (*width_histogram)(std::int32_t width, RangeSet ranges);
  // The text column that compares split coding with this scheme in percent of this scheme's
  // entries ("saving" below prefix expansion, "excess" over the optimum); empty for none.
  std::string_view versus_split;
  RuleImage rule_image;
  // What the entries match: the key, or its Gray code (which the switch must compute first).
  KeyCoding key;
};

inline constexpr std::array kSchemes{
    SchemeInfo{Scheme::split, "split", "split coding", split::cost, split::entries,
               split::block_counts, nullptr, "", RuleImage::split_forms, KeyCoding::binary},
    SchemeInfo{Scheme::prefix, "prefix", "the range's minimal prefix cover", prefix::cost,
               prefix::entries, prefix::block_counts, nullptr, "saving", RuleImage::cross_product,
               KeyCoding::binary},
    SchemeInfo{Scheme::optimal, "optimal", "the fewest in/out prefix entries", optimal::cost,
               optimal::entries, optimal::block_counts, nullptr, "excess", RuleImage::none,
               KeyCoding::binary},
    SchemeInfo{Scheme::gray, "gray",
               "the fewest ternary patterns over the key's Gray code, which the switch must "
               "compute before the lookup",
               gray::cost, gray::entries, gray::block_counts, nullptr, "", RuleImage::cross_product,
               KeyCoding::gray},
};

static_assert(kSchemes.size() == kSchemeCount, "kSchemes needs one row per Scheme");

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    if (static_cast<std::size_t>(kSchemes[i].scheme) != i) return false;
  }
  return true;
}
static_assert(rows_in_enum_order(), "kSchemes rows must follow the Scheme enum's order");

constexpr bool every_row_complete() {
  for (const SchemeInfo& row : kSchemes) {
    if (row.name.empty() || row.description.empty() || row.cost == nullptr ||
        row.entries == nullptr ||
        (row.block_counts == nullptr) == (row.width_histogram == nullptr)) {
      return false;
    }
  }
  return true;
}
static_assert(every_row_complete(),
              "every kSchemes row needs a name, a description, cost and entries, and exactly one "
              "of block_counts and width_histogram");

constexpr bool names_distinct() {
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (kSchemes[i].name == kSchemes[j].name) return false;
    }
  }
  return true;
}
static_assert(names_distinct(), "scheme names must differ");

constexpr const SchemeInfo& scheme_info(Scheme scheme) {
  return kSchemes[static_cast<std::size_t>(scheme)];
}

// The row of `scheme`; throws std::invalid_argument for a value outside the Scheme enum.
const SchemeInfo& checked_scheme_info(Scheme scheme);

// The scheme of that name, if there is one.
constexpr std::optional<Scheme> find_scheme(std::string_view name) {
  for (const SchemeInfo& row : kSchemes) {
    if (row.name == name) return row.scheme;
  }
  return std::nullopt;
}

// The messages of the std::invalid_argument that encode(), cost() and histogram() throw, from
// the numbers' decimal digits, so that a caller whose numbers need not fit the C++ types (the
// Python module) reports them the same way.
std::string width_error(std::string_view width);
std::string range_error(std::string_view width, std::string_view low, std::string_view high);

// Throws std::invalid_argument unless 1 <= width <= 64.
void check_width(int width);

// The cost histogram of a row, through its width_histogram where it has one and summed over its
// block counts otherwise; histogram() is this after checking its arguments.
Histogram row_histogram(const SchemeInfo& row, std::int32_t width, RangeSet ranges);

}  // namespace splitcoding
