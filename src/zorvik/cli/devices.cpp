#include <optional>
#include <string>

#include "zorvik/audio/devices.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/pulse_host.h"

namespace zorvik::cli {

int cmd_devices(const config::Config&) {
  const platform::HostSnapshot snap = platform::audio_host()->snapshot();
  console().print(modes::Console::escape(audio::format_table(snap)));
  // The list leaves out a host that did not answer; without the sound
  // server an empty table would look like a machine with no devices.
  bool pulse = false;
  for (const auto& api : snap.apis) pulse = pulse || api.name == "PulseAudio";
  std::string error;
  if (!pulse && !platform::PulseHost::connect(std::nullopt, &error)) {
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

std::string unreachable_sound_server() {
  platform::HostSnapshot snap;
  try {
    snap = platform::audio_host()->snapshot();
  } catch (...) {
    return current_exception_message();
  }
  for (const auto& api : snap.apis) {
    if (api.name == "PulseAudio") return {};
  }
  std::string error;
  if (platform::PulseHost::connect(std::nullopt, &error)) return {};
  return error.empty() ? std::string("yanit yok") : error;
}

std::string own_settings_line(const std::string& indent) {
  return "[dim]" + indent + "Yazilacak dosya: " + modes::Console::escape(config::local_path().string()) +
         " (config.yaml programla gelir ve her kurulumda yenilenir).[/dim]";
}

}  // namespace zorvik::cli
