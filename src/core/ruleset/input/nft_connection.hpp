// The values of an nftables rule's matches on the connection-tracking state (`ct state`) and on
// the input and output interfaces (`iifname`, `oifname`, `iif`, `oif`), read as the key fields of
// rule.hpp. nft_reader declares the three as fields of its key (key_field) with these readers, so
// that sets, named sets, `!=`, concatenations, verdict maps and jumps take them as any other.
//
// The state is one-hot (a packet has exactly one), so any set of states, and its complement, is
// one ternary pattern: `ct state { established, related }` compares the other three states' bits
// and the untracked bit as 0. The interfaces are numbered from 1 in the order the chain first
// names them; `iif "lan0"` (the interface by its index, bound when the ruleset is loaded) and
// `iifname "lan0"` (by its name, when the packet passes) take the same number: they hold the same
// packets as long as the interface is not renamed or made anew. Number 0 is every interface the
// chain does not name. A base chain's numbering takes in the chains its jumps lead to. A negation
// holds every number but the ones named, later names included, as the prefix cover of the numbers
// left (less the patterns past the chain's last number, once it is read: drop_unnamed_numbers).
// Refused, naming what: a wildcard name ("eth*", whose unnamed interfaces are some of number 0 but
// not all), an interface by a bare index number, and more than 255 names.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruleset/rule.hpp"

namespace splitcoding {

// A value of the state or an interface that cannot be read; `why` names it.
struct ConnectionRefusal {
  std::string why;
};

// The interface names of a chain, numbered from 1 in the order they are first named.
class InterfaceNames {
 public:
  // The name's number, given it now if it has none; nullopt past the 255th name.
  std::optional<std::uint32_t> number(const std::string& name);
  // The names, in number order (number 1 first).
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::uint32_t, std::less<>> numbers_;
};

// The state bits of one value of a `ct state` match: a state's name or bit, or a list of them
// (nft writes `ct state established,related` as a list). Throws ConnectionRefusal.
std::uint32_t ct_state_bits(const nlohmann::json& value);

// The pattern of the states in `values` (each a value of ct_state_bits as {bits, bits}); with
// `negated`, of every other state. None for no state.
std::vector<Field> ct_state_patterns(const std::vector<Field>& values, bool negated);

// Whether a state pattern holds some state: a packet has exactly one, so a pattern of two
// states' intersection (or one that compares every state bit as 0) holds none.
bool holds_a_state(Field pattern);

// The numbers of the interfaces of one value of a match on `field` ("iifname", "iif", ...), a
// name or a list of them, given numbers in `names` where they have none, each as {n, 0xff}.
// `by_index`: iif and oif, where nft may list an interface by a bare index number. Throws
// ConnectionRefusal.
std::vector<Field> interface_numbers(const nlohmann::json& value, InterfaceNames& names,
                                     std::string_view field, bool by_index);

// The exact patterns of the numbers in `values`; with `negated`, the prefix cover of every other
// number of the field, so that names the chain gives later are held too.
std::vector<Field> interface_patterns(const std::vector<Field>& values, bool negated);

// Leaves out the classifier rules whose interface pattern holds only numbers past the chain's
// `names`: no interface has one (a negation's cover reaches up to 255 for names given later).
void drop_unnamed_numbers(std::vector<NumberedRule>& rules, std::size_t names);

}  // namespace splitcoding
