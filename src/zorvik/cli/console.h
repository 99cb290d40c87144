#pragma once
// The one console writer of the process. Texts carry colour markup
// ("[red]...[/red]", "[yellow]", "[dim]", "[green]", "[bold]"): on a
// terminal it becomes colour, elsewhere (a file, a pipe, the log) it is
// dropped and the plain text remains.
#include <mutex>
#include <string>
#include <string_view>

namespace zorvik::cli {

class Console {
 public:
  // One line (a line break is added).
  void print(std::string_view markup);
  // The text without its markup.
  static std::string plain(std::string_view markup);

 private:
  std::mutex mu_;
};

Console& console();

}  // namespace zorvik::cli
