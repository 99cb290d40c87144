#include <exception>
#include <string>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/loopback.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/modes/common.h"

namespace zorvik::cli {

int cmd_loopbacks(const config::Config&) {
  console().print("\n  [bold]Dinlenebilir cikis aygitlari[/bold]  [dim](loopback)[/dim]\n");
  // Read once, before the list: the mark compares against this one name.
  std::string fallback;
  try {
    fallback = audio::default_speaker_name();
  } catch (const std::exception&) {
    // Without the server the library's words name neither it nor the list.
    const std::string server = unreachable_sound_server();
    if (server.empty()) throw;
    console().print("[red]" + modes::Console::escape(audio::sound_server_unreachable_text(server)) +
                    "; dinlenebilir cikis aygitlari listelenemedi[/red]\n");
    return 1;
  }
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
