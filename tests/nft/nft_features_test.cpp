// The kernel's own verdicts on a ruleset that jumps, goes to and maps verdicts to other chains,
// matches ICMP types and codes, named sets, a set of concatenations and `!=`: loaded into nftables
// at the output hook of a network namespace of its own, packets sent through it. Each packet's
// fate (passed or dropped) and the counted rule that decided it must be what the first matching
// entry of the image says; and one lookup over the compiled image must give every packet of a
// sweep the classifier rule a linear search over the chain's classifier rules finds first. An
// iptables host's rules, through iptables-restore-translate, are held to the kernel alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nftables.hpp"
#include "ruleset/input/nft_reader.hpp"
#include "support/packets.hpp"
#include "support/run_program.hpp"

namespace splitcoding {
namespace {

using nlohmann::json;

std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Counters stand on the rules that accept or drop themselves, so that the rule that decided a
// packet is the one counted; the jumps, returns and verdict maps carry none.
const std::string kRuleset = R"(table ip t {
  set blocked {
    type ipv4_addr
    flags interval
    elements = { 10.9.0.0/16, 10.8.0.1-10.8.0.9 }
  }
  set pairs {
    type ipv4_addr . inet_service
    elements = { 10.1.0.1 . 22, 10.1.0.2 . 80 }
  }
  map ports {
    type inet_service : verdict
    elements = { 25 : drop, 53 : accept }
  }
  chain lan {
    tcp dport 8080 counter drop
    ip saddr 10.1.0.0/16 return
    udp dport 53 counter drop
    ip saddr 10.2.0.0/16 goto web
    tcp dport 443 counter drop
  }
  chain web {
    ip saddr 10.3.0.0/16 return
    ip saddr != 10.4.0.0/16 tcp dport 80 counter accept
  }
  chain c {
    type filter hook output priority 0; policy drop;
    ip saddr @blocked counter drop
    icmp type echo-request counter accept
    icmp type destination-unreachable icmp code { host-unreachable, port-unreachable } counter accept
    icmp type != { echo-reply, time-exceeded } counter drop
    ip saddr . tcp dport @pairs counter accept
    ip saddr . tcp dport != { 10.1.0.3 . 22 } tcp dport 22 counter accept
    ip saddr 10.0.0.0/8 jump lan
    tcp dport 80 goto web
    tcp dport vmap { 443 : accept, 8443 : jump web, 9000 : drop }
    udp dport vmap @ports
    ip saddr != 10.0.0.0/8 udp dport != { 1000-2000 } counter accept
  }
}
)";

