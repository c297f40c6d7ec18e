// The kernel's own verdicts on rules over the connection state and the interfaces: a ruleset
// with `ct state`, `iifname` and `oifname` loaded at the forward hook of a network namespace of
// its own, with three veth pairs (lan0, wan0, and eth9, which no rule names), and packets sent in
// through the pairs' far ends as Ethernet frames. The states are made by real traffic where a rule
// needs them: a reply from the far side (established), an ICMP error quoting a forwarded packet
// (related), a SYN with FIN (invalid), and a `notrack` rule of the raw prerouting chain
// (untracked). The rule whose counter each packet raises among those with a verdict (none: the
// policy) must be the one the first matching entry of the image names, the packet keyed with the
// state it was sent to have and the numbers of its interfaces; once more with jumps, a return and
// a verdict map on the state.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nftables.hpp"
#include "ruleset/rule.hpp"
#include "support/run_program.hpp"

namespace {

using nlohmann::json;
using testing_support::ProgramRun;
using testing_support::run_program;

// Sends the frames given on standard input, one a line ("IFACE KIND SRC DST SPORT DPORT FLAGS
// SEQ ACK";
// KIND tcp, udp or icmp-unreachable, whose ICMP error quotes a UDP packet from DST:DPORT to
// SRC:SPORT), through an AF_PACKET socket on IFACE to the MAC of its veth peer, waiting after
// each until a counter rises (every packet raises one: the ruleset ends with a rule that only
// counts), and prints per packet the handles whose counters rose, then the listing.
const std::string kSender =
    testing_support::sender_program("fcntl, json, socket, struct, subprocess, sys, time", R"(
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff

def ip_packet(protocol, source, destination, payload):
    header = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(payload), 1, 0, 64, protocol, 0,
                         source, destination)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload

def transport(protocol, source, destination, sport, dport, flags, seq=1, ack=0):
    pseudo = struct.pack("!IIBBH", source, destination, 0, protocol, 20 if protocol == 6 else 8)
    if protocol == 6:
        segment = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 1024, 0, 0)
        return segment[:16] + struct.pack("!H", checksum(pseudo + segment)) + segment[18:]
    datagram = struct.pack("!HHHH", sport, dport, 8, 0)
    return datagram[:6] + struct.pack("!H", checksum(pseudo + datagram) or 0xffff)

def packet(kind, source, destination, sport, dport, flags, seq, ack):
    if kind == "icmp-unreachable":
        quoted = ip_packet(17, destination, source, transport(17, destination, source, dport, sport, 0))
        message = struct.pack("!BBHI", 3, 3, 0, 0) + quoted
        message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
        return ip_packet(1, source, destination, message)
    protocol = 6 if kind == "tcp" else 17
    return ip_packet(protocol, source, destination,
                     transport(protocol, source, destination, sport, dport, flags, seq, ack))

def mac(interface):  # SIOCGIFHWADDR: /sys shows the machine's own namespace
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("256s", interface.encode())
        return fcntl.ioctl(probe.fileno(), 0x8927, request)[18:24]

for line in sys.stdin:
    words = line.split()
    interface, kind = words[0], words[1]
    source, destination, sport, dport, flags, seq, ack = (int(x) for x in words[2:])
    peer = interface[:-1]
    frame = mac(peer) + mac(interface) + b"\x08\x00" + packet(kind, source, destination, sport,
                                                               dport, flags, seq, ack)
    sender = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sender.bind((interface, 0))
    before = counters()
    sender.send(frame)
    sender.close()
    deadline = time.time() + 5
    after = counters()
    while after == before and time.time() < deadline:
        time.sleep(0.01)
        after = counters()
    print(" ".join(str(h) for h in sorted(after) if after[h] != before.get(h, 0)))
sys.stdout.write(listing().decode())
)");

