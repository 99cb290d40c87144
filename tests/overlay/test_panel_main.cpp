// The program with its page folder elsewhere: ZORVIK_TEST_UI_DIR names the
// folder whose index.html the panel window loads, and ZORVIK_TEST_TRAY_CHECK_S
// (seconds) shortens the panel's wait for a tray. Everything else is the
// program's own entry.
#include <cstdlib>

#include "zorvik/app/paths.h"
#include "zorvik/entry/entry.h"
#include "zorvik/overlay/overlay.h"

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ZORVIK_TEST_UI_DIR"); dir && *dir) zorvik::app::redirect_ui_dir(dir);
  if (const char* s = std::getenv("ZORVIK_TEST_TRAY_CHECK_S"); s && *s)
    zorvik::overlay::set_process_tray_check(std::strtod(s, nullptr));
  return zorvik::entry::entry(argc, argv);
}
