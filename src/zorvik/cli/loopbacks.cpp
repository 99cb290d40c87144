#include "zorvik/audio/loopback.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/modes/common.h"

namespace zorvik::cli {

int cmd_loopbacks(const config::Config&) {
  console().print("\n  [bold]Dinlenebilir cikis aygitlari[/bold]  [dim](loopback)[/dim]\n");
  // Without the sound server there is no list to read: the server is named,
  // as every other command names it, not the library's bare error.
  if (const std::string server = unreachable_sound_server(); !server.empty()) {
    console().print("[red]PulseAudio sunucusuna ulasilamadi: " + modes::Console::escape(server) + "[/red]");
    return 1;
  }
  // Read once, before the list: the mark compares against this one name.
  const std::string fallback = audio::default_speaker_name();
  for (const std::string& name : audio::list_loopback_devices()) {
    const std::string mark = name == fallback ? "  [cyan]<- varsayilan (VRChat buraya calar)[/cyan]" : "";
    console().print("    " + modes::Console::escape(name) + mark);
  }
  console().print(
      "\n[dim]  Bu liste YEDEK yol icin (audio.room_device bos ise): config.local.yaml -> listener.loopback_device. "
      "Onerilen yol: VRChat cikisini ikinci sanal kabloya verip kablonun kayit tarafini panelden 'Oda kablosu' "
      "olarak secmek.[/dim]\n" +
      own_settings_line("  ") + "\n");
  return 0;
}

}  // namespace zorvik::cli