// The packets, each with what decides it by hand (the kernel has the last word).
std::vector<testing_support::KernelPacket> packets() {
  const std::uint32_t host = ip(192, 0, 2, 1);
  const std::uint32_t tcp = 6, udp = 17, icmp = 1, syn = 0x02;
  return {
      {ip(10, 9, 1, 1), host, tcp, 40000, 22, syn},    // blocked
      {ip(10, 8, 0, 5), host, udp, 5000, 53, 0},       // blocked
      {ip(10, 8, 0, 10), host, udp, 5000, 53, 0},      // lan: dns dropped
      {ip(11, 0, 0, 1), host, icmp, 8, 0, 0},          // echo-request
      {ip(11, 0, 0, 1), host, icmp, 3, 3, 0},          // port unreachable
      {ip(11, 0, 0, 1), host, icmp, 3, 1, 0},          // host unreachable
      {ip(11, 0, 0, 1), host, icmp, 3, 4, 0},          // other code: != drops it
      {ip(11, 0, 0, 1), host, icmp, 0, 0, 0},          // echo-reply: on to the policy
      {ip(11, 0, 0, 1), host, icmp, 11, 0, 0},         // time-exceeded: policy
      {ip(11, 0, 0, 1), host, icmp, 13, 0, 0},         // timestamp: != drops it
      {ip(10, 1, 0, 1), host, tcp, 40000, 22, syn},    // pairs
      {ip(10, 1, 0, 2), host, tcp, 40000, 80, syn},    // pairs
      {ip(10, 1, 0, 3), host, tcp, 40000, 22, syn},    // not the pair: lan returns, policy
      {ip(10, 5, 0, 3), host, tcp, 40000, 22, syn},    // != the pair, port 22
      {ip(10, 5, 0, 1), host, tcp, 40000, 8080, syn},  // lan drops
      {ip(10, 1, 0, 9), host, udp, 5000, 53, 0},       // lan returns: the map accepts
      {ip(10, 5, 0, 1), host, udp, 5000, 53, 0},       // lan drops
      {ip(10, 2, 0, 1), host, tcp, 40000, 80, syn},    // lan goes to web: accepted
      {ip(10, 2, 0, 1), host, tcp, 40000, 443, syn},   // web's end leaves lan: the map
      {ip(10, 2, 0, 1), host, tcp, 40000, 81, syn},    // web's end leaves lan: policy
      {ip(10, 5, 0, 1), host, tcp, 40000, 443, syn},   // lan drops 443
      {ip(11, 0, 0, 1), host, tcp, 40000, 80, syn},    // goto web: accepted
      {ip(10, 4, 0, 1), host, tcp, 40000, 80, syn},    // lan, goto web: != 10.4/16, end
      {ip(10, 3, 0, 1), host, tcp, 40000, 80, syn},    // lan, goto web: returns
      {ip(11, 0, 0, 1), host, tcp, 40000, 443, syn},   // the map accepts
      {ip(11, 0, 0, 1), host, tcp, 40000, 8443, syn},  // the map jumps to web: back, policy
      {ip(11, 0, 0, 1), host, tcp, 40000, 9000, syn},  // the map drops
      {ip(11, 0, 0, 1), host, udp, 5000, 25, 0},       // the named map drops
      {ip(11, 0, 0, 1), host, udp, 5000, 53, 0},       // the named map accepts
      {ip(11, 0, 0, 1), host, udp, 5000, 3000, 0},     // != 10/8, != 1000-2000: accepted
      {ip(11, 0, 0, 1), host, udp, 5000, 1500, 0},     // in 1000-2000: policy
      {ip(10, 6, 0, 1), host, udp, 5000, 3000, 0},     // in 10/8: policy
  };
}

// The handles of the rules that accept or drop with a counter.
std::set<std::uint64_t> counted_deciders(const json& listing) {
  std::set<std::uint64_t> handles;
  for (const json& element : listing["nftables"]) {
    if (!element.contains("rule")) continue;
    bool counter = false, decides = false;
    for (const json& statement : element["rule"]["expr"]) {
      counter = counter || statement.contains("counter");
      decides = decides || statement.contains("accept") || statement.contains("drop");
    }
    if (counter && decides) handles.insert(element["rule"]["handle"].get<std::uint64_t>());
  }
  return handles;
}

