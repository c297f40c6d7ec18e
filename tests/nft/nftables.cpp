// The private nftables of the tests: rulesets loaded and listed, and packets sent through them,
// each in a network namespace of its own.
#include "nftables.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_program.hpp"

namespace testing_support {

namespace {

// Sends the packets given on standard input, one a line ("SRC DST PROTO SPORT DPORT FLAGS"),
// each after reading the counters, and prints per packet "+" (it passed) or "-" (dropped) and the
// handles whose counters rose, then the listing as the last line.
const std::string kSender =
    testing_support::sender_program("json, socket, struct, subprocess, sys", R"(
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for line in sys.stdin:
    source, destination, protocol, sport, dport, flags = (int(x) for x in line.split())
    if protocol == 6:
        transport = struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 1024, 0, 0)
    elif protocol == 1:  # ICMP: the type and code in the port fields
        transport = struct.pack("!BBHHH", sport, dport, 0, 0, 0)
    else:
        transport = struct.pack("!HHHH", sport, dport, 8, 0)
    header = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(transport), 1, 0, 64, protocol, 0,
                         source, destination)
    before = counters()
    passed = "+"
    try:
        raw.sendto(header + transport, (socket.inet_ntoa(struct.pack("!I", destination)), 0))
    except PermissionError:
        passed = "-"  # dropped at the output hook
    after = counters()
    print(" ".join([passed] + [str(h) for h in sorted(after) if after[h] != before.get(h, 0)]))
sys.stdout.write(listing().decode())
)");

}  // namespace

// Loads the ruleset and returns nft's JSON listing of it. Both nft calls run under a single
// unshare, because the network namespace and its rules disappear when that shell exits. Throws
// when nft can't be found, or with nft's own error text when loading or listing fails.
std::string listed_ruleset(const std::string& ruleset) {
  // The process id keeps parallel test processes apart and the atomic counter keeps calls within
  // one process apart, so no two running calls share a directory.
  static std::atomic<int> runs = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("splitcoding-nft-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
  std::filesystem::create_directories(dir);
  const auto file = dir / "ruleset.nft", out = dir / "out", err = dir / "err";
  std::ofstream(file) << ruleset;
  // The braces make the redirections cover the whole command. Each call truncates out and err, so
  // they hold only the latest command's output. A shell ended by a signal has no exit status and
  // gives -1, which callers treat as failure.
  const auto shell = [&](const std::string& command) {
    const std::string full =
        "{ " + command + " ; } >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(full.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  if (shell("command -v nft") != 0) {
    std::filesystem::remove_all(dir);
    throw std::runtime_error("nft is not installed (apt-get install nftables)");
  }
  // The path reaches the inner shell as $1, with the word sh before it filling $0.
  const int status =
      shell("unshare -n sh -c 'nft -f \"$1\" && nft -j list ruleset' sh '" + file.string() + "'");
  // Both files are read before the directory is removed, and it is removed before the throw, so a
  // failed load leaves nothing behind.
  const std::string listing = read_file(out), why = read_file(err);
  std::filesystem::remove_all(dir);
  if (status != 0) {
    throw std::runtime_error(
        "loading the ruleset into nftables in a network namespace of its own "
        "(unshare -n, as root) failed: " +
        why);
  }
  return listing;
}

// Puts the shared helpers ahead of the body. The modules must include json and subprocess, which
// the helpers use. counters() keys packets by rule handle: a rule without a counter is absent, and
// one with several keeps the last.
std::string sender_program(const std::string& modules, const std::string& body) {
  return "import " + modules + R"(

def listing():
    return subprocess.run(["nft", "-j", "list", "ruleset"], capture_output=True, check=True).stdout

def counters():
    counts = {}
    for element in json.loads(listing())["nftables"]:
        rule = element.get("rule")
        for statement in rule["expr"] if rule else []:
            if "counter" in statement:
                counts[rule["handle"]] = statement["counter"]["packets"]
    return counts
)" + body;
}

// Runs setup, the ruleset load and the sender in one namespace and returns what the sender
// printed. The setup text is pasted inside single quotes, so it must contain none itself.
std::string sent_in_namespace(const std::string& setup, const std::string& ruleset,
                              const std::string& sender, const std::string& packets) {
  static std::atomic<int> runs = 0;
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("splitcoding-kernel-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
  std::filesystem::create_directories(dir);
  const auto file = dir / "ruleset.nft", program = dir / "send.py", in = dir / "packets",
             out = dir / "out", err = dir / "err";
  std::ofstream(file) << ruleset;
  std::ofstream(program) << sender;
  std::ofstream(in) << packets;
  // The && chain stops at the first failure, so no packet is sent before the links and rules are
  // in place, and the failing step's status becomes the script's.
  const std::string script = setup + " && nft -f \"$1\" && python3 \"$2\" <\"$3\"";
  const std::string command = "unshare -n sh -c '" + script + "' sh '" + file.string() + "' '" +
                              program.string() + "' '" + in.string() + "' >'" + out.string() +
                              "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  const std::string printed = read_file(out), why = read_file(err);
  std::filesystem::remove_all(dir);
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
    throw std::runtime_error(
        "sending packets through nftables in a network namespace of its own (unshare -n, as "
        "root, with ip, nft and python3) failed: " +
        why);
  }
  return printed;
}

KernelCounts kernel_counts(const std::string& ruleset, const std::vector<KernelPacket>& packets) {
  std::ostringstream sent;
  for (const KernelPacket& p : packets) {
    // The order must match the six integers kSender unpacks from each line.
    sent << p.source_ip << ' ' << p.destination_ip << ' ' << p.protocol << ' ' << p.source_port
         << ' ' << p.destination_port << ' ' << p.tcp_flags << '\n';
  }
  // The default route gives packets for any outside address a way out through out0. Without it
  // sendto would fail with an error other than PermissionError and end the sender. A veth end has
  // carrier only while its peer is up too, hence both.
  const std::string printed = sent_in_namespace(
      "ip link set lo up && ip link add out0 type veth peer name out1 && ip link set out0 up && "
      "ip link set out1 up && ip route add default dev out0",
      ruleset, kSender, sent.str());
  KernelCounts counts;
  std::istringstream lines(printed);
  std::string line;
  // The packet count ends the loop before the listing that follows the result lines. A line "+ 4
  // 7" gives passed true and counted {4, 7}; a lone "-" gives false and an empty list.
  for (std::size_t i = 0; i < packets.size() && std::getline(lines, line); ++i) {
    std::istringstream handles(line);
    std::string passed;
    handles >> passed;
    counts.passed.push_back(passed == "+");
    std::vector<std::uint64_t>& counted = counts.counted.emplace_back();
    for (std::uint64_t handle = 0; handles >> handle;) counted.push_back(handle);
  }
  // JSON text holds no NUL byte, so this delimiter takes all the remaining output, line breaks
  // included.
  std::getline(lines, counts.listing, '\0');
  return counts;
}

}  // namespace testing_support
