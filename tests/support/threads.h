#pragma once
// What threads the test process runs, by name.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zorvik::testing {

// Threads of this process whose name is `name` (names as the thread helper
// sets them, at most 15 characters).
inline int threads_named(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace zorvik::testing
