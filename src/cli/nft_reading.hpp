// What rules and tcam say around reading one chain of an nftables ruleset: a chain that cannot be
// told, and the rules left out.
#pragma once

#include <functional>
#include <ostream>
#include <splitcoding/splitcoding.hpp>
#include <string>

namespace splitcoding {

// Runs `read`, a chain of an nftables ruleset that cannot be told (ChainChoiceError) made a
// usage error.
void reading_chain(const std::function<void()>& read);

// One line on `err` per rule left out as unsupported: "splitcoding: FILE: left out handle N: why".
void report_left_out(const std::string& file, const ChainReading& reading, std::ostream& err);

}  // namespace splitcoding
