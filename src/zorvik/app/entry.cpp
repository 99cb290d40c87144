/*
 * Prints a notice to stderr and returns exit code 1.
 */
#include "zorvik/app/entry.h"

#include <cstdio>

namespace zorvik::app {

int entry(int, char**) {
  std::fprintf(stderr, "murvane: not built yet\n");
  return 1;
}

}  // namespace zorvik::app
