// Reading `ct state` and the interface matches of an nftables rule.
#include "ruleset/input/nft_connection.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace splitcoding {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> kStateNames{{
    {"invalid", kCtStateInvalid},
    {"established", kCtStateEstablished},
    {"related", kCtStateRelated},
    {"new", kCtStateNew},
    {"untracked", kCtStateUntracked},
}};

// The largest interface number; the fields are kInterfaceBits wide.
constexpr std::uint32_t kMaxInterface = (1u << kInterfaceBits) - 1;

// The values of a match's right side: a list's elements (nft writes `ct state
// established,related` as a list), or the value itself.
std::vector<const json*> values_of(const json& value) {
  // The pointers lead into `value`, which must outlive the returned vector.
  std::vector<const json*> values;
  if (value.is_array()) {
    for (const json& element : value) values.push_back(&element);
  } else {
    values.push_back(&value);
  }
  return values;
}

// Keeps quoted input in a message to 40 characters: a 50-character name is 52 with its quotes, and
// is cut to 37 plus the dots, losing the closing quote.
std::string shown(const json& value) {
  std::string text = value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump();
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

std::uint32_t state_bit(const json& value) {
  if (value.is_string()) {
    for (const auto& [name, bit] : kStateNames) {
      if (name == value.get_ref<const std::string&>()) return bit;
    }
  }
  // A number must equal one state's bit; two states' bits combined in one number are refused.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    for (const auto& [name, bit] : kStateNames) {
      if (number == bit) return bit;
    }
  }
  throw ConnectionRefusal{"the connection state " + shown(value)};
}

}  // namespace

// A state listed twice changes nothing, and an empty list gives 0.
std::uint32_t ct_state_bits(const json& value) {
  std::uint32_t bits = 0;
  for (const json* state : values_of(value)) bits |= state_bit(*state);
  return bits;
}

std::vector<Field> ct_state_patterns(const std::vector<Field>& values, bool negated) {
  std::uint32_t set = 0;
  for (const Field value : values) set |= value.value;
  // Negation is taken on the whole set before the pattern is built, so negating every state leaves
  // nothing to match and gives no pattern.
  if (negated) set = kCtStateBits & ~set;
  // The other states' bits are 0: a packet's state has exactly one bit.
  if (set == 0) return {};
  // One pattern serves any set: for established and related, the mask covers invalid, new and
  // untracked, all required to be 0. With every state in the set the mask is 0 and any state
  // matches.
  return {{0, kCtStateBits & ~set}};
}

// Tries each state's single bit against the pattern; one that demands two state bits at once, or 0
// in all of them, holds none.
bool holds_a_state(Field pattern) {
  for (const auto& [name, bit] : kStateNames) {
    if ((bit & pattern.mask) == pattern.value) return true;
  }
  return false;
}

// Names are numbered in `names` as they are read, so those before a refused element stay
// registered.
std::vector<Field> interface_numbers(const json& value, InterfaceNames& names,
                                     std::string_view field, bool by_index) {
  std::vector<Field> numbers;
  for (const json* interface : values_of(value)) {
    if (by_index && interface->is_number_unsigned()) {
      throw ConnectionRefusal{"the interface index " + interface->dump() + " on " +
                              std::string(field) + " (an interface is read by its name)"};
    }
    if (!interface->is_string()) {
      throw ConnectionRefusal{"the interface " + shown(*interface) + " on " + std::string(field)};
    }
    std::string name = interface->get<std::string>();
    // nft's wildcard: a name ending in an unescaped '*'; "\*" is the character itself.
    if (name.ends_with('*') && !name.ends_with("\\*")) {
      throw ConnectionRefusal{"the wildcard interface name " + shown(*interface) + " on " +
                              std::string(field) + " (only whole names are read)"};
    }
    // Erasing the backslash leaves the '*' at `at`, and the increment steps past it: `a\*b`
    // becomes `a*b` and the search resumes at the b.
    for (std::size_t at = name.find("\\*"); at != std::string::npos; at = name.find("\\*", at)) {
      name.erase(at, 1);
      ++at;
    }
    const std::optional<std::uint32_t> number = names.number(name);
    if (!number) {
      throw ConnectionRefusal{"the interface " + shown(*interface) + " on " + std::string(field) +
                              ", past the " + std::to_string(kMaxInterface) +
                              " interface names one chain may hold,"};
    }
    numbers.push_back({*number, kMaxInterface});
  }
  return numbers;
}

// Negated, the numbers are turned into the gaps between them, each gap covered by prefixes. For 3
// and 5 the gaps are 0 to 2, 4 alone, and 6 to the largest number.
std::vector<Field> interface_patterns(const std::vector<Field>& values, bool negated) {
  std::vector<std::uint32_t> numbers;
  for (const Field value : values) numbers.push_back(value.value);
  // The gap walk below needs ascending order: 5 before 3 would reopen the range at 4 and let 5
  // back in.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<Field> patterns;
  if (!negated) {
    for (const std::uint32_t n : numbers) patterns.push_back({n, kMaxInterface});
    return patterns;
  }
  std::uint32_t low = 0;
  // A sentinel one past the largest number closes the last gap; if the largest is itself listed,
  // that gap is empty.
  numbers.push_back(kMaxInterface + 1);
  for (const std::uint32_t n : numbers) {
    // Skips empty gaps between neighbouring numbers, and keeps n - 1 from wrapping when n is 0.
    if (low < n) {
      for (const Entry& e : encode(Scheme::prefix, kInterfaceBits, low, n - 1)) {
        patterns.push_back(
            {static_cast<std::uint32_t>(e.value), static_cast<std::uint32_t>(e.mask)});
      }
    }
    low = n + 1;
  }
  return patterns;
}

// Numbers run from 1 in order of first appearance, so 0 is never given to a name. A known name is
// looked up before the limit is tested, and still resolves when the table is full.
std::optional<std::uint32_t> InterfaceNames::number(const std::string& name) {
  if (const auto found = numbers_.find(name); found != numbers_.end()) return found->second;
  if (names_.size() == kMaxInterface) return std::nullopt;
  names_.push_back(name);
  const auto number = static_cast<std::uint32_t>(names_.size());
  numbers_.emplace(name, number);
  return number;
}

// `names` must be the final count, since a name added later could take a number whose rules were
// dropped here. The rules kept retain their order and numbers.
void drop_unnamed_numbers(std::vector<NumberedRule>& rules, std::size_t names) {
  // A pattern's smallest number is its value: it holds one of 0 to `names` exactly when that is.
  const auto unnamed = [names](const Field& field) {
    // With 2 names, a pattern for 4 to 7 goes, as 4 is above 2, while one for 2 to 3 stays because
    // it holds 2. A zero mask leaves the interface open, so it is kept.
    return field.mask != 0 && field.value > names;
  };
  std::erase_if(rules, [&](const NumberedRule& r) {
    return unnamed(r.rule.input_interface) || unnamed(r.rule.output_interface);
  });
}

}  // namespace splitcoding
