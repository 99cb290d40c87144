// The program with its page folder elsewhere: ZORVIK_TEST_UI_DIR names the
// folder whose index.html the panel window loads. Everything else is the
// program's own entry.
#include <cstdlib>

#include "zorvik/entry/entry.h"
#include "zorvik/app/paths.h"

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ZORVIK_TEST_UI_DIR"); dir && *dir) zorvik::app::redirect_ui_dir(dir);
  return zorvik::entry::entry(argc, argv);
}