// Makes the namespace: lan0 10.1.0.1/24, wan0 10.9.0.1/24, eth9 10.5.0.1/24, each the near end of
// a veth pair whose far end (lan0p, ...) the frames are sent through; forwarding on, and the far
// hosts' MACs fixed, so that a forwarded packet leaves at once.
constexpr const char* kNamespace =
    "ip link set lo up && "
    "for i in lan0:10.1 wan0:10.9 eth9:10.5; do n=${i%%:*}; a=${i#*:}; "
    "ip link add $n type veth peer name ${n}p && ip link set $n up && ip link set ${n}p up && "
    "ip addr add $a.0.1/24 dev $n && "
    "ip neigh add $a.0.2 lladdr 02:00:00:00:00:02 dev $n || exit 1; done && "
    "echo 1 >/proc/sys/net/ipv4/ip_forward && "
    "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 >$f; done";

struct Sent {
  std::string interface;  // the far end it is sent through: lan0p, wan0p, eth9p
  std::string kind;       // tcp, udp, icmp-unreachable
  std::uint32_t source, destination, source_port, destination_port, tcp_flags;
  std::uint32_t sequence, acknowledged;  // TCP's, so that a connection's packets fit its window
  std::uint32_t state;                   // the connection state it is sent to have (kernel bits)
  std::string in, out;                   // the interfaces the forward hook sees
};

struct Counted {
  std::string listing;
  std::vector<std::vector<std::uint64_t>> handles;
};

Counted kernel_counts(const std::string& ruleset, const std::vector<Sent>& packets) {
  std::ostringstream sent;
  for (const Sent& p : packets) {
    sent << p.interface << ' ' << p.kind << ' ' << p.source << ' ' << p.destination << ' '
         << p.source_port << ' ' << p.destination_port << ' ' << p.tcp_flags << ' ' << p.sequence
         << ' ' << p.acknowledged << '\n';
  }
  const std::string printed =
      testing_support::sent_in_namespace(kNamespace, ruleset, kSender, sent.str());
  Counted counted;
  std::istringstream lines(printed);
  std::string line;
  for (std::size_t i = 0; i < packets.size() && std::getline(lines, line); ++i) {
    std::istringstream handles(line);
    std::vector<std::uint64_t>& these = counted.handles.emplace_back();
    for (std::uint64_t handle = 0; handles >> handle;) these.push_back(handle);
  }
  std::getline(lines, counted.listing, '\0');
  return counted;
}

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

std::uint32_t hex(const json& value) {
  return static_cast<std::uint32_t>(std::stoul(value.get<std::string>(), nullptr, 16));
}

json run_json(const std::string& arguments, const std::string& input) {
  const ProgramRun run = run_program(arguments, input);
  if (run.status != 0) throw std::runtime_error(arguments + ": " + run.err);
  return json::parse(run.out);
}

