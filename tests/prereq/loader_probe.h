#pragma once
// The loader check asked through the built program (a test executable is
// not the program, so it cannot be its own probe). The sanitizer build's
// program takes seconds to start on a busy machine, so the tests that want
// an answer give it far longer than the engine does.
#include <string>
#include <utility>
#include <vector>

#include "zorvik/prereq/library.h"

namespace zorvik::prereq::testing {

inline LoaderProbe murvane_probe(std::vector<std::pair<std::string, std::string>> env = {},
                                 double limit_s = 60.0) {
  return {{std::string(ZORVIK_BINARY_DIR) + "/bin/murvane"}, std::move(env), limit_s};
}

}  // namespace zorvik::prereq::testing
