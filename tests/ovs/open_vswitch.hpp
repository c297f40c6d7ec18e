// A private Open vSwitch for tests: its own database server and switch daemon, run as the user
// running the tests, everything (database, sockets, pid files, logs) in a fresh directory of its
// own, with one bridge on the userspace datapath. Tests run side by side without meeting: no path,
// socket or network device is shared, and no system-wide switch is asked anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// What a packet met in one table of the bridge, read from `ovs-appctl ofproto/trace`.
struct TableTrace {
  bool matched = false;        // false: no flow of the table matched ("No match.")
  std::uint32_t priority = 0;  // of the matched flow
  std::uint64_t cookie = 0;    // of the matched flow
  std::uint64_t reg0 = 0;      // in the final flow, after every action
  std::string text;            // the whole trace, for messages
};

class OpenVswitch {
 public:
  // Starts ovsdb-server and ovs-vswitchd (--detach --pidfile, --disable-system) and adds a bridge
  // with datapath_type=netdev and no flows. Throws std::runtime_error, saying what is missing or
  // what failed, when Open vSwitch is not installed or does not start; whatever was started is
  // stopped again then.
  OpenVswitch();
  // Stops both daemons by their pid files. A watchdog process does the same if the test process
  // dies without getting here (a crash, a kill at a time limit).
  ~OpenVswitch();
  OpenVswitch(const OpenVswitch&) = delete;
  OpenVswitch& operator=(const OpenVswitch&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // ovs-ofctl add-flows of the file's flows into the bridge. Throws std::runtime_error, with
  // ovs-ofctl's message, when it refuses them.
  void add_flows(const std::filesystem::path& flows);

  // Adds ports p1 to pN to the bridge, port pK as OpenFlow port K (dummy ports of this switch
  // only), so that packets can be traced as coming in on them.
  void add_ports(std::uint32_t count);

  // The number of flows in the bridge (ovs-ofctl dump-flows).
  std::size_t flow_count();

  // Traces each packet, given as an ovs-appctl ofproto/trace flow ("tcp,nw_src=...,..."; the
  // input port is added unless the flow begins with one, "in_port=N,..."), and returns what it
  // met in `table`. Several traces run at a time.
  std::vector<TableTrace> trace(const std::vector<std::string>& packets, std::uint32_t table);

  // The last lines of the switch daemon's log, for messages.
  std::string log_tail() const;

 private:
  struct Run {
    int status;
    std::string out, err;
  };
  // Runs an Open vSwitch program (a name from the tools found) with `arguments`, in this switch's
  // environment.
  Run run(const std::string& program, const std::vector<std::string>& arguments) const;
  Run run_checked(const std::string& program, const std::vector<std::string>& arguments) const;
  std::string command_line(const std::string& program,
                           const std::vector<std::string>& arguments) const;
  void start();
  void stop() noexcept;

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::filesystem::path>> tools_;
  std::filesystem::path schema_;
  int watchdog_pipe_ = -1;
};

}  // namespace testing_support
