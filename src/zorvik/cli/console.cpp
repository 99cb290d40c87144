#include "zorvik/cli/console.h"

#include <unistd.h>

#include <cstdio>

#include "zorvik/app/logging.h"
#include "zorvik/modes/common.h"

namespace zorvik::cli {

std::string Console::plain(std::string_view markup) { return modes::Console::render(markup, false); }

void Console::print(std::string_view markup) {
  std::lock_guard lock(mu_);
  const bool tty = ::isatty(1) == 1;
  std::string line = modes::Console::render(markup, tty) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Errors and warnings are marked red or yellow: they go to the log as
  // warnings, everything else (status changes included) as information.
  const bool warning = markup.find("[red]") != std::string_view::npos || markup.find("[yellow]") != std::string_view::npos;
  if (tty) {
    app::log_console_text(modes::Console::render(markup, false), warning);
  } else {
    app::log_console_text(std::string_view(line).substr(0, line.size() - 1), warning);
  }
}

Console& console() {
  static Console* c = new Console();
  return *c;
}

}  // namespace zorvik::cli
