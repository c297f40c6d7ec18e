#include "open_vswitch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_program.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBridge = "br0";
constexpr std::size_t kParallelTraces = 4;
// Unix socket paths hold at most 107 bytes; the longest one here is the directory and this.
constexpr std::string_view kLongestSocket = "/ovs-vswitchd.ctl";
constexpr std::size_t kMaxSocketPath = 107;

// The daemons and their pid files, the switch first: it is a client of the database server.
constexpr std::pair<const char*, const char*> kDaemons[] = {{"ovs-vswitchd", "ovs-vswitchd.pid"},
                                                            {"ovsdb-server", "ovsdb-server.pid"}};

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

fs::path find_tool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream list(path);
    for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir);
  }
  // The daemons live in sbin, which an ordinary user's PATH may leave out.
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) dirs.emplace_back(dir);
  for (const std::string& dir : dirs) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The pid in a daemon's pid file, if the file names a live process of that program: a stale file
// whose pid went to another process is left alone.
pid_t daemon_pid(const fs::path& pid_file, std::string_view program) {
  std::ifstream file(pid_file);
  long pid = 0;
  if (!(file >> pid) || pid <= 1) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "PID (COMM) STATE ...": a zombie (Z) has exited already.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return 0;
  const std::size_t open = line.find('(');
  if (line.substr(open + 1, close - open - 1) != program) return 0;
  return static_cast<pid_t>(pid);
}

// Stops both daemons by their pid files: SIGTERM, which makes them remove their pid files and
// sockets, then SIGKILL after five seconds.
void stop_daemons(const fs::path& dir) noexcept {
  for (const auto& [program, pid_name] : kDaemons) {
    const fs::path pid_file = dir / pid_name;
    const pid_t pid = daemon_pid(pid_file, program);
    if (pid == 0) continue;
    ::kill(pid, SIGTERM);
    for (int waited = 0; daemon_pid(pid_file, program) == pid; ++waited) {
      if (waited == 500) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// A process outside this one's process tree that waits for this process to go, however it goes,
// then stops the daemons and removes the directory. It reads a pipe whose only writer is this
// process (close-on-exec, so the daemons do not hold it): end of file means this process is gone
// or has stopped the daemons itself.
int start_watchdog(const fs::path& dir) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);  // the watchdog is the grandchild, adopted by init
    ::setsid();
    ::close(pipe_ends[1]);
    // Off the test's output streams, which whoever runs the test reads to their end.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    char byte;
    while (::read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    stop_daemons(dir);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    ::_exit(0);
  }
  ::close(pipe_ends[0]);
  int status;
  ::waitpid(child, &status, 0);
  return pipe_ends[1];
}

fs::path make_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string pattern = base + "/splitcoding-ovs.XXXXXX";
  if (pattern.size() + kLongestSocket.size() > kMaxSocketPath) {
    pattern = "/tmp/splitcoding-ovs.XXXXXX";  // TMPDIR is too deep for a socket path
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory " + pattern);
  }
  return fs::path(buffer.data());
}

// What a trace met in `table`, from the text of ovs-appctl ofproto/trace.
TableTrace parse_trace(const std::string& text, std::uint32_t table) {
  TableTrace trace;
  trace.text = text;
  static const std::regex kFinalReg0("(^|[ ,])reg0=(0x[0-9a-f]+)");
  const std::regex table_line("^ *" + std::to_string(table) + "\\. (.*)$");
  std::istringstream lines(text);
  bool table_seen = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!table_seen && std::regex_match(line, match, table_line)) {
      table_seen = true;
      const std::string flow = match[1];
      if (flow.starts_with("No match")) continue;
      trace.matched = true;
      std::smatch field;
      static const std::regex kPriority(", priority ([0-9]+)");
      static const std::regex kCookie(", cookie (0x[0-9a-f]+)");
      if (std::regex_search(flow, field, kPriority)) {
        trace.priority = static_cast<std::uint32_t>(std::stoul(field[1]));
      }
      if (std::regex_search(flow, field, kCookie))
        trace.cookie = std::stoull(field[1], nullptr, 16);
    } else if (line.starts_with("Final flow: ")) {
      if (std::regex_search(line, match, kFinalReg0))
        trace.reg0 = std::stoull(match[2], nullptr, 16);
    }
  }
  if (!table_seen)
    throw std::runtime_error("the trace never reached table " + std::to_string(table) + ":\n" +
                             text);
  return trace;
}

}  // namespace

