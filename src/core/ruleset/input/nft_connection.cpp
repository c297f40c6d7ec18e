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

// A refusal, caught by read_connection_match and handed back as its refusal.
struct Refused {
  std::string why;
};

// The values of a match's right side: a set's elements, a list's (nft writes `ct state
// established,related` as a list), or the value itself.
std::vector<const json*> values_of(const json& right) {
  std::vector<const json*> values;
  const json* list = &right;
  if (right.is_object() && right.contains("set")) list = &right["set"];
  if (list->is_array()) {
    for (const json& element : *list) values.push_back(&element);
  } else {
    values.push_back(list);
  }
  return values;
}

std::string shown(const json& value) {
  std::string text = value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump();
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

void refuse_named_set(const json& right, std::string_view field) {
  if (right.is_string() && right.get_ref<const std::string&>().starts_with('@')) {
    throw Refused{"the named set " + right.get<std::string>() + " on " + std::string(field)};
  }
}

std::uint32_t state_bit(const json& value) {
  if (value.is_string()) {
    for (const auto& [name, bit] : kStateNames) {
      if (name == value.get_ref<const std::string&>()) return bit;
    }
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    for (const auto& [name, bit] : kStateNames) {
      if (number == bit) return bit;
    }
  }
  throw Refused{"the connection state " + shown(value)};
}

// The states of `right`; with `negated`, every state but those.
std::uint32_t states(const json& right, bool negated) {
  refuse_named_set(right, "ct state");
  std::uint32_t set = 0;
  for (const json* value : values_of(right)) set |= state_bit(*value);
  return negated ? kCtStateBits & ~set : set;
}

// The pattern of a set of states: the other states' bits are 0. No pattern for no state.
std::vector<Field> state_patterns(std::uint32_t set) {
  if (set == 0) return {};
  return {{0, kCtStateBits & ~set}};
}

// The numbers of the interfaces of `right`, given them where they have none.
std::vector<std::uint32_t> interfaces(const json& right, InterfaceNames& names,
                                      std::string_view field, bool by_index) {
  refuse_named_set(right, field);
  std::vector<std::uint32_t> numbers;
  for (const json* value : values_of(right)) {
    if (by_index && value->is_number_unsigned()) {
      throw Refused{"the interface index " + value->dump() + " on " + std::string(field) +
                    " (an interface is read by its name)"};
    }
    if (!value->is_string())
      throw Refused{"the interface " + shown(*value) + " on " + std::string(field)};
    std::string name = value->get<std::string>();
    // nft's wildcard: a name ending in an unescaped '*'; "\*" is the character itself.
    if (name.ends_with('*') && !name.ends_with("\\*")) {
      throw Refused{"the wildcard interface name " + shown(*value) + " on " + std::string(field) +
                    " (only whole names are read)"};
    }
    for (std::size_t at = name.find("\\*"); at != std::string::npos; at = name.find("\\*", at)) {
      name.erase(at, 1);
      ++at;
    }
    const std::optional<std::uint32_t> number = names.number(name);
    if (!number) {
      throw Refused{"the interface " + shown(*value) + " on " + std::string(field) + ", past the " +
                    std::to_string(kMaxInterface) + " interface names one chain may hold,"};
    }
    numbers.push_back(*number);
  }
  return numbers;
}

// The exact patterns of the numbers; with `negated`, the prefix cover of every other number of
// the field, so that names the chain gives later are held too.
std::vector<Field> interface_patterns(std::vector<std::uint32_t> numbers, bool negated) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<Field> patterns;
  if (!negated) {
    for (const std::uint32_t n : numbers) patterns.push_back({n, kMaxInterface});
    return patterns;
  }
  std::uint32_t low = 0;
  numbers.push_back(kMaxInterface + 1);
  for (const std::uint32_t n : numbers) {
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

// What both lists allow; a state pattern that leaves no state is dropped.
std::vector<Field> both(const std::vector<Field>& a, const std::vector<Field>& b, bool state) {
  std::vector<Field> kept;
  for (const Field x : a) {
    for (const Field y : b) {
      if (!overlaps(x, y)) continue;
      const Field meet{x.value | y.value, x.mask | y.mask};
      if (state && (kCtStateBits & ~meet.mask) == 0) continue;
      kept.push_back(meet);
    }
  }
  return kept;
}

void narrow(std::optional<std::vector<Field>>& field, std::vector<Field> allowed, bool state) {
  field = field ? both(*field, allowed, state) : std::move(allowed);
}

}  // namespace

std::optional<std::uint32_t> InterfaceNames::number(const std::string& name) {
  if (const auto found = numbers_.find(name); found != numbers_.end()) return found->second;
  if (names_.size() == kMaxInterface) return std::nullopt;
  names_.push_back(name);
  const auto number = static_cast<std::uint32_t>(names_.size());
  numbers_.emplace(name, number);
  return number;
}

ConnectionMatch read_connection_match(ConnectionAlternatives& rule, InterfaceNames& names,
                                      std::string_view op, const json& left, const json& right) {
  if (!left.is_object() || left.size() != 1) return {};
  const std::string& kind = left.begin().key();
  const json& inner = left.begin().value();
  if ((kind != "ct" && kind != "meta") || !inner.is_object() || !inner.contains("key") ||
      !inner["key"].is_string()) {
    return {};
  }
  const std::string& key = inner["key"].get_ref<const std::string&>();
  const bool state = kind == "ct" && key == "state" && !inner.contains("dir");
  const bool input = kind == "meta" && (key == "iifname" || key == "iif");
  const bool output = kind == "meta" && (key == "oifname" || key == "oif");
  if (!state && !input && !output) return {};
  const std::string field = state ? "ct state" : key;
  ConnectionMatch match{true, {}};
  try {
    const bool negated = op == "!=";
    if (op != "==" && op != "in" && !negated) {
      throw Refused{"the comparison '" + std::string(op) + "' on " + field};
    }
    if (state) {
      narrow(rule.ct_state, state_patterns(states(right, negated)), true);
    } else {
      const bool by_index = key == "iif" || key == "oif";
      narrow(input ? rule.input_interface : rule.output_interface,
             interface_patterns(interfaces(right, names, field, by_index), negated), false);
    }
  } catch (const Refused& refused) {
    match.refusal = refused.why;
  }
  return match;
}

std::uint64_t connection_alternatives(const ConnectionAlternatives& a) {
  std::uint64_t product = 1;
  for (const auto* field : {&a.ct_state, &a.input_interface, &a.output_interface}) {
    if (*field) product *= (*field)->size();
  }
  return product;
}

void multiply_connection(const ConnectionAlternatives& a, std::vector<NumberedRule>& rules,
                         std::size_t from) {
  if (!a.ct_state && !a.input_interface && !a.output_interface) return;
  const std::vector<Field> any{{0, 0}};
  const std::vector<NumberedRule> plain(rules.begin() + static_cast<std::ptrdiff_t>(from),
                                        rules.end());
  rules.resize(from);
  for (const NumberedRule& rule : plain) {
    for (const Field state : a.ct_state.value_or(any)) {
      for (const Field input : a.input_interface.value_or(any)) {
        for (const Field output : a.output_interface.value_or(any)) {
          NumberedRule copy = rule;
          copy.rule.ct_state = state;
          copy.rule.input_interface = input;
          copy.rule.output_interface = output;
          rules.push_back(copy);
        }
      }
    }
  }
}

void drop_unnamed_numbers(std::vector<NumberedRule>& rules, std::size_t names) {
  // A pattern's smallest number is its value: it holds one of 0 to `names` exactly when that is.
  const auto unnamed = [names](const Field& field) {
    return field.mask != 0 && field.value > names;
  };
  std::erase_if(rules, [&](const NumberedRule& r) {
    return unnamed(r.rule.input_interface) || unnamed(r.rule.output_interface);
  });
}

}  // namespace splitcoding
