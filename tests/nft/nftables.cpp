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

std::string listed_ruleset(const std::string& ruleset) {
  static std::atomic<int> runs = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("splitcoding-nft-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
  std::filesystem::create_directories(dir);
  const auto file = dir / "ruleset.nft", out = dir / "out", err = dir / "err";
  std::ofstream(file) << ruleset;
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
  const int status =
      shell("unshare -n sh -c 'nft -f \"$1\" && nft -j list ruleset' sh '" + file.string() + "'");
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

}  // namespace testing_support
