#include "zorvik/app/locale.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>

#include "zorvik/text/text.h"

namespace zorvik::app {

std::string language_from_locale(std::string_view locale) {
  std::string lang(locale.substr(0, std::min(locale.find_first_of("_.@"), locale.size())));
  if (lang == "C" || lang == "POSIX") lang.clear();
  lang = text::lower(lang);
  if (lang.rfind("tr", 0) == 0 || lang.rfind("turkish", 0) == 0) return "tr";
  return "en";
}

std::string system_language() {
  // Linux has no interface-language call: the locale of the user's session
  // stands for it (LC_ALL, LC_MESSAGES, LANG), then the process's own.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return language_from_locale(value);
  }
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  return language_from_locale(current ? current : "");
}

}  // namespace zorvik::app
