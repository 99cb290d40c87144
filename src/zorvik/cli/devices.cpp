#include "zorvik/audio/devices.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/modes/common.h"

namespace zorvik::cli {

int cmd_devices(const config::Config&) {
  console().print(modes::Console::escape(audio::format_table()));
  console().print(
      "\n[dim]config.yaml -> audio.input_device / audio.output_device alanlarina numarayi ya da adin bir parcasini "
      "yaz.[/dim]\n");
  return 0;
}

}  // namespace zorvik::cli