// Sends `sent` through `ruleset` in the kernel and checks, under both orders, that the first
// matching entry of the image of `chain` decides each packet as the kernel did: passed or dropped,
// and counted by the deciding rule where it has a counter. A return that ends the base chain (there
// or where a goto from it led) is the chain's policy, `policy`. Every packet is the first of its
// connection (state new) and leaves by the veth end out0.
void expect_image_decides_as_the_kernel(const std::string& ruleset, const std::string& chain,
                                        const std::vector<testing_support::KernelPacket>& sent,
                                        Verdict policy) {
  constexpr std::uint32_t kNew = 8;
  const testing_support::KernelCounts kernel = testing_support::kernel_counts(ruleset, sent);
  ASSERT_EQ(kernel.counted.size(), sent.size());
  ASSERT_EQ(kernel.passed.size(), sent.size());
  const json listing = json::parse(kernel.listing);
  const std::set<std::uint64_t> deciders = counted_deciders(listing);
  // The ruleset lets some packets pass and drops others, by rules with counters and without.
  const auto passing = std::count(kernel.passed.begin(), kernel.passed.end(), true);
  EXPECT_GT(passing, 2);
  EXPECT_LT(passing, static_cast<std::ptrdiff_t>(sent.size()) - 2);
  EXPECT_GT(deciders.size(), 3u);
  for (const Order order : {Order::compiled, Order::file}) {
    std::istringstream in(kernel.listing);
    TableImage table(in, "listing", Scheme::split,
                     RuleOptions{.order = order, .input = InputFormat::nft, .chain = chain});
    ASSERT_NE(table.chain_reading(), nullptr);
    EXPECT_EQ(table.chain_reading()->unsupported_rules, 0u);
    const std::vector<std::string>& names = table.chain_reading()->interfaces;
    const auto out0 = std::find(names.begin(), names.end(), "out0");
    const auto output_interface =
        static_cast<std::uint32_t>(out0 == names.end() ? 0 : out0 - names.begin() + 1);
    std::vector<ImageEntry> image;
    while (const std::optional<ImageEntry> entry = table.next()) image.push_back(*entry);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const testing_support::KernelPacket& p = sent[i];
      const testing_support::Packet packet{
          p.source_ip,     p.destination_ip, p.source_port, p.destination_port,
          p.protocol,      p.tcp_flags,      kNew,          0,
          output_interface};
      const auto first = std::find_if(image.begin(), image.end(), [&](const ImageEntry& entry) {
        return testing_support::entry_matches(entry, packet, 0);
      });
      ASSERT_NE(first, image.end()) << "packet " << i;
      EXPECT_EQ(first->action, Action::in) << "packet " << i;
      const Verdict verdict = first->verdict == Verdict::return_ ? policy : first->verdict;
      EXPECT_EQ(kernel.passed[i], verdict == Verdict::accept)
          << verdict_name(order == Order::file ? Verdict::none : first->verdict) << " packet " << i
          << ", handle " << first->handle;
      std::vector<std::uint64_t> decided;
      for (const std::uint64_t handle : kernel.counted[i]) {
        if (deciders.contains(handle)) decided.push_back(handle);
      }
      const bool counted = deciders.contains(first->handle);
      EXPECT_EQ(decided,
                counted ? std::vector<std::uint64_t>{first->handle} : std::vector<std::uint64_t>{})
          << "packet " << i << ", handle " << first->handle;
    }
  }
}

TEST(NftKernelFeatures, TheImageDecidesAsTheKernelDoes) {
  expect_image_decides_as_the_kernel(kRuleset, "t/c", packets(), Verdict::drop);
}

// The road for an iptables host: iptables-save's rules through iptables-restore-translate, loaded
// by nft, listed and read. Its output chain (where the test's packets pass) uses what such hosts
// use: conntrack states, an interface, ICMP, multiport, a chain of its own, REJECT and a closing
// LOG, whose translations must all be read and decide as the kernel does.
TEST(NftKernelFeatures, AnIptablesHostTranslatedDecidesAsTheKernelDoes) {
  const std::string saved = R"(*filter
:INPUT ACCEPT [0:0]
:FORWARD DROP [0:0]
:OUTPUT DROP [0:0]
:WEB - [0:0]
-A OUTPUT -o lo -j ACCEPT
-A OUTPUT -m conntrack --ctstate INVALID -j DROP
-A OUTPUT -p icmp -m icmp --icmp-type 8 -j ACCEPT
-A OUTPUT -p tcp -m multiport --dports 80,443 -j WEB
-A OUTPUT -d 10.0.0.0/8 -p udp -m udp --dport 53 -j ACCEPT
-A OUTPUT -p tcp -m tcp --dport 25 -j REJECT --reject-with tcp-reset
-A OUTPUT -o out0 -p tcp -m conntrack --ctstate NEW -m tcp --dport 22 -j ACCEPT
-A OUTPUT -j LOG --log-prefix "dropped: "
-A WEB -d 192.0.2.0/24 -j DROP
-A WEB -j ACCEPT
COMMIT
)";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("splitcoding-iptables-" + std::to_string(getpid()));
  std::ofstream(file) << saved;
  const testing_support::ProgramRun translation =
      testing_support::run_shell("iptables-restore-translate -f '" + file.string() + "'");
  std::filesystem::remove(file);
  ASSERT_EQ(translation.status, 0)
      << "iptables-restore-translate (Debian's iptables package) failed: " << translation.err;
  const std::string& translated = translation.out;
  // The translation names its chains in upper case, in table ip filter.
  ASSERT_NE(translated.find("jump WEB"), std::string::npos) << translated;
  const std::uint32_t tcp = 6, udp = 17, icmp = 1, syn = 0x02;
  const std::uint32_t host = ip(198, 51, 100, 1);
  const std::vector<testing_support::KernelPacket> sent{
      {host, ip(11, 0, 0, 1), icmp, 8, 0, 0},          // echo-request
      {host, ip(11, 0, 0, 1), icmp, 13, 0, 0},         // timestamp: the policy
      {host, ip(11, 0, 0, 1), tcp, 40000, 80, syn},    // WEB accepts
      {host, ip(192, 0, 2, 9), tcp, 40000, 443, syn},  // WEB drops
      {host, ip(10, 1, 1, 1), udp, 5000, 53, 0},       // dns inside 10/8
      {host, ip(11, 1, 1, 1), udp, 5000, 53, 0},       // dns elsewhere: the policy
      {host, ip(11, 0, 0, 1), tcp, 40000, 25, syn},    // rejected
      {host, ip(11, 0, 0, 1), tcp, 40000, 22, syn},    // a new connection out of out0
      {host, ip(11, 0, 0, 1), tcp, 40000, 23, syn},    // the policy
  };
  expect_image_decides_as_the_kernel(translated, "filter/OUTPUT", sent, Verdict::drop);
}

