#include "zorvik/cli/console.h"

#include <unistd.h>

#include <cstdio>

#include "zorvik/modes/common.h"

namespace zorvik::cli {

std::string Console::plain(std::string_view markup) { return modes::Console::render(markup, false); }

void Console::print(std::string_view markup) {
  std::lock_guard lock(mu_);
  std::string line = modes::Console::render(markup, ::isatty(1) == 1) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Console& console() {
  static Console* c = new Console();
  return *c;
}

}  // namespace zorvik::cli
