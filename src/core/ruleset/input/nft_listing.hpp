// The JSON document `nft -j list ruleset` prints, read from a stream as it is parsed: bounded in
// size, stopped at the first byte that is not JSON, and kept small. Only what the reader reads is
// built as a JSON value: the chains, the named sets and maps, and of each rule its chain's name;
// the rule itself is kept as the text it was written in, to be parsed when its chain is read.
#pragma once

#include <cstdint>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace splitcoding {

struct NftChainKey {
  std::string family, table, name;
  auto operator<=>(const NftChainKey&) const = default;
  std::string full() const { return family + "/" + table + "/" + name; }
};

struct NftListing {
  struct Rule {
    std::string text;   // the rule's object, as the document writes it
    std::size_t chain;  // in rule_chains
  };
  // The document, with each element of "nftables" that is a rule whose family, table and chain
  // are strings taken out into `rules` and left as a discarded value (which no document holds),
  // and the values of other elements than chains, rules, sets and maps, and of other members of
  // the top object than "nftables", as null.
  nlohmann::json document;
  std::vector<Rule> rules;  // in document order
  std::vector<NftChainKey> rule_chains;
};

// Reads the document from `in` (`name` in messages), polling for an interrupt as it goes.
// Throws InputError: "NAME: cannot be read", "NAME: read error", "NAME: not JSON (at byte N)",
// "NAME: not JSON that can be read: a number too large for a double", and for a document of more
// than max_bytes bytes "NAME: more than MAX bytes, more than an nftables listing is read".
NftListing read_nft_listing(std::istream& in, std::string_view name, std::uint64_t max_bytes);

}  // namespace splitcoding
