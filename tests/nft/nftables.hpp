// A private nftables for tests: each ruleset is loaded into a network namespace of its own
// (unshare -n, which needs root), listed there as JSON, and gone with the namespace. Tests run
// side by side without meeting, and the machine's own firewall is never read or touched.
#pragma once

#include <string>

namespace testing_support {

// Loads `ruleset` (nft's own syntax, as `nft -f` reads it) into a fresh network namespace and
// returns what `nft -j list ruleset` prints there. Throws std::runtime_error, saying why, when
// nft is not installed, the namespace cannot be made (not root) or nft refuses the ruleset.
std::string listed_ruleset(const std::string& ruleset);

}  // namespace testing_support
