// The default sweep with the literal bit-walk encoder, for timing against the program itself.
#include <cstdio>

#include "range/sweep.hpp"
#include "support/literal_encoder.hpp"

int main() {
  for (literal::w = 1; literal::w <= 16; ++literal::w) {
    const splitcoding::PassReport pass =
        splitcoding::timed_pass<literal::w, literal::total, literal::encoding>();
    std::fputs(splitcoding::report_line(pass).c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
