#include <iostream>

#include "sweep.hpp"

int main() {
  splitcoding::run_sweep(1, 16, splitcoding::Format::text, std::cout);
  return 0;
}
