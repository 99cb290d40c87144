#include "zorvik/cli/console.h"

#include <unistd.h>

#include <cstdio>
#include <map>

namespace zorvik::cli {
namespace {

const std::map<std::string, std::string, std::less<>>& styles() {
  static const std::map<std::string, std::string, std::less<>> s = {
      {"red", "\033[31m"}, {"yellow", "\033[33m"}, {"green", "\033[32m"}, {"dim", "\033[2m"},
      {"bold", "\033[1m"}, {"cyan", "\033[36m"},   {"blue", "\033[34m"},  {"magenta", "\033[35m"}};
  return s;
}

std::string render(std::string_view text, bool colour) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      auto close = text.find(']', i);
      if (close != std::string_view::npos) {
        std::string_view tag = text.substr(i + 1, close - i - 1);
        bool end = !tag.empty() && tag[0] == '/';
        std::string_view name = end ? tag.substr(1) : tag;
        if (styles().count(name) || (end && name.empty())) {
          if (colour) out += end ? "\033[0m" : styles().find(name)->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string Console::plain(std::string_view markup) { return render(markup, false); }

void Console::print(std::string_view markup) {
  std::lock_guard lock(mu_);
  std::string line = render(markup, ::isatty(1) == 1) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Console& console() {
  static Console* c = new Console();
  return *c;
}

}  // namespace zorvik::cli
