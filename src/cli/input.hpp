// Input files named on the command line.
#pragma once

#include <functional>
#include <istream>
#include <string>

namespace splitcoding {

// Calls `read` with the file at `path` opened, or standard input for "-". Throws InputError,
// "PATH: reason", for a file that cannot be opened or read.
void with_input(const std::string& path, const std::function<void(std::istream&)>& read);

}  // namespace splitcoding
