#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "zorvik/account/store.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/onnx.h"
#include "zorvik/audio/router.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/cli/tools.h"
#include "zorvik/config/env.h"
#include "zorvik/llm/lang.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"
#include "zorvik/stt/whisper.h"
#include "zorvik/text/text.h"

namespace zorvik::cli {
namespace {


// The file the local transcriber wants and where it comes from: no command of
// this program fetches it.
std::string whisper_model_hint(const std::string& model) {
  return stt::whisper_model_path({}, model).string() +
         " (whisper.cpp modeli, huggingface.co/ggerganov/whisper.cpp) bu yola konmali; murvane setup yalniz VAD "
         "modelini indirir";
}

// The verdict lines and their running sum: one bad line makes the whole
// check bad; advisory lines are printed directly and never counted.
class Verdicts {
 public:
  void line(bool good, const std::string& label, const std::string& detail = {}) {
    ok_ = ok_ && good;
    std::string out = std::string("  ") + (good ? "[green]OK  [/green]" : "[red]HATA[/red]") + "  " + modes::Console::escape(label);
    if (!detail.empty()) out += "  [dim]" + modes::Console::escape(detail) + "[/dim]";
    console().print(out);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

// A key's line: missing, still the recipe's placeholder, or present. A
// present key is not tried here: the service judges it when a session opens.
void check_key(Verdicts& v, const config::Config& cfg, const char* name, const std::optional<std::string>& key) {
  const std::string trouble = key_trouble(cfg, name, key);
  v.line(trouble.empty(), name, trouble);
}

void check_device(Verdicts& v, const config::DeviceSpec& setting, const char* kind, const std::string& label,
                  bool warn_non_cable) {
  std::string description;
  try {
    description = audio::describe(audio::resolve(audio::from_setting(setting), kind), kind);
  } catch (...) {
    v.line(false, label, current_exception_message());
    return;
  }
  v.line(true, label, description);
  if (warn_non_cable && text::lower(description).find("cable") == std::string::npos) {
    console().print(
        "  [yellow]!   [/yellow]  Cikis sanal kablo gibi gorunmuyor; VRChat mikrofonu bu aygiti duymayabilir.");
  }
}

// A sound server makes a cable's recording side its default input when no
// other source exists at its start: every program that takes "the
// microphone" then records the cable.
void warn_cable_default_input() {
  std::string description;
  try {
    description = audio::describe(audio::resolve(audio::DeviceSpec(), "input"), "input");
  } catch (...) {
    return;
  }
  if (!audio::cable_id(audio::DeviceSpec(description))) return;
  console().print("  [yellow]!   [/yellow]  Sistemin varsayilan mikrofonu bir sanal kablo: " +
                  modes::Console::escape(description) +
                  ". Ses ayarlarindan gercek mikrofonunu varsayilan yap. [dim](audio.input_device)[/dim]");
}

// The devices, the room line and the route check, on a server that answers.
void check_audio(Verdicts& v, const config::Config& cfg) {
  check_device(v, cfg.audio.input_device, "input", "Mikrofon", false);
  warn_cable_default_input();
  check_device(v, cfg.audio.output_device, "output", "Ses cikisi", true);
  check_device(v, cfg.audio.headphones, "output", "Kulaklik", false);

  if (cfg.audio.room_device.is_none()) {
    console().print(
        "  [yellow]!   [/yellow]  Oda hatti yok: dinleme modu varsayilan hoparlorun loopback'ine duser, AI "
        "konusurken giris susturulur. [dim](audio.room_device)[/dim]");
  } else {
    std::string detail;
    bool good = true;
    try {
      const audio::RoomSource room = audio::resolve_room(audio::from_setting(cfg.audio.room_device));
      detail = room.kind == "input" ? audio::describe(room.index, "input") + "  (sanal kablo)"
                                    : room.name + "  (cikis loopback'i)";
    } catch (...) {
      good = false;
      detail = current_exception_message();
    }
    v.line(good, "Oda hatti", detail);
  }

  try {
    audio::RoomRouter::validate(audio::from_setting(cfg.audio.room_device), audio::from_setting(cfg.audio.headphones),
                                audio::from_setting(cfg.audio.output_device), audio::from_setting(cfg.audio.input_device));
    v.line(true, "Ses yolu", "kisa devre yok (AI kendi sesini duyamaz)");
  } catch (const audio::RouteError& e) {
    v.line(false, "Ses yolu", e.what());
  }
}

}  // namespace

std::string key_trouble(const config::Config& cfg, const std::string& name, const std::optional<std::string>& key) {
  switch (config::key_form(key)) {
    case config::KeyForm::present:
      return {};
    case config::KeyForm::placeholder:
      return "doldurulmamis: .env icindeki ornek deger yerine kendi anahtarini yaz";
    case config::KeyForm::missing:
      break;
  }
  // The live backend takes GOOGLE_API_KEY in a missing GEMINI_API_KEY's place.
  std::vector<std::string> names{name};
  if (name == "GEMINI_API_KEY") names.emplace_back("GOOGLE_API_KEY");
  for (const std::string& hidden : names) {
    const auto& all = cfg.keys_hidden_by_env;
    if (std::find(all.begin(), all.end(), hidden) == all.end()) continue;
    return "ortamdaki bos " + hidden + " degiskeni .env icindeki anahtari gizliyor (ortam .env'den once gelir): "
           "degiskeni kaldir (unset " + hidden + ")";
  }
  return ".env icine ekle";
}

int cmd_check(const config::Config& cfg, const ToolHooks& hooks) {
  Verdicts v;
  console().print("\n[bold]Yapilandirma kontrolu[/bold]  [dim]backend: " + modes::Console::escape(cfg.translator.backend) + "[/dim]\n");

  const std::string& backend = cfg.translator.backend;
  if (backend == "gemini_live" && cfg.use_relay()) {
    std::optional<account::StoredAccount> stored;
    try {
      account::AccountStore store;
      stored = store.load();
    } catch (...) {
      v.line(false, "Account storage", current_exception_message());
    }
    // The loading refuses such an address already; the line applies the
    // same rule to the settings it is given.
    std::string refused;
    try {
      config::check_address_setting("relay.api_base", cfg.relay.api_base);
    } catch (const config::InvalidValue& e) {
      refused = e.what();
    }
    v.line(refused.empty(), "Relay", refused.empty() ? cfg.relay.api_base : refused);
    if (stored) {
      const bool in = stored->has_session();
      v.line(in, "Account", in ? stored->email : "not signed in (sign in from the panel)");
      if (!in) console().print("        [dim]" + modes::Console::escape(config::sign_in_hint()) + "[/dim]");
    }
  } else if (backend == "gemini_live") {
    check_key(v, cfg, "GEMINI_API_KEY", cfg.gemini_api_key);
    // The live client is part of this program: nothing can be missing.
    v.line(true, "gemini paketi");
  } else {
    check_key(v, cfg, "ANTHROPIC_API_KEY", cfg.anthropic_api_key);
    if (cfg.translator.speak_translation && cfg.tts.provider == "elevenlabs") {
      check_key(v, cfg, "ELEVENLABS_API_KEY", cfg.elevenlabs_api_key);
    } else {
      console().print("  [dim]--  [/dim]  ElevenLabs  [dim]devre disi[/dim]");
    }
    std::error_code ec;
    const std::filesystem::path model = hooks.vad_model.empty() ? cfg.vad_model_path() : hooks.vad_model;
    const bool present = std::filesystem::exists(model, ec);
    v.line(present, "VAD modeli", model.string());
  }

  // Without the server every device line would ask it again and blame the
  // device: one line names the server instead.
  const std::string no_server = unreachable_sound_server();
  if (!no_server.empty()) {
    v.line(false, "Ses sunucusu",
           "PulseAudio sunucusuna ulasilamadi: " + no_server + "; ses aygitlari denetlenemedi");
  } else {
    check_audio(v, cfg);
  }

  {
    std::string detail;
    bool good = true;
    try {
      detail = llm::display(llm::normalize(cfg.translator.target_language));
    } catch (...) {
      good = false;
      detail = current_exception_message();
    }
    v.line(good, "Hedef dil", detail);
  }

  // What the engine's start refuses of the control server's address; an
  // address it accepts needs no line.
  for (const std::string& why : config::overlay_address_refusals(cfg.overlay.host, cfg.overlay.port)) {
    v.line(false, "Kontrol sunucusu", why);
  }

  // What the loading refuses of the OSC port, for settings given otherwise.
  if (const std::string why = config::osc_port_refusal(cfg.vrchat.osc_port); !why.empty()) {
    v.line(false, "VRChat OSC", why);
  }

  if (backend == "claude_pipeline") {
    // The runtime is part of the build (scripts/run puts it in place); the
    // whisper model is not: no command of this program fetches it.
    std::string failure;
    try {
      (void)audio::onnx::api();
    } catch (...) {
      failure = current_exception_message() + " -- scripts/run eksikleri kurar";
    }
    if (failure.empty()) {
      try {
        hooks.local_stt.import(stt_options(cfg));
      } catch (...) {
        failure = current_exception_message() + " -- " + whisper_model_hint(cfg.stt.model);
      }
    }
    if (failure.empty()) {
      v.line(true, "Yerel konusma paketleri", "whisper.cpp, onnxruntime");
    } else {
      v.line(false, "Yerel konusma paketleri", failure);
    }
  }

  console().print("");
  if (v.ok()) {
    // The consumer profile starts with both slots off, to be switched on
    // in the panel; the command that translates says so itself.
    console().print(std::string("[green]Her sey hazir.[/green] Baslatmak icin:  murvane run") +
                    (cfg.consumer() ? " --speak translate" : "") + "\n");
    return 0;
  }
  console().print("[red]Eksikler var, yukaridaki satirlara bak.[/red]\n");
  return 1;
}

}  // namespace zorvik::cli
