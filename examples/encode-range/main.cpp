// Prints the split-coding entries of the ports 1024-65535 and their number under each scheme.
#include <cstdio>
#include <splitcoding/splitcoding.hpp>
#include <string>

int main() {
  using namespace splitcoding;
  // Lines print in first-match order, which matters: a port is in the range only if the first line
  // matching it says in.
  for (const Entry& entry : encode(Scheme::split, 16, 1024, 65535)) {
    std::printf("0x%04llx/0x%04llx %s\n", static_cast<unsigned long long>(entry.value),
                static_cast<unsigned long long>(entry.mask),
                entry.action == Action::in ? "in" : "out");
  }
  // Counts come without building entries; prefix takes 6, one block per doubling from 1024-2047 up
  // to 32768-65535.
  for (const Scheme scheme : {Scheme::split, Scheme::prefix, Scheme::optimal, Scheme::gray}) {
    std::printf("%s: %llu entries\n", std::string(scheme_name(scheme)).c_str(),
                static_cast<unsigned long long>(cost(scheme, 16, 1024, 65535)));
  }
}
