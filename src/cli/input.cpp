#include "input.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <splitcoding/splitcoding.hpp>

namespace splitcoding {
namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw InputError(path + ": " + std::strerror(error));
}

// Standard input read through std::cin: a closed descriptor or a directory reads as an empty
// file and a read error as its end, so they are looked for before and after.
void read_standard_input(const std::function<void(std::istream&)>& read) {
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) fail("-", errno);
  if (S_ISDIR(status.st_mode)) fail("-", EISDIR);
  read(std::cin);
  if (std::ferror(stdin)) fail("-", errno != 0 ? errno : EIO);
}

}  // namespace

void with_input(const std::string& path, const std::function<void(std::istream&)>& read) {
  if (path == "-") {
    read_standard_input(read);
    return;
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) fail(path, EISDIR);
  std::ifstream file(path);
  if (!file) fail(path, errno);
  read(file);
}

}  // namespace splitcoding
