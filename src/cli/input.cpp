#include "input.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <splitcoding/splitcoding.hpp>

namespace splitcoding {

void with_input(const std::string& path, const std::function<void(std::istream&)>& read) {
  if (path == "-") {
    read(std::cin);
    return;
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw InputError(path + ": " + std::strerror(EISDIR));
  }
  std::ifstream file(path);
  if (!file) throw InputError(path + ": " + std::strerror(errno));
  read(file);
}

}  // namespace splitcoding
