#include "zorvik/cli/cli.h"

#include <cstdio>

namespace zorvik::cli {

int main(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    if (a == "-h" || a == "--help") {
      std::printf("usage: murvane [-h] [--config CONFIG] [-v] COMMAND ...\n");
      throw ExitRequest(0);
    }
  }
  std::fprintf(stderr, "not built yet\n");
  return 1;
}

}  // namespace zorvik::cli
