// A private nftables for tests: each ruleset is loaded into a network namespace of its own
// (unshare -n, which needs root), listed there as JSON, and gone with the namespace. Tests run
// side by side without meeting, and the machine's own firewall is never read or touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Loads `ruleset` (nft's own syntax, as `nft -f` reads it) into a fresh network namespace and
// returns what `nft -j list ruleset` prints there. Throws std::runtime_error, saying why, when
// nft is not installed, the namespace cannot be made (not root) or nft refuses the ruleset.
std::string listed_ruleset(const std::string& ruleset);

// An IPv4 packet for the kernel: TCP (6, with its flags), UDP (17) or ICMP (1: its type as the
// source port, its code as the destination port, as the images read ICMP).
struct KernelPacket {
  std::uint32_t source_ip, destination_ip, protocol, source_port, destination_port, tcp_flags;
};

struct KernelCounts {
  std::string listing;  // `nft -j list ruleset` after the packets
  // Per packet, the handles of the rules whose counters it raised, in increasing order.
  std::vector<std::vector<std::uint64_t>> counted;
  std::vector<bool> passed;  // per packet: the output hook let it pass (false: dropped)
};

// A python3 program for sent_in_namespace: `import MODULES` (json and subprocess among them),
// then listing() (the ruleset as `nft -j list ruleset` prints it) and counters() (per rule handle,
// the packets its counter has counted), then `body`, which sends the packets.
std::string sender_program(const std::string& modules, const std::string& body);

// In a fresh network namespace (unshare -n): runs the shell commands `setup`, loads `ruleset`
// (nft -f), and runs the python3 program `sender` with `packets` on its standard input; returns
// what the sender printed. Throws std::runtime_error, saying why, when a step fails (not root, a
// tool missing, nft refusing the ruleset).
std::string sent_in_namespace(const std::string& setup, const std::string& ruleset,
                              const std::string& sender, const std::string& packets);

// Loads `ruleset` into a fresh network namespace whose default route leaves through one end of a
// veth pair, so that a packet sent there passes the output hook once and nothing answers it; sends
// each packet in turn through a raw socket and reads which rules counted it. Throws
// std::runtime_error, saying why, as listed_ruleset does, or when python3 is missing.
KernelCounts kernel_counts(const std::string& ruleset, const std::vector<KernelPacket>& packets);

}  // namespace testing_support
