#include <optional>
#include <string>

#include "zorvik/audio/devices.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::cli {

int cmd_devices(const config::Config&) {
  const platform::HostSnapshot snap = platform::audio_host()->snapshot();
  console().print(modes::Console::escape(audio::format_table(snap)));
  // The list leaves out a host that did not answer; without the sound
  // server an empty table would look like a machine with no devices.
  if (const std::string error = audio::unreachable_sound_server(snap); !error.empty()) {
    console().print("\n[yellow]PulseAudio sunucusuna ulasilamadi, listede onun aygitlari yok: " +
                    modes::Console::escape(error) + "[/yellow]");
    if (snap.devices.empty()) return 1;
  }
  console().print(
      "\n[dim]config.local.yaml -> audio.input_device / audio.output_device alanlarina numarayi ya da adin bir parcasini "
      "yaz.[/dim]\n" +
      own_settings_line("") + "\n");
  return 0;
}

std::string unreachable_sound_server() { return audio::unreachable_sound_server(); }

std::string own_settings_line(const std::string& indent) {
  return "[dim]" + indent + "Yazilacak dosya: " + modes::Console::escape(config::local_path().string()) +
         " (config.yaml programla gelir ve her kurulumda yenilenir).[/dim]";
}

}  // namespace zorvik::cli