// Sends the packets through the ruleset's forward chain t/through (which may jump to the table's
// regular chains) and checks that the image's first matching entry names the rule that decided
// each in the kernel: one of the `deciding_rules` rules with a verdict (and a counter) outside
// the raw chain, or the policy; every one of them, and the policy, decides some packet.
void expect_the_image_decides_as_the_kernel(const std::string& ruleset,
                                            const std::vector<Sent>& sent,
                                            std::size_t deciding_rules, std::uint64_t jump_rules) {
  const Counted kernel = kernel_counts(ruleset, sent);
  ASSERT_EQ(kernel.handles.size(), sent.size());
  // The rules with a verdict, by handle: the forward chain's and those its jumps reach.
  std::set<std::uint64_t> deciding;
  const json listed = json::parse(kernel.listing);
  for (const json& element : listed["nftables"]) {
    if (!element.contains("rule") || element["rule"]["chain"] == "raw") continue;
    for (const json& statement : element["rule"]["expr"]) {
      if (statement.contains("accept") || statement.contains("drop")) {
        deciding.insert(element["rule"]["handle"].get<std::uint64_t>());
      }
    }
  }
  ASSERT_EQ(deciding.size(), deciding_rules);
  const json figures =
      run_json("rules --input nft --format json --chain t/through -", kernel.listing)[0];
  const std::vector<std::string> names = figures["interfaces"].get<std::vector<std::string>>();
  ASSERT_EQ(names, (std::vector<std::string>{"wan0", "lan0"}));
  ASSERT_EQ(figures["jump_rules"].get<std::uint64_t>(), jump_rules);
  const auto number = [&](const std::string& name) -> std::uint32_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<std::uint32_t>(i + 1);
    }
    return splitcoding::kAnyOtherInterface;
  };
  std::set<std::uint64_t> decided_by;  // the handles that decided a packet, 0 the policy
  for (const std::string options : {"", " --order file", " --scheme prefix"}) {
    const json image = run_json("tcam --input nft --format json --chain t/through" + options + " -",
                                kernel.listing);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Sent& p = sent[i];
      SCOPED_TRACE("packet " + std::to_string(i + 1) + options);
      const std::uint32_t protocol = p.kind == "tcp" ? 6 : p.kind == "udp" ? 17 : 1;
      const std::uint32_t source_port = protocol == 1 ? 0 : p.source_port;
      const std::uint32_t destination_port = protocol == 1 ? 0 : p.destination_port;
      const std::vector<std::pair<const char*, std::uint32_t>> values{
          {"source_ip", p.source},      {"destination_ip", p.destination},
          {"source_port", source_port}, {"destination_port", destination_port},
          {"protocol", protocol},       {"flags", protocol == 6 ? p.tcp_flags : 0},
          {"ct_state", p.state},        {"iif", number(p.in)},
          {"oif", number(p.out)}};
      std::optional<json> first;
      for (const json& e : image) {
        bool match = true;
        for (const auto& [field, value] : values) {
          match = match && (value & hex(e[field]["mask"])) == hex(e[field]["value"]);
        }
        if (match) {
          first = e;
          break;
        }
      }
      ASSERT_TRUE(first.has_value());
      std::uint64_t kernel_decided = 0;
      for (const std::uint64_t handle : kernel.handles[i]) {
        if (deciding.contains(handle)) kernel_decided = handle;
      }
      EXPECT_FALSE(kernel.handles[i].empty()) << "no counter rose";
      EXPECT_EQ((*first)["handle"].get<std::uint64_t>(), kernel_decided);
      decided_by.insert(kernel_decided);
    }
  }
  // Every rule with a verdict decided a packet, and the policy some.
  EXPECT_EQ(decided_by.size(), deciding.size() + 1);
}

// The traffic both kernel tests send through the router: connections out and their replies, an
// ICMP error, packets from an interface no rule names, an invalid and an untracked packet.
std::vector<Sent> router_traffic() {
  using splitcoding::kCtStateEstablished, splitcoding::kCtStateInvalid, splitcoding::kCtStateNew,
      splitcoding::kCtStateRelated, splitcoding::kCtStateUntracked;
  const std::uint32_t lan = ip(10, 1, 0, 2), wan = ip(10, 9, 0, 2), other = ip(10, 5, 0, 2);
  constexpr std::uint32_t syn = 0x02, ack = 0x10, fin = 0x01;
  return {
      // A connection out: its first packet new, the reply established, then the next one too.
      {"lan0p", "tcp", lan, wan, 40000, 22, syn, 1000, 0, kCtStateNew, "lan0", "wan0"},
      {"wan0p", "tcp", wan, lan, 22, 40000, syn | ack, 5000, 1001, kCtStateEstablished, "wan0",
       "lan0"},
      {"lan0p", "tcp", lan, wan, 40000, 22, ack, 1001, 5001, kCtStateEstablished, "lan0", "wan0"},
      // A datagram out, and the far side's ICMP error about it: related.
      {"lan0p", "udp", lan, wan, 5000, 53, 0, 0, 0, kCtStateNew, "lan0", "wan0"},
      {"wan0p", "icmp-unreachable", wan, lan, 53, 5000, 0, 0, 0, kCtStateRelated, "wan0", "lan0"},
      // From an interface no rule names (number 0).
      {"eth9p", "tcp", other, wan, 41000, 80, syn, 1, 0, kCtStateNew, "eth9", "wan0"},
      {"eth9p", "udp", other, wan, 5001, 53, 0, 0, 0, kCtStateNew, "eth9", "wan0"},
      {"eth9p", "tcp", other, wan, 41001, 22, syn, 1, 0, kCtStateNew, "eth9",
       "wan0"},  // the first policy
      // SYN with FIN belongs to no connection; the raw chain does not track port 9999.
      {"lan0p", "tcp", lan, wan, 40001, 22, syn | fin, 1, 0, kCtStateInvalid, "lan0", "wan0"},
      {"lan0p", "udp", lan, wan, 5002, 9999, 0, 0, 0, kCtStateUntracked, "lan0", "wan0"},
      {"lan0p", "tcp", lan, wan, 40002, 23, syn, 1, 0, kCtStateNew, "lan0",
       "wan0"},  // the first policy
      {"wan0p", "udp", wan, lan, 7000, 53, 0, 0, 0, kCtStateNew, "wan0", "lan0"},
  };
}

