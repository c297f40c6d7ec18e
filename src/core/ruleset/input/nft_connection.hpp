// The matches of an nftables rule on the connection-tracking state (`ct state`) and on the input
// and output interfaces (`iifname`, `oifname`, `iif`, `oif`), read as the key fields of rule.hpp.
//
// The state is one-hot (a packet has exactly one), so any set of states, and its complement, is
// one ternary pattern: `ct state { established, related }` compares the other three states' bits
// and the untracked bit as 0. The interfaces are numbered from 1 in the order the chain first
// names them; `iif "lan0"` (the interface by its index, bound when the ruleset is loaded) and
// `iifname "lan0"` (by its name, when the packet passes) take the same number: they hold the same
// packets as long as the interface is not renamed or made anew. Number 0 is every interface the
// chain does not name. A negation holds every number but the ones named, later names included,
// as the prefix cover of the numbers left (less the patterns past the chain's last number, once
// it is read: drop_unnamed_numbers). Refused, naming what: a wildcard name ("eth*", whose
// unnamed interfaces are some of number 0 but not all), an interface by a bare index number, and
// more than 255 names.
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

// What a rule's matches allow on the new fields; nullopt: anything.
struct ConnectionAlternatives {
  std::optional<std::vector<Field>> ct_state, input_interface, output_interface;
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

// What read_connection_match made of a match.
struct ConnectionMatch {
  bool read = false;    // a match on the state or an interface (false: on another field)
  std::string refusal;  // non-empty: it cannot be read, and why ("the wildcard name ...")
};

// Reads the match `left op right` into `rule` if it is on the state or an interface, numbering
// the interfaces it names in `names`. Throws what nft_reader's json access throws for a value of
// the wrong type.
ConnectionMatch read_connection_match(ConnectionAlternatives& rule, InterfaceNames& names,
                                      std::string_view op, const nlohmann::json& left,
                                      const nlohmann::json& right);

// The number of classifier rules the alternatives multiply a rule by.
std::uint64_t connection_alternatives(const ConnectionAlternatives& alternatives);

// Replaces each rule of `rules` from `from` on by its copies with every combination of the
// alternatives (in order: state, then input, then output interface), each keeping its number.
void multiply_connection(const ConnectionAlternatives& alternatives,
                         std::vector<NumberedRule>& rules, std::size_t from);

// Leaves out the classifier rules whose interface pattern holds only numbers past the chain's
// `names`: no interface has one (a negation's cover reaches up to 255 for names given later).
void drop_unnamed_numbers(std::vector<NumberedRule>& rules, std::size_t names);

}  // namespace splitcoding