// One lookup over the compiled image against a linear search over the classifier rules, for a
// sweep of packets around every value the ruleset names.
TEST(NftKernelFeatures, OneLookupFindsTheFirstClassifierRule) {
  const std::string listing = testing_support::listed_ruleset(kRuleset);
  std::istringstream in(listing);
  const NftChain chain = read_nft_chain(in, "listing", "t/c", false);
  std::istringstream again(listing);
  TableImage table(again, "listing", Scheme::split,
                   RuleOptions{.input = InputFormat::nft, .chain = "t/c"});
  std::vector<ImageEntry> image;
  while (const std::optional<ImageEntry> entry = table.next()) image.push_back(*entry);
  const std::vector<std::uint32_t> sources{
      ip(10, 9, 0, 0), ip(10, 8, 0, 0), ip(10, 8, 0, 1), ip(10, 8, 0, 9),     ip(10, 8, 0, 10),
      ip(10, 1, 0, 1), ip(10, 1, 0, 2), ip(10, 1, 0, 3), ip(10, 2, 0, 1),     ip(10, 3, 0, 1),
      ip(10, 4, 0, 1), ip(10, 5, 0, 1), ip(11, 0, 0, 1), ip(9, 255, 255, 255)};
  const std::vector<std::uint32_t> ports{0,  1,   3,   4,    8,    11,   13,   22,   25,   53,   80,
                                         81, 443, 999, 1000, 2000, 2001, 8080, 8443, 9000, 65535};
  std::size_t checked = 0;
  for (const std::uint32_t source : sources) {
    for (const std::uint32_t protocol : {1u, 6u, 17u, 47u}) {
      for (const std::uint32_t sport : ports) {
        for (const std::uint32_t dport : ports) {
          const testing_support::Packet packet{source, ip(192, 0, 2, 1), sport, dport, protocol, 0};
          std::uint64_t linear = 0;
          for (const NumberedRule& rule : chain.rules) {
            if (testing_support::rule_holds(rule.rule, packet)) {
              linear = rule.number;
              break;
            }
          }
          const auto first = std::find_if(image.begin(), image.end(), [&](const ImageEntry& e) {
            return testing_support::entry_matches(e, packet, 0);
          });
          ASSERT_NE(first, image.end());
          ASSERT_EQ(first->action == Action::in ? first->rule : 0, linear)
              << source << " " << protocol << " " << sport << " " << dport;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, sources.size() * 4 * ports.size() * ports.size());
}

}  // namespace
}  // namespace splitcoding