TEST(NftConnectionKernel, TheImageDecidesAsTheKernelDoes) {
  const std::string ruleset = R"(table ip t {
  chain raw {
    type filter hook prerouting priority raw; policy accept;
    udp dport 9999 notrack
  }
  chain through {
    type filter hook forward priority 0; policy accept;
    ct state invalid counter drop
    ct state untracked counter accept
    iifname "wan0" ct state established counter accept
    ct state related counter accept
    iifname "lan0" oifname "wan0" ct state new tcp dport 22 counter accept
    iifname != "lan0" ct state new tcp dport 80 counter drop
    oifname { "lan0", "wan0" } ct state { new, established } udp dport 53 counter accept
    ct state != { new, invalid } counter accept
    counter
  }
}
)";
  expect_the_image_decides_as_the_kernel(ruleset, router_traffic(), 8, 0);
}

// The same, with the state and the interfaces matched where jumps and a verdict map lead: each
// jump's matches narrow the rules of its chain, a `return` there takes its packets out of that
// chain's later rules (packet 12 is not dropped by `ct state new`), and a verdict map keyed on the
// state jumps on.
TEST(NftConnectionKernel, TheImageDecidesAsTheKernelDoesThroughJumps) {
  const std::string ruleset = R"(table ip t {
  chain raw {
    type filter hook prerouting priority raw; policy accept;
    udp dport 9999 notrack
  }
  chain from_wan {
    ct state established counter accept
    iifname "wan0" ct state new udp dport 53 return
    ct state new counter drop
  }
  chain from_lan {
    oifname "wan0" ct state new tcp dport 22 counter accept
    ct state invalid counter drop
  }
  chain not_tracked {
    iifname "lan0" udp dport 9999 counter accept
  }
  chain through {
    type filter hook forward priority 0; policy accept;
    ct state related counter accept
    iifname "wan0" jump from_wan
    iifname "lan0" ct state { new, invalid } jump from_lan
    iifname != "lan0" ct state new tcp dport 80 counter drop
    ct state vmap { untracked : jump not_tracked }
    oifname "lan0" udp dport 53 counter accept
    counter
  }
}
)";
  // One packet more: a new connection from the WAN side that the jump's chain drops.
  std::vector<Sent> sent = router_traffic();
  sent.push_back({"wan0p", "tcp", ip(10, 9, 0, 2), ip(10, 1, 0, 2), 7001, 25, 0x02, 1, 0,
                  splitcoding::kCtStateNew, "wan0", "lan0"});
  expect_the_image_decides_as_the_kernel(ruleset, sent, 8, 3);
}

}  // namespace
