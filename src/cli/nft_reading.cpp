/*
 * Lets the commands read an nftables chain with ChainChoiceError turned into a UsageError of the
 * same text, other exceptions passing through, and prints the skipped rules afterwards.
 */
#include "nft_reading.hpp"

#include "options.hpp"
#include "output.hpp"

namespace splitcoding {

void reading_chain(const std::function<void()>& read) {
  try {
    read();
  } catch (const ChainChoiceError& error) {
    throw UsageError(error.what());
  }
}

void report_left_out(const std::string& file, const ChainReading& reading, std::ostream& err) {
  for (const std::string& why : reading.skipped) {
    err << "splitcoding: " << printable(file) << ": left out " << printable(why) << '\n';
  }
}

}  // namespace splitcoding