OpenVswitch::OpenVswitch() {
  for (const char* name :
       {"ovsdb-tool", "ovsdb-server", "ovs-vswitchd", "ovs-vsctl", "ovs-ofctl", "ovs-appctl"}) {
    const fs::path path = find_tool(name);
    if (path.empty()) {
      throw std::runtime_error(std::string("Open vSwitch is not installed here: no ") + name +
                               " on PATH or in /usr/sbin (on Debian: apt-get install "
                               "openvswitch-switch); this test needs a real Open vSwitch");
    }
    tools_.emplace_back(name, path);
  }
  for (const char* candidate : {"/usr/share/openvswitch/vswitch.ovsschema",
                                "/usr/local/share/openvswitch/vswitch.ovsschema"}) {
    if (fs::exists(candidate)) schema_ = candidate;
  }
  if (schema_.empty()) {
    throw std::runtime_error(
        "Open vSwitch is not installed here: no vswitch.ovsschema in /usr/share/openvswitch "
        "(on Debian: apt-get install openvswitch-switch)");
  }
  dir_ = make_dir();
  try {
    watchdog_pipe_ = start_watchdog(dir_);
    start();
  } catch (...) {
    stop();
    throw;
  }
}

OpenVswitch::~OpenVswitch() {
  stop();
}

