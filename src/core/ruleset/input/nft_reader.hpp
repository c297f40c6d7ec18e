// One chain of an nftables ruleset, from the JSON `nft -j list ruleset` prints, with the chains
// its jumps lead to, as classifier rules numbered in the order a packet meets the rules (a chain
// without jumps: by their positions).
#pragma once

#include <cstdint>
#include <istream>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ruleset/rule.hpp"

namespace splitcoding {

// The nftables rule at one position of the chain.
struct NftRuleInfo {
  std::uint64_t handle;  // 0 for the chain's end
  Verdict verdict;       // none for a rule left out, or a jump's
  std::string chain;     // the chain it stands in, where a jump led; empty in the chain read
};

struct NftChain {
  ChainReading reading;
  // The classifier rules of the rules read, in the order a packet meets them; those of one
  // nftables rule (or one element of its verdict map) share its number. Last, one past the chain's
  // last position, the chain's end: one rule holding every packet, with the policy (return in a
  // regular chain) as its verdict and handle 0 (none in a chain of the ip6 or arp family, which
  // IPv4 packets never pass).
  std::vector<NumberedRule> rules;
  std::vector<NftRuleInfo> positions;  // per number from 1, at index number - 1
};

// The largest document read, 1 GiB: a listing of 228,000 rules takes about 100 MB.
inline constexpr std::uint64_t kMaxNftListingBytes = std::uint64_t{1} << 30;

// The most classifier rules one chain may multiply out into.
inline constexpr std::uint64_t kMaxClassifierRules = std::uint64_t{1} << 20;

// The deepest chain a jump may lead to (the chain read is depth 1; nft's own bound is 16), the
// most rules a reading may walk through jumps in all, and the most disjoint parts one rule may
// split into under the returns and gotos before it.
inline constexpr std::size_t kMaxJumpDepth = 16;
inline constexpr std::uint64_t kMaxWalkedRules = std::uint64_t{1} << 20;
inline constexpr std::size_t kMaxBoxes = std::size_t{1} << 16;

// Reads the whole document from `in` (`name` in messages), at most max_bytes of it, and the
// chain `chain` names ("TABLE/CHAIN" or "FAMILY/TABLE/CHAIN"; empty: the one chain with rules).
// Throws as summarize_rules says for InputFormat::nft.
NftChain read_nft_chain(std::istream& in, std::string_view name, std::string_view chain,
                        bool skip_unsupported, std::uint64_t max_bytes = kMaxNftListingBytes);

// The whole firewall, as `rules` reads it without a chain named: with `chain` empty and several
// chains with rules, every base chain with rules, in ruleset order; otherwise the one chain
// read_nft_chain reads.
std::vector<NftChain> read_nft_ruleset(std::istream& in, std::string_view name,
                                       std::string_view chain, bool skip_unsupported,
                                       std::uint64_t max_bytes = kMaxNftListingBytes);

// Fills in the handle and verdict of the entry's rule.
void label_entry(const NftChain& chain, ImageEntry& entry);

}  // namespace splitcoding