void OpenVswitch::stop() noexcept {
  if (dir_.empty()) return;
  stop_daemons(dir_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  if (watchdog_pipe_ >= 0) ::close(watchdog_pipe_);  // the watchdog finds nothing left to do
  watchdog_pipe_ = -1;
}

std::string OpenVswitch::command_line(const std::string& program,
                                      const std::vector<std::string>& arguments) const {
  fs::path path;
  for (const auto& [name, found] : tools_) {
    if (name == program) path = found;
  }
  // Every default place of the tools (run, log, database and configuration directories) is
  // this directory, so that nothing reaches a system-wide switch.
  std::string line;
  for (const char* variable : {"OVS_RUNDIR", "OVS_LOGDIR", "OVS_DBDIR", "OVS_SYSCONFDIR"}) {
    line += std::string(variable) + "=" + shell_word(dir_.string()) + " ";
  }
  line += shell_word(path.string());
  for (const std::string& argument : arguments) line += " " + shell_word(argument);
  return line;
}

OpenVswitch::Run OpenVswitch::run(const std::string& program,
                                  const std::vector<std::string>& arguments) const {
  const fs::path out = dir_ / "run.out", err = dir_ / "run.err";
  const std::string line = command_line(program, arguments) + " </dev/null >" +
                           shell_word(out.string()) + " 2>" + shell_word(err.string());
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

OpenVswitch::Run OpenVswitch::run_checked(const std::string& program,
                                          const std::vector<std::string>& arguments) const {
  Run result = run(program, arguments);
  if (result.status != 0) {
    throw std::runtime_error(command_line(program, arguments) + " failed with status " +
                             std::to_string(result.status) + ": " + result.err + result.out +
                             "\nswitch log:\n" + log_tail());
  }
  return result;
}

void OpenVswitch::start() {
  const std::string dir = dir_.string();
  const std::string db = "unix:" + dir + "/db.sock";
  run_checked("ovsdb-tool", {"create", dir + "/conf.db", schema_.string()});
  run_checked("ovsdb-server",
              {dir + "/conf.db", "--detach", "--no-chdir", "--pidfile=" + dir + "/ovsdb-server.pid",
               "--remote=punix:" + dir + "/db.sock", "--unixctl=" + dir + "/ovsdb-server.ctl",
               "--log-file=" + dir + "/ovsdb-server.log", "-vconsole:off"});
  run_checked("ovs-vsctl", {"--db=" + db, "--no-wait", "init"});
  // The userspace datapath needs no kernel module. Its ports, the bridge's own included, would
  // be tap devices, visible to the whole system and clashing between switches side by side
  // (every userspace datapath makes one named ovs-netdev); --enable-dummy=override makes them
  // ports of this process only. Nothing here sends packets: ofproto/trace classifies them.
  run_checked("ovs-vswitchd",
              {db, "--detach", "--no-chdir", "--pidfile=" + dir + "/ovs-vswitchd.pid",
               "--unixctl=" + dir + "/ovs-vswitchd.ctl", "--log-file=" + dir + "/ovs-vswitchd.log",
               "-vconsole:off", "--disable-system", "--enable-dummy=override"});
  run_checked("ovs-vsctl", {"--db=" + db, "--timeout=30", "add-br", kBridge, "--", "set", "bridge",
                            kBridge, "datapath_type=netdev"});
  // A new bridge has one flow of its own (priority 0, NORMAL); the tests see only theirs.
  run_checked("ovs-ofctl", {"--timeout=30", "del-flows", "unix:" + dir + "/" + kBridge + ".mgmt"});
}

void OpenVswitch::add_flows(const fs::path& flows) {
  run_checked("ovs-ofctl", {"--timeout=120", "add-flows",
                            "unix:" + dir_.string() + "/" + kBridge + ".mgmt", flows.string()});
}

void OpenVswitch::add_ports(std::uint32_t count) {
  for (std::uint32_t port = 1; port <= count; ++port) {
    const std::string name = "p" + std::to_string(port);
    run_checked("ovs-vsctl", {"--db=unix:" + dir_.string() + "/db.sock", "--timeout=30", "add-port",
                              kBridge, name, "--", "set", "interface", name, "type=dummy",
                              "ofport_request=" + std::to_string(port)});
  }
}

std::size_t OpenVswitch::flow_count() {
  const Run dump = run_checked("ovs-ofctl", {"--timeout=120", "dump-flows",
                                             "unix:" + dir_.string() + "/" + kBridge + ".mgmt"});
  std::size_t count = 0;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) count += line.starts_with(" cookie=");
  return count;
}

std::vector<TableTrace> OpenVswitch::trace(const std::vector<std::string>& packets,
                                           std::uint32_t table) {
  constexpr std::string_view kSeparator = "=== trace";
  // Packets go round-robin into a few lists, each traced one after the other by a shell loop;
  // the loops run side by side.
  std::vector<std::ofstream> lists;
  for (std::size_t i = 0; i < kParallelTraces; ++i) {
    lists.emplace_back(dir_ / ("packets-" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    lists[i % kParallelTraces] << packets[i] << '\n';
  }
  for (std::ofstream& list : lists) list.close();
  const std::string trace_command =
      command_line("ovs-appctl", {"--timeout=30", "-t", dir_.string() + "/ovs-vswitchd.ctl",
                                  "ofproto/trace", kBridge}) +
      " \"$flow\" 2>&1 || echo '=== failed'";
  std::string script;
  for (std::size_t i = 0; i < kParallelTraces; ++i) {
    const std::string list = shell_word((dir_ / ("packets-" + std::to_string(i))).string());
    script += "while IFS= read -r packet; do echo '" + std::string(kSeparator) + "'; " +
              "case $packet in in_port=*) flow=$packet;; *) flow=in_port=LOCAL,$packet;; esac; " +
              trace_command + "; done <" + list + " >" + list + ".out &\n";
  }
  script += "wait\n";
  const fs::path script_file = dir_ / "trace.sh";
  std::ofstream(script_file) << script;
  if (std::system(("sh " + shell_word(script_file.string())).c_str()) != 0) {
    throw std::runtime_error("the trace script failed");
  }
  std::vector<std::vector<std::string>> texts(kParallelTraces);
  for (std::size_t i = 0; i < kParallelTraces; ++i) {
    std::istringstream lines(read_file(dir_ / ("packets-" + std::to_string(i) + ".out")));
    for (std::string line; std::getline(lines, line);) {
      if (line == kSeparator) {
        texts[i].emplace_back();
      } else if (!texts[i].empty()) {
        texts[i].back() += line + '\n';
      }
    }
  }
  std::vector<TableTrace> traces;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::vector<std::string>& list = texts[i % kParallelTraces];
    const std::size_t at = i / kParallelTraces;
    if (at >= list.size()) throw std::runtime_error("no trace of " + packets[i]);
    if (list[at].find("=== failed") != std::string::npos) {
      throw std::runtime_error("ovs-appctl ofproto/trace failed on " + packets[i] + ": " +
                               list[at]);
    }
    traces.push_back(parse_trace(list[at], table));
  }
  return traces;
}

std::string OpenVswitch::log_tail() const {
  const std::string log = read_file(dir_ / "ovs-vswitchd.log");
  std::size_t at = log.size();
  for (int lines = 0; lines < 20 && at > 0; ++lines) {
    at = log.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
  }
  return log.substr(at);
}

}  // namespace testing_support
